/*
 * Checks the element-wise arithmetic layers and the batch and input normalisation layers against
 * plain reference code or hand-worked values. Tests build a one-layer net, read the init result,
 * run forward and compare the output tensor, often bit for bit. A slow broadcast routine computes
 * the expected values from the same inputs and a table pairing builders with scalar functions. The
 * later tests feed shapes that do not fit and expect init to answer 1 and the pass to return null,
 * and some edit tensor fields after the build to reach checks that the first init did not meet.
 */
#include "nn/engine/nn_v2p1.h"
#include "nn/layers/arithmetic.h"
#include "nn/layers/batch_normalization.h"
#include "nn/layers/input_norm.h"
#include "nn/layers/two_input.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "support/layer_net_v2p1.h"
#include "support/nn_log_capture.h"

namespace {

using kvtest::LayerNet;
using Dims = std::vector<i32>;
using Builder = void* (*)(void*, u64*, u32);

// Comparing bit patterns is stricter than comparing floats: it tells -0.0 from 0.0 and lets a NaN
// equal an identical NaN.
uint32_t bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

// Empty dims give 1, the element count of a scalar. The product is a plain i32, so the shapes must
// stay small.
i32 count(const Dims& d) {
  i32 n = 1;
  for (i32 v : d) n *= v;
  return n;
}

// Draws advance the caller's generator, so values depend on the order of calls as well as on the
// seed.
std::vector<float> random_floats(size_t n, std::mt19937& rng, float lo = -4.f, float hi = 4.f) {
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

// Row-major index of x's element that broadcasts to c's index `idx` (dims right-aligned).
size_t broadcast_index(const Dims& x, const Dims& c, const std::vector<i32>& idx) {
  size_t flat = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    // Right-aligning skips c's extra leading axes: for x of {3} under c of {2, 3}, x's axis 0
    // pairs with c's axis 1.
    const size_t level = c.size() - x.size() + i;
    // An axis of size 1 stays at index 0 whatever c's index is. For x {2, 1, 3} at index (1, 2, 2)
    // of {2, 4, 3}, flat goes 1, then 1 * 1 + 0 = 1, then 1 * 3 + 2 = 5.
    flat = flat * x[i] + (x[i] == 1 ? 0 : idx[level]);
  }
  return flat;
}

// c = op(a, b) with numpy-style broadcasting, element by element.
std::vector<float> broadcast(const Dims& da, const std::vector<float>& a, const Dims& db, const std::vector<float>& b,
                             const Dims& dc, const std::function<float(float, float)>& op) {
  std::vector<float> c(count(dc));
  std::vector<i32> idx(dc.size(), 0);
  for (size_t n = 0; n < c.size(); ++n) {
    c[n] = op(a[broadcast_index(da, dc, idx)], b[broadcast_index(db, dc, idx)]);
    // Steps idx like an odometer: the last axis moves fastest, and an axis that reaches its size
    // resets to 0 and carries into the one before it. This keeps idx in step with the row-major n.
    for (size_t d = dc.size(); d-- > 0;) {
      if (++idx[d] < dc[d]) break;
      idx[d] = 0;
    }
  }
  return c;
}

// Pairs a layer builder with the scalar function that defines its expected result. The name is
// also compared as text to select cases and input ranges, so renaming an entry changes which cases
// run.
struct Op {
  const char* name;
  Builder build;
  std::function<float(float, float)> fn;
};

const std::vector<Op>& ops() {
  static const std::vector<Op> o{
      {"Add", add_new_v2p1, [](float x, float y) { return x + y; }},
      {"Sub", sub_new_v2p1, [](float x, float y) { return x - y; }},
      {"Mul", mul_new_v2p1, [](float x, float y) { return x * y; }},
      {"Div", div_new_v2p1, [](float x, float y) { return y == 0.f ? 2147483648.0f : x / y; }},
      {"Pow", pow_new_v2p1, [](float x, float y) { return std::pow(x, y); }},
  };
  return o;
}

// Walks the builder protocol in order: a null buffer returns null and reports the size, a buffer
// one byte short does the same without being touched, and a large enough one is filled and
// returned.
TEST(ArithLayers, BuildersAnswerSizeQueriesAndWriteTheHeader) {
  struct B {
    Builder build;
    u32 type;
    u64 size;
  };
  const B builders[] = {{add_new_v2p1, 116, 104},           {sub_new_v2p1, 136, 104},
                        {mul_new_v2p1, 128, 104},           {div_new_v2p1, 118, 104},
                        {pow_new_v2p1, 137, 104},           {batchnormalize_new_v2p1, 114, 112},
                        {inputnormalize_new_v2p1, 106, 104}};
  for (const B& b : builders) {
    u64 size = 0;
    EXPECT_EQ(b.build(nullptr, &size, 0), nullptr);
    EXPECT_EQ(size, b.size);
    // The 0xAB fill serves twice: it shows that a refused call wrote nothing, and its last 8 bytes
    // act as a guard behind the record.
    std::vector<u8> buf(b.size + 8, 0xAB);
    size = b.size - 1;
    EXPECT_EQ(b.build(buf.data(), &size, 0), nullptr);
    EXPECT_EQ(size, b.size);
    EXPECT_EQ(buf[0], 0xAB);
    // Offers 8 bytes more than needed; the builder must lower size to what it used.
    size = b.size + 8;
    ASSERT_EQ(b.build(buf.data(), &size, 5), buf.data());
    EXPECT_EQ(size, b.size);
    Layer_V2P1 h;
    std::memcpy(&h, buf.data(), sizeof h);
    EXPECT_EQ(h.type, b.type);
    EXPECT_EQ(h.size, static_cast<i32>(b.size));
    EXPECT_EQ(h.reserved, 0u);
    EXPECT_EQ(h.flags, 5u);
    // The rest of the record must be cleared by the builder, since the buffer held 0xAB and not
    // zeros before the call.
    for (size_t i = 16; i < b.size; ++i) ASSERT_EQ(buf[i], 0) << i;
    EXPECT_EQ(buf[b.size], 0xAB);
  }
  kvtest::NnLogCapture log;
  EXPECT_EQ(add_new_v2p1(nullptr, nullptr, 0), nullptr);
  EXPECT_TRUE(log.hasAssert("size"));
  u64 size = 104;
  std::vector<u8> buf(104);
  // The shared builder takes the type and the reserved word from its caller, so any values come
  // back unchanged in the header.
  ASSERT_NE(binary_new_v2p1(buf.data(), &size, 1, 200, 7), nullptr);
  Layer_V2P1 h;
  std::memcpy(&h, buf.data(), sizeof h);
  EXPECT_EQ(h.type, 200u);
  EXPECT_EQ(h.reserved, 7u);
}

// Every two-input layer against the element-wise broadcast over the same shapes. An output
// marked scratch takes its shape from the first input at init (after Add's exchange).
TEST(ArithLayers, BroadcastingShapesMatchAPlainReference) {
  struct Case {
    Dims a, b, c;
    bool scratch;
    const char* only;  // one layer type, or null for all
  };
  const Case cases[] = {
      {{2, 3}, {2, 3}, {2, 3}, true, nullptr},
      {{2, 3}, {3}, {2, 3}, true, nullptr},
      {{2, 3}, {1}, {2, 3}, true, nullptr},
      {{1}, {2, 3}, {2, 3}, true, "Add"},
      {{1}, {2, 3}, {2, 3}, false, nullptr},
      {{4, 1}, {1, 5}, {4, 5}, false, nullptr},
      {{2, 1, 3}, {2, 4, 1}, {2, 4, 3}, false, nullptr},
      {{2, 2, 2, 3}, {2, 1, 3}, {2, 2, 2, 3}, true, nullptr},
      {{3, 1, 2, 1, 2}, {2, 2, 1}, {3, 1, 2, 2, 2}, false, nullptr},
      {{7}, {7}, {7}, true, nullptr},
  };
  std::mt19937 rng(5);
  for (const Op& op : ops())
    for (const Case& k : cases) {
      if (k.only && std::string(k.only) != op.name) continue;
      // Sub, Mul and Pow walk the output's shape, Div and Add its rows; a scratch output takes
      // the first input's shape, so those cases need the first input to be the larger one.
      SCOPED_TRACE(std::string(op.name) + " case " + std::to_string(&k - cases));
      const bool pow = std::string(op.name) == "Pow";
      // Pow gets bases from 0.5 up, because a negative base with a fractional exponent is NaN, and
      // exponents from -2 up. The other layers get a second input from 0.5 up, which keeps Div
      // away from its zero-divisor result; that has its own test.
      const std::vector<float> va = random_floats(count(k.a), rng, pow ? 0.5f : -4.f);
      const std::vector<float> vb = random_floats(count(k.b), rng, pow ? -2.f : 0.5f);
      LayerNet n;
      const i32 a = n.floats(k.a, va), b = n.floats(k.b, vb);
      // A scratch output must end up with shape k.c by itself, while a float output has that shape
      // from the start and is filled with zeros.
      const i32 c = k.scratch ? n.scratch(k.c) : n.floats(k.c, std::vector<float>(count(k.c), 0.f));
      n.layer(LayerNet::record(op.build, 0), {a, b}, {c});
      ASSERT_TRUE(n.build());
      ASSERT_EQ(n.init_result(), 0);
      ASSERT_NE(n.forward(), nullptr);
      EXPECT_EQ(std::vector<i32>(n.at(c)->dims, n.at(c)->dims + n.at(c)->ndim), k.c);
      const std::vector<float> want = broadcast(k.a, va, k.b, vb, k.c, op.fn);
      const std::vector<float> got = n.values(c);
      ASSERT_EQ(got.size(), want.size());
      // Bit equality works because the layer and the reference do one float operation per element,
      // so there is no accumulated rounding to allow for.
      for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(bits(got[i]), bits(want[i])) << i;
      EXPECT_EQ(n.layer()->calls, 1);
    }
}

TEST(ArithLayers, DivisionByZeroGivesTwoToThe31) {
  LayerNet n;
  const i32 a = n.floats({5}, {1.f, -3.f, 6.f, 0.f, 2.f});
  // The sign of neither operand matters once the divisor is zero: -3 / -0.0 and 0 / 0 both give
  // 2^31. Dividing by infinity takes the ordinary path and gives 0.
  const i32 b = n.floats({5}, {0.f, -0.f, 2.f, 0.f, INFINITY});
  const i32 c = n.scratch({5});
  n.layer(LayerNet::record(div_new_v2p1, 0), {a, b}, {c});
  ASSERT_TRUE(n.build());
  ASSERT_NE(n.forward(), nullptr);
  EXPECT_EQ(n.values(c), (std::vector<float>{2147483648.0f, 2147483648.0f, 3.f, 2147483648.0f, 0.f}));
}

// A rescaled input is multiplied while the sum is formed: its own values never change, so a
// constant input gives the same result at every frame.
TEST(ArithLayers, AddAndSubApplyTheRescaleOncePerFrame) {
  for (Builder build : {add_new_v2p1, sub_new_v2p1}) {
    const bool add = build == add_new_v2p1;
    LayerNet n;
    const std::vector<float> va{1.5f, -2.f, 3.f}, vb{0.25f, 4.f, -1.f};
    const i32 a = n.floats({3}, va), b = n.floats({3}, vb), c = n.scratch({3});
    n.layer(LayerNet::record(build, 0), {a, b}, {c});
    ASSERT_TRUE(n.build());
    // Set after the build and without another init, so the multiplier has to be read during
    // forward.
    n.at(a)->dequant_mult = 2;
    n.at(b)->step_size_q = 7;  // differs from the output's, multiplier 1: unchanged values
    for (int frame = 0; frame < 3; ++frame) {
      ASSERT_NE(n.forward(), nullptr);
      const std::vector<float> got = n.values(c);
      // For element 0 this is 1.5 * 2 + 0.25 = 3.25 for Add and 2.75 for Sub. These values are
      // exact in float, so plain equality holds. Scaling the input in place would double it again
      // on the next frame.
      for (size_t i = 0; i < 3; ++i) EXPECT_EQ(got[i], add ? va[i] * 2 + vb[i] : va[i] * 2 - vb[i]) << frame;
      EXPECT_EQ(n.values(a), va);
      EXPECT_EQ(n.values(b), vb);
    }
    n.at(b)->dequant_mult = 3;  // now b is tripled too
    ASSERT_NE(n.forward(), nullptr);
    // Element 1 has a = -2 * 2 = -4 and b = 4 * 3 = 12, so Add gives 8 and Sub gives -16.
    EXPECT_EQ(n.values(c)[1], add ? -4.f + 12.f : -4.f - 12.f);
  }
}

TEST(ArithLayers, BatchNormalizationScalesAndShiftsEachChannel) {
  {
    LayerNet n;
    const i32 a = n.floats({1, 2, 2}, {1, 2, 3, 4});
    const i32 s = n.floats({2}, {2, 3}), t = n.floats({2}, {0.5f, -1});
    const i32 c = n.scratch({1, 2, 2});
    n.layer(LayerNet::record(batchnormalize_new_v2p1, 0), {a, s, t}, {c});
    ASSERT_TRUE(n.build());
    ASSERT_EQ(n.init_result(), 0);
    ASSERT_NE(n.forward(), nullptr);
    // Channel 0 is scaled by 2 and shifted by 0.5, turning 1 and 2 into 2.5 and 4.5; channel 1 is
    // scaled by 3 and shifted by -1, turning 3 and 4 into 8 and 11.
    EXPECT_EQ(n.values(c), (std::vector<float>{2.5f, 4.5f, 8, 11}));
  }
  std::mt19937 rng(9);
  const std::vector<float> va = random_floats(24, rng), vs = random_floats(3, rng), vt = random_floats(3, rng);
  LayerNet n;
  const i32 a = n.floats({2, 3, 4}, va), s = n.floats({3}, vs), t = n.floats({3}, vt), c = n.scratch({2, 3, 4});
  n.layer(LayerNet::record(batchnormalize_new_v2p1, 0), {a, s, t}, {c});
  ASSERT_TRUE(n.build());
  ASSERT_NE(n.forward(), nullptr);
  const std::vector<float> got = n.values(c);
  for (int i = 0; i < 24; ++i) {
    // Rows hold 4 values and channels repeat after 3 rows, so element 17 sits in row 4 and uses
    // channel 1 of the second batch entry.
    const int k = (i / 4) % 3;
    // The reference is a separate multiply and add. A layer that fused them would round once
    // instead of twice and could differ in the last bit.
    const float x = va[i] * vs[k];
    EXPECT_EQ(bits(got[i]), bits(x + vt[k])) << i;
  }
}

TEST(ArithLayers, InputNormStreamsTheNewestColumn) {
  for (u32 flags : {0u, 1u}) {
    LayerNet n;
    const i32 a = n.floats({2, 4}, {0, 0, 0, 0, 0, 0, 0, 0});
    const i32 m = n.floats({2}, {1, 10});
    const i32 c = n.scratch({2, 4});
    n.layer(LayerNet::record(inputnormalize_new_v2p1, flags), {a, m}, {c});
    ASSERT_TRUE(n.build());
    ASSERT_EQ(n.init_result(), 0);
    // Frame f writes input values 100 f + position; a streaming layer updates one column.
    std::vector<float> want(8, 0.f);
    // Six frames are enough for the streamed column to pass through all four positions and return
    // to the first.
    for (int frame = 0; frame < 6; ++frame) {
      std::vector<float> in(8);
      for (int i = 0; i < 8; ++i) in[i] = 100.f * frame + i;
      n.set(a, in);
      ASSERT_NE(n.forward(), nullptr);
      // Frame 0 gives -1, which matches no column, but that frame fills the whole output anyway.
      // Frames 1 to 4 then update columns 0 to 3, and frame 5 starts again at column 0. With flags
      // 0 the whole output is rewritten on every frame.
      const int col = (frame - 1) % 4;
      for (int i = 0; i < 8; ++i)
        if (flags == 0 || frame == 0 || i % 4 == col) want[i] = in[i] - (i < 4 ? 1.f : 10.f);
      ASSERT_EQ(n.values(c), want) << "flags " << flags << " frame " << frame;
    }
  }
  EXPECT_EQ(inputnormalize_forward_v2p1(nullptr), 1);
}

// Shapes that would take a forward outside a tensor: the init answers 1 (planning fails), and a
// pass fails with the executor's line instead of running the forward.
TEST(ArithLayers, GuardsRefuseShapesOutsideTheTensors) {
  struct Case {
    const char* what;
    Builder build;
    Dims a, b, c;
    i32 c_type;
    const char* logged;
  };
  // Broadcasting needs equal sizes or a 1: 3 rows against 2, or 2 against 4, have neither. In the
  // last case the inputs agree with each other but hold 6 floats where the output asks for 9.
  const Case cases[] = {
      {"rows of different widths", add_new_v2p1, {2, 3}, {2, 4}, {2, 3}, DATATYPE_FLOAT32,
       "assert(DIM_W(a) == DIM_W(c) && DIM_W(b) == DIM_W(c)) FAILED\n"},
      {"a row wider than the output", div_new_v2p1, {2, 4}, {1}, {2, 3}, DATATYPE_FLOAT32,
       "assert(DIM_W(a) == DIM_W(c)) FAILED\n"},
      {"rows that do not broadcast", add_new_v2p1, {3, 3}, {2, 3}, {3, 3}, DATATYPE_FLOAT32,
       "assert(a and b broadcast into c) FAILED\n"},
      {"dims that do not broadcast", mul_new_v2p1, {2, 3}, {4, 3}, {2, 3}, DATATYPE_FLOAT32,
       "assert(a and b broadcast into c) FAILED\n"},
      {"output too small", sub_new_v2p1, {2, 3}, {2, 3}, {2, 2}, DATATYPE_FLOAT32,
       "assert(a and b broadcast into c) FAILED\n"},
      {"output elements of 2 bytes", pow_new_v2p1, {2, 3}, {2, 3}, {2, 3}, DATATYPE_INT16,
       "assert(a, b and c are float tensors) FAILED\n"},
      {"element-wise output larger than the inputs", add_new_v2p1, {2, 3}, {2, 3}, {3, 3}, DATATYPE_FLOAT32,
       "assert(the inputs hold c->num_elems floats) FAILED\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    LayerNet n;
    const i32 a = n.floats(k.a, std::vector<float>(count(k.a), 1.f));
    const i32 b = n.floats(k.b, std::vector<float>(count(k.b), 1.f));
    const i32 c = k.c_type == DATATYPE_FLOAT32
                      ? n.floats(k.c, std::vector<float>(count(k.c), 0.f))
                      : n.tensor(kvtest::nn_dense_tensor(TENSOR_FLAG_HAS_DATA, k.c, k.c_type,
                                                         std::vector<i16>(count(k.c)).data()));
    n.layer(LayerNet::record(k.build, 0), {a, b}, {c});
    // The capture has to be open before the build, because the build runs the init whose message
    // is checked.
    kvtest::NnLogCapture log;
    ASSERT_TRUE(n.build());
    EXPECT_EQ(n.init_result(), 1);
    EXPECT_TRUE(log.has(k.logged));
    EXPECT_EQ(n.forward(), nullptr);
    EXPECT_TRUE(log.has("Unexpected result:1 from layer[0]"));
    if (k.c_type == DATATYPE_FLOAT32) {
      // The inputs are ones, so an Add, Mul or Div that had run would have left non-zero values
      // here.
      EXPECT_EQ(n.values(c), std::vector<float>(count(k.c), 0.f));
    }
  }
}

TEST(ArithLayers, LoadersRefuseMissingInputsAndInitsRecheckTheChosenForward) {
  for (Builder build : {add_new_v2p1, sub_new_v2p1, mul_new_v2p1, div_new_v2p1, pow_new_v2p1,
                        inputnormalize_new_v2p1, batchnormalize_new_v2p1}) {
    LayerNet n;
    const i32 a = n.floats({2, 2}, {1, 2, 3, 4}), c = n.scratch({2, 2});
    n.layer(LayerNet::record(build, 0), {a}, {c});
    kvtest::NnLogCapture log;
    EXPECT_FALSE(n.build());
    EXPECT_GE(log.size(), 1u);
  }
  // The element-wise forward was picked from the image's shapes; a narrower second input seen at
  // a later init is refused instead of read past its end.
  LayerNet n;
  const i32 a = n.floats({2, 3}, {1, 2, 3, 4, 5, 6}), b = n.floats({2, 3}, {1, 1, 1, 1, 1, 1});
  const i32 c = n.scratch({2, 3});
  n.layer(LayerNet::record(add_new_v2p1, 0), {a, b}, {c});
  ASSERT_TRUE(n.build());
  ASSERT_EQ(n.init_result(), 0);
  // Equal shapes select the element-wise forward, which reads as many values from b as the output
  // holds.
  EXPECT_EQ(n.layer()->forward, add_forward_v2p1);
  Tensor_V2P1* tb = n.at(b);
  // Shape and count change together to a valid {1, 3} tensor. Its shape could broadcast, but the
  // forward already chosen would read 6 values where 3 remain, so init has to refuse it.
  tb->dims[0] = 1;
  tb->num_elems = 3;
  EXPECT_EQ(n.init(), 1);
  EXPECT_EQ(n.forward(), nullptr);
}

TEST(ArithLayers, NormalisationGuards) {
  {
    LayerNet n;  // one scale value for two channels
    const i32 a = n.floats({1, 2, 2}, {1, 2, 3, 4}), s = n.floats({1}, {2}), t = n.floats({2}, {0, 0});
    const i32 c = n.scratch({1, 2, 2});
    n.layer(LayerNet::record(batchnormalize_new_v2p1, 0), {a, s, t}, {c});
    kvtest::NnLogCapture log;
    ASSERT_TRUE(n.build());
    EXPECT_EQ(n.init_result(), 1);
    EXPECT_TRUE(log.hasAssert("scale and bias hold one value per channel"));
  }
  {
    LayerNet n;  // one mean for two rows
    const i32 a = n.floats({2, 4}, std::vector<float>(8, 1.f)), m = n.floats({1}, {1});
    const i32 c = n.scratch({2, 4});
    n.layer(LayerNet::record(inputnormalize_new_v2p1, 0), {a, m}, {c});
    kvtest::NnLogCapture log;
    ASSERT_TRUE(n.build());
    EXPECT_EQ(n.init_result(), 1);
    EXPECT_TRUE(log.hasAssert("mean holds R values"));
  }
  {
    LayerNet n;  // an output whose rows are not contiguous
    const i32 a = n.floats({2, 4}, std::vector<float>(8, 1.f)), m = n.floats({2}, {1, 1});
    const i32 c = n.floats({4, 4}, std::vector<float>(16, 0.f));
    n.layer(LayerNet::record(inputnormalize_new_v2p1, 0), {a, m}, {c});
    ASSERT_TRUE(n.build());
    EXPECT_EQ(n.init_result(), 1);
    // Reshapes the refused 4x4 output to the right 2x4 but sets its row stride to 32 bytes, where
    // packed rows of 4 floats need 16. Shape and count now fit, so the stride is what must be
    // refused.
    n.at(c)->dims[0] = 2;
    n.at(c)->num_elems = 8;
    n.at(c)->strides[0] = 32;
    // Opened only after the first refusal, so the message found below must come from the second
    // init.
    kvtest::NnLogCapture log;
    EXPECT_EQ(n.init(), 1);
    EXPECT_TRUE(log.hasAssert("output holds R rows of W floats"));
  }
}

}  // namespace
