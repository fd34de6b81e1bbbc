/*
 * Runs the HMM and SMM decoder layers on small images built from recipes and checks them against a
 * slow double-precision recursion and against hand-worked scores. A recipe becomes image bytes,
 * DecoderNet wraps those in a one-layer network, build() loads the image, and each run() then
 * feeds score rows and returns the best score so far and the last frame's score. The decoder keeps
 * its tokens, frame counter and decision phase between passes, so frames must be fed in order from
 * frame 0 and a replay needs a reset first. The remaining tests cover the decision phases, resets,
 * the exported loaders, and the images and tensors that must be refused.
 */
#include "nn/decoders/hmm.h"
#include "nn/decoders/hmm_op.h"
#include "nn/engine/nn_v2p1.h"
#include "nn/layers/accumulate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <vector>

#include "support/hmm_image_writer.h"
#include "support/layer_net_v2p1.h"
#include "support/nn_image_writer.h"
#include "support/nn_log_capture.h"

namespace {

using kvtest::DecoderRecipe;
using kvtest::DecoderState;
using kvtest::LayerNet;

// Marks "no path". It is compared with ==, so it must be assigned and never computed. The value is
// exact in float as well, so it equals the -1e10f that the decoder reports.
constexpr double kNone = -1e10;

// The decoder's recursion written over the whole score history in double precision: the best
// token of state i at frame t over every duration, entry and predecessor, with segment means and
// the garbage mean taken directly from the frames.
class Reference {
 public:
  // The rows are held by reference and results are memoized, so the rows must outlive this object
  // and stay unchanged after the first query. Columns below n are state scores; those from n on
  // are garbage scores.
  Reference(const DecoderRecipe& recipe, bool hmm, const std::vector<std::vector<float>>& rows, size_t n)
      : recipe_(recipe), hmm_(hmm), rows_(rows), n_(n) {}

  // score is the average over all segments of the path and segs their number, the garbage before
  // the entry counting as one. mean and weight describe the current state's contribution, which an
  // HMM self-loop keeps refining. len counts keyword frames only, without the garbage.
  struct Tok {
    double score = kNone, mean = 0;
    long weight = 0, segs = 0, len = 0;
  };

  // Averages each frame's best garbage column over frames 0..t. t must be at least 0, which is why
  // callers ask for s - 1 only when s > 0.
  double garbage_mean(long t) const {
    double sum = 0;
    for (long f = 0; f <= t; ++f) {
      double g = kNone;
      // The first garbage column is taken unconditionally, so the maximum never depends on how it
      // compares with kNone.
      for (size_t w = n_; w < rows_[f].size(); ++w)
        if (w == n_ || rows_[f][w] > g) g = rows_[f][w];
      sum += g;
    }
    return sum / double(t + 1);
  }

  // Each duration d places the last segment on frames s..t and asks for predecessors ending at s -
  // 1. Durations are at least 1, so the recursion moves strictly back in time and ends. The
  // returned reference stays valid because std::map insertions don't move elements.
  const Tok& tok(size_t i, long t) {
    auto key = std::make_pair(i, t);
    auto it = memo_.find(key);
    if (it != memo_.end()) return it->second;
    Tok best;
    const DecoderState& st = recipe_.states[i];
    for (long d = st.min_dur; d <= st.max_dur; ++d) {
      const long s = t - d + 1;
      // Longer durations would start even earlier, so none of them can fit either.
      if (s < 0) break;
      double sum = 0;
      for (long f = s; f <= t; ++f) sum += rows_[f][i];
      // Duration scores are indexed from min_dur: with min_dur 2, a segment of 3 frames uses
      // durs[1]. A missing entry adds 0.
      const size_t k = size_t(d - st.min_dur);
      const double q = sum / double(d) + (k < st.durs.size() ? st.durs[k] : 0.0);
      if (st.entry) {
        // Entering after frame 0 averages the segment with the garbage before it, making two
        // segments; entering at frame 0 has no garbage and makes one. The strict comparison keeps
        // the earlier candidate on a tie, here the shorter duration.
        const double cand = s > 0 ? (q + garbage_mean(s - 1)) / 2 : q;
        if (cand > best.score) best = {cand, cand, d, s > 0 ? 2 : 1, d};
      }
      if (s < 1) continue;
      for (i32 j : st.preds) {
        const Tok p = tok(size_t(j), s - 1);
        // A predecessor without a path must be skipped, or kNone would be averaged into something
        // that looks like a real, very low score.
        if (p.score == kNone) continue;
        Tok c;
        if (hmm_ && size_t(j) == i) {
          // An HMM self-loop adds no segment: the state's mean absorbs q, and the new mean
          // replaces the old one within the path sum. From score 2, mean 2, weight 1 and segs 1, q
          // = 4 gives mean 3 and score (3 + 2 - 2) / 1 = 3. For an SMM the same step takes the
          // other branch and counts as a new segment.
          const double mean = (q + p.mean * double(p.weight)) / double(p.weight + 1);
          c = {(mean + p.score * double(p.segs) - p.mean) / double(p.segs), mean, p.weight + 1, p.segs, p.len + d};
          // Applied to the whole path score at each repeat, so it compounds: two repeats multiply
          // by 0.99 twice.
          if (recipe_.penalty) c.score *= 0.99;
        } else {
          c = {(q + p.score * double(p.segs)) / double(p.segs + 1), q, 1, p.segs + 1, p.len + d};
        }
        if (c.score > best.score) best = c;
      }
    }
    return memo_[key] = best;
  }

  // The frame's keyword score and its start, or kNone and -1.
  std::pair<double, long> end_score(long t) {
    double S = kNone;
    long B = -1;
    for (i32 e : recipe_.ends) {
      const Tok& k = tok(size_t(e), t);
      // The length window includes min_len and excludes max_len.
      if (k.score == kNone || k.len < recipe_.min_len || k.len >= recipe_.max_len) continue;
      const long s = t - k.len + 1;
      // Takes the garbage segment back out of the average. With score 4.25 over 2 segments and
      // garbage mean 4, the keyword scores (8.5 - 4) / 1 = 4.5. The divisor can't be zero, since a
      // path starting after frame 0 has at least two segments.
      const double v = s == 0 ? k.score : (k.score * double(k.segs) - garbage_mean(s - 1)) / double(k.segs - 1);
      if (v > S) {
        S = v;
        B = s;
      }
    }
    return {S, S == kNone ? -1 : B};
  }

 private:
  DecoderRecipe recipe_;
  bool hmm_;
  const std::vector<std::vector<float>>& rows_;
  size_t n_;
  // Keyed by state and end frame. Without it the recursion would revisit the same tokens along
  // every path.
  std::map<std::pair<size_t, long>, Tok> memo_;
};

// A network of one HmmOP or SmmOP layer fed one or more score rows per pass.
struct DecoderNet {
  LayerNet n;
  i32 in, image, out;
  // hmm must agree with the kind of image passed, because it selects the layer builder. rows is
  // the number of frames consumed per pass.
  DecoderNet(const std::vector<u8>& img, bool hmm, i32 rows, i32 width) {
    in = n.floats({rows, width}, std::vector<float>(size_t(rows * width), 0.f));
    image = n.tensor(kvtest::nn_dense_tensor(TENSOR_FLAG_HAS_DATA, {i32(img.size())}, DATATYPE_UINT8, img.data()));
    // Element 0 receives the best score so far, element 1 the score of the last frame in the pass.
    out = n.floats({2}, {0.f, 0.f});
    n.layer(hmm ? LayerNet::record(hmm_op_new_v2p1, 0) : LayerNet::record(smm_op_new_v2p1, 0), {in, image}, {out});
  }
  // Img must be Hmm_V2P1 or Smm_V2P1 to match the constructor's hmm flag. Call it only after a
  // successful build(), as the builder leaves the image pointer null. Both kinds of layer are read
  // through HmmOp_V2P1.
  template <class Img>
  Img* decoder() {
    return static_cast<Img*>(reinterpret_cast<HmmOp_V2P1*>(n.layer())->image);
  }
  // Advances the decoder by one pass, so the result depends on everything run before it.
  std::vector<float> run(const std::vector<float>& rows) {
    n.set(in, rows);
    EXPECT_NE(n.forward(), nullptr);
    return n.values(out);
  }
};

DecoderRecipe three_state_keyword() {
  DecoderRecipe s;
  s.history = 5;
  s.min_len = 2;
  s.max_len = 9;
  // Far above any score the tests draw, so these recipes exercise path scores without triggering a
  // detection.
  s.threshold = 100.f;
  // An entry state with a self-loop, a middle state reached from it or itself, an end state that
  // also admits a skip.
  s.states = {{1, 3, true, {0}, {0.05f, -0.1f, 0.2f}},
              {1, 2, false, {0, 1}, {0.1f, -0.05f}},
              {2, 4, false, {1, 0}, {0.0f, 0.3f, -0.2f}}};
  s.ends = {2, 1};
  return s;
}

struct DecoderCase {
  const char* name;
  bool hmm;
  bool penalty;
};

class DecoderReference : public ::testing::TestWithParam<DecoderCase> {};

TEST_P(DecoderReference, EndScoresFollowTheFullHistoryRecursion) {
  const DecoderCase c = GetParam();
  for (unsigned seed : {1u, 2u, 3u}) {
    DecoderRecipe recipe = three_state_keyword();
    recipe.penalty = c.penalty;
    const size_t N = recipe.states.size(), W = N + 3;
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> score(-3.f, 3.f);
    // Fourteen frames exceed both the history of 5 and the keyword maximum of 9, so the decoder
    // has to drop old frames and apply its length window.
    std::vector<std::vector<float>> rows(14, std::vector<float>(W));
    for (auto& r : rows)
      for (float& v : r) v = score(rng);
    DecoderNet net(c.hmm ? kvtest::hmm_image(recipe) : kvtest::smm_image(recipe), c.hmm, 1, i32(W));
    ASSERT_TRUE(net.n.build());
    Reference ref(recipe, c.hmm, rows, N);
    double best = kNone;
    bool some_path = false;
    for (long t = 0; t < long(rows.size()); ++t) {
      const std::vector<float> y = net.run(rows[size_t(t)]);
      const auto [S, start] = ref.end_score(t);
      best = std::max(best, S);
      some_path |= S != kNone;
      // The tolerance is relative above 1 and absolute below. On frames without a path it grows to
      // 1e6, which still separates -1e10 from any ordinary score.
      EXPECT_NEAR(y[1], S, 1e-4 * std::max(1.0, std::fabs(S))) << "seed " << seed << " frame " << t;
      EXPECT_NEAR(y[0], best, 1e-4 * std::max(1.0, std::fabs(best))) << "seed " << seed << " frame " << t;
      (void)start;
    }
    // Guards against a run in which both sides agree only because neither ever finds a path.
    EXPECT_TRUE(some_path);
  }
}

TEST(HmmDecoder, PenaltyLowersRepeatedStatePaths) {
  DecoderRecipe recipe;
  recipe.history = 4;
  recipe.max_len = 5;
  recipe.states = {{1, 1, true, {0}, {0.f}}};
  recipe.ends = {0};
  std::vector<float> last[2];
  for (bool penalty : {false, true}) {
    recipe.penalty = penalty;
    DecoderNet net(kvtest::hmm_image(recipe), true, 1, 2);
    ASSERT_TRUE(net.n.build());
    // The garbage score of -50 makes late entry unattractive: entering at frame 2 scores (2 - 50)
    // / 2 = -24, so the path repeated since frame 0 wins even with the penalty. Only the last
    // frame's output is kept.
    for (float v : {2.f, 2.f, 2.f}) last[penalty] = net.run({v, -50.f});
  }
  // Entered at frame 0 and repeated twice: the path stays at 2 without the penalty, 2 x 0.99^2 with it.
  EXPECT_FLOAT_EQ(last[0][1], 2.f);
  EXPECT_FLOAT_EQ(last[1][1], 2.f * 0.99f * 0.99f);
}

// The SMM has no penalty variant because the reference applies the penalty only to HMM self-loops.
INSTANTIATE_TEST_SUITE_P(Decoders, DecoderReference,
                         ::testing::Values(DecoderCase{"Hmm", true, false}, DecoderCase{"HmmPenalty", true, true},
                                           DecoderCase{"Smm", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// One entry-and-end state of fixed duration 1 whose keyword score is the frame's own score when
// the path starts at frame 0 and otherwise the state's score (the garbage segment taken out).
DecoderRecipe single_frame_keyword(i32 hold, float threshold) {
  DecoderRecipe s;
  s.history = 2;
  s.min_len = 1;
  s.max_len = 2;
  s.threshold = threshold;
  s.hold = hold;
  // Without predecessors each frame can only start a new path, so frame scores are independent of
  // one another.
  s.states = {{1, 1, true, {}, {0.f}}};
  s.ends = {0};
  return s;
}

TEST(HmmDecoder, DecisionPhasesHoldAndReport) {
  // Frame scores of the state; garbage column constant.
  const std::vector<float> frames = {0.f, 2.f, 5.f, 4.f, 3.f, 1.f, 6.f};
  for (bool hmm : {true, false}) {
    DecoderNet net(hmm ? kvtest::hmm_image(single_frame_keyword(2, 1.f)) : kvtest::smm_image(single_frame_keyword(2, 1.f)),
                   hmm, 1, 2);
    ASSERT_TRUE(net.n.build());
    struct Expect {
      i32 phase, detected, start, best_frame;
      float best;
    };
    // With threshold 1 and hold 2, frame 1 opens phase 1 and frame 2 raises the best to 5. Frames
    // 3 and 4 stay below it, which uses up the hold, so frame 4 moves to phase 2 and sets
    // detected. Frame 6 scores 6 and still replaces the best and its start, while the phase stays
    // 2.
    const Expect want[] = {{0, 0, 0, 0, 0.f}, {1, 0, 1, 1, 2.f}, {1, 0, 2, 2, 5.f}, {1, 0, 2, 2, 5.f},
                           {2, 1, 2, 2, 5.f}, {2, 1, 2, 2, 5.f}, {2, 1, 6, 6, 6.f}};
    for (size_t t = 0; t < frames.size(); ++t) {
      const std::vector<float> y = net.run({frames[t], -1.f});
      EXPECT_FLOAT_EQ(y[1], frames[t]) << t;
      // A generic lambda, since the two decoders are distinct types that share these field names.
      auto check = [&](auto* d) {
        EXPECT_EQ(d->phase, want[t].phase) << t;
        EXPECT_EQ(d->detected, want[t].detected) << t;
        EXPECT_EQ(d->start_frame, want[t].start) << t;
        EXPECT_EQ(d->best_frame, want[t].best_frame) << t;
        EXPECT_FLOAT_EQ(d->best_score, want[t].best) << t;
        EXPECT_EQ(d->frame, i32(t + 1));
      };
      if (hmm)
        check(net.decoder<Hmm_V2P1>());
      else
        check(net.decoder<Smm_V2P1>());
    }
  }
}

TEST(HmmDecoder, HoldTimeZeroDecidesAtOnce) {
  DecoderNet net(kvtest::hmm_image(single_frame_keyword(0, 1.f)), true, 1, 2);
  ASSERT_TRUE(net.n.build());
  net.run({0.5f, 0.f});
  EXPECT_EQ(net.decoder<Hmm_V2P1>()->phase, 0);
  net.run({3.f, 0.f});
  EXPECT_EQ(net.decoder<Hmm_V2P1>()->phase, 1);
  EXPECT_EQ(net.decoder<Hmm_V2P1>()->detected, 0);
  // The next frame that reaches the best decides without counting down.
  net.run({3.f, 0.f});
  EXPECT_EQ(net.decoder<Hmm_V2P1>()->phase, 2);
  EXPECT_EQ(net.decoder<Hmm_V2P1>()->detected, 1);
  // The third frame only equals the best score, yet it becomes the best frame.
  EXPECT_EQ(net.decoder<Hmm_V2P1>()->best_frame, 2);
}

TEST(HmmDecoder, KeywordLengthWindowAndGarbageSegment) {
  // Duration-2 entry-and-end state: a path over frames s..t; the garbage mean before it counts
  // as one segment and is taken out again for the keyword score.
  DecoderRecipe s;
  s.history = 3;
  s.min_len = 2;
  s.max_len = 3;
  s.states = {{2, 2, true, {}, {0.5f}}};
  s.ends = {0};
  DecoderNet net(kvtest::hmm_image(s), true, 1, 3);
  ASSERT_TRUE(net.n.build());
  EXPECT_FLOAT_EQ(net.run({1.f, 4.f, -2.f})[1], -1e10f);   // one frame: no path
  EXPECT_FLOAT_EQ(net.run({3.f, 0.f, 0.f})[1], 2.5f);      // starts at 0: (1 + 3) / 2 + 0.5
  EXPECT_FLOAT_EQ(net.run({5.f, 1.f, 1.f})[1], 4.5f);      // (3 + 5) / 2 + 0.5, garbage removed
  // Length equal to the exclusive maximum never counts.
  s.min_len = 1;
  // A state duration equal to max_len still loads, but each path here is exactly 2 frames long and
  // so falls outside the window.
  s.max_len = 2;
  DecoderNet shorter(kvtest::hmm_image(s), true, 1, 3);
  ASSERT_TRUE(shorter.n.build());
  for (int t = 0; t < 4; ++t) EXPECT_FLOAT_EQ(shorter.run({1.f, 0.f, 0.f})[1], -1e10f);
}

TEST(HmmDecoder, SeveralRowsPerPassAndResetByInit) {
  const DecoderRecipe recipe = three_state_keyword();
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> score(-2.f, 2.f);
  std::vector<float> rows(4 * 6);
  for (float& v : rows) v = score(rng);
  DecoderNet one(kvtest::hmm_image(recipe), true, 1, 6), four(kvtest::hmm_image(recipe), true, 4, 6);
  ASSERT_TRUE(one.n.build());
  ASSERT_TRUE(four.n.build());
  std::vector<float> y1;
  for (int r = 0; r < 4; ++r) y1 = one.run(std::vector<float>(rows.begin() + r * 6, rows.begin() + r * 6 + 6));
  const std::vector<float> y4 = four.run(rows);
  // Exact equality is intended: splitting the rows over passes must not change the result at all.
  // y1 holds the output of the last single-row pass.
  EXPECT_EQ(y1, y4);
  EXPECT_EQ(four.n.at(four.in)->new_rows, 4);
  EXPECT_EQ(four.decoder<Hmm_V2P1>()->frame, 4);
  // Layer init resets the decoder: the same rows give the same answers again.
  Layer_V2P1* layer = four.n.layer();
  EXPECT_EQ(layer->init(layer), 0);
  EXPECT_EQ(four.decoder<Hmm_V2P1>()->frame, 0);
  EXPECT_EQ(four.decoder<Hmm_V2P1>()->best_score, -1e10f);
  EXPECT_EQ(four.run(rows), y4);
  // The exported reset does the same.
  hmm_init_v2p1(four.decoder<Hmm_V2P1>());
  // The previous run advanced the decoder by four more frames, so this matches only if the reset
  // really clears them.
  EXPECT_EQ(four.run(rows), y4);
}

TEST(HmmDecoder, ExportedMapperLeavesCursorAfterTrailingArea) {
  DecoderRecipe recipe = three_state_keyword();
  recipe.trailing = 24;
  std::vector<u8> img = kvtest::hmm_image(recipe);
  // u64 storage gives the image 8-byte alignment, and the extra element covers a size that isn't a
  // multiple of 8. The loaded decoder points into this buffer, so the buffer must outlive it.
  std::vector<u64> store(img.size() / 8 + 1);
  std::memcpy(store.data(), img.data(), img.size());
  u8* cursor = reinterpret_cast<u8*>(store.data());
  Hmm_V2P1* h = hmm_load_v2p1(&cursor);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(cursor, reinterpret_cast<u8*>(store.data()) + img.size());
  EXPECT_EQ(static_cast<u8*>(h->trailing) + 24, cursor);
  EXPECT_EQ(h->tokens[0].segments, -2000);
  EXPECT_EQ(h->tokens[0].length, -1000);
  std::vector<u8> smm = kvtest::smm_image(three_state_keyword());
  std::vector<u64> store2(smm.size() / 8 + 1);
  std::memcpy(store2.data(), smm.data(), smm.size());
  cursor = reinterpret_cast<u8*>(store2.data());
  ASSERT_NE(smm_load_v2p1(&cursor), nullptr);
  EXPECT_EQ(cursor, reinterpret_cast<u8*>(store2.data()) + smm.size());
}

// Every inconsistent image fails the load; the layer then never runs over it.
TEST(HmmDecoder, BadImagesFailTheLoad) {
  // recipe edits the description before the image is written; bytes then patches the finished
  // image, for faults a recipe doesn't express. width is the column count of the score input.
  struct Case {
    const char* what;
    std::function<void(DecoderRecipe&)> recipe;
    std::function<void(std::vector<u8>&)> bytes;
    i32 width;
  };
  // Overwrites one 32-bit field. The offsets come from offsetof, which works because the header
  // struct sits at the start of the image.
  auto poke = [](size_t off, i32 v) {
    return [off, v](std::vector<u8>& b) { std::memcpy(b.data() + off, &v, 4); };
  };
  // Each case breaks one thing in a recipe that otherwise loads: 3 states, 5 predecessors, 8
  // duration scores and width 6. The oversized state count is paired with an even larger width, so
  // that the width check can't be what rejects it.
  const std::vector<Case> cases = {
      {"predecessor past the states", [](DecoderRecipe& s) { s.states[1].preds = {0, 3}; }, nullptr, 6},
      {"negative predecessor", [](DecoderRecipe& s) { s.states[2].preds = {-1}; }, nullptr, 6},
      {"end state past the states", [](DecoderRecipe& s) { s.ends = {3}; }, nullptr, 6},
      {"max duration past the history", [](DecoderRecipe& s) { s.states[2].max_dur = 6; }, nullptr, 6},
      {"max duration past the keyword length", [](DecoderRecipe& s) { s.max_len = 3; }, nullptr, 6},
      {"min above max", [](DecoderRecipe& s) { s.states[0].min_dur = 4; }, nullptr, 6},
      {"zero duration", [](DecoderRecipe& s) { s.states[1].min_dur = 0; }, nullptr, 6},
      {"history zero", [](DecoderRecipe& s) { s.history = 0; }, nullptr, 6},
      {"narrow scores", nullptr, nullptr, 2},
      {"duration scores short", nullptr, poke(offsetof(Hmm_V2P1, num_durs), 3), 6},
      {"predecessor count short", nullptr, poke(offsetof(Hmm_V2P1, num_preds), 2), 6},
      {"states past the image", nullptr, poke(offsetof(Hmm_V2P1, num_states), 1 << 20), 1 << 21},
      {"huge history", nullptr, poke(offsetof(Hmm_V2P1, history), 0x7fffffff), 6},
      {"negative count", nullptr, poke(offsetof(Hmm_V2P1, num_first), -1), 6},
      {"trailing size past the image", [](DecoderRecipe& s) { s.trailing = 16; },
       [](std::vector<u8>& b) {
         // The area's first four bytes hold its size. They lie 16 bytes before the end of the
         // image, an offset known only once the image is written, so poke can't be used.
         const i32 big = 4096;
         std::memcpy(b.data() + b.size() - 16, &big, 4);
       },
       6},
      {"trailing flag without area", nullptr, poke(offsetof(Hmm_V2P1, has_trailing), 1), 6},
  };
  for (const Case& c : cases) {
    DecoderRecipe recipe = three_state_keyword();
    // An empty std::function tests false, so a case supplies only the edits it needs.
    if (c.recipe) c.recipe(recipe);
    std::vector<u8> img = kvtest::hmm_image(recipe);
    if (c.bytes) c.bytes(img);
    DecoderNet net(img, true, 1, c.width);
    EXPECT_FALSE(net.n.build()) << c.what;
  }
  // The SMM image is checked the same way.
  DecoderRecipe bad = three_state_keyword();
  bad.ends = {-1};
  DecoderNet smm(kvtest::smm_image(bad), false, 1, 6);
  EXPECT_FALSE(smm.n.build());
}

TEST(HmmDecoder, LayerTensorsRefused) {
  // The image itself is valid throughout, so each refusal comes from the tensors around it.
  const std::vector<u8> img = kvtest::hmm_image(three_state_keyword());
  {  // one-float output
    LayerNet n;
    i32 in = n.floats({1, 6}, std::vector<float>(6, 0.f));
    i32 im = n.tensor(kvtest::nn_dense_tensor(TENSOR_FLAG_HAS_DATA, {i32(img.size())}, DATATYPE_UINT8, img.data()));
    i32 out = n.floats({1}, {0.f});
    n.layer(LayerNet::record(hmm_op_new_v2p1, 0), {in, im}, {out});
    EXPECT_FALSE(n.build());
  }
  {  // image in a scratch tensor
    LayerNet n;
    i32 in = n.floats({1, 6}, std::vector<float>(6, 0.f));
    i32 im = n.scratch({i32(img.size())}, DATATYPE_UINT8);
    i32 out = n.floats({2}, {0.f, 0.f});
    n.layer(LayerNet::record(hmm_op_new_v2p1, 0), {in, im}, {out});
    EXPECT_FALSE(n.build());
  }
  {  // no image input
    LayerNet n;
    i32 in = n.floats({1, 6}, std::vector<float>(6, 0.f));
    i32 out = n.floats({2}, {0.f, 0.f});
    n.layer(LayerNet::record(smm_op_new_v2p1, 0), {in}, {out});
    EXPECT_FALSE(n.build());
  }
  {  // a score tensor reshaped narrower after load: the forward refuses
    DecoderNet net(img, true, 1, 6);
    ASSERT_TRUE(net.n.build());
    // Two columns can't cover three states. The width was accepted at build time, so the forward
    // has to check it again; the test calls it directly to see its nonzero result.
    net.n.at(net.in)->dims[1] = 2;
    EXPECT_EQ(hmm_op_forward_v2p1(net.n.layer()), 1);
  }
}

TEST(HmmDecoder, BuildersAnswerTheSizeQuery) {
  for (auto* b : {hmm_op_new_v2p1, smm_op_new_v2p1, accumulate_new_v2p1}) {
    u64 size = 0;
    // A null record asks for the size only: the builder stores it and returns null.
    EXPECT_EQ(b(nullptr, &size, 0), nullptr);
    EXPECT_EQ(size, 104u);
    // Thirteen words make the 104 bytes. Filling them with ones shows that the null image pointer
    // below was written by the builder.
    std::vector<u64> rec(13, ~0ull);
    // One byte too few must be refused.
    size = 103;
    EXPECT_EQ(b(rec.data(), &size, 0), nullptr);
    size = 104;
    ASSERT_EQ(b(rec.data(), &size, 0), rec.data());
    EXPECT_EQ(reinterpret_cast<HmmOp_V2P1*>(rec.data())->image, nullptr);
  }
}

}  // namespace
