// User-defined-keyword language models for tests: GMM sets from Gaussians, an FST from states,
// arcs and finals with its symbol table, written as "LMFORUDK" blobs; ready topologies (linear,
// a free loop over set-1 states with an optional silence chain before and after); one
// corruption knob per layout invariant; Gaussians fitted to frames; frames synthesised from the
// means for a label sequence with planned durations.
//
//   kvtest::UdkLanguageModel lm = kvtest::udk_free_loop_model(8, 1, true, 7);
//   std::vector<u8> blob = kvtest::udk_write(lm);
//   kvtest::UdkLaidModel laid(blob);                   // both sets and the decoder, checked
//   auto frames = kvtest::udk_frames(lm.set1, {65, 1, 2, 67}, {3, 4, 5, 3});
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "FstDecoder.h"
#include "Gmms.h"
#include "kenvar/kenvar_types.h"

namespace kvtest {

constexpr int kUdkDim = 39;

struct UdkGaussian {
  float gconst = 0.0f;
  std::vector<float> mean = std::vector<float>(kUdkDim, 0.0f);
  std::vector<float> ivar = std::vector<float>(kUdkDim, 1.0f);
};

// A GMM set: the Gaussians of each state, in state order.
struct UdkGmmSet {
  std::vector<std::vector<UdkGaussian>> states;
  int dim = kUdkDim;
};

struct UdkArc {
  int from = 0;
  u16 input = 0;
  u16 output = 0;
  float weight = 0.0f;
  int to = 0;
};

// An FST by state numbers; each state's arcs are those with `from` equal to it, in arc order.
struct UdkFst {
  int numStates = 1;
  std::vector<UdkArc> arcs;
  std::vector<int> finals;
  std::vector<std::string> symbols;  // symbol i names set-1 state i
};

struct UdkLanguageModel {
  u16 localeId = 0x0409;
  u16 field10 = 1;
  u16 field12 = 2;
  UdkGmmSet set1;
  UdkGmmSet set2;
  UdkFst fst;
};

// One way to break a written blob: one per layout invariant, plus truncation and the magic.
enum class UdkCorruption {
  None,
  BadMagic,
  Truncated,           // last byte dropped
  NegativeStates,      // set 1 S < 0
  NegativeGaussians,   // set 1 G < 0
  WrongDim,            // set 1 D = 38
  SetPastEnd,          // set 1 G so large the set runs past the blob
  NegativeFirst,       // a state's first < 0
  NegativeCount,       // a state's count < 0
  RangePastGaussians,  // first + count > G
  NoFillerState,       // set 2 with a single state
  NoFstStates,         // N = 0
  BlockPastTable,      // the last state's arc count runs past K
  TableLongerThanBlocks,  // K larger than the sum of (1 + c)
  ArcIndexOutOfRange,
  FinalNotAtBlock,
  TargetNotAtBlock,
  InputLabelPastStates,
  OutputLabelPastSymbols,
  OutputLabelPastStates,
  SymbolOffsetPastNames,
  NamesWithoutNul,
  EpsilonCycle,        // a non-final state gets an epsilon self-loop
};

// Every knob except None, for tables of cases.
std::vector<UdkCorruption> udk_all_corruptions();
const char* udk_corruption_name(UdkCorruption c);

// The blob of a model, broken by one knob.
std::vector<u8> udk_write(const UdkLanguageModel& lm, UdkCorruption c = UdkCorruption::None);
// The GMM set section alone and the FST section alone.
std::vector<u8> udk_write_gmm_set(const UdkGmmSet& set);
std::vector<u8> udk_write_fst(const UdkFst& fst);

// A Gaussian with the given mean and inverse variances; gconst makes it a normalised density.
UdkGaussian udk_gaussian(const std::vector<float>& mean, const std::vector<float>& ivar);
// One Gaussian fitted to frames (mean and variance per dimension, variance floored).
UdkGaussian udk_fit_gaussian(const std::vector<std::vector<float>>& frames, float varianceFloor = 1e-3f);

// Symbols of `units` phone states: "<eps>", "ph_1" .. "ph_<units>", then with silence
// "ST_sp_2_1", "ST_sp_3_1", "ST_sp_4_1" (state indices units + 1 .. units + 3).
std::vector<std::string> udk_symbols(int units, bool silence);
// A set 1 of state 0 (unused) plus the units (and silence states), each with `gaussians`
// Gaussians of seeded random means, far apart between states.
UdkGmmSet udk_random_set(int states, int gaussians, unsigned seed);
// A set 2 of two states (the filler is state 1).
UdkGmmSet udk_filler_set(unsigned seed);

// Linear FST over the labels: state i enters i + 1 on l_i (output l_i), states 1 .. L keep a
// self-loop on their label without output; state L final.
UdkFst udk_linear_fst(const std::vector<int>& labels, int symbolCount);
// Free loop: every unit 1 .. units may follow any unit (output on entry, self-loop without
// output). With silence the loop is entered after ST_sp_2_1 -> ST_sp_3_1 -> ST_sp_4_1 and left
// through the same chain into the one final state; without, every unit state is final.
UdkFst udk_free_loop_fst(int units, bool silence);
// Set 1 with `units` (+ silence) states of `gaussians` Gaussians, filler set 2, free loop.
UdkLanguageModel udk_free_loop_model(int units, int gaussians, bool silence, unsigned seed);

// Frames for a label sequence: durations[k] frames of label k's first-Gaussian mean plus
// seeded uniform noise of the given amplitude; `q11` rounds every value to a multiple of 1/2048.
std::vector<std::vector<float>> udk_frames(const UdkGmmSet& set, const std::vector<int>& labels,
                                           const std::vector<int>& durations, float noise = 0.0f,
                                           unsigned seed = 1, bool q11 = true);

// A blob laid as the builder does: validated, sets 1 and 2 and the decoder (scale -5, penalty
// 1) over a 4-byte aligned copy, set 1 as the decoder's scorer.
struct UdkLaidModel {
  explicit UdkLaidModel(const std::vector<u8>& blob, float scale = -5.0f, float penalty = 1.0f);
  bool ok = false;
  std::vector<u32> storage;
  Gmms set1, set2;
  FstDecoder decoder;
};

// A whole decode: reinit, process every frame, computeResult.
float udk_decode(FstDecoder& d, const std::vector<std::vector<float>>& frames, std::vector<int>& labels,
                 std::vector<int>& starts);

}  // namespace kvtest
