// Frame-synchronous token-passing Viterbi decoder over the FST of a user-defined-keyword
// language model, scored by a GMM set (the set-1 phone states). One token per FST state in two
// sets swapped by frame parity, epsilon arcs followed within the frame, an adaptive beam and a
// back-pointer store of output labels that doubles up to a fixed cap.
//
// Calling order: init (or buildFstFromLabel), setScorer, then per decode reinit, process for
// t = 0 .. T - 1 and computeResult(T).
#pragma once

#include "Gmms.h"
#include "zeb/zeb_vector.h"
#include "kenvar/kenvar_export.h"
#include "kenvar/kenvar_types.h"

class KENVAR_EXPORT FstDecoder {
 public:
  struct Arc {
    u16 input;   // set-1 state index; 0 consumes no frame
    u16 output;  // symbol index; 0 emits nothing
    float weight;
    i32 target;  // state number (a table position in the blob)
  };
  struct State {
    zeb::vector<Arc> arcs;
    u8 final;
  };

  static constexpr int kMaxFrames = 1000;
  // Path records the store may hold at most; reaching it is "cannot grow".
  static constexpr int kMaxPaths = 1 << 24;

  FstDecoder();
  virtual ~FstDecoder();
  FstDecoder(const FstDecoder&) = delete;
  FstDecoder& operator=(const FstDecoder&) = delete;

  // Loads an FST section (no check); arc weights become (w + penalty) x scale. Answers 0.
  int init(unsigned char* fst, float scale, float penalty);
  // The same for a section that must end at or before `end` and keep every layout invariant
  // (labels checked against the scorer when one is set); 1 and an empty decoder otherwise.
  KENVAR_HIDDEN int init(unsigned char* fst, const unsigned char* end, float scale, float penalty);

  // A new linear decoder for the labels, sharing the source's scorer and names; null for no
  // labels or a label that is not a state 1 .. S - 1 of the scorer.
  static FstDecoder* buildFstFromLabel(FstDecoder* source, const zeb::vector<int>& labels);

  void reinit();
  int process(int t, float* x);
  int arcProcess(Arc& arc, float score, int path, float* x);
  int stateProcess(State& s, float score, int path, float* x);
  int createNewPathIfNeed(Arc& arc, float score, int path, int& newPath);
  int createNewPath(short label, int path, int& newPath);
  void addToNextTokens(int state, float score, int path);
  int doublePaths();
  float computeResult(int T, zeb::vector<int>& labels, zeb::vector<int>& frames);
  float getResult(int T, zeb::vector<int>& labels, zeb::vector<int>& frames);
  float getResultScore(int T);
  int get_frame_index_of_a_path(int T, int path);
  const char* getSpell(int i);
  int numSpellOffsetSize();

  void setScorer(Gmms* scorer) { scorer_ = scorer; }
  Gmms* scorer() const { return scorer_; }
  int numStates() const { return numStates_; }
  int numArcs() const { return numArcs_; }
  bool pruning() const { return pruning_ != 0; }
  float beam() const { return beam_; }
  int targetActive() const { return targetActive_; }
  int activeCount() const { return activeCount_; }
  int pathCapacity() const { return pathCapacity_; }
  int pathCount() const { return pathCount_; }
  const State& state(int i) const { return states_[i]; }

 private:
  struct Token {
    State* state;  // null: inactive
    float score;
    i32 path;
  };
  struct Path {
    i32 previous;
    i32 label;
  };
  struct Name {
    char text[128];
  };

  KENVAR_HIDDEN int arcStep(Arc& arc, float score, int path, float* x);
  KENVAR_HIDDEN int stateStep(State& s, float score, int path, float* x);
  KENVAR_HIDDEN int newPathStep(const Arc& arc, float score, int path, int& newPath);
  KENVAR_HIDDEN int appendPath(short label, int path, int& newPath);
  KENVAR_HIDDEN void insertToken(int state, float score, int path);
  KENVAR_HIDDEN void release();
  KENVAR_HIDDEN void load(const unsigned char* fst, float scale, float penalty);
  KENVAR_HIDDEN void buildStates();
  KENVAR_HIDDEN void allocateSearch();
  KENVAR_HIDDEN void readPruningSwitch();

  u8 pruning_ = 0;
  i32 frame_ = 0;
  Gmms* scorer_ = nullptr;
  float scale_ = 1.0f;
  zeb::vector<i32> finals_;
  i32 numStates_ = 0;
  zeb::vector<i32> table_;
  i32 numArcs_ = 0;
  zeb::vector<Arc> arcs_;
  zeb::vector<Name> names_;
  float initialBeam_ = -200.0f;
  float beam_ = -200.0f;
  i32 numStates2_ = 0;
  i32 targetActive_ = 1000;
  zeb::vector<Token> tokenSets_[2];
  Token* current_ = nullptr;
  Token* next_ = nullptr;
  i32 pathCapacity_ = 1000;
  i32 pathCount_ = 0;
  zeb::vector<Path> paths_;
  zeb::vector<State> states_;
  i32 frameStartPaths_[kMaxFrames] = {};
  i32 activeCount_ = 0;
  float threshold_ = 0.0f;
  float best_ = 0.0f;
};
