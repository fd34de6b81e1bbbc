// Token-passing Viterbi decoder over the user-defined-keyword FST.

#include "FstDecoder.h"

#include <cstdio>
#include <cstring>

#include "ParamParser.h"
#include "enroll/udk_lm/lm_layout.h"

namespace {

// Runs a Viterbi search over a keyword graph, with per-frame state scores supplied by a Gmms
// scorer. Loading turns the packed sections into State objects whose arcs name state numbers;
// buildFstFromLabel makes the same structure from a label sequence. After loading, reinit must run
// before frame 0, and process must then take the frames in order, because two token sets swap
// roles by frame parity. Word history lives in one growing array of back-linked paths, which the
// result methods walk backwards from the best final token.
constexpr float kNoScore = -1e10f;
constexpr i32 kInitialPaths = 1000;
constexpr i32 kTargetActive = 1000;

}  // namespace

FstDecoder::FstDecoder() = default;

FstDecoder::~FstDecoder() = default;

void FstDecoder::release() {
  finals_.resize(0);
  table_.resize(0);
  arcs_.resize(0);
  states_.resize(0);
  numStates_ = numStates2_ = numArcs_ = 0;
  current_ = next_ = nullptr;
}

void FstDecoder::readPruningSwitch() {
  pruning_ = ParamParserSingleton::getInstance()->getInt8U("enable_beam_pruning", 1) != 0 ? 1 : 0;
}

int FstDecoder::init(unsigned char* fst, float scale, float penalty) {
  release();
  load(fst, scale, penalty);
  return 0;
}

// The scorer has to be attached beforehand for labels to be checked against its state count;
// without one, -1 turns those range checks off. Since release comes first, a rejected section
// leaves a decoder with zero states, for which process returns -1.
int FstDecoder::init(unsigned char* fst, const unsigned char* end, float scale, float penalty) {
  release();
  const i64 set1States = scorer_ != nullptr ? scorer_->numStates() : -1;
  if (!udk::fstSectionValid(fst, end, set1States)) return 1;
  load(fst, scale, penalty);
  return 0;
}

// Reads the sections strictly in sequence, as each one's count fixes where the next begins.
// Nothing is bounds-checked here, so the counts, indices and name terminators must already hold.
void FstDecoder::load(const unsigned char* fst, float scale, float penalty) {
  const u8* p = fst;
  numStates_ = udk::readI32(p);
  const i32 k = udk::readI32(p + 4);
  p += 8;
  table_.resize(static_cast<u64>(k > 0 ? k : 0));
  if (k > 0) std::memcpy(table_.data(), p, 4 * static_cast<u64>(k));
  p += 4 * static_cast<i64>(k);
  const i32 f = udk::readI32(p);
  p += 4;
  finals_.resize(static_cast<u64>(f > 0 ? f : 0));
  if (f > 0) std::memcpy(finals_.data(), p, 4 * static_cast<u64>(f));
  p += 4 * static_cast<i64>(f);
  numArcs_ = udk::readI32(p);
  p += 4;
  arcs_.resize(static_cast<u64>(numArcs_ > 0 ? numArcs_ : 0));
  for (i32 i = 0; i < numArcs_; ++i, p += 12) {
    Arc& a = arcs_[static_cast<u64>(i)];
    std::memcpy(&a.input, p, 2);
    std::memcpy(&a.output, p + 2, 2);
    std::memcpy(&a.weight, p + 4, 4);
    std::memcpy(&a.target, p + 8, 4);
    // The penalty is added before scaling, so it is scaled too: weight -2, penalty -1 and scale
    // 0.5 give -1.5. The search then simply adds the stored weight.
    a.weight = (a.weight + penalty) * scale;
  }
  scale_ = scale;
  const i32 m = udk::readI32(p);
  const u8* offsets = p + 4;
  p += 4 + 4 * static_cast<i64>(m);
  const u8* names = p + 4;
  names_.resize(0);
  names_.resize(static_cast<u64>(m > 0 ? m : 0));  // zero-filled: every name starts empty
  for (i32 i = 0; i < m; ++i) {
    Name& n = names_[static_cast<u64>(i)];
    const char* s = reinterpret_cast<const char*>(names + udk::readI32(offsets + 4 * static_cast<i64>(i)));
    const u64 len = std::strlen(s);
    if (len < sizeof n.text) std::memcpy(n.text, s, len);  // a longer name stays empty
  }
  buildStates();
  pathCapacity_ = kInitialPaths;
  allocateSearch();
  readPruningSwitch();
}

// States from the table: arc targets translated from table positions to state numbers.
void FstDecoder::buildStates() {
  const i32 k = static_cast<i32>(table_.size());
  zeb::vector<i32> stateAt;
  stateAt.resize(static_cast<u64>(k));
  states_.resize(static_cast<u64>(numStates_ > 0 ? numStates_ : 0));
  i32 pos = 0;
  for (i32 s = 0; s < numStates_ && pos < k; ++s) {
    stateAt[static_cast<u64>(pos)] = s;
    pos += 1 + table_[static_cast<u64>(pos)];
  }
  pos = 0;
  for (i32 s = 0; s < numStates_ && pos < k; ++s) {
    const i32 c = table_[static_cast<u64>(pos)];
    State& st = states_[static_cast<u64>(s)];
    st.arcs.resize(static_cast<u64>(c));
    for (i32 j = 0; j < c; ++j) {
      // A copy is translated, so arcs_ itself keeps table positions as targets.
      Arc a = arcs_[static_cast<u64>(table_[static_cast<u64>(pos + 1 + j)])];
      a.target = stateAt[static_cast<u64>(a.target)];
      st.arcs[static_cast<u64>(j)] = a;
    }
    pos += 1 + c;
  }
  for (u64 i = 0; i < finals_.size(); ++i) states_[static_cast<u64>(stateAt[static_cast<u64>(finals_[i])])].final = 1;
}

// pathCapacity_ must be set before this call. Shrinking to zero first discards old tokens and
// paths, so a reused decoder starts with fresh entries.
void FstDecoder::allocateSearch() {
  numStates2_ = numStates_;
  targetActive_ = numStates_ < kTargetActive ? numStates_ : kTargetActive;
  const u64 n = static_cast<u64>(numStates_ > 0 ? numStates_ : 0);
  tokenSets_[0].resize(0);
  tokenSets_[1].resize(0);
  tokenSets_[0].resize(n);
  tokenSets_[1].resize(n);
  paths_.resize(0);
  paths_.resize(static_cast<u64>(pathCapacity_));
  pathCount_ = 0;
}

// Builds a left-to-right chain with one state more than there are labels. Each label gets an
// entering arc that outputs it and a self-loop that outputs nothing, so a label held over many
// frames is recorded once per entry. The caller owns the returned decoder, which shares the
// source's scorer. Returns null for an empty sequence, a label outside the scorer's states, or a
// source without a scorer.
FstDecoder* FstDecoder::buildFstFromLabel(FstDecoder* source, const zeb::vector<int>& labels) {
  const u64 l = labels.size();
  // The length limit keeps the table size, 3l + 1, within a signed 32-bit integer.
  if (source == nullptr || l == 0 || l > 0x7FFFFFFFull / 3 - 1) return nullptr;
  const i64 states = source->scorer_ != nullptr ? source->scorer_->numStates() : 0;
  for (u64 j = 0; j < l; ++j) {
    // Label 0 would make the self-loops epsilon cycles.
    if (labels[j] < 1 || labels[j] > 0xFFFF || labels[j] >= states) return nullptr;
  }
  FstDecoder* d = new FstDecoder;
  d->scorer_ = source->scorer_;
  d->scale_ = 0.0f;
  d->names_ = source->names_;
  const i32 n = static_cast<i32>(l) + 1;
  d->numStates_ = n;
  d->numArcs_ = 2 * static_cast<i32>(l);
  // Two labels give 7 entries, {1,0, 2,1,2, 1,3}: the start state has one arc, the middle state
  // its self-loop 1 and the advance arc 2, and the last state only its self-loop 3.
  d->table_.resize(3 * l + 1);
  d->arcs_.resize(2 * l);
  // Table position of state i: 0, then 2 + 3 (i - 1).
  auto position = [](i64 i) { return static_cast<i32>(i == 0 ? 0 : 2 + 3 * (i - 1)); };
  d->table_[0] = 1;
  d->table_[1] = 0;
  for (u64 i = 1; i < l; ++i) {
    const u64 at = static_cast<u64>(position(static_cast<i64>(i)));
    d->table_[at] = 2;
    d->table_[at + 1] = static_cast<i32>(2 * i - 1);
    d->table_[at + 2] = static_cast<i32>(2 * i);
  }
  const u64 last = static_cast<u64>(position(static_cast<i64>(l)));
  d->table_[last] = 1;
  d->table_[last + 1] = static_cast<i32>(2 * l - 1);
  for (u64 j = 0; j < l; ++j) {
    const u16 label = static_cast<u16>(labels[j]);
    d->arcs_[2 * j] = Arc{label, label, 0.0f, position(static_cast<i64>(j) + 1)};
    d->arcs_[2 * j + 1] = Arc{label, 0, 0.0f, position(static_cast<i64>(j) + 1)};
  }
  d->finals_.resize(1);
  d->finals_[0] = static_cast<i32>(last);
  d->buildStates();
  d->pathCapacity_ = kInitialPaths;
  d->allocateSearch();
  d->readPruningSwitch();
  return d;
}

void FstDecoder::reinit() {
  pathCount_ = 0;
  if (paths_.size() > 0) {
    // Path 0 is the root of every history. It carries no word, which is why the trace back stops
    // at indices below 1.
    paths_[0] = Path{-1, 0};
    pathCount_ = 1;
  }
  beam_ = initialBeam_;
  for (int set = 0; set < 2; ++set) {
    for (u64 i = 0; i < tokenSets_[set].size(); ++i) tokenSets_[set][i] = Token{nullptr, 0.0f, 0};
  }
  // The start token goes into set 0 because frame 0 reads the set of even parity.
  if (numStates_ >= 1) tokenSets_[0][0] = Token{&states_[0], 0.0f, 0};
  best_ = 0.0f;
}

int FstDecoder::process(int t, float* x) {
  if (t > kMaxFrames - 1 || t < 0 || scorer_ == nullptr || numStates_ < 1) return -1;
  frame_ = t;
  if (t >= 1) {
    const i32 diff = activeCount_ - targetActive_;
    // Steers the beam towards targetActive_ using the previous frame's count, ignoring a
    // difference of one. With beam_ at -100 and a target of 1000, 1200 active states give -90,
    // which prunes harder, and 800 give about -110.
    if (diff >= 2 || diff <= -2) beam_ *= activeCount_ > targetActive_ ? 0.9f : 1.1f;
  }
  // Must precede the reset of best_ below: the threshold rests on the best score of the previous
  // frame, since this frame's best is not known until its arcs are done.
  threshold_ = best_ + beam_;
  current_ = tokenSets_[t % 2].data();
  next_ = tokenSets_[(t + 1) % 2].data();
  // Clearing the state pointer is enough to empty a slot, as score and path are read only when it
  // is set.
  for (i32 s = 0; s < numStates_; ++s) next_[s].state = nullptr;
  activeCount_ = 0;
  // Cached scores belong to one feature vector, so they would be wrong for the new frame.
  scorer_->clearCache();
  // Paths made during frame t have indices from this value upwards, which later lets a path be
  // dated without storing a frame in it.
  frameStartPaths_[t] = pathCount_;
  best_ = kNoScore;
  for (i32 s = 0; s < numStates_; ++s) {
    const Token tok = current_[s];
    if (tok.state != nullptr) stateStep(*tok.state, tok.score, tok.path, x);
  }
  return 0;
}

// The exported steps forward to hidden ones, which the search calls directly (no
// interposable call per arc).
int FstDecoder::stateProcess(State& s, float score, int path, float* x) { return stateStep(s, score, path, x); }

int FstDecoder::arcProcess(Arc& arc, float score, int path, float* x) { return arcStep(arc, score, path, x); }

int FstDecoder::createNewPathIfNeed(Arc& arc, float score, int path, int& newPath) {
  return newPathStep(arc, score, path, newPath);
}

int FstDecoder::createNewPath(short label, int path, int& newPath) { return appendPath(label, path, newPath); }

void FstDecoder::addToNextTokens(int state, float score, int path) { insertToken(state, score, path); }

// Arcs that consume the frame take the whole arc step here, with the frame's constants held
// in locals; epsilon arcs go through arcStep (which may walk on within the frame).
int FstDecoder::stateStep(State& st, float score, int path, float* x) {
  Arc* arcs = st.arcs.data();
  const u64 n = st.arcs.size();
  const bool prune = pruning_ != 0;
  const float threshold = threshold_;
  Gmms* scorer = scorer_;
  if (n >= 2) {
    // The first two states this state scores, neither cached yet: scored side by side.
    const u16 l0 = arcs[0].input, l1 = arcs[1].input;
    if (l0 != 0 && l1 != 0 && l0 != l1 && !scorer->cached(l0) && !scorer->cached(l1)) scorer->cachePair(l0, l1, x);
  }
  for (u64 i = 0; i < n; ++i) {
    Arc& a = arcs[i];
    if (a.input == 0) {
      const int r = arcStep(a, score, path, x);
      if (r != 0) return r;
      continue;
    }
    float s = score + scorer->cachedScore(a.input, x);
    s = s + a.weight;
    if (prune && s <= threshold) continue;
    int newPath = path;
    if (a.output != 0 && newPathStep(a, s, path, newPath) != 0) return 1;
    insertToken(a.target, s, newPath);
  }
  return 0;
}

// Takes one arc, consuming the frame only when its input label is nonzero. The recursion with
// stateStep ends only if the graph has no epsilon cycle through non-final states.
int FstDecoder::arcStep(Arc& arc, float score, int path, float* x) {
  float s = score;
  if (arc.input != 0) s = score + scorer_->cachedScore(arc.input, x);
  s = s + arc.weight;
  if (pruning_ != 0 && s <= threshold_) return 0;
  int newPath = path;
  if (arc.output != 0 && newPathStep(arc, s, path, newPath) != 0) return 1;
  State& target = states_[static_cast<u64>(arc.target)];
  // An epsilon arc into a non-final state continues with the same x, placing no token there. One
  // into a final state stops and leaves its token for the next set.
  if (arc.input == 0 && target.final == 0) return stateStep(target, s, newPath, x);
  insertToken(arc.target, s, newPath);
  return 0;
}

inline int FstDecoder::newPathStep(const Arc& arc, float score, int path, int& newPath) {
  const Token& held = next_[arc.target];
  // Skips the path entry when insertToken would reject the token anyway, which saves path space.
  // An epsilon arc into a non-final state is exempt, because its walk goes on regardless of the
  // token held there.
  if ((arc.input != 0 || states_[static_cast<u64>(arc.target)].final != 0) && held.state != nullptr &&
      held.score >= score) {
    return 0;
  }
  return appendPath(static_cast<short>(arc.output), path, newPath);
}

inline int FstDecoder::appendPath(short label, int path, int& newPath) {
  if (pathCount_ >= pathCapacity_) return 1;
  paths_[static_cast<u64>(pathCount_)] = Path{path, label};
  newPath = pathCount_;
  ++pathCount_;
  // Grows as soon as the array is full, not at the next append: storing entry 999 of 1000 doubles
  // the capacity to 2000, so a later append finds room. If the limit forbids doubling, the entry
  // is stored but 1 is returned.
  if (pathCount_ == pathCapacity_) return doublePaths();
  return 0;
}

int FstDecoder::doublePaths() {
  if (pathCapacity_ > kMaxPaths / 2) return 1;
  pathCapacity_ *= 2;
  paths_.resize(static_cast<u64>(pathCapacity_));
  return 0;
}

// Keeps one token per state, the best so far; on equal scores the earlier arrival stays.
// activeCount_ rises only when a slot is first filled, so it counts states, not arrivals.
inline void FstDecoder::insertToken(int state, float score, int path) {
  Token& tok = next_[state];
  if (tok.state == nullptr) {
    tok = Token{&states_[static_cast<u64>(state)], score, path};
    ++activeCount_;
    if (score > best_) best_ = score;
  } else if (score > tok.score) {
    tok.score = score;
    tok.path = path;
    if (score > best_) best_ = score;
  }
}

// The start indices never decrease over frames, so the latest frame starting at or below the path
// is the one that made it. With starts 1, 4, 9, 12, 15 and T = 5, path 5 belongs to frame 1.
int FstDecoder::get_frame_index_of_a_path(int T, int path) {
  const int last = T < kMaxFrames ? T : kMaxFrames;
  if (T < 1) return last;
  int frame = 0;
  for (int t = last - 1; t >= 0; --t) {
    if (frameStartPaths_[t] <= path) {
      frame = t;
      break;
    }
  }
  return frame == last - 1 ? last : frame;
}

float FstDecoder::computeResult(int T, zeb::vector<int>& labels, zeb::vector<int>& frames) {
  // T is the index of the last processed frame: process(9) writes set 0, and (9 + 1) % 2 is 0. The
  // extra + 2 keeps the index nonnegative for negative T.
  const int set = ((T + 1) % 2 + 2) % 2;
  i32 bestState = -1;
  float bestScore = 0.0f;
  for (i32 s = 0; s < numStates_; ++s) {
    const Token& tok = tokenSets_[set][static_cast<u64>(s)];
    if (tok.state == nullptr || tok.state->final == 0) continue;
    if (bestState < 0 || tok.score > bestScore) {
      bestState = s;
      bestScore = tok.score;
    }
  }
  if (numStates_ < 1 || bestState < 0) {
    std::printf("No path survived.\n");
    return kNoScore;
  }
  // Results are appended, so only the part added here is reversed; entries the caller already had
  // stay in place.
  const u64 firstLabel = labels.size(), firstFrame = frames.size();
  for (i32 p = tokenSets_[set][static_cast<u64>(bestState)].path; p >= 1; p = paths_[static_cast<u64>(p)].previous) {
    labels.push_back(paths_[static_cast<u64>(p)].label);
    frames.push_back(get_frame_index_of_a_path(T, p));
  }
  for (u64 i = firstLabel, j = labels.size(); i + 1 < j; ++i, --j) {
    const int v = labels[i];
    labels[i] = labels[j - 1];
    labels[j - 1] = v;
  }
  for (u64 i = firstFrame, j = frames.size(); i + 1 < j; ++i, --j) {
    const int v = frames[i];
    frames[i] = frames[j - 1];
    frames[j - 1] = v;
  }
  return bestScore;
}

float FstDecoder::getResult(int T, zeb::vector<int>& labels, zeb::vector<int>& frames) {
  return computeResult(T, labels, frames);
}

float FstDecoder::getResultScore(int T) {
  zeb::vector<int> labels, frames;
  return computeResult(T, labels, frames);
}

const char* FstDecoder::getSpell(int i) {
  if (i < 0 || static_cast<u64>(i) >= names_.size()) return nullptr;
  return names_[static_cast<u64>(i)].text;
}

int FstDecoder::numSpellOffsetSize() { return static_cast<int>(names_.size()); }
