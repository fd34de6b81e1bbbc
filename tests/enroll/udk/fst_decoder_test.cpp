// FST decoder of the user-defined-keyword language model: forced alignment, free decoding
// against a brute-force best path, pruning, beam adaptation, epsilon arcs and the limits.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>

#include "FstDecoder.h"
#include "enroll/udk/udk_test_helpers.h"
#include "support/udk_lm_writer.h"

namespace {

using kvtest::UdkArc;
using kvtest::UdkFst;
using kvtest::UdkLanguageModel;

zeb::vector<int> toZeb(const std::vector<int>& v) {
  zeb::vector<int> z;
  z.assign(v.data(), v.data() + v.size());
  return z;
}

// Each start is the running sum before its own duration is added, so {3, 5, 4} gives {0, 3, 8}.
// The total length is never pushed, and an empty input gives an empty result.
std::vector<int> startsOf(const std::vector<int>& durations) {
  std::vector<int> s;
  int t = 0;
  for (int d : durations) {
    s.push_back(t);
    t += d;
  }
  return s;
}

// Aligns a known label sequence to 24 synthetic frames, first noiseless and then with noise, and
// checks three results: the labels, the frame at which each one is entered, and the path score.
TEST(UdkFstDecoder, ForcedAlignmentEntersLabelsAtPlannedFrames) {
  udk_test::ParamsGuard params;
  const UdkLanguageModel lm = kvtest::udk_free_loop_model(6, 2, true, 11);
  kvtest::UdkLaidModel laid(kvtest::udk_write(lm));
  ASSERT_TRUE(laid.ok);
  const std::vector<int> labels{7, 1, 4, 2, 4, 9};
  const std::vector<int> durations{3, 5, 4, 6, 2, 4};
  for (float noise : {0.0f, 0.3f}) {
    SCOPED_TRACE(noise);
    const auto frames = kvtest::udk_frames(lm.set1, labels, durations, noise, 3);
    // The aligner is a heap object that the caller owns, hence the delete at the end of the loop
    // body. It scores frames through the model's set 1.
    FstDecoder* aligner = FstDecoder::buildFstFromLabel(&laid.decoder, toZeb(labels));
    ASSERT_NE(aligner, nullptr);
    // Six labels give a chain of 6 + 1 states. Each label has one arc that enters it and one
    // self-loop that holds it, so there are 2 * 6 = 12 arcs.
    EXPECT_EQ(aligner->numStates(), 7);
    EXPECT_EQ(aligner->numArcs(), 12);
    EXPECT_EQ(aligner->numSpellOffsetSize(), laid.decoder.numSpellOffsetSize());
    // The aligner answers name lookups with the names of the decoder it was built from. Label 7 is
    // the first one after the model's six units.
    EXPECT_STREQ(aligner->getSpell(7), "ST_sp_2_1");
    std::vector<int> got, starts;
    const float score = kvtest::udk_decode(*aligner, frames, got, starts);
    EXPECT_EQ(got, labels);
    EXPECT_EQ(starts, startsOf(durations));
    // Weights are 0: the score is the sum of the frame scores over frames 0 .. T - 2.
    double ref = 0.0;
    // left counts the frames that label k still has. With durations 3 and 5, frames 0 to 2 use
    // label 0, then left reaches 0 at t = 3 and label 1 takes over with 5. The last label spans
    // frames 20 to 23, but the loop stops after 22, so that label is scored three times.
    for (size_t t = 0, k = 0, left = static_cast<size_t>(durations[0]); t + 1 < frames.size(); ++t, --left) {
      if (left == 0) left = static_cast<size_t>(durations[++k]);
      ref += udk_test::referenceStateScore(lm.set1.states[static_cast<size_t>(labels[k])], frames[t]);
    }
    // The relative term allows for float rounding that grows with the size of the sum, and the
    // absolute term covers a sum close to zero.
    EXPECT_NEAR(score, ref, 1e-4 * std::fabs(ref) + 1e-2);
    delete aligner;
  }
}

// Covers the label lists that yield no decoder (empty, out of range, containing epsilon, or with
// no source decoder), then checks the smallest valid chain arc by arc.
TEST(UdkFstDecoder, LabelDecoderShapeAndRefusals) {
  udk_test::ParamsGuard params;
  kvtest::UdkLaidModel laid(kvtest::udk_write(kvtest::udk_free_loop_model(3, 1, false, 12)));
  ASSERT_TRUE(laid.ok);
  // A refusal returns null, so these calls leave nothing to delete.
  EXPECT_EQ(FstDecoder::buildFstFromLabel(&laid.decoder, zeb::vector<int>()), nullptr);
  EXPECT_EQ(FstDecoder::buildFstFromLabel(nullptr, toZeb({1})), nullptr);
  EXPECT_EQ(FstDecoder::buildFstFromLabel(&laid.decoder, toZeb({1, 4})), nullptr);   // 4 states in set 1
  EXPECT_EQ(FstDecoder::buildFstFromLabel(&laid.decoder, toZeb({1, -1})), nullptr);
  EXPECT_EQ(FstDecoder::buildFstFromLabel(&laid.decoder, toZeb({0, 1})), nullptr);  // epsilon self-loops
  FstDecoder* one = FstDecoder::buildFstFromLabel(&laid.decoder, toZeb({2}));
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(one->numStates(), 2);
  ASSERT_EQ(one->state(0).arcs.size(), 1u);
  // The entering arc carries the label as both input and output: the input selects the state that
  // scores the frame, the output is what the path reports.
  EXPECT_EQ(one->state(0).arcs[0].input, 2);
  EXPECT_EQ(one->state(0).arcs[0].output, 2);
  EXPECT_EQ(one->state(0).arcs[0].target, 1);
  ASSERT_EQ(one->state(1).arcs.size(), 1u);
  // The self-loop outputs 0, so a label held over many frames is reported once, at the frame where
  // it was entered.
  EXPECT_EQ(one->state(1).arcs[0].output, 0);
  EXPECT_EQ(one->state(1).arcs[0].target, 1);
  EXPECT_EQ(one->state(1).final, 1);
  EXPECT_EQ(one->state(0).final, 0);
  // The aligner points at the same scorer object as the source model and makes no copy, so the
  // laid model has to outlive it.
  EXPECT_EQ(one->scorer(), &laid.set1);
  // The target equals the state count here, because two states are well below the cap of 1000.
  EXPECT_EQ(one->targetActive(), 2);
  delete one;
}

// Decodes with the full model instead of a fixed label chain. Labels 9, 10 and 11 form the silence
// chain that has to be passed at both the start and the end.
TEST(UdkFstDecoder, FreeDecodingRecoversSyntheticUnits) {
  udk_test::ParamsGuard params;
  const UdkLanguageModel lm = kvtest::udk_free_loop_model(8, 2, true, 13);
  kvtest::UdkLaidModel laid(kvtest::udk_write(lm));
  ASSERT_TRUE(laid.ok);
  const std::vector<int> labels{9, 10, 11, 3, 8, 1, 5, 9, 10, 11};
  const std::vector<int> durations{4, 3, 3, 6, 5, 4, 7, 3, 3, 4};
  const auto frames = kvtest::udk_frames(lm.set1, labels, durations, 0.2f, 5);
  std::vector<int> got, starts;
  kvtest::udk_decode(laid.decoder, frames, got, starts);
  EXPECT_EQ(got, labels);
  EXPECT_EQ(starts, startsOf(durations));
  // Too few frames to pass both silence chains and a unit (7 moves): no path reaches the final
  // state.
  const auto other = kvtest::udk_frames(lm.set1, {9, 10, 11, 2}, {2, 2, 2, 1}, 0.0f, 5);
  // The decoder reports a dead end on stdout, so the output is captured to keep the log readable
  // and to check the exact message. The 7 frames planned above allow 7 - 1 = 6 moves, one short of
  // 3 + 1 + 3.
  testing::internal::CaptureStdout();
  EXPECT_EQ(kvtest::udk_decode(laid.decoder, other, got, starts), -1e10f);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "No path survived.\n");
  // got still held the ten labels of the first decoding, so this also checks that a failed
  // decoding leaves no old result behind.
  EXPECT_TRUE(got.empty());
}

// Brute force over every path of the moves rule: a move from a state follows epsilon arcs into
// non-final states within the frame and ends on an arc that consumes the frame or enters a
// final state; computeResult(T) reads the paths of T - 1 moves.
struct Brute {
  // Both references point into the caller's model, which must stay alive and unchanged while the
  // search runs.
  const UdkFst& fst;
  const kvtest::UdkGmmSet& set;
  // An arc of weight w adds (w + penalty) * scale. With scale -5 and penalty 1, a weight of 0.5
  // costs 7.5 and a weight of -1 costs nothing.
  float scale, penalty;
  double best = -1e300;
  // Kept apart from best so that a caller can tell a missing path from a path with a very low
  // score.
  bool found = false;
  // Parallel lists for the best path: frames[i] is the frame of the move that output labels[i].
  std::vector<int> labels, frames;

  bool isFinal(int s) const {
    for (int f : fst.finals)
      if (f == s) return true;
    return false;
  }
  void run(const std::vector<std::vector<float>>& x, int moves) {
    std::vector<int> l, f;
    walk(x, 0, moves, 0, 0.0, l, f);
  }
  // Explores every continuation from one state at frame t. l and f are shared by the whole
  // recursion and work as a stack, so each branch must remove what it pushed before the next arc
  // is tried.
  void walk(const std::vector<std::vector<float>>& x, int t, int moves, int state, double score, std::vector<int>& l,
            std::vector<int>& f) {
    if (t == moves) {
      // A path counts only if it stands in a final state after exactly the requested number of
      // moves. On equal scores the path found first is kept.
      if (isFinal(state) && score > best) {
        best = score;
        found = true;
        labels = l;
        frames = f;
      }
      return;
    }
    // A std::function is used because the lambda calls itself to follow epsilon arcs. t stays
    // fixed during that recursion, so all outputs along an epsilon chain get the same frame. It
    // ends only if the model has no epsilon cycle among non-final states.
    std::function<void(int, double)> move = [&](int from, double s) {
      for (const UdkArc& a : fst.arcs) {
        if (a.from != from) continue;
        double v = s + static_cast<double>((a.weight + penalty) * scale);
        // Input 0 is epsilon, so such an arc adds its weight but no frame score.
        if (a.input != 0) v += udk_test::referenceStateScore(set.states[a.input], x[static_cast<size_t>(t)]);
        if (a.output != 0) {
          l.push_back(a.output);
          f.push_back(t);
        }
        // An epsilon arc into a non-final state continues the same move. Anything else ends the
        // move and uses up the frame, even an epsilon arc into a final state, which takes the
        // frame without scoring it.
        if (a.input == 0 && !isFinal(a.to)) {
          move(a.to, v);
        } else {
          walk(x, t + 1, moves, a.to, v, l, f);
        }
        // Undoes the push made for this arc, so its output does not leak into the paths through
        // the next one.
        if (a.output != 0) {
          l.pop_back();
          f.pop_back();
        }
      }
    };
    move(state, score);
  }
};

// A five-state graph small enough for exhaustive search that still mixes self-loops, both kinds of
// epsilon arc, and arcs that leave a final state again. Only the weights are random.
UdkFst tinyFst(std::mt19937& rng) {
  std::uniform_real_distribution<float> w(-1.0f, 1.0f);
  UdkFst f;
  f.numStates = 5;
  auto arc = [&](int from, u16 in, u16 out, int to) { f.arcs.push_back({from, in, out, w(rng), to}); };
  arc(0, 1, 1, 1);
  arc(0, 2, 2, 2);
  arc(1, 1, 0, 1);
  arc(1, 0, 3, 2);  // epsilon with output into a non-final state
  arc(2, 2, 0, 2);
  arc(2, 3, 3, 3);
  arc(2, 0, 0, 4);  // epsilon into a final state
  arc(3, 3, 0, 3);
  arc(3, 1, 1, 1);
  // State 4 is final but has a way back to state 1, so a path may pass through a final state and
  // has to be continued from there.
  arc(4, 1, 1, 1);
  arc(4, 2, 0, 4);
  f.finals = {3, 4};
  f.symbols = kvtest::udk_symbols(3, false);
  return f;
}

TEST(UdkFstDecoder, FreeDecodingMatchesBruteForceBestPath) {
  // Pruning is turned off because the brute force considers every path, while a beam could drop
  // one that wins later.
  udk_test::ParamsGuard params(0);
  for (unsigned seed = 1; seed <= 12; ++seed) {
    std::mt19937 rng(seed);
    UdkLanguageModel lm;
    lm.set1 = kvtest::udk_random_set(4, 2, seed);
    // Broad Gaussians: every state scores every frame within a few units.
    for (auto& st : lm.set1.states)
      for (auto& g : st) g = kvtest::udk_gaussian(g.mean, std::vector<float>(39, 0.02f));
    // Only set 1 scores frames in this test. Set 2 fills its place in the model.
    lm.set2 = kvtest::udk_filler_set(seed);
    lm.fst = tinyFst(rng);
    kvtest::UdkLaidModel laid(kvtest::udk_write(lm));
    ASSERT_TRUE(laid.ok);
    EXPECT_FALSE(laid.decoder.pruning());
    std::uniform_int_distribution<int> unit(1, 3);
    // The search grows exponentially with the moves, so six frames, or five moves, is the upper
    // end.
    for (int frames = 1; frames <= 6; ++frames) {
      SCOPED_TRACE("seed " + std::to_string(seed) + " frames " + std::to_string(frames));
      std::vector<int> plan;
      for (int t = 0; t < frames; ++t) plan.push_back(unit(rng));
      const auto x = kvtest::udk_frames(lm.set1, plan, std::vector<int>(plan.size(), 1), 1.0f, seed);
      // The scale and penalty must equal those the laid decoder applies, otherwise the two scores
      // could not agree.
      Brute brute{lm.fst, lm.set1, -5.0f, 1.0f, -1e300, false, {}, {}};
      brute.run(x, frames - 1);
      std::vector<int> got, starts;
      testing::internal::CaptureStdout();
      const float score = kvtest::udk_decode(laid.decoder, x, got, starts);
      const std::string out = testing::internal::GetCapturedStdout();
      // Taken with 1 and 2 frames. Zero moves stay in state 0, and one move reaches only state 1
      // or 2, none of them final. From three frames on, 0 -> 2 -> 4 is a complete path.
      if (!brute.found) {
        EXPECT_EQ(score, -1e10f);
        EXPECT_EQ(out, "No path survived.\n");
        continue;
      }
      EXPECT_NEAR(score, brute.best, 1e-4 * std::fabs(brute.best) + 1e-3);
      EXPECT_EQ(got, brute.labels);
      EXPECT_EQ(starts, brute.frames);
    }
  }
}

// Two branches over identical states: one stays best but never ends, the other drops 500
// below it at frame 0 and then gains 1000 into the final state.
UdkLanguageModel farBelowModel() {
  // Copying state 1 into states 2 and 3 makes all frame scores equal, so only the arc weights
  // separate the branches.
  UdkLanguageModel lm;
  lm.set1 = kvtest::udk_random_set(4, 1, 3);
  lm.set1.states[2] = lm.set1.states[1];
  lm.set1.states[3] = lm.set1.states[1];
  lm.set2 = kvtest::udk_filler_set(3);
  UdkFst& f = lm.fst;
  // With the formula below, weight -1 adds 0, weight 99 adds -500 and weight -201 adds 1000. The
  // branch through state 2 therefore ends 500 above its frame scores.
  f.numStates = 4;
  // Weights enter as -5 (w + 1).
  f.arcs = {{0, 1, 1, -1.0f, 1}, {1, 1, 0, -1.0f, 1}, {0, 2, 2, 99.0f, 2}, {2, 3, 3, -201.0f, 3}, {3, 3, 0, -1.0f, 3}};
  f.finals = {3};
  f.symbols = kvtest::udk_symbols(3, false);
  return lm;
}

TEST(UdkFstDecoder, WithoutPruningAPathFarBelowTheBeamStillWins) {
  const UdkLanguageModel lm = farBelowModel();
  const auto x = kvtest::udk_frames(lm.set1, {1}, {3});
  // -1 leaves the parameter unset, which must behave like 1, so pruning is on by default and off
  // only for 0.
  for (int pruning : {-1, 1, 0}) {
    SCOPED_TRACE(pruning);
    udk_test::ParamsGuard params(pruning);
    kvtest::UdkLaidModel laid(kvtest::udk_write(lm));
    ASSERT_TRUE(laid.ok);
    EXPECT_EQ(laid.decoder.pruning(), pruning != 0);
    std::vector<int> got, starts;
    testing::internal::CaptureStdout();
    const float score = kvtest::udk_decode(laid.decoder, x, got, starts);
    testing::internal::GetCapturedStdout();
    // The beam starts at 200 below the best path, so the branch that falls 500 behind is dropped
    // at frame 0. The surviving branch stays in state 1, which is not final, and nothing can be
    // reported.
    if (pruning != 0) {
      EXPECT_EQ(score, -1e10f);
      EXPECT_TRUE(got.empty());
    } else {
      EXPECT_EQ(got, (std::vector<int>{2, 3}));
      EXPECT_EQ(starts, (std::vector<int>{0, 1}));
      const double ll = udk_test::referenceStateScore(lm.set1.states[1], x[0]);
      // Three frames give two moves, each scoring the same frame values, and the weights add -500
      // + 1000.
      EXPECT_NEAR(score, 2 * ll + 500.0, 1e-3);
    }
  }
}

// A decoder over n states in which state 0 feeds `fed` states that keep themselves.
UdkLanguageModel fanModel(int n, int fed) {
  // All fed states are entered by arcs of the same weight and input, so their paths tie and the
  // beam drops none of them. States above fed cannot be reached: they raise the target count
  // without raising the active count.
  UdkLanguageModel lm;
  lm.set1 = kvtest::udk_random_set(2, 1, 4);
  lm.set2 = kvtest::udk_filler_set(4);
  lm.fst.numStates = n;
  for (int s = 1; s <= fed; ++s) {
    lm.fst.arcs.push_back({0, 1, 0, 0.0f, s});
    lm.fst.arcs.push_back({s, 1, 0, 0.0f, s});
  }
  lm.fst.finals = {1};
  lm.fst.symbols = kvtest::udk_symbols(1, false);
  return lm;
}

// Checks that the beam is rescaled after a frame according to how the number of active states
// compares with the target, which is the state count capped at 1000.
TEST(UdkFstDecoder, BeamFollowsTheActiveCount) {
  udk_test::ParamsGuard params;
  struct Case {
    int states, fed;
    // Expected multiplier per frame. The beam is a negative offset, so 1.1 takes -200 to -220 and
    // keeps more paths, while 0.9 takes it to -180 and keeps fewer.
    float factor;
  } cases[] = {
      {3, 2, 1.0f},      // count = target - 1: unchanged
      {4, 3, 1.0f},      // count = target - 1
      {6, 1, 1.1f},      // fewer: widens
      {1100, 1099, 0.9f},  // more than target + 1 (target 1000): narrows
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.states);
    const UdkLanguageModel lm = fanModel(c.states, c.fed);
    kvtest::UdkLaidModel laid(kvtest::udk_write(lm));
    ASSERT_TRUE(laid.ok);
    EXPECT_EQ(laid.decoder.targetActive(), c.states < 1000 ? c.states : 1000);
    const auto x = kvtest::udk_frames(lm.set1, {1}, {4});
    // The frames are fed one at a time instead of through udk_decode, so that the beam can be read
    // after each one. reinit puts the decoder at its start first.
    laid.decoder.reinit();
    std::vector<float> frame = x[0];
    laid.decoder.process(0, frame.data());
    // The first frame leaves the beam at its starting value even with 1099 active states, so the
    // factor shows from frame 1 on.
    EXPECT_EQ(laid.decoder.beam(), -200.0f);
    EXPECT_EQ(laid.decoder.activeCount(), c.fed);
    float beam = -200.0f;
    for (int t = 1; t < 4; ++t) {
      laid.decoder.process(t, frame.data());
      // Multiplied step by step in float, since the exact comparison needs the same rounding as
      // the decoder's own running product.
      beam *= c.factor;
      EXPECT_EQ(laid.decoder.beam(), beam) << "frame " << t;
    }
  }
}

// The first move scores frame 0 on the arc into state 1. The second runs through both epsilon arcs
// into final state 3, so label 2 appears at frame 1 although that frame is not scored.
TEST(UdkFstDecoder, EpsilonChainIntoFinalStateIsFollowed) {
  udk_test::ParamsGuard params;
  UdkLanguageModel lm;
  lm.set1 = kvtest::udk_random_set(3, 1, 8);
  lm.set2 = kvtest::udk_filler_set(8);
  lm.fst.numStates = 4;
  lm.fst.arcs = {{0, 1, 1, 0.5f, 1}, {1, 0, 2, 0.25f, 2}, {2, 0, 0, -0.5f, 3}, {3, 1, 0, 0.0f, 3}};
  lm.fst.finals = {3};
  lm.fst.symbols = kvtest::udk_symbols(2, false);
  kvtest::UdkLaidModel laid(kvtest::udk_write(lm));
  ASSERT_TRUE(laid.ok);
  const auto x = kvtest::udk_frames(lm.set1, {1}, {3});
  std::vector<int> got, starts;
  const float score = kvtest::udk_decode(laid.decoder, x, got, starts);
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
  EXPECT_EQ(starts, (std::vector<int>{0, 1}));
  const double ll = udk_test::referenceStateScore(lm.set1.states[1], x[0]);
  // One frame score plus three weights: -5 * (0.5 + 1), -5 * (0.25 + 1) and -5 * (-0.5 + 1),
  // together -16.25.
  EXPECT_NEAR(score, ll - 5.0 * 1.5 - 5.0 * 1.25 - 5.0 * 0.5, 1e-3);

  // The same chain closed into a loop of non-final states is refused; through a final state
  // it is not a cycle of the walk.
  lm.fst.arcs.push_back({2, 0, 0, 0.0f, 1});
  EXPECT_FALSE(kvtest::UdkLaidModel(kvtest::udk_write(lm)).ok);
  // With state 2 final, the walk stops on entering it, so 1 -> 2 -> 1 now takes a frame on each
  // round.
  lm.fst.finals = {2, 3};
  EXPECT_TRUE(kvtest::UdkLaidModel(kvtest::udk_write(lm)).ok);
}

// Epsilon walks that a hostile model could make unbounded in time or stack are refused:
// a ladder of diamonds (2^k walks from the start) and a chain deeper than 1024 arcs.
TEST(UdkFstDecoder, ExplosiveEpsilonWalksAreRefusedAtLoad) {
  udk_test::ParamsGuard params(0);  // the deep chain costs 5 per arc: far below the beam
  auto base = [] {
    UdkLanguageModel lm;
    lm.set1 = kvtest::udk_random_set(2, 1, 9);
    lm.set2 = kvtest::udk_filler_set(9);
    lm.fst.symbols = kvtest::udk_symbols(1, false);
    return lm;
  };
  // Four layers give 2^4 = 16 walks from the start and must load. Twenty-four give about 16.8
  // million and must be refused.
  for (int layers : {4, 24}) {
    UdkLanguageModel lm = base();
    // Layer i: states 2i + 1 and 2i + 2, both reached by epsilon from both of layer i - 1.
    lm.fst.numStates = 2 * layers + 2;
    const int last = 2 * layers + 1;
    for (int i = 0; i < layers; ++i) {
      const int a = 2 * i + 1, b = 2 * i + 2;
      // The first layer hangs off state 0. Later ones are fed by both states above: for i = 1,
      // states 3 and 4 are reached from 1 and 2.
      const std::vector<int> sources = i == 0 ? std::vector<int>{0} : std::vector<int>{a - 2, b - 2};
      for (int src : sources) {
        lm.fst.arcs.push_back({src, 0, 0, 0.0f, a});
        lm.fst.arcs.push_back({src, 0, 0, 0.0f, b});
      }
    }
    // The two states of the bottom layer leave the ladder through arcs that consume a frame, so
    // every walk ends there.
    lm.fst.arcs.push_back({2 * layers - 1, 1, 1, 0.0f, last});
    lm.fst.arcs.push_back({2 * layers, 1, 1, 0.0f, last});
    lm.fst.arcs.push_back({last, 1, 0, 0.0f, last});
    lm.fst.finals = {last};
    EXPECT_EQ(kvtest::UdkLaidModel(kvtest::udk_write(lm)).ok, layers == 4) << layers;
  }
  // The two depths lie on either side of the limit of 1024.
  for (int depth : {1000, 1100}) {
    UdkLanguageModel lm = base();
    lm.fst.numStates = depth + 2;
    for (int s = 0; s < depth; ++s) lm.fst.arcs.push_back({s, 0, 0, 0.0f, s + 1});
    lm.fst.arcs.push_back({depth, 1, 1, 0.0f, depth + 1});
    lm.fst.arcs.push_back({depth + 1, 1, 0, 0.0f, depth + 1});
    lm.fst.finals = {depth + 1};
    kvtest::UdkLaidModel laid(kvtest::udk_write(lm));
    EXPECT_EQ(laid.ok, depth == 1000) << depth;
    if (!laid.ok) continue;
    // Loading alone is not enough for the accepted depth: decoding has to follow all 1000 epsilon
    // arcs within the first frame.
    const auto x = kvtest::udk_frames(lm.set1, {1}, {3});
    std::vector<int> got, starts;
    kvtest::udk_decode(laid.decoder, x, got, starts);
    EXPECT_EQ(got, (std::vector<int>{1}));
  }
}

// Checks the boundary values of name length, name index and frame index, and that the path store
// keeps earlier records intact when it grows.
TEST(UdkFstDecoder, LimitsNamesAndPathStore) {
  udk_test::ParamsGuard params;
  UdkLanguageModel lm = kvtest::udk_free_loop_model(8, 1, false, 15);
  lm.fst.symbols[3] = std::string(128, 'a');
  lm.fst.symbols[4] = std::string(127, 'b');
  kvtest::UdkLaidModel laid(kvtest::udk_write(lm));
  ASSERT_TRUE(laid.ok);
  EXPECT_EQ(laid.decoder.numSpellOffsetSize(), 9);
  EXPECT_STREQ(laid.decoder.getSpell(0), "<eps>");
  // A name of 128 characters reads back as empty, while one of 127 is returned whole.
  EXPECT_STREQ(laid.decoder.getSpell(3), "");
  EXPECT_EQ(std::string(laid.decoder.getSpell(4)), std::string(127, 'b'));
  // Valid indices run from 0 to 8, epsilon plus eight units, so 9 is the first one past the end.
  EXPECT_EQ(laid.decoder.getSpell(9), nullptr);
  EXPECT_EQ(laid.decoder.getSpell(-1), nullptr);

  // Many frames of changing units: the store grows past its first 1000 records.
  std::vector<int> plan, durations;
  for (int k = 0; k < 150; ++k) {
    // Steps of 5 modulo 8 visit 1, 6, 3, 8, 5, 2, 7, 4 and repeat, so neighbouring units always
    // differ and each entry is a visible change.
    plan.push_back(1 + (k * 5) % 8);
    durations.push_back(2 + k % 3);
  }
  const auto x = kvtest::udk_frames(lm.set1, plan, durations, 0.1f, 2);
  // 150 units of 2, 3 or 4 frames make 450 frames, which stays within the 1000 that the decoder
  // accepts.
  ASSERT_LT(x.size(), 1000u);
  std::vector<int> got, starts;
  kvtest::udk_decode(laid.decoder, x, got, starts);
  EXPECT_GT(laid.decoder.pathCount(), 1000);
  EXPECT_GE(laid.decoder.pathCapacity(), 2000);
  // The last unit's final frame is not read (T - 2 rule); the rest is recovered.
  EXPECT_EQ(got, plan);
  EXPECT_EQ(starts, startsOf(durations));

  std::vector<float> frame = x[0];
  // Frame indices end at 999: index 1000 is refused with -1.
  EXPECT_EQ(laid.decoder.process(1000, frame.data()), -1);
  EXPECT_EQ(laid.decoder.process(999, frame.data()), 0);
  // A path index of 0 or below names no stored record and comes back unchanged.
  EXPECT_EQ(laid.decoder.get_frame_index_of_a_path(0, 5), 0);
  EXPECT_EQ(laid.decoder.get_frame_index_of_a_path(-3, 5), -3);
}

}  // namespace
