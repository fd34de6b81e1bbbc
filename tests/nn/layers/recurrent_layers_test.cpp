// LSTM, GRU, RNN and SVDRNN through one-layer images: several frames with state carried against
// double-precision steps written from the cell equations, the two gate-buffer forms, initial
// states, and the refusal of images whose fields do not fit.
#include "nn/engine/nn_v2p1.h"
#include "nn/kernels/weight_panels.h"
#include "nn/layers/constant_fill.h"
#include "nn/layers/gru.h"
#include "nn/layers/lstm.h"
#include "nn/layers/rnn.h"
#include "nn/layers/squeeze.h"
#include "nn/layers/svd_rnn.h"


#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/layer_net_v2p1.h"
#include "support/nn_log_capture.h"
#include "support/nn_network_builders.h"

namespace {

using kvtest::LayerNet;
using kvtest::nn_random_floats;
using Vec = std::vector<double>;

// The layers compute in float and the references in double, so results are compared within this
// bound instead of by bits. It has to cover the rounding that builds up in the carried state over
// kFrames steps.
constexpr double kTol = 2e-5;
constexpr int kFrames = 6;

double sig(double x) { return 1.0 / (1.0 + std::exp(-x)); }

// y = A v (+ b) with A of M rows over K columns, stored row-major or, `transposed`, K rows of M.
Vec mv(const std::vector<float>& A, int M, int K, const Vec& v, const std::vector<float>& b = {},
       bool transposed = false) {
  // A has to hold M * K values, whichever way it is stored. With M = 2 and K = 3, element (1, 0)
  // is A[3] in row-major order and A[1] in the transposed order.
  Vec y(M, 0.0);
  for (int i = 0; i < M; ++i) {
    for (int k = 0; k < K; ++k) y[i] += static_cast<double>(transposed ? A[k * M + i] : A[i * K + k]) * v[k];
    // An empty b means no bias. Otherwise it must hold at least M values, because it is indexed by
    // output row.
    if (!b.empty()) y[i] += b[i];
  }
  return y;
}

Vec cat(const Vec& a, const Vec& b) {
  Vec r = a;
  r.insert(r.end(), b.begin(), b.end());
  return r;
}

Vec to_vec(const std::vector<float>& v) { return Vec(v.begin(), v.end()); }

// The seed depends on t alone, so calling this twice with the same t gives the same input. Tests
// rely on that to feed two nets alike and to replay the first frames after a reset.
std::vector<float> frame(int t, int I) { return nn_random_floats(I, 1000u + static_cast<u32>(t), 1.0f); }

// The tensor may be longer than the reference, and the surplus is not compared. A failed ASSERT
// here returns from this helper, not from the test that called it.
void expect_near(const std::vector<float>& got, const Vec& want, int t) {
  ASSERT_GE(got.size(), want.size());
  for (size_t j = 0; j < want.size(); ++j) EXPECT_NEAR(got[j], want[j], kTol) << "frame " << t << " unit " << j;
}

// Runs the layer `frames` times on the frames above, feeding tensor x, comparing tensor out with
// the reference step after each call.
void run_against(LayerNet& n, i32 x, i32 out, int I, const std::function<Vec(const Vec&)>& step,
                 int frames = kFrames) {
  // The step callback runs once per frame and in frame order, because it advances the reference
  // state it captured. An extra or a skipped call would put the reference out of step with the
  // layer.
  for (int t = 0; t < frames; ++t) {
    const std::vector<float> xv = frame(t, I);
    n.set(x, xv);
    // A null result from the forward ends the run before the reference advances. The test body
    // goes on afterwards, since the ASSERT leaves just this function.
    ASSERT_NE(n.forward(), nullptr) << t;
    expect_near(n.values(out), step(to_vec(xv)), t);
  }
}

// ---------------------------------------------------------------------------------------------
// LSTM

struct LstmRef {
  int H, I;
  // State after the last step, H values each. The caller works out the pre-activations from h
  // before calling apply, which overwrites both.
  Vec h, c;
  // Gate pre-activations a (4H) in the layout's block order -> one step.
  void apply(const Vec& a, bool concat_order) {
    // Units are independent once a is known, so updating in place is fine. The two layouts differ
    // just in where a gate's block starts: with H = 5 and unit 1, the forget gate is a[16] in the
    // concat order and a[11] in the vanilla order.
    for (int j = 0; j < H; ++j) {
      double g, i, o, f;
      if (concat_order) {  // g, i, o, f
        g = std::tanh(a[j]), i = sig(a[H + j]), o = sig(a[2 * H + j]), f = sig(a[3 * H + j]);
      } else {  // i, o, f, g
        i = sig(a[j]), o = sig(a[H + j]), f = sig(a[2 * H + j]), g = std::tanh(a[3 * H + j]);
      }
      // c goes first, because h is taken from the new cell state. Swapping the two lines would
      // make the output lag one frame behind the cell.
      c[j] = f * c[j] + i * g;
      h[j] = o * std::tanh(c[j]);
    }
  }
};

// A one-layer LSTM net in the concat layout. The constructor just describes the tensors and the
// layer; the test calls n.build() itself, after which tensors can be set and read through the
// stored indices.
struct LstmConcat {
  int H = 5, I = 3;
  bool twelve = false;
  LayerNet n;
  // Tensor indices within n. An index of -1 in an input list stands for an absent input, which is
  // also the starting value of h0 and c0 until init_states assigns them.
  i32 x, weight, bias, cell, gates, concat, out, h0 = -1, c0 = -1;
  std::vector<float> wv, bv;

  // Inputs 6 and 7 (initial states) are made by `init_states`; nullptr for the six-input form.
  explicit LstmConcat(bool twelve_blocks, const std::function<void(LstmConcat&)>& init_states = nullptr)
      : twelve(twelve_blocks) {
    wv = nn_random_floats(4 * H * (H + I), 1, 0.5f);
    bv = nn_random_floats(4 * H, 2, 0.5f);
    x = n.floats({1, 1, I}, std::vector<float>(I, 0.0f));
    weight = n.floats({4 * H, H + I}, wv);
    bias = n.floats({4 * H}, bv);
    cell = n.scratch({1, 1, H});
    // The leading dimension tells the two forms apart. The twelve-block buffer is made with data
    // of its own, and a test reads its blocks back after the last step.
    gates = twelve ? n.floats({12, 1, H}, std::vector<float>(12 * H, 0.0f)) : n.scratch({4, 1, H});
    concat = n.scratch({1, 1, H + I});
    std::vector<i32> inputs = {x, weight, bias, cell, gates, concat};
    // The callback has to run before the list is extended, since it is what assigns h0 and c0. The
    // four extra entries bring the count from six to ten, the two counts the concat layout
    // accepts.
    if (init_states) {
      init_states(*this);
      inputs.insert(inputs.end(), {h0, c0, n.scratch({H}), -1});
    }
    out = n.scratch({1, 1, 1, H});
    n.layer(LayerNet::record(lstm_new_v2p1, 0, H, I, LSTM_LAYOUT_CONCAT), inputs, {out});
  }
  // Matches a layer that has just been initialised without initial states: both h and c are zero.
  LstmRef ref() const { return LstmRef{H, I, Vec(H, 0.0), Vec(H, 0.0)}; }
};

// Checks the output of each frame, then the cell state left in its input tensor, then that a reset
// forgets the sequence.
TEST(NnLstm, ConcatLayoutFollowsTheCellEquationsOverFrames) {
  LstmConcat l(false);
  ASSERT_TRUE(l.n.build());
  ASSERT_EQ(l.n.init_result(), 0);
  const Tensor_V2P1* o = l.n.at(l.out);
  EXPECT_EQ(std::vector<i32>(o->dims, o->dims + o->ndim), (std::vector<i32>{1, 1, 1, l.H}));
  LstmRef r = l.ref();
  run_against(l.n, l.x, l.out, l.I, [&](const Vec& xv) {
    // The argument is evaluated from the old r.h before apply replaces it, which is the recurrence
    // the layer has to follow.
    r.apply(mv(l.wv, 4 * l.H, l.H + l.I, cat(r.h, xv), l.bv), true);
    return r.h;
  });
  EXPECT_EQ(l.n.layer()->calls, kFrames);
  EXPECT_EQ(l.n.at(l.out)->new_rows, 0);
  // The cell state input holds c.
  expect_near(l.n.values(l.cell), r.c, kFrames);
  // A second init restarts the sequence from zero.
  ASSERT_EQ(l.n.init(), 0);
  // The reference restarts too. Frames 0 and 1 carry the same inputs as before, so state kept from
  // the first six frames would show up as a difference here.
  r = l.ref();
  run_against(l.n, l.x, l.out, l.I, [&](const Vec& xv) {
    r.apply(mv(l.wv, 4 * l.H, l.H + l.I, cat(r.h, xv), l.bv), true);
    return r.h;
  }, 2);
}

// The same two vectors are offered once as constants of the image and once through scratch
// tensors. The constants have no effect on the sequence, while the scratch tensors do once they
// hold values at an init.
TEST(NnLstm, ConcatTakesInitialStatesOnlyFromScratchTensors) {
  const int H = 5;
  const std::vector<float> hv = nn_random_floats(H, 7, 0.8f), cv = nn_random_floats(H, 8, 0.8f);
  for (bool scratch : {false, true}) {
    // The callback runs inside the constructor, so it can create tensors in s.n before the layer
    // is added.
    LstmConcat l(false, [&](LstmConcat& s) {
      s.h0 = scratch ? s.n.scratch({1, 1, H}) : s.n.floats({1, 1, H}, hv);
      s.c0 = scratch ? s.n.scratch({1, 1, H}) : s.n.floats({1, 1, H}, cv);
    });
    ASSERT_TRUE(l.n.build());
    ASSERT_EQ(l.n.init_result(), 0) << scratch;
    // On the first initialisation a scratch state has no memory yet: the state starts at zero.
    LstmRef r = l.ref();
    // Captures r by reference, so assigning a new LstmRef to r below restarts this same step
    // function.
    auto step = [&](const Vec& xv) {
      r.apply(mv(l.wv, 4 * H, H + l.I, cat(r.h, xv), l.bv), true);
      return r.h;
    };
    run_against(l.n, l.x, l.out, l.I, step, 2);
    // A reset with states in memory copies a scratch state and ignores an image constant.
    if (scratch) {
      // The values must be written between the build, which gives the scratch tensors memory, and
      // the next init, which copies them into the running state.
      l.n.set(l.h0, hv);
      l.n.set(l.c0, cv);
    }
    ASSERT_EQ(l.n.init(), 0);
    r = l.ref();
    // In the constant case the reference stays at zero, so a layer that picked up hv or cv from
    // the image would fail on the first frame after the reset.
    if (scratch) r.h = to_vec(hv), r.c = to_vec(cv);
    run_against(l.n, l.x, l.out, l.I, step, 3);
  }
}

// With zero weights and no bias all pre-activations are 0, so the three sigmoid gates are 0.5 and
// tanh gives g = 0. The step reduces to c = 0.5 * c and h = 0.5 * tanh(c), which needs no matrix
// product to predict.
TEST(NnLstm, ZeroWeightsHalveTheCellEveryStep) {
  const int H = 4, I = 2;
  LayerNet n;
  const i32 x = n.floats({1, 1, I}, {0.3f, -0.7f});
  const i32 w = n.floats({4 * H, H + I}, std::vector<float>(4 * H * (H + I), 0.0f));
  const i32 cell = n.scratch({1, 1, H}), g = n.scratch({4, 1, H}), z = n.scratch({1, 1, H + I});
  const i32 h0 = n.scratch({1, 1, H}), c0 = n.scratch({1, 1, H}), out = n.scratch({1, 1, 1, H});
  n.layer(LayerNet::record(lstm_new_v2p1, 0, H, I, LSTM_LAYOUT_CONCAT),
          {x, w, -1, cell, g, z, h0, c0, n.scratch({H}), -1}, {out});
  ASSERT_TRUE(n.build());
  // build() has already run one init, at which these tensors held no values yet. They are filled
  // now and taken over by the init below.
  n.set(c0, {8.0f, -4.0f, 2.0f, 1.0f});
  ASSERT_EQ(n.init(), 0);
  std::vector<float> c = {8.0f, -4.0f, 2.0f, 1.0f};
  for (int t = 0; t < 3; ++t) {
    ASSERT_NE(n.forward(), nullptr);
    // The first unit goes 8, 4, 2, 1 over the three steps. Halving is exact in float, so the
    // expected cell collects no rounding error of its own.
    for (float& v : c) v *= 0.5f;
    const std::vector<float> h = n.values(out);
    for (int j = 0; j < H; ++j) EXPECT_FLOAT_EQ(h[j], 0.5f * std::tanh(c[j])) << t;
  }
}

// A one-layer LSTM net in the vanilla layout: W and R are separate matrices with a bias each, and
// the input list has thirteen places, with -1 keeping the place of an absent one.
struct LstmVanilla {
  int H = 4, I = 3;
  bool twelve, with_states, transposed;
  LayerNet n;
  i32 x, W, R, cell, out, s = -1;
  std::vector<float> wv, rv, bw, br, hv, cv;

  LstmVanilla(bool twelve_blocks, bool states, bool trans) : twelve(twelve_blocks), with_states(states), transposed(trans) {
    // W maps the input to all four gate blocks (4H x I) and R maps the state to them (4H x H).
    // Their blocks are in the order i, o, f, g, unlike the concat layout.
    wv = nn_random_floats(4 * H * I, 11, 0.5f);
    rv = nn_random_floats(4 * H * H, 12, 0.5f);
    bw = nn_random_floats(4 * H, 13, 0.3f);
    br = nn_random_floats(4 * H, 14, 0.3f);
    hv = nn_random_floats(H, 15, 0.8f);
    cv = nn_random_floats(H, 16, 0.8f);
    x = n.floats({1, 1, I}, std::vector<float>(I, 0.0f));
    // The dimensions are the same for both storage orders. In the transposed case the flag set
    // below changes how the same values are read, and the reference follows by passing trans to
    // mv.
    W = n.floats({1, 4 * H, I}, wv);
    R = n.floats({1, 4 * H, H}, rv);
    std::vector<i32> inputs = {x, W, R, n.floats({4 * H}, bw), n.floats({4 * H}, br)};
    // These states are constants of the image, and in this layout the sequence does start from
    // them, unlike in the concat layout, where constants are ignored.
    inputs.push_back(states ? n.floats({1, 1, H}, hv) : -1);
    inputs.push_back(states ? n.floats({1, 1, H}, cv) : -1);
    cell = n.scratch({1, 1, H});
    // Fills places 7 to 11: an absent entry, the cell state at 8, two buffers of 4H values and one
    // of H values. The order is fixed, because inputs are found by position.
    inputs.insert(inputs.end(), {-1, cell, n.scratch({4 * H}), n.scratch({4 * H}), n.scratch({H})});
    // Place 12 holds the optional buffer of twelve blocks, 48 values for H = 4. Leaving it absent
    // selects the four-block form.
    if (twelve) s = n.scratch({12 * H});
    inputs.push_back(twelve ? s : -1);
    out = n.scratch({1, 1, 1, H});
    const u32 flags = trans ? LAYER_FLAG_TRANSA : 0u;
    n.layer(LayerNet::record(lstm_new_v2p1, flags, H, I, LSTM_LAYOUT_VANILLA), inputs, {out});
  }
};

TEST(NnLstm, VanillaLayoutFollowsTheCellEquationsWithStatesAndTransposedWeights) {
  for (bool states : {false, true})
    for (bool trans : {false, true}) {
      SCOPED_TRACE(testing::Message() << "states " << states << " transposed " << trans);
      LstmVanilla l(false, states, trans);
      ASSERT_TRUE(l.n.build());
      ASSERT_EQ(l.n.init_result(), 0);
      // The reference starts from the same constants as the layer, or from zero when the state
      // inputs are absent.
      LstmRef r{l.H, l.I, states ? to_vec(l.hv) : Vec(l.H, 0.0), states ? to_vec(l.cv) : Vec(l.H, 0.0)};
      run_against(l.n, l.x, l.out, l.I, [&](const Vec& xv) {
        // W x + bw and R h + br are formed separately and then added, as there is no joined matrix
        // in this layout. Both must be computed before apply, since b depends on the old r.h.
        const Vec a = mv(l.wv, 4 * l.H, l.I, xv, l.bw, trans);
        const Vec b = mv(l.rv, 4 * l.H, l.H, r.h, l.br, trans);
        Vec s(4 * l.H);
        for (int j = 0; j < 4 * l.H; ++j) s[j] = a[j] + b[j];
        r.apply(s, false);
        return r.h;
      });
      expect_near(l.n.values(l.cell), r.c, kFrames);
    }
}

// Runs each layout in both buffer forms side by side. The weights come from fixed seeds, so the
// two nets of a pair differ in the buffer and nothing else.
TEST(NnLstm, TwelveBlockGateBufferGivesTheFourBlockResult) {
  // Concat layout: a gate buffer whose dims[0] is 12.
  LstmConcat four(false), twelve(true);
  ASSERT_TRUE(four.n.build());
  ASSERT_TRUE(twelve.n.build());
  // Vanilla layout: the optional twelve-block work buffer.
  LstmVanilla vfour(false, true, false), vtwelve(true, true, false);
  ASSERT_TRUE(vfour.n.build());
  ASSERT_TRUE(vtwelve.n.build());
  for (int t = 0; t < kFrames; ++t) {
    for (auto* p : {&four, &twelve}) {
      p->n.set(p->x, frame(t, p->I));
      ASSERT_NE(p->n.forward(), nullptr);
    }
    // Compared with == and no tolerance: both forms have to produce the same floats, not merely
    // close ones. The cells are compared as well, so a difference cannot hide until a later frame.
    EXPECT_EQ(four.n.values(four.out), twelve.n.values(twelve.out)) << t;
    EXPECT_EQ(four.n.values(four.cell), twelve.n.values(twelve.cell)) << t;
    for (auto* p : {&vfour, &vtwelve}) {
      p->n.set(p->x, frame(t, p->I));
      ASSERT_NE(p->n.forward(), nullptr);
    }
    EXPECT_EQ(vfour.n.values(vfour.out), vtwelve.n.values(vtwelve.out)) << t;
    EXPECT_EQ(vfour.n.values(vfour.cell), vtwelve.n.values(vtwelve.cell)) << t;
  }
  // The twelve blocks keep every intermediate: block 8 is the cell state before the last step.
  const std::vector<float> g = twelve.n.values(twelve.gates);
  const int H = twelve.H;
  for (int j = 0; j < H; ++j) {
    // Block 9 is the kept part of the cell, block 7 times the previous cell in block 8. With H = 5
    // and j = 0 this reads g[45] == g[35] * g[40].
    EXPECT_EQ(g[9 * H + j], g[7 * H + j] * g[8 * H + j]);
    // Block 10 is the new part of the cell, the product of blocks 4 and 5.
    EXPECT_EQ(g[10 * H + j], g[4 * H + j] * g[5 * H + j]);
    // The cell must be the sum of the two stored products. Exact equality means each product is
    // rounded before the addition; a fused multiply-add in the layer could differ in the last bit.
    EXPECT_EQ(twelve.n.values(twelve.cell)[j], g[9 * H + j] + g[10 * H + j]);
  }
}

// ---------------------------------------------------------------------------------------------
// GRU

struct Gru {
  // A one-layer GRU net together with its reference step. The reference keeps no state here: the
  // test owns h and passes it in.
  int H = 4, I = 3;
  LayerNet n;
  i32 x, out;
  std::vector<float> gw, gb, cw, cb;

  // An empty gate_bias selects random biases. A given one must have 2H values, the first H for the
  // reset gate and the rest for the update gate.
  Gru(std::vector<float> gate_bias = {}) {
    gw = nn_random_floats(2 * H * (H + I), 21, 0.6f);
    gb = gate_bias.empty() ? nn_random_floats(2 * H, 22, 0.3f) : gate_bias;
    cw = nn_random_floats(H * (H + I), 23, 0.6f);
    cb = nn_random_floats(H, 24, 0.3f);
    x = n.floats({1, 1, I}, std::vector<float>(I, 0.0f));
    out = n.scratch({1, 1, H});
    n.layer(LayerNet::record(gru_new_v2p1, 0, H, I),
            {x, n.floats({2 * H, H + I}, gw), n.floats({2 * H}, gb), n.floats({H, H + I}, cw), n.floats({H}, cb),
             n.scratch({H}), n.scratch({2 * H}), n.scratch({H + I})},
            {out});
  }
  // One step of the reference from h.
  Vec step(const Vec& h, const Vec& xv) const {
    const Vec g = mv(gw, 2 * H, H + I, cat(h, xv), gb);
    Vec rh(H), next(H);
    // The reset gate scales the old state before the candidate's matrix is applied, not after.
    // Applying it to the product would be a different cell.
    for (int j = 0; j < H; ++j) rh[j] = sig(g[j]) * h[j];
    const Vec c = mv(cw, H, H + I, cat(rh, xv), cb);
    for (int j = 0; j < H; ++j) {
      // The update gate weighs the old state: z = 1 keeps h as it is, and z = 0 replaces it by the
      // candidate. Some descriptions of the GRU use the opposite sense.
      const double z = sig(g[H + j]);
      next[j] = z * h[j] + (1 - z) * std::tanh(c[j]);
    }
    return next;
  }
};

TEST(NnGru, FollowsTheGateEquationsOverFrames) {
  Gru g;
  ASSERT_TRUE(g.n.build());
  ASSERT_EQ(g.n.init_result(), 0);
  Vec h(g.H, 0.0);
  // The assignment inside the return both carries the state to the next frame and hands the
  // expected output to run_against. step reads the old h in full before it is overwritten.
  run_against(g.n, g.x, g.out, g.I, [&](const Vec& xv) { return h = g.step(h, xv); });
  ASSERT_EQ(g.n.init(), 0);  // init restarts from zero
  h.assign(g.H, 0.0);
  run_against(g.n, g.x, g.out, g.I, [&](const Vec& xv) { return h = g.step(h, xv); }, 2);
}

// Random weights alone would not say clearly which block is which, so each half saturates one gate
// through its bias and leaves the other gate's bias at 0.
TEST(NnGru, ResetGateIsTheFirstBlockAndUpdateGateTheSecond) {
  const int H = 4;
  // Update gate near 1 (second block): h keeps its value, here zero from init.
  {
    std::vector<float> b(2 * H, 0.0f);
    // sig(40) differs from 1 by about 4e-18, far below float resolution, so the candidate gets no
    // weight. If the blocks were swapped, the update gate would lose this bias and the candidate
    // would leak into h.
    for (int j = H; j < 2 * H; ++j) b[j] = 40.0f;
    Gru g(b);
    ASSERT_TRUE(g.n.build());
    run_against(g.n, g.x, g.out, g.I, [&](const Vec&) { return Vec(H, 0.0); }, 3);
  }
  // Reset gate near 0 (first block): the candidate sees only x, while the update gate mixes
  // the old h in.
  {
    std::vector<float> b(2 * H, 0.0f);
    // sig(-40) is about 4e-18, so the state reaches the candidate scaled to practically nothing.
    for (int j = 0; j < H; ++j) b[j] = -40.0f;
    Gru g(b);
    ASSERT_TRUE(g.n.build());
    Vec h(H, 0.0);
    run_against(g.n, g.x, g.out, g.I, [&](const Vec& xv) {
      // The gates themselves still see the unscaled old state; just the candidate's copy of it is
      // reset.
      const Vec gates = mv(g.gw, 2 * H, H + g.I, cat(h, xv), g.gb);
      // Zeros take the place of the reset-scaled state, so a layer that let h through to the
      // candidate would drift from this reference from the second frame on.
      const Vec c = mv(g.cw, H, H + g.I, cat(Vec(H, 0.0), xv), g.cb);
      for (int j = 0; j < H; ++j) {
        const double z = sig(gates[H + j]);
        h[j] = z * h[j] + (1 - z) * std::tanh(c[j]);
      }
      return h;
    });
  }
}

// A GRU whose input step is an in-place tensor: fed by a Squeeze that shares its memory with it
// at its forward, the GRU runs; when no layer writes it, X never gets memory and the GRU's init
// refuses it, so planning fails and no pass runs (the forward would copy a step from nowhere).
TEST(NnGru, AnInPlaceInputIsRefusedAtInitWhenNoLayerGivesItMemory) {
  const int H = 4, I = 3;
  const kvtest::NnGruWeights w = kvtest::nn_gru_weights(H, I, 71);
  // The same equations as Gru::step, over weights made by the shared builder. The state is passed
  // in, so the test decides when a sequence starts.
  auto step = [&](const Vec& h, const Vec& xv) {
    const Vec g = mv(w.gate_w, 2 * H, H + I, cat(h, xv), w.gate_b);
    Vec rh(H), next(H);
    for (int j = 0; j < H; ++j) rh[j] = sig(g[j]) * h[j];
    const Vec c = mv(w.cand_w, H, H + I, cat(rh, xv), w.cand_b);
    for (int j = 0; j < H; ++j) {
      const double z = sig(g[H + j]);
      next[j] = z * h[j] + (1 - z) * std::tanh(c[j]);
    }
    return next;
  };
  {  // Squeeze {1, 1, 1, I} -> {1, 1, I}, then the GRU
    LayerNet n;
    const i32 src = n.scratch({1, 1, 1, I});
    const i32 x = n.scratch({1, 1, I});
    n.layer(LayerNet::record(squeeze_new_v2p1, 0, 1u), {src}, {x});
    const i32 out = kvtest::nn_add_gru(n, x, w);
    ASSERT_TRUE(n.build());
    ASSERT_EQ(n.init_result(), 0);
    // x was created as plain scratch, so this confirms that the net really reached the in-place
    // case before the frames below are taken as evidence for it.
    ASSERT_TRUE(n.at(x)->flags & TENSOR_FLAG_IN_PLACE);
    Vec h(H, 0.0);
    // Frames go into src, not x. The GRU sees them just because the Squeeze has run before it and
    // shares its memory.
    run_against(n, src, out, I, [&](const Vec& xv) { return h = step(h, xv); }, 3);
  }
  for (const i32 plan_mode : {0, 1}) {  // the same X with no layer in front of it
    SCOPED_TRACE(plan_mode);
    LayerNet n;
    n.plan_mode(plan_mode);
    // Here the in-place flag is set by hand, in a net where no layer produces x.
    const i32 x = n.tensor(kvtest::nn_dense_tensor(TENSOR_FLAG_SCRATCH | TENSOR_FLAG_IN_PLACE, {1, 1, I},
                                                   DATATYPE_FLOAT32));
    kvtest::nn_add_gru(n, x, w);
    // The image itself is well formed and loads; the refusal comes from the init that follows, so
    // the two results are checked separately.
    ASSERT_TRUE(n.build());
    EXPECT_EQ(n.init_result(), 1);
    EXPECT_EQ(n.forward(), nullptr);
    // The GRU's own counter shows that the null result came before the layer did any work.
    EXPECT_EQ(n.layer(0)->calls, 0);
  }
}

// ---------------------------------------------------------------------------------------------
// RNN and SVDRNN

double act(double v, int activation) { return activation == RNN_ACTIVATION_RELU ? (v < 0 ? 0 : v) : std::tanh(v); }

// One combination of options. In the concat layout an initial state is given as a scratch tensor,
// in the vanilla layout as a constant, and the two take effect at different times.
struct RnnCase {
  int layout;
  int activation;
  bool transposed;
  bool initial;
};

TEST(NnRnn, BothLayoutsFollowTheirEquations) {
  const int H = 4, I = 3;
  const RnnCase cases[] = {{RNN_LAYOUT_CONCAT, 0, false, false}, {RNN_LAYOUT_CONCAT, 1, true, true},
                           {RNN_LAYOUT_VANILLA, 0, false, false}, {RNN_LAYOUT_VANILLA, 1, true, true},
                           {RNN_LAYOUT_VANILLA, 0, true, false}};
  const std::vector<float> hv = nn_random_floats(H, 31, 0.8f);
  for (const RnnCase& k : cases) {
    SCOPED_TRACE(testing::Message() << "layout " << k.layout << " act " << k.activation << " trans " << k.transposed
                                    << " initial " << k.initial);
    LayerNet n;
    const u32 flags = k.transposed ? LAYER_FLAG_TRANSA : 0u;
    const i32 x = n.floats({1, 1, I}, std::vector<float>(I, 0.0f));
    i32 out = -1;
    // Set by the branch for the chosen layout. It refers to the weight vectors declared below, so
    // those have to live as long as the step is used.
    std::function<Vec(const Vec&, const Vec&)> step;
    std::vector<float> wv, rv, bx, bh, b;
    if (k.layout == RNN_LAYOUT_CONCAT) {
      // The weight is [H, H + I] by its dims; with transa its data is stored transposed.
      wv = nn_random_floats(H * (H + I), 32, 0.6f);
      b = nn_random_floats(H, 33, 0.3f);
      std::vector<i32> inputs = {x, n.floats({1, H, H + I}, wv), n.scratch({H + I}), n.floats({H}, b)};
      // The initial state goes in front of the running state, which stays last: six inputs with
      // it, five without.
      if (k.initial) inputs.push_back(n.scratch({1, 1, H}));
      inputs.push_back(n.scratch({1, 1, H}));
      out = n.scratch({1, 1, 1, H});
      n.layer(LayerNet::record(rnn_new_v2p1, flags, H, I, k.activation, k.layout), inputs, {out});
      // k is copied, everything else is taken by reference. One matrix acts on the joined vector,
      // so there is a single bias in this layout.
      step = [&, k](const Vec& h, const Vec& xv) {
        Vec y = mv(wv, H, H + I, cat(h, xv), b, k.transposed);
        for (double& v : y) v = act(v, k.activation);
        return y;
      };
    } else {
      wv = nn_random_floats(H * I, 34, 0.6f);
      rv = nn_random_floats(H * H, 35, 0.6f);
      bx = nn_random_floats(H, 36, 0.3f);
      bh = nn_random_floats(H, 37, 0.3f);
      out = n.scratch({1, 1, 1, H});
      const i32 W = n.floats({H, I}, wv);
      n.layer(LayerNet::record(rnn_new_v2p1, flags, H, I, k.activation, k.layout),
              {x, W, n.floats({H, H}, rv), n.floats({H}, bx), n.floats({H}, bh),
               k.initial ? n.floats({1, 1, H}, hv) : -1, n.scratch({H}), n.scratch({H}),
               n.scratch({H})},
              {out});
      // In this layout the input and the state have a matrix and a bias each, and the activation
      // is applied once, to the sum of the two products.
      step = [&, k](const Vec& h, const Vec& xv) {
        Vec y = mv(wv, H, I, xv, bx, k.transposed);
        Vec r = mv(rv, H, H, h, bh, k.transposed);
        for (int j = 0; j < H; ++j) y[j] = act(y[j] + r[j], k.activation);
        return y;
      };
    }
    ASSERT_TRUE(n.build());
    ASSERT_EQ(n.init_result(), 0);
    // Zero is right for the concat layout even with an initial state: that state is scratch and
    // holds no values at the first init.
    Vec h(H, 0.0);
    bool first = true;
    run_against(n, x, out, I, [&](const Vec& xv) {
      // In the vanilla layout the constant state is in force from the first frame, so the
      // reference loads it before its first step.
      if (first && k.layout == RNN_LAYOUT_VANILLA && k.initial) h = to_vec(hv);
      // A zero h would not be equivalent: R * 0 vanishes but bias bh would still be added, and the
      // expected output would be off by it inside the activation.
      if (first && k.layout == RNN_LAYOUT_VANILLA && !k.initial) {
        // No initial state: the recurrence product and its bias are skipped.
        Vec y = mv(wv, H, I, xv, bx, k.transposed);
        for (double& v : y) v = act(v, k.activation);
        first = false;
        return h = y;
      }
      first = false;
      return h = step(h, xv);
    });
    // Concat layout: a scratch initial state in memory is copied at a reset.
    if (k.layout == RNN_LAYOUT_CONCAT && k.initial) {
      // Index 4 is the initial state: tensors are numbered as they are made, and x, the weight,
      // the buffer and the bias took 0 to 3.
      n.set(4, hv);
      ASSERT_EQ(n.init(), 0);
      h = to_vec(hv);
      run_against(n, x, out, I, [&](const Vec& xv) { return h = step(h, xv); }, 2);
    }
  }
}

// Concat layout with an initial state that is a constant of the image: the first sequence after
// planning starts from it (at that init the concatenation buffer had no memory yet), and so does
// every sequence after a reset.
TEST(NnRnn, ConcatStartsFromAConstantInitialStateOnEverySequence) {
  const int H = 4, I = 3;
  const std::vector<float> hv = nn_random_floats(H, 61, 0.8f);
  const std::vector<float> wv = nn_random_floats(H * (H + I), 62, 0.6f);
  const std::vector<float> b = nn_random_floats(H, 63, 0.3f);
  for (const i32 plan_mode : {0, 1}) {
    SCOPED_TRACE(plan_mode);
    LayerNet n;
    n.plan_mode(plan_mode);
    const i32 x = n.floats({1, 1, I}, std::vector<float>(I, 0.0f));
    const i32 out = n.floats({1, 1, 1, H}, std::vector<float>(H, 0.0f));
    n.layer(LayerNet::record(rnn_new_v2p1, 0, H, I, 0, RNN_LAYOUT_CONCAT),
            {x, n.floats({H, H + I}, wv), n.scratch({H + I}), n.floats({H}, b), n.floats({1, 1, H}, hv),
             n.scratch({1, 1, H})},
            {out});
    ASSERT_TRUE(n.build());
    ASSERT_EQ(n.init_result(), 0);
    auto step = [&](const Vec& h, const Vec& xv) {
      Vec y = mv(wv, H, H + I, cat(h, xv), b);
      for (double& v : y) v = std::tanh(v);
      return y;
    };
    // Sequence 0 uses the init that build() ran, and the later ones call init themselves. This
    // keeps the first start and the resets as separate cases.
    for (int sequence = 0; sequence < 3; ++sequence) {
      SCOPED_TRACE(sequence);
      if (sequence > 0) {
        ASSERT_EQ(n.init(), 0);
      }
      // Each sequence expects the constant again. A layer that wrote its running state over the
      // constant would pass the first sequence and fail the second.
      Vec h = to_vec(hv);
      run_against(n, x, out, I, [&](const Vec& xv) { return h = step(h, xv); }, 3);
    }
  }
}

TEST(NnRnn, ReluClampsEveryOutputElementTanhOnlyTheFirstH) {
  const int H = 3, I = 2;
  for (int activation : {0, RNN_ACTIVATION_RELU}) {
    LayerNet n;
    const i32 x = n.floats({1, 1, I}, {1.0f, -2.0f});
    // An output with data, longer than H, prefilled with negative values.
    const i32 out = n.floats({2 * H}, {-1, -2, -3, -4, -5, -6});
    const std::vector<float> w = nn_random_floats(H * (H + I), 41, 0.6f);
    n.layer(LayerNet::record(rnn_new_v2p1, 0, H, I, activation, RNN_LAYOUT_CONCAT),
            {x, n.floats({H, H + I}, w), n.scratch({H + I}), n.floats({0}, {}), n.scratch({1, 1, H})}, {out});
    ASSERT_TRUE(n.build());
    ASSERT_EQ(n.init_result(), 0);
    ASSERT_NE(n.forward(), nullptr);
    // The state is zero after init, so the joined vector is three zeros followed by x = {1, -2},
    // and just the last two columns of w contribute.
    const Vec y = mv(w, H, H + I, {0, 0, 0, 1, -2});  // empty bias: nothing added
    const std::vector<float> got = n.values(out);
    for (int j = 0; j < H; ++j) EXPECT_NEAR(got[j], act(y[j], activation), kTol) << activation;
    // Elements past H are not computed by the layer. For j = 3 the prefilled -4 becomes 0 under
    // ReLU, which runs over the whole output, and stays -4 under tanh.
    for (int j = H; j < 2 * H; ++j) EXPECT_EQ(got[j], activation == RNN_ACTIVATION_RELU ? 0.0f : -(j + 1.0f));
  }
}

// Runs the factored layer next to a vanilla RNN whose matrices and biases are multiplied out
// beforehand, so the factored layer needs no reference of its own.
TEST(NnSvdRnn, EqualsAnRnnWithTheProductOfItsFactors) {
  const int H = 5, I = 4, S = 2;
  const std::vector<float> php = nn_random_floats(S * H, 51, 0.6f), phz = nn_random_floats(H * S, 52, 0.6f);
  const std::vector<float> pip = nn_random_floats(S * I, 53, 0.6f), piz = nn_random_floats(H * S, 54, 0.6f);
  const std::vector<float> bhp = nn_random_floats(S, 55, 0.3f), bhz = nn_random_floats(H, 56, 0.3f);
  const std::vector<float> bip = nn_random_floats(S, 57, 0.3f), biz = nn_random_floats(H, 58, 0.3f);
  // W = Zi Pi, R = Zh Ph, bias_x = Zi bip + biz, bias_h = Zh bhp + bhz.
  auto product = [](const std::vector<float>& Z, const std::vector<float>& P, int rows, int inner, int cols) {
    std::vector<float> m(rows * cols, 0.0f);
    for (int i = 0; i < rows; ++i)
      for (int k = 0; k < cols; ++k) {
        // Summed in double and rounded to float once per element, so the folded matrix adds as
        // little error as possible to the comparison.
        double s = 0;
        for (int r = 0; r < inner; ++r) s += static_cast<double>(Z[i * inner + r]) * P[r * cols + k];
        m[i * cols + k] = static_cast<float>(s);
      }
    return m;
  };
  // The bias of the first factor is added before the second factor is applied, so it reaches the
  // output through Z. The folded bias is therefore Z * b + c, H values.
  auto folded = [&](const std::vector<float>& Z, const std::vector<float>& b, const std::vector<float>& c) {
    const Vec v = mv(Z, H, S, to_vec(b), c);
    return std::vector<float>(v.begin(), v.end());
  };
  for (int activation : {0, RNN_ACTIVATION_RELU}) {
    LayerNet svd;
    const i32 sx = svd.floats({1, 1, I}, std::vector<float>(I, 0.0f));
    // All seventeen places are filled, with zero-length tensors where nothing is supplied. The
    // layer finds its inputs by position, so the p and z parts of the recurrence come first and
    // those of the input after them.
    std::vector<i32> in = {sx, svd.scratch({1, H}), svd.floats({0}, {}), svd.floats({S, H}, php),
                           svd.floats({0}, {}), svd.scratch({S}), svd.floats({S}, bhp),
                           svd.floats({H, S}, phz), svd.scratch({H}), svd.floats({H}, bhz),
                           svd.floats({S, I}, pip), svd.floats({0}, {}), svd.scratch({S}),
                           svd.floats({S}, bip), svd.floats({H, S}, piz), svd.scratch({H}),
                           svd.floats({H}, biz)};
    const i32 sout = svd.scratch({1, 1, H});
    svd.layer(LayerNet::record(svdrnn_new_v2p1, 0, H, I, activation, S), in, {sout});
    ASSERT_TRUE(svd.build());
    ASSERT_EQ(svd.init_result(), 0);

    LayerNet rnn;
    const i32 rx = rnn.floats({1, 1, I}, std::vector<float>(I, 0.0f));
    const i32 rout = rnn.scratch({1, 1, 1, H});
    rnn.layer(LayerNet::record(rnn_new_v2p1, 0, H, I, activation, RNN_LAYOUT_VANILLA),
              {rx, rnn.floats({H, I}, product(piz, pip, H, S, I)), rnn.floats({H, H}, product(phz, php, H, S, H)),
               rnn.floats({H}, folded(piz, bip, biz)), rnn.floats({H}, folded(phz, bhp, bhz)), -1,
               rnn.scratch({H}), rnn.scratch({H}), rnn.scratch({H})},
              {rout});
    ASSERT_TRUE(rnn.build());
    // This RNN has no initial state, so its first frame leaves out the recurrence and its bias.
    // Agreement at frame 0 therefore requires the same of the factored layer.
    ASSERT_EQ(rnn.init_result(), 0);
    for (int t = 0; t < kFrames; ++t) {
      svd.set(sx, frame(t, I));
      rnn.set(rx, frame(t, I));
      ASSERT_NE(svd.forward(), nullptr);
      ASSERT_NE(rnn.forward(), nullptr);
      const std::vector<float> a = svd.values(sout), b = rnn.values(rout);
      // A tolerance is needed because the folded weights were rounded to float and the products
      // are summed in another order. It applies to each frame, with both states carried along.
      for (int j = 0; j < H; ++j) EXPECT_NEAR(a[j], b[j], 1e-5) << "frame " << t << " act " << activation;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Refusals: a good one-layer image with one field changed.

enum class Kind { Data, Scratch, Absent };
// Describes one tensor before any net exists, so a test can change its shape or drop it and then
// build from the result.
struct TRecipe {
  std::vector<i32> dims;
  Kind kind = Kind::Data;
};
// A complete one-layer image in editable form: the layer record as bytes, the inputs by position
// and the output.
struct Recipe {
  std::vector<u8> record;
  std::vector<TRecipe> inputs;
  TRecipe output;

  template <class T>
  void field(size_t offset, T v) {
    std::memcpy(record.data() + offset, &v, sizeof v);
  }
};

TRecipe data(std::vector<i32> d) { return {std::move(d), Kind::Data}; }
TRecipe scratch(std::vector<i32> d) { return {std::move(d), Kind::Scratch}; }
// Keeps its place in the input list as -1, so the positions of the inputs after it do not move.
const TRecipe kAbsent{{}, Kind::Absent};

// H = 3, I = 2 (S = 2) throughout.
Recipe lstm_concat_recipe() {
  // The weight is 4H x (H + I) = 12 x 5 and the gate buffer holds 4H = 12 values, the smallest
  // that fit, so taking one away is enough to break the recipe.
  return {LayerNet::record(lstm_new_v2p1, 0, 3, 2, LSTM_LAYOUT_CONCAT),
          {data({1, 1, 2}), data({12, 5}), data({12}), scratch({1, 1, 3}), scratch({4, 1, 3}), scratch({1, 1, 5})},
          scratch({1, 1, 1, 3})};
}
Recipe lstm_vanilla_recipe() {
  // Thirteen inputs: the absent ones are the two initial states at 5 and 6, place 7, and the
  // twelve-block buffer at 12. The cell state is at 8 and the recurrence buffer at 10.
  return {LayerNet::record(lstm_new_v2p1, 0, 3, 2, LSTM_LAYOUT_VANILLA),
          {data({1, 1, 2}), data({1, 12, 2}), data({1, 12, 3}), data({12}), data({12}), kAbsent, kAbsent, kAbsent,
           scratch({1, 1, 3}), scratch({12}), scratch({12}), scratch({3}), kAbsent},
          scratch({1, 1, 1, 3})};
}
Recipe gru_recipe() {
  return {LayerNet::record(gru_new_v2p1, 0, 3, 2),
          {data({1, 1, 2}), data({6, 5}), data({6}), data({3, 5}), data({3}), scratch({3}), scratch({6}),
           scratch({5})},
          scratch({1, 1, 3})};
}
Recipe rnn_concat_recipe() {
  return {LayerNet::record(rnn_new_v2p1, 0, 3, 2, 0, RNN_LAYOUT_CONCAT),
          {data({1, 1, 2}), data({3, 5}), scratch({5}), data({3}), scratch({1, 1, 3})},
          scratch({1, 1, 1, 3})};
}
Recipe rnn_vanilla_recipe() {
  return {LayerNet::record(rnn_new_v2p1, 0, 3, 2, 0, RNN_LAYOUT_VANILLA),
          {data({1, 1, 2}), data({3, 2}), data({3, 3}), data({3}), data({3}), kAbsent, scratch({3}), scratch({3}),
           scratch({3})},
          scratch({1, 1, 1, 3})};
}
Recipe svdrnn_recipe() {
  // Ranks and widths all differ from each other where they can: H = 3, I = 2 and S = 2. The
  // zero-length entries at 2, 4 and 11 are present but empty, unlike kAbsent.
  return {LayerNet::record(svdrnn_new_v2p1, 0, 3, 2, 0, 2),
          {data({1, 1, 2}), scratch({1, 3}), data({0}), data({2, 3}), data({0}), scratch({2}), data({2}),
           data({3, 2}), scratch({3}), data({3}), data({2, 2}), data({0}), scratch({2}), data({2}), data({3, 2}),
           scratch({3}), data({3})},
          scratch({1, 1, 3})};
}

// The three outcomes in the order they can occur: the image is not accepted, it loads but its init
// returns 1, or the mismatch is just logged and the forwards still succeed.
enum class Expect { LoadFails, InitFails, Runs };

struct Loaded {
  LayerNet n;
  bool loaded = false;
};

// Tensors are created in input order with the output last. Absent inputs create none, so a
// tensor's index equals its input position as long as no absent input comes before it.
void build(Loaded& l, const Recipe& s) {
  std::vector<i32> in;
  // The seed moves on with each data tensor, so tensors of equal shape get different values, while
  // two builds of the same recipe get the same ones.
  u32 seed = 100;
  auto add = [&](const TRecipe& t) -> i32 {
    if (t.kind == Kind::Absent) return -1;
    if (t.kind == Kind::Scratch) return l.n.scratch(t.dims);
    i64 count = 1;
    // A zero dimension gives a count of 0, which makes the empty tensors of the SVDRNN recipe.
    for (i32 d : t.dims) count *= d;
    return l.n.floats(t.dims, nn_random_floats(static_cast<size_t>(count), seed++, 0.5f));
  };
  for (const TRecipe& t : s.inputs) in.push_back(add(t));
  const i32 out = add(s.output);
  l.n.layer(s.record, in, {out});
  l.loaded = l.n.build();
}

TEST(NnRecurrentRefusals, EachBadFieldFailsTheLoadOrTheInitOrIsOnlyLogged) {
  struct Case {
    const char* name;
    Recipe (*base)();
    std::function<void(Recipe&)> bad;
    Expect expect;
    const char* log;  // an assertion text that must be logged, or null
  };
  // Shapes are wrong by as little as the check allows. With H = 3, the LSTM gate buffer of 11
  // misses 12 values by one, the twelve-block buffer of 35 misses 36 by one, and GRU gate weights
  // of 5 x 5 hold 25 values where 30 are needed.
  const Case cases[] = {
      {"lstm layout 2", lstm_concat_recipe, [](Recipe& s) { s.field<i32>(104, 2); }, Expect::LoadFails,
       "0 && \"unexpect LSTM layout type\""},
      {"lstm concat weight short of 4H x (H + I)", lstm_concat_recipe, [](Recipe& s) { s.inputs[1] = data({12, 4}); },
       Expect::InitFails, nullptr},
      {"lstm concat without cell state", lstm_concat_recipe, [](Recipe& s) { s.inputs[3] = kAbsent; }, Expect::InitFails,
       nullptr},
      {"lstm concat with five inputs", lstm_concat_recipe, [](Recipe& s) { s.inputs.pop_back(); }, Expect::InitFails,
       "(info->inputs->count == 6) || (info->inputs->count == 10)"},
      {"lstm concat gate buffer too small", lstm_concat_recipe, [](Recipe& s) { s.inputs[4] = data({11}); },
       Expect::InitFails, nullptr},
      {"lstm concat H 0", lstm_concat_recipe, [](Recipe& s) { s.field<i32>(96, 0); }, Expect::InitFails, nullptr},
      {"lstm concat step of two rows", lstm_concat_recipe, [](Recipe& s) { s.inputs[0] = data({2, 1, 2}); }, Expect::Runs,
       "layer->layer.input->dims[0] == 1"},
      {"lstm vanilla R short of 4H x H", lstm_vanilla_recipe, [](Recipe& s) { s.inputs[2] = data({1, 12, 2}); },
       Expect::InitFails, nullptr},
      {"lstm vanilla without recurrence buffer", lstm_vanilla_recipe, [](Recipe& s) { s.inputs[10] = kAbsent; },
       Expect::InitFails, nullptr},
      {"lstm vanilla twelve-block buffer too small", lstm_vanilla_recipe, [](Recipe& s) { s.inputs[12] = data({35}); },
       Expect::InitFails, nullptr},
      {"lstm vanilla with twelve inputs", lstm_vanilla_recipe, [](Recipe& s) { s.inputs.pop_back(); }, Expect::Runs,
       "info->inputs->count == 13"},
      {"gru with seven inputs", gru_recipe, [](Recipe& s) { s.inputs.pop_back(); }, Expect::InitFails,
       "info->inputs->count == 8"},
      {"gru gate weights short of 2H x (H + I)", gru_recipe, [](Recipe& s) { s.inputs[1] = data({5, 5}); },
       Expect::InitFails, nullptr},
      {"gru candidate weights short", gru_recipe, [](Recipe& s) { s.inputs[3] = data({3, 4}); }, Expect::InitFails,
       nullptr},
      {"gru gate buffer too small", gru_recipe, [](Recipe& s) { s.inputs[6] = data({5}); }, Expect::InitFails, nullptr},
      {"gru without gate bias", gru_recipe, [](Recipe& s) { s.inputs[2] = kAbsent; }, Expect::InitFails, nullptr},
      {"rnn layout 2", rnn_concat_recipe, [](Recipe& s) { s.field<i32>(108, 2); }, Expect::LoadFails,
       "0 && \"unexpect RNN layout type\""},
      {"rnn concat with four inputs", rnn_concat_recipe, [](Recipe& s) { s.inputs.pop_back(); }, Expect::InitFails,
       "0 && \"unexpect number of input tensors\""},
      {"rnn concat weight not H x (H + I)", rnn_concat_recipe, [](Recipe& s) { s.inputs[1] = data({3, 6}); },
       Expect::InitFails, "DIM_H(weight) == rnn->num_nodes && DIM_W(weight) == rnn->num_nodes+rnn->num_inputs"},
      {"rnn concat buffer not H + I", rnn_concat_recipe, [](Recipe& s) { s.inputs[2] = data({4}); }, Expect::InitFails,
       "DIM_W(B) == rnn->num_nodes+rnn->num_inputs"},
      {"rnn concat weight with two channels", rnn_concat_recipe, [](Recipe& s) { s.inputs[1] = data({2, 3, 5}); },
       Expect::Runs, "DIM_C(weight) == 1"},
      {"rnn concat short bias", rnn_concat_recipe, [](Recipe& s) { s.inputs[3] = data({2}); }, Expect::Runs,
       "!bias || bias->dims[0] == 0 || (DIM_W(bias) == rnn->num_nodes)"},
      {"rnn vanilla W not H x I", rnn_vanilla_recipe, [](Recipe& s) { s.inputs[1] = data({3, 3}); }, Expect::InitFails,
       "DIM_H(W) == rnn->num_nodes && DIM_W(W) == rnn->num_inputs"},
      {"rnn vanilla R not H x H", rnn_vanilla_recipe, [](Recipe& s) { s.inputs[2] = data({4, 3}); }, Expect::InitFails,
       "DIM_H(R) == rnn->num_nodes && DIM_W(R) == rnn->num_nodes"},
      {"rnn vanilla without recurrence buffer", rnn_vanilla_recipe, [](Recipe& s) { s.inputs[7] = kAbsent; },
       Expect::InitFails, nullptr},
      {"rnn vanilla with eight inputs", rnn_vanilla_recipe, [](Recipe& s) { s.inputs.pop_back(); }, Expect::Runs,
       "layer->inputs->count == 9"},
      {"rnn vanilla short bias", rnn_vanilla_recipe, [](Recipe& s) { s.inputs[4] = data({1}); }, Expect::Runs,
       "!bias_h || bias_h->dims[0] == 0 || (DIM_W(bias_h) == rnn->num_nodes)"},
      {"svdrnn with sixteen inputs", svdrnn_recipe, [](Recipe& s) { s.inputs.pop_back(); }, Expect::LoadFails,
       "info->inputs->count == 17"},
      {"svdrnn with one input", svdrnn_recipe, [](Recipe& s) { s.inputs.resize(1); }, Expect::LoadFails, nullptr},
      {"svdrnn missing input 5", svdrnn_recipe, [](Recipe& s) { s.inputs[5] = kAbsent; }, Expect::LoadFails, nullptr},
      {"svdrnn weight_h_p not S x H", svdrnn_recipe, [](Recipe& s) { s.inputs[3] = data({2, 4}); }, Expect::InitFails,
       "rnn->weight_h_p->dims[0] == rnn->svd_rank && rnn->weight_h_p->dims[1] == rnn->num_nodes"},
      {"svdrnn weight_i_z not H x S", svdrnn_recipe, [](Recipe& s) { s.inputs[14] = data({3, 3}); }, Expect::InitFails,
       "rnn->weight_i_z->dims[0] == rnn->num_nodes && rnn->weight_i_z->dims[1] == rnn->svd_rank"},
      {"svdrnn hidden not H wide", svdrnn_recipe, [](Recipe& s) { s.inputs[1] = scratch({1, 2}); }, Expect::InitFails,
       "DIM_W(rnn->hidden) == rnn->num_nodes"},
      {"svdrnn weight_i_p reads one input of two", svdrnn_recipe, [](Recipe& s) { s.inputs[10] = data({2, 1}); },
       Expect::Runs, "rnn->weight_i_p->dims[0] == rnn->svd_rank && rnn->weight_i_p->dims[1] == rnn->num_inputs"},
      {"svdrnn weight_h_p of rank 1", svdrnn_recipe, [](Recipe& s) { s.inputs[3] = data({1, 3}); }, Expect::Runs,
       "rnn->weight_h_p->dims[0] == rnn->svd_rank && rnn->weight_h_p->dims[1] == rnn->num_nodes"},
      {"svdrnn constant buf_i_p too small", svdrnn_recipe, [](Recipe& s) { s.inputs[12] = data({1}); },
       Expect::InitFails, "rnn->buf_i_p->dims[0] == rnn->svd_rank"},
      {"svdrnn short bias", svdrnn_recipe, [](Recipe& s) { s.inputs[16] = data({2}); }, Expect::Runs,
       "!rnn->bias_i_z || rnn->bias_i_z->dims[0] == 0 || rnn->bias_i_z->dims[0] == rnn->num_nodes"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The base is a function, so each call makes a fresh recipe. The change made here does not
    // reach the unchanged build further down.
    Recipe s = k.base();
    k.bad(s);
    // Capturing starts before the build, because some of the expected assertions are raised while
    // the image loads.
    kvtest::NnLogCapture log;
    Loaded l;
    build(l, s);
    // Where the table has a null text, just the outcome is checked and no message is required.
    if (k.log) {
      EXPECT_TRUE(log.hasAssert(k.log)) << k.log;
    }
    switch (k.expect) {
      case Expect::LoadFails: EXPECT_FALSE(l.loaded); break;
      case Expect::InitFails:
        ASSERT_TRUE(l.loaded);
        EXPECT_EQ(l.n.init_result(), 1);
        break;
      case Expect::Runs:
        ASSERT_TRUE(l.loaded);
        ASSERT_EQ(l.n.init_result(), 0);
        // Several frames, so that the carried state also passes through the mismatched tensor and
        // not just the values from init.
        for (int t = 0; t < 3; ++t) EXPECT_NE(l.n.forward(), nullptr);
        break;
    }
    // The unchanged image loads, plans and runs without a logged check.
    log.clear();
    Loaded good;
    // This ties the result above to the one changed field: the same recipe without it must run,
    // and with nothing at all in the log.
    build(good, k.base());
    ASSERT_TRUE(good.loaded);
    ASSERT_EQ(good.n.init_result(), 0);
    EXPECT_NE(good.n.forward(), nullptr);
    EXPECT_EQ(log.size(), 0u);
  }
}

// The checks made at init are not enough on their own if a tensor changes later, so this shows
// that the forward checks sizes again and reports failure.
TEST(NnRecurrentRefusals, AForwardFailsWhenATensorShrankAfterInit) {
  const struct {
    const char* name;
    Recipe (*base)();
    int input;
  } cases[] = {{"lstm concat weight", lstm_concat_recipe, 1},
               {"lstm vanilla W", lstm_vanilla_recipe, 1},
               {"gru candidate weights", gru_recipe, 3},
               {"rnn vanilla R", rnn_vanilla_recipe, 2},
               {"svdrnn buf_i_p", svdrnn_recipe, 12}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Loaded l;
    build(l, k.base());
    ASSERT_TRUE(l.loaded);
    ASSERT_EQ(l.n.init_result(), 0);
    ASSERT_NE(l.n.forward(), nullptr);
    // The input position doubles as the tensor index here, since none of these recipes has an
    // absent input before the chosen one.
    Tensor_V2P1* t = l.n.at(k.input);
    // The dimension and the element count are changed together, so the tensor stays consistent and
    // is merely too small. The LSTM weight goes from 12 x 5 = 60 elements to 11 x 5 = 55.
    t->dims[0] -= 1;
    t->num_elems = static_cast<i32>(dims_size_v2p1(t->ndim, t->dims));
    kvtest::NnLogCapture log;
    EXPECT_EQ(l.n.forward(), nullptr);
    EXPECT_TRUE(log.has("Unexpected result:1 from layer[0]"));
  }
}

TEST(NnRecurrentRefusals, AResetAfterAnUpstreamShapeGrewWritesNothingOutsideTheScratchArea) {
  // ConstantFill -> GRU, the GRU's output last in the scratch area, which is sized exactly. A reset
  // after the fill's shape grew makes the GRU's output (shaped {1, L, H} from its input) larger
  // than the memory it was given: its init must not clear it there (under ASan the bytes after
  // the image are poisoned), and the planner then refuses the larger layout.
  const i32 H = 4, I = 3;
  const kvtest::NnGruWeights w = kvtest::nn_gru_weights(H, I, 5);
  // The pass without growth is the control: the same reset with the shape unchanged must succeed,
  // so the refusal in the other pass comes from the growth.
  for (bool grow : {false, true}) {
    LayerNet n;
    const std::vector<i32> shape = {4, 0, 1, 1, 1, I};
    const i32 x = n.scratch({1, 1, 1, I});
    n.layer(LayerNet::record(constantfill_new_v2p1, 0, DATATYPE_FLOAT32, 0u, shape.data(), 0.5f), {n.floats({1}, {0})},
            {x});
    std::vector<i32> in = {x, n.floats({2 * H, H + I}, w.gate_w), n.floats({2 * H}, w.gate_b),
                           n.floats({H, H + I}, w.cand_w), n.floats({H}, w.cand_b), n.scratch({H}), n.scratch({2 * H}),
                           n.scratch({H + I})};
    const i32 out = n.scratch({1, 1, H});
    n.layer(LayerNet::record(gru_new_v2p1, 0, H, I), in, {out});
    ASSERT_TRUE(n.build(16 + 16 + 32 + 32 + 16));
    ASSERT_EQ(n.init_result(), 0);
    ASSERT_NE(n.forward(), nullptr);
    auto* fill = reinterpret_cast<ConstantFill_V2P1*>(n.layer(0));
    // Edits the layer record in the loaded image. With 3 here the output needs 3 * 4 floats, 48
    // bytes, where it was given 16.
    fill->shape->values[0] = grow ? 3 : 1;
    kvtest::NnLogCapture log;
    if (!grow) {
      ASSERT_EQ(n.init(), 0);
      EXPECT_NE(n.forward(), nullptr);
      continue;
    }
    EXPECT_EQ(n.init(), 1);
    // The output already has its new shape when init fails, so the refusal concerns memory for a
    // shape that was worked out, not the shape itself.
    EXPECT_EQ(n.at(out)->dims[1], 3);
    EXPECT_EQ(n.forward(), nullptr);
  }
}

// ---------------------------------------------------------------------------------------------
// Records

TEST(NnRecurrentRecords, BuildersAnswerTheSizeQueryAndWriteTheirFields) {
  // Each builder is checked through the same protocol: ask for the size, offer too little, offer
  // more than enough, then pass no size at all.
  struct Case {
    const char* name;
    std::function<void*(void*, u64*)> build;
    u64 size;
    u32 type;
  };
  const Case cases[] = {
      {"lstm", [](void* b, u64* s) { return lstm_new_v2p1(b, s, 6, 7, 8, 1); }, 144, LAYER_TYPE_LSTM},
      {"gru", [](void* b, u64* s) { return gru_new_v2p1(b, s, 6, 7, 8); }, 160, LAYER_TYPE_GRU},
      {"rnn", [](void* b, u64* s) { return rnn_new_v2p1(b, s, 6, 7, 8, 1, 1); }, 152, LAYER_TYPE_RNN},
      {"svdrnn", [](void* b, u64* s) { return svdrnn_new_v2p1(b, s, 6, 7, 8, 1, 9); }, 240, LAYER_TYPE_SVDRNN},
  };
  for (const Case& k : cases) {
    // With no buffer the builder returns null, and the needed size comes back through the pointer.
    u64 size = 0;
    EXPECT_EQ(k.build(nullptr, &size), nullptr) << k.name;
    EXPECT_EQ(size, k.size) << k.name;
    // One word longer than the record and filled with ones: the last word shows a write past the
    // end, and the others show fields the builder left alone. Using u64 gives the buffer 8-byte
    // alignment.
    std::vector<u64> buf(k.size / 8 + 1, ~u64{0});
    // Eight bytes too few must be refused, with the needed size written back so that the caller
    // can retry.
    size = k.size - 8;
    EXPECT_EQ(k.build(buf.data(), &size), nullptr) << k.name;
    EXPECT_EQ(size, k.size);
    // A larger buffer is accepted, and the size is reduced to what the record really uses.
    size = k.size + 8;
    ASSERT_EQ(k.build(buf.data(), &size), buf.data()) << k.name;
    EXPECT_EQ(size, k.size);
    const auto* l = reinterpret_cast<const Layer_V2P1*>(buf.data());
    EXPECT_EQ(l->type, k.type);
    EXPECT_EQ(l->size, static_cast<i32>(k.size));
    EXPECT_EQ(l->flags, 6u);
    // Skips 24 values of 4 bytes, so p points at byte 96, where the four records have H and then
    // I.
    const i32* p = reinterpret_cast<const i32*>(buf.data()) + 24;
    EXPECT_EQ(p[0], 7);
    EXPECT_EQ(p[1], 8);
    EXPECT_EQ(buf[k.size / 8], ~u64{0});  // nothing past the record
    kvtest::NnLogCapture log;
    EXPECT_EQ(k.build(buf.data(), nullptr), nullptr);
    EXPECT_TRUE(log.hasAssert("size")) << k.name;
  }
  // 40 words are 320 bytes, enough for the largest record, which takes 240. The fields of s are
  // checked before the same memory is reused for the LSTM record.
  std::vector<u64> b(40, 0);
  u64 size = 240;
  auto* s = static_cast<SvdRnn_V2P1*>(svdrnn_new_v2p1(b.data(), &size, 0, 3, 4, 1, 2));
  EXPECT_EQ(s->svd_rank, 2);
  EXPECT_EQ(s->hidden, nullptr);
  auto* l = static_cast<Lstm_V2P1*>(lstm_new_v2p1(b.data(), &size, 0, 3, 4, 1));
  EXPECT_EQ(l->layout_type, 1);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Panel copies of the row-major recurrent weights

namespace panels {

enum class Kind { Gru, LstmConcat, LstmVanilla, Rnn, SvdRnn };

// A net with one recurrent layer, plus what is needed to look up the panel copy of its first
// matrix: the tensor's index and its shape.
struct Net {
  LayerNet n;
  i32 x = -1, out = -1, weight = -1;  // weight: the matrix of copy slot 0
  int rows = 0, cols = 0;             // its shape
};

// One recurrent layer of H units over I inputs with row-major weights.
void add(Net& t, Kind kind, int H, int I) {
  LayerNet& n = t.n;
  t.x = n.floats({1, 1, I}, std::vector<float>(static_cast<size_t>(I), 0.0f));
  // Seeds are fixed per kind, so two calls with the same kind and sizes give nets with identical
  // weights. The panel tests compare such pairs bit by bit.
  switch (kind) {
    case Kind::LstmConcat:
      t.weight = n.floats({4 * H, H + I}, nn_random_floats(static_cast<size_t>(4 * H * (H + I)), 31, 0.4f));
      t.out = n.scratch({1, 1, 1, H});
      n.layer(LayerNet::record(lstm_new_v2p1, 0, H, I, LSTM_LAYOUT_CONCAT),
              {t.x, t.weight, n.floats({4 * H}, nn_random_floats(static_cast<size_t>(4 * H), 32, 0.3f)),
               n.scratch({1, 1, H}), n.scratch({4, 1, H}), n.scratch({1, 1, H + I})},
              {t.out});
      t.rows = 4 * H, t.cols = H + I;
      return;
    case Kind::Gru:
      t.weight = n.floats({2 * H, H + I}, nn_random_floats(static_cast<size_t>(2 * H * (H + I)), 33, 0.4f));
      t.out = n.scratch({1, 1, H});
      n.layer(LayerNet::record(gru_new_v2p1, 0, H, I),
              {t.x, t.weight, n.floats({2 * H}, nn_random_floats(static_cast<size_t>(2 * H), 34, 0.3f)),
               n.floats({H, H + I}, nn_random_floats(static_cast<size_t>(H * (H + I)), 35, 0.4f)),
               n.floats({H}, nn_random_floats(static_cast<size_t>(H), 36, 0.3f)), n.scratch({H}), n.scratch({2 * H}),
               n.scratch({H + I})},
              {t.out});
      t.rows = 2 * H, t.cols = H + I;
      return;
    case Kind::LstmVanilla:
      // Slot 0 is R (4H x H), made right after the output and W.
      t.out = kvtest::nn_add_lstm(n, t.x, kvtest::nn_lstm_weights(H, I, 37));
      // The helper returns the output's index and makes W and then R right after it, so R is two
      // further on. A change in that order would make this point at another tensor.
      t.weight = t.out + 2;
      t.rows = 4 * H, t.cols = H;
      return;
    case Kind::Rnn:
      t.out = kvtest::nn_add_rnn(n, t.x, H, I, 0, 38);  // tanh
      // The same numbering as for the vanilla LSTM: output, W, R. Slot 0 is again the recurrent
      // matrix, here H x H.
      t.weight = t.out + 2;
      t.rows = H, t.cols = H;
      return;
    case Kind::SvdRnn: {
      // Rank S = H / 2 + 1; slot 0 is weight_h_p (S x H).
      const int S = H / 2 + 1;
      auto w = [&](int rows, int cols, u32 seed) {
        return n.floats({rows, cols}, nn_random_floats(static_cast<size_t>(rows * cols), seed, 0.4f));
      };
      auto b = [&](int len, u32 seed) { return n.floats({len}, nn_random_floats(static_cast<size_t>(len), seed, 0.3f)); };
      // Made ahead of the list so that its index can be kept as well as used at place 3.
      t.weight = w(S, H, 39);
      const std::vector<i32> in = {t.x,         n.scratch({1, H}), n.floats({0}, {}), t.weight,
                                   n.floats({0}, {}), n.scratch({S}), b(S, 40),          w(H, S, 41),
                                   n.scratch({H}), b(H, 42),          w(S, I, 43),       n.floats({0}, {}),
                                   n.scratch({S}), b(S, 44),          w(H, S, 45),       n.scratch({H}),
                                   b(H, 46)};
      t.out = n.scratch({1, 1, H});
      n.layer(LayerNet::record(svdrnn_new_v2p1, 0, H, I, 0, S), in, {t.out});
      t.rows = S, t.cols = H;
      return;
    }
  }
}

// The slot-0 copy of the net's recurrent layer.
std::shared_ptr<const nn_rec::WeightPanels> copy_of(Net& t) {
  // A lookup needs the layer, the slot, the data address and the shape to agree, and gives null
  // otherwise. The shared pointer keeps the copy alive while the caller holds it.
  return nn_rec::find_weight_panels(t.n.layer(), 0, static_cast<const float*>(t.n.at(t.weight)->data), t.rows, t.cols);
}

// Switches the making of copies off for a scope. The destructor turns it on instead of restoring
// an earlier setting, so an inner one would end the effect of an outer one; use one at a time.
struct Off {
  Off() { nn_rec::set_weight_panels_enabled(false); }
  ~Off() { nn_rec::set_weight_panels_enabled(true); }
};

}  // namespace panels

// With and without the copies every frame's state has the same bits; sizes leave partial panels
// and K off the vector width, and reach the eight-panel blocks.
TEST(NnRecurrentPanels, CopiesGiveTheBitsOfTheRowMajorWeightsFrameByFrame) {
  using panels::Kind;
  struct Case {
    Kind kind;
    int H, I;
  };
  // None of the slot-0 row counts is a multiple of 8, so the last panel is partly filled
  // throughout. GRU 13 has 26 rows, three panels and 2 rows; GRU 37 has 74 rows, nine panels and
  // 2; RNN 70 has eight panels and 6.
  const Case cases[] = {{Kind::Gru, 13, 6},        {Kind::Gru, 37, 29},        {Kind::LstmConcat, 11, 5},
                        {Kind::LstmConcat, 33, 2}, {Kind::LstmVanilla, 9, 7},  {Kind::LstmVanilla, 21, 30},
                        {Kind::Rnn, 17, 5},        {Kind::Rnn, 70, 3},         {Kind::SvdRnn, 13, 6},
                        {Kind::SvdRnn, 37, 29}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << static_cast<int>(c.kind) << " H " << c.H << " I " << c.I);
    panels::Net with, without;
    panels::add(with, c.kind, c.H, c.I);
    panels::add(without, c.kind, c.H, c.I);
    ASSERT_TRUE(with.n.build());
    ASSERT_EQ(with.n.init_result(), 0);
    {
      // The switch matters at init, where copies are made, so the scope has to cover just the
      // build and the init it runs.
      panels::Off off;
      ASSERT_TRUE(without.n.build());
      ASSERT_EQ(without.n.init_result(), 0);
    }
    const auto copy = panels::copy_of(with);
    ASSERT_NE(copy, nullptr);
    // The switch is on again at this point, so null means that no copy was made for this net, not
    // that lookups are disabled.
    EXPECT_EQ(panels::copy_of(without), nullptr);
    // The copy holds each weight at its panel place.
    const int rows = with.rows, cols = with.cols;
    const float* w = static_cast<const float*>(with.n.at(with.weight)->data);
    // Row i lies in panel i / 8, and a panel stores 8 rows column by column. For GRU 13 x 6 (26 x
    // 19), row 13 and column 18 give (1 * 19 + 18) * 8 + 5 = 301, against 265 in the row-major
    // matrix.
    for (int i : {0, rows / 2, rows - 1})
      for (int k : {0, cols - 1})
        EXPECT_EQ(copy->panels[static_cast<size_t>((i / 8 * cols + k) * 8 + i % 8)], w[i * cols + k]);
    // The state is carried over twelve frames, so a difference in one frame would also feed into
    // the next ones.
    for (int t = 0; t < 12; ++t) {
      const std::vector<float> xv = frame(t, c.I);
      with.n.set(with.x, xv);
      without.n.set(without.x, xv);
      ASSERT_NE(with.n.forward(), nullptr);
      ASSERT_NE(without.n.forward(), nullptr);
      const std::vector<float> a = with.n.values(with.out), b = without.n.values(without.out);
      ASSERT_EQ(a.size(), b.size());
      // Compares bytes, which also tells -0 from +0. A tolerance would accept a different order of
      // summation, and the copies must not change that.
      ASSERT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0) << "frame " << t;
    }
  }
}

// A copy is only used for the weights it was made from: weights moved elsewhere after init, or a
// record loaded again, read the row-major weights.
TEST(NnRecurrentPanels, ACopyIsUsedOnlyForItsOwnWeights) {
  panels::Net t;
  panels::add(t, panels::Kind::Gru, 9, 4);
  ASSERT_TRUE(t.n.build());
  ASSERT_EQ(t.n.init_result(), 0);
  const int rows = 18, cols = 13;
  ASSERT_NE(panels::copy_of(t), nullptr);
  const float* w = static_cast<const float*>(t.n.at(t.weight)->data);
  // The right address with a wrong shape must not match, since the panel places depend on the
  // number of columns.
  EXPECT_EQ(nn_rec::find_weight_panels(t.n.layer(), 0, w, rows, cols + 1), nullptr);
  EXPECT_EQ(nn_rec::find_weight_panels(t.n.layer(), 0, nullptr, rows, cols), nullptr);
  // A GRU record built again over the same memory has no copy until its init.
  Layer_V2P1* layer = t.n.layer();
  u64 size = sizeof(Gru_V2P1);
  // The record is rebuilt at the same address and the weights have not moved, so every part of the
  // lookup would still match. The null below means that building the record discards the old copy.
  ASSERT_NE(gru_new_v2p1(layer, &size, layer->flags, 9, 4), nullptr);
  EXPECT_EQ(panels::copy_of(t), nullptr);
}

// Copies made for other records on another thread evict this layer's copy (the store holds 256
// at most) while its forwards run: every frame keeps the bits of the row-major weights, and a
// copy being read is never freed under it (the sanitizer build checks the latter).
TEST(NnRecurrentPanels, EvictionOnAnotherThreadLeavesRunningForwardsExact) {
  panels::Net with, without;
  panels::add(with, panels::Kind::Gru, 37, 29);
  panels::add(without, panels::Kind::Gru, 37, 29);
  ASSERT_TRUE(with.n.build());
  ASSERT_EQ(with.n.init_result(), 0);
  {
    panels::Off off;
    ASSERT_TRUE(without.n.build());
    ASSERT_EQ(without.n.init_result(), 0);
  }
  ASSERT_NE(panels::copy_of(with), nullptr);
  // Their addresses stand in for layer records as owners of copies. There are 300 of them, more
  // than the 256 the store holds, so a single round is enough to push out the layer's copy.
  static char owners[300];
  const std::vector<float> w = nn_random_floats(16 * 24, 77, 0.5f);
  // The thread reads w by reference, so w has to outlive it; the test thread leaves w alone
  // meanwhile. Four rounds make 1200 requests, to overlap with many of the forwards below.
  std::thread churn([&] {
    for (int round = 0; round < 4; ++round)
      for (int i = 0; i < 300; ++i) nn_rec::make_weight_panels(&owners[i], 0, w.data(), 16, 24);
  });
  // Inputs repeat after twelve frames but the state does not restart, so all 200 frames form one
  // sequence. The layer's copy may vanish at any of them, and the output bits must not show when.
  for (int t = 0; t < 200; ++t) {
    const std::vector<float> xv = frame(t % 12, 29);
    with.n.set(with.x, xv);
    without.n.set(without.x, xv);
    ASSERT_NE(with.n.forward(), nullptr);
    ASSERT_NE(without.n.forward(), nullptr);
    const std::vector<float> a = with.n.values(with.out), b = without.n.values(without.out);
    ASSERT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0) << "frame " << t;
  }
  // Joined before the owners are dropped, or the thread could add copies again after their
  // removal.
  churn.join();
  // Removes the copies filed under these addresses so that they do not stay in the store after
  // this test.
  for (char& o : owners) nn_rec::drop_weight_panels(&o);
  // The layer's copy went with the oldest; its next init makes it again.
  EXPECT_EQ(panels::copy_of(with), nullptr);
  // The weights are unchanged, so init alone is enough to bring the copy back, with no new build.
  ASSERT_EQ(with.n.init(), 0);
  EXPECT_NE(panels::copy_of(with), nullptr);
}
