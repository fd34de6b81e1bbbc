// Element-wise layers, Softmax, the unary math layers, the tensor copy and Quantize: results
// against plain references, streaming columns, broadcasting, and the bounds every forward keeps.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "nn/engine/nn_v2p1.h"
#include "nn/layers/clamp.h"
#include "nn/layers/max.h"
#include "nn/layers/max_out.h"
#include "nn/layers/quantize.h"
#include "nn/layers/relu.h"
#include "nn/layers/softmax.h"
#include "nn/layers/tensor_copy.h"
#include "nn/layers/unary_math.h"
#include "nn/table/layer_table.h"
#include "support/layer_net_v2p1.h"
#include "support/nn_image_writer.h"
#include "support/nn_layer_harness.h"
#include "support/nn_log_capture.h"

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

using Tensor = kvtest::NnTensor;
using Layer = kvtest::NnLayer;

// Compares exactly when tol is 0 and within tol otherwise. An expected NaN is matched by any NaN,
// since NaN compares unequal to itself. The size check returns from this helper alone, so it
// guards the indexing below while the calling test goes on.
void expect_floats(const std::vector<float>& got, const std::vector<float>& want, float tol = 0.0f) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    if (std::isnan(want[i])) {
      EXPECT_TRUE(std::isnan(got[i])) << i;
    } else if (tol == 0.0f) {
      EXPECT_EQ(got[i], want[i]) << i;
      // EXPECT_EQ takes -0.0f and 0.0f as equal, so the sign needs its own check. An exact
      // comparison with an expected zero therefore fails on a negative zero.
      if (want[i] == 0.0f) {
        EXPECT_FALSE(std::signbit(got[i])) << i;
      }
    } else {
      EXPECT_NEAR(got[i], want[i], tol) << i;
    }
  }
}

TEST(ElementwiseLayers, BuildersAnswerSizeQueries) {
  struct Case {
    const char* name;
    u64 size;
    void* (*build)(void*, u64*);
  };
  // The max record grows with its input count as 128 + 60n rounded up to 8: three inputs give 308
  // and so 312, two give 248 with no padding.
  const Case cases[] = {
      {"relu", 96, [](void* b, u64* s) { return relu_new_v2p1(b, s, 0); }},
      {"hardtanh", 104, [](void* b, u64* s) { return hardtanh_new_v2p1(b, s, 0, -1, 1); }},
      {"clip", 104, [](void* b, u64* s) { return clip_new_v2p1(b, s, 0, 0.f, 1.f); }},
      {"max of 3", 312, [](void* b, u64* s) { return max_new_v2p1(b, s, 0, 3); }},
      {"max of 2", 248, [](void* b, u64* s) { return max_new_v2p1(b, s, 0, 2); }},
      {"softmax", 104, [](void* b, u64* s) { return softmax_new_v2p1(b, s, 0, 1, 1); }},
      {"quantize", 120, [](void* b, u64* s) { return quantize_new_v2p1(b, s, 0, 0, 1, 0, 1, -128, 127); }},
      {"exp", 96, [](void* b, u64* s) { return exp_new_v2p1(b, s, 0); }},
  };
  for (const Case& c : cases) {
    // Eight bytes is below the smallest record in the table, so the first call must refuse and
    // replace size with the number of bytes it needs. The second call passes that same variable
    // back and then succeeds.
    u64 size = 8;
    // The buffer holds 512 bytes, enough for the largest record here (312). It starts as all ones,
    // so the size field read back below matches only if the builder wrote it.
    std::vector<u64> buf(64, ~u64{0});
    EXPECT_EQ(c.build(buf.data(), &size), nullptr) << c.name;  // too small
    EXPECT_EQ(size, c.size) << c.name;
    EXPECT_EQ(c.build(buf.data(), &size), buf.data()) << c.name;
    EXPECT_EQ(reinterpret_cast<Layer_V2P1*>(buf.data())->size, static_cast<i32>(c.size)) << c.name;
  }
  EXPECT_EQ(relu_new_v2p1(nullptr, nullptr, 0), nullptr);
}

TEST(ElementwiseLayers, ReluKeepsNaNAndClearsNegativeZero) {
  const float in[] = {-1.0f, -0.0f, 0.5f, kNaN};
  Tensor x({4}, DATATYPE_FLOAT32, in), y({4});
  Layer relu([](void* b, u64* s) { return relu_new_v2p1(b, s, 0); });
  relu.wire({x.get()}, y.get());
  EXPECT_EQ(relu_forward_v2p1(relu.get()), 0);
  // The second expected value is a positive zero and is compared exactly, so a relu that let -0.0f
  // through would fail on its sign bit.
  expect_floats(y.floats(), {0.0f, 0.0f, 0.5f, kNaN});
  EXPECT_EQ(relu->calls, 1);
}

TEST(ElementwiseLayers, ElementLoopsStayInsideTheSmallerTensor) {
  std::vector<float> in(8, -2.0f);
  Tensor x({8}, DATATYPE_FLOAT32, in.data()), y({3});
  const float sentinel[] = {7.0f, 7.0f, 7.0f};
  std::memcpy(y.f(), sentinel, sizeof sentinel);
  for (auto forward : {relu_forward_v2p1, tanh_forward_v2p1, exp_forward_v2p1, hardtanh_forward_v2p1}) {
    // All four forwards share a hardtanh record because hardtanh_forward_v2p1 needs the two bounds
    // it carries; the other three are called directly on the same layer.
    Layer layer([](void* b, u64* s) { return hardtanh_new_v2p1(b, s, 0, -1, 1); });
    layer.wire({x.get()}, y.get());
    EXPECT_EQ(forward(layer.get()), 0);  // under ASan a write past y's three floats fails
  }
}

TEST(ElementwiseLayers, MaxOutPairsChannelsInBothInputLayouts) {
  // {1, 4, 1, 2}: Y[c][0][w] = max(X[c][0][w], X[c + 2][0][w]).
  const float cm[] = {1, 5, 2, 2, 3, 0, 4, -1};  // channel-major c0..c3, two positions each
  // By channel the input is c0 = {1, 5}, c1 = {2, 2}, c2 = {3, 0}, c3 = {4, -1}. Pairing c0 with
  // c2 gives {3, 5} and c1 with c3 gives {4, 2}.
  Tensor x({1, 4, 1, 2}, DATATYPE_FLOAT32, cm), y({1, 2, 1, 2});
  Layer mo([](void* b, u64* s) { return maxout_new_v2p1(b, s, 0); });
  mo.wire({x.get()}, y.get());
  EXPECT_EQ(maxout_init_v2p1(mo.get()), 0);
  EXPECT_EQ(maxout_forward_v2p1(mo.get()), 0);
  expect_floats(y.floats(), {3, 5, 4, 2});

  // After a layer with transc the same values arrive position-major.
  const float pm[] = {1, 2, 3, 4, 5, 2, 0, -1};
  // Here each position holds its four channels together: {1, 2, 3, 4}, then {5, 2, 0, -1}.
  // Position 0 gives max(1, 3) = 3 and max(2, 4) = 4, position 1 gives 5 and 2, and the output is
  // still stored channel by channel as {3, 5, 4, 2}.
  Tensor xp({1, 4, 1, 2}, DATATYPE_FLOAT32, pm), yp({1, 2, 1, 2});
  Layer prev([](void* b, u64* s) { return relu_new_v2p1(b, s, LAYER_FLAG_TRANSC); });
  mo.wire({xp.get()}, yp.get());
  // The input layout is chosen by the transc flag of the preceding layer, not by a flag of the
  // max-out layer itself, whose record is the same one used above.
  mo->prev = prev.get();
  EXPECT_EQ(maxout_forward_v2p1(mo.get()), 0);
  expect_floats(yp.floats(), {3, 5, 4, 2});
  EXPECT_EQ(maxout_forward_v2p1(nullptr), 1);
}

TEST(ElementwiseLayers, MaxOutInitHalvesTheChannelAxis) {
  struct Case {
    std::vector<i32> in, out;
  };
  // With three or more dimensions the channel axis is axis 1, and in the 2-D case it is axis 0.
  // Halving is an integer division, so five channels give two and the odd one has no partner.
  const Case cases[] = {{{1, 6, 2, 3}, {1, 3, 2, 3}}, {{1, 5, 1, 1, 2}, {1, 2, 1, 1, 2}}, {{6, 2}, {3, 2}}};
  for (const Case& c : cases) {
    // The output starts with the input's shape, so the halved axis checked below can only come
    // from init.
    Tensor x(c.in), y(c.in);
    y->flags |= TENSOR_FLAG_SCRATCH;
    Layer mo([](void* b, u64* s) { return maxout_new_v2p1(b, s, 0); });
    mo.wire({x.get()}, y.get());
    EXPECT_EQ(maxout_init_v2p1(mo.get()), 0);
    ASSERT_EQ(y->ndim, static_cast<i32>(c.out.size()));
    for (size_t d = 0; d < c.out.size(); ++d) EXPECT_EQ(y->dims[d], c.out[d]);
  }
}

TEST(ElementwiseLayers, MaxOutRefusesAnOutputWiderThanHalfTheInput) {
  Tensor x({1, 2, 1, 2}), y({1, 2, 1, 2});  // needs input channels 0..3
  Layer mo([](void* b, u64* s) { return maxout_new_v2p1(b, s, 0); });
  mo.wire({x.get()}, y.get());
  // Init is not called, so y keeps its two channels and forward itself has to notice that channel
  // c + 2 lies outside an input of two channels.
  EXPECT_EQ(maxout_forward_v2p1(mo.get()), 1);
}

TEST(ElementwiseLayers, HardTanhAndClipBounds) {
  const float in[] = {-3.0f, 0.2f, 7.0f, kNaN};
  Tensor x({4}, DATATYPE_FLOAT32, in), y({4});
  Layer ht([](void* b, u64* s) { return hardtanh_new_v2p1(b, s, 0, -1, 1); });
  ht.wire({x.get()}, y.get());
  EXPECT_EQ(hardtanh_forward_v2p1(ht.get()), 0);
  // NaN passes through because it is neither below the lower bound nor above the upper one.
  expect_floats(y.floats(), {-1.0f, 0.2f, 1.0f, kNaN});

  // Bounds the wrong way round: below 0.5 gives 0.5, from 0.5 on gives 0.25.
  const float in2[] = {0.1f, 0.5f, 0.7f};
  Tensor x2({3}, DATATYPE_FLOAT32, in2), y2({3});
  Layer clip([](void* b, u64* s) { return clip_new_v2p1(b, s, 0, 0.5f, 0.25f); });
  clip.wire({x2.get()}, y2.get());
  EXPECT_EQ(clip_forward_v2p1(clip.get()), 0);
  // This fixes the order of the comparisons: 0.1 is below the lower bound and takes 0.5 without
  // then being held to the upper bound. Computing min(max(x, 0.5), 0.25) would give 0.25 for it
  // instead.
  expect_floats(y2.floats(), {0.5f, 0.25f, 0.25f});
}

TEST(ElementwiseLayers, IncrementalHardTanhRewritesOneColumn) {
  // W = 4, two rows; after six calls only column (6 - 1) mod 4 = 1 changes.
  std::vector<float> in(8);
  // Every input lies above the upper bound of 1, so a column that is rewritten reads 1 and stands
  // out from the zeros put into y beforehand.
  for (int i = 0; i < 8; ++i) in[i] = static_cast<float>(10 + i);
  Tensor x({1, 2, 4}, DATATYPE_FLOAT32, in.data()), y({1, 2, 4});
  Layer ht([](void* b, u64* s) { return hardtanh_new_v2p1(b, s, LAYER_FLAG_INCREMENTAL, -1, 1); });
  ht.wire({x.get()}, y.get());
  std::fill(y.f(), y.f() + 8, 0.0f);
  // Setting the counter directly stands for six earlier calls. Forward reads it before adding one,
  // which is why the column comes from 6 and the counter ends at 7.
  ht->calls = 6;
  EXPECT_EQ(hardtanh_forward_v2p1(ht.get()), 0);
  expect_floats(y.floats(), {0, 1, 0, 0, 0, 1, 0, 0});
  EXPECT_EQ(ht->calls, 7);
}

TEST(ElementwiseLayers, MaxBroadcastsAndIgnoresNaNFromLaterInputs) {
  const float a[] = {1, 5, 3, -4, kNaN, 6};
  const float b[] = {2, kNaN, 0};
  Tensor ta({2, 3}, DATATYPE_FLOAT32, a), tb({3}, DATATYPE_FLOAT32, b), y({2, 3});
  Layer mx([](void* buf, u64* s) { return max_new_v2p1(buf, s, 0, 2); });
  // The working lists as the loader sets them.
  u8* rec = reinterpret_cast<u8*>(mx.get());
  auto* max = reinterpret_cast<Max_V2P1*>(rec);
  // This test goes from the builder to forward without a load, so the list pointers must be set by
  // hand. The strides list starts at 112 with 8 bytes before its entries, and two inputs take 5 *
  // 2 values of 4 bytes, or 40, which puts the data list at 160.
  max->strides = reinterpret_cast<Int32List_V2P1*>(rec + 112);
  max->data = reinterpret_cast<MaxDataList_V2P1*>(rec + 112 + 8 + 40);
  mx.wire({ta.get(), tb.get()}, y.get());
  EXPECT_EQ(max_forward_v2p1(mx.get()), 0);
  // Plain reference: y = a; y = max(y, a); y = max(y, b) with NaN never replacing.
  std::vector<float> want(6);
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 3; ++j) {
      // Starting from a and then taking a again changes nothing. A comparison with NaN is false on
      // either side, so a NaN in a stays while a NaN in b is skipped: row 0 gives {2, 5, 3} and
      // row 1 gives {2, NaN, 6}.
      float v = a[i * 3 + j];
      for (float xk : {a[i * 3 + j], b[j]})
        if (v < xk) v = xk;
      want[i * 3 + j] = v;
    }
  expect_floats(y.floats(), want);

  // A non-broadcastable shape would read past the smaller input: refused.
  Tensor tc({2}, DATATYPE_FLOAT32, b);
  // The two elements of tc line up with the last axis of y, which is 3 long, and only a length of
  // 1 or 3 could be broadcast there.
  mx.wire({ta.get(), tc.get()}, y.get());
  EXPECT_EQ(max_forward_v2p1(mx.get()), 1);
}

// Max records written byte by byte from the record's table (strides list at 112, data list
// right after it at 120 + 20n, record size 128 + 60n rounded up to 8) load without a logged
// check and take the maximum, for odd and even input counts alike; the builder writes the same
// bytes.
TEST(ElementwiseLayers, MaxRecordsLaidOutByTheTableRunForEveryInputCount) {
  // The inputs cover the broadcast cases in turn: full shape, one row repeated down, one column
  // repeated across, and full shape again.
  const std::vector<std::vector<i32>> shapes = {{2, 3}, {3}, {2, 1}, {2, 3}};
  const std::vector<std::vector<float>> values = {
      {1, 5, 3, -4, kNaN, 6}, {2, kNaN, 0}, {4, -1}, {0, 9, -7, 8, 2, 5.5f}};
  for (int n = 1; n <= 4; ++n) {
    SCOPED_TRACE(n);
    // Odd counts need four bytes of padding, even ones none: n = 1 gives 188 and so 192, n = 2
    // gives 248, n = 3 gives 308 and so 312, n = 4 gives 368.
    const size_t size = static_cast<size_t>((128 + 60 * n + 7) / 8 * 8);
    std::vector<u8> rec(size, 0);
    auto put = [&](size_t at, i32 v) { std::memcpy(rec.data() + at, &v, 4); };
    put(0, LAYER_TYPE_MAX);
    put(4, static_cast<i32>(size));
    put(112, 5 * n);
    // Both lists hold 5n entries, of 4 bytes in the strides list and 8 in the data list. For odd n
    // the data list starts off an 8-byte boundary, for example at 140 when n is 1.
    put(static_cast<size_t>(120 + 20 * n), 5 * n);
    // The whole record is compared, so the builder must also leave zero in all the bytes not set
    // above, padding and list entries included.
    EXPECT_EQ(kvtest::LayerNet::record(max_new_v2p1, 0, n), rec);

    kvtest::LayerNet net;
    std::vector<i32> inputs;
    for (int k = 0; k < n; ++k) inputs.push_back(net.floats(shapes[k], values[k]));
    const i32 y = net.scratch({2, 3});
    net.layer(rec, inputs, {y});
    // The capture starts before the build, so the empty log checked below covers load, init and
    // forward together.
    kvtest::NnLogCapture log;
    ASSERT_TRUE(net.build());
    ASSERT_EQ(net.init_result(), 0);
    ASSERT_NE(net.forward(), nullptr);
    EXPECT_EQ(log.size(), 0u);
    // Plain reference with the broadcast written out per input.
    auto at = [&](int k, int i, int j) {
      if (k == 1) return values[1][j];
      if (k == 2) return values[2][i];
      return values[k][i * 3 + j];
    };
    std::vector<float> want(6);
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 3; ++j) {
        // Seeding with input 0 means a NaN there stays in the result, while one in a later input
        // is passed over. With four inputs row 0 is {4, 9, 4} and row 1 is {8, NaN, 6}.
        float v = at(0, i, j);
        for (int k = 0; k < n; ++k)
          if (v < at(k, i, j)) v = at(k, i, j);
        want[i * 3 + j] = v;
      }
    expect_floats(net.values(y), want);
  }
}

TEST(ElementwiseLayers, SoftmaxAndLogSoftmaxRows) {
  std::vector<float> out(3);
  const float in[] = {1, 2, 3};
  softmax_v2p1(out.data(), in, 0, 0, 3);
  expect_floats(out, {0.0900306f, 0.2447285f, 0.6652410f}, 1e-6f);
  logsoftmax_v2p1(out.data(), in, 0, 0, 3);
  expect_floats(out, {-2.4076059f, -1.4076059f, -0.4076059f}, 1e-6f);
  // In place (out == in), as a caller or an in-place output may ask.
  for (i32 log : {0, 1}) {
    // Input and output share this storage, so overwriting a value before it has been read for the
    // last time would show in the result.
    std::vector<float> v = {1, 2, 3};
    (log ? logsoftmax_v2p1 : softmax_v2p1)(v.data(), v.data(), 0, 0, 3);
    if (log)
      expect_floats(v, {-2.4076059f, -1.4076059f, -0.4076059f}, 1e-6f);
    else
      expect_floats(v, {0.0900306f, 0.2447285f, 0.6652410f}, 1e-6f);
  }
  // exp(1003) overflows a float, so these rows work only if the exponents are taken relative to
  // the largest value. The differences are those of {1, 2, 3}, and so are the results.
  const float big[] = {1001, 1002, 1003};
  softmax_v2p1(out.data(), big, 0, 0, 3);
  expect_floats(out, {0.0900306f, 0.2447285f, 0.6652410f}, 1e-6f);

  // Against a double reference on rows of a 2x4 tensor (axis 1), LogSoftmax = log of Softmax.
  const float x[] = {0.5f, -1.0f, 2.0f, 0.0f, 3.0f, 3.0f, 3.0f, 3.0f};
  for (i32 log : {0, 1}) {
    Tensor tx({2, 4}, DATATYPE_FLOAT32, x), ty({2, 4});
    softmax_forward_base_v2p1(ty.get(), tx.get(), 1, 1, log);
    for (int r = 0; r < 2; ++r) {
      // The reference subtracts the row's maximum before exp, in double. The second row has four
      // equal values, so each gives 0.25, or log(0.25) with log set.
      double m = -1e30, s = 0;
      for (int j = 0; j < 4; ++j) m = std::max(m, double(x[r * 4 + j]));
      for (int j = 0; j < 4; ++j) s += std::exp(x[r * 4 + j] - m);
      for (int j = 0; j < 4; ++j) {
        const double p = std::exp(x[r * 4 + j] - m) / s;
        EXPECT_NEAR(ty.f()[r * 4 + j], log ? std::log(p) : p, 1e-6) << r << j;
      }
    }
    EXPECT_EQ(ty->new_rows, 2);
  }
}

TEST(ElementwiseLayers, SoftmaxCollectsRowsAndClipsAtTheOutput) {
  // output_rows 4 with one-row inputs: four calls fill rows 0..3, the fifth writes row 0.
  Tensor y({4, 2});
  Layer sm([](void* b, u64* s) { return softmax_new_v2p1(b, s, 0, 1, 4); });
  std::fill(y.f(), y.f() + 8, -1.0f);
  for (int call = 0; call < 5; ++call) {
    // The pair {0, log(k)} has softmax {1 / (k + 1), k / (k + 1)} with k = call + 1, so each call
    // leaves a value that tells which call wrote the row.
    const float v[] = {0.0f, std::log(static_cast<float>(call + 1))};
    Tensor x({1, 2}, DATATYPE_FLOAT32, v);
    sm.wire({x.get()}, y.get());
    EXPECT_EQ(softmax_forward_v2p1(sm.get()), 0);
  }
  EXPECT_NEAR(y.f()[1], 5.0f / 6.0f, 1e-6f);  // row 0 rewritten by the fifth call
  EXPECT_NEAR(y.f()[7], 4.0f / 5.0f, 1e-6f);  // row 3 from the fourth
  // new_rows goes on counting past the four rows of the output and is reduced to a row index when
  // writing, so the fifth call, starting from 4, lands on row 0.
  EXPECT_EQ(y->new_rows, 5);

  // Two rows arriving when only one is left: the second is not written past the output.
  Tensor y2({2, 2});
  y2->new_rows = 1;
  const float two[] = {1, 1, 1, 1};
  Tensor x2({2, 2}, DATATYPE_FLOAT32, two);
  softmax_forward_base_v2p1(y2.get(), x2.get(), 1, 2, 0);
  // With new_rows at 1 the first input row goes to row 1, whose two equal scores give 0.5 each.
  // The next row would start at index 4, just past y2's four floats.
  EXPECT_FLOAT_EQ(y2.f()[2], 0.5f);
}

TEST(ElementwiseLayers, SoftmaxRescalesItsInputInPlace) {
  const float in[] = {1.0f, 2.0f};
  Tensor x({2}, DATATYPE_FLOAT32, in), y({2});
  x->dequant_mult = 2;
  softmax_forward_base_v2p1(y.get(), x.get(), 0, 1, 0);
  // The multiplier is applied to the input tensor's own storage, so whoever shares that tensor
  // sees the scaled values afterwards.
  expect_floats(x.floats(), {2.0f, 4.0f});
  // After scaling, the two scores differ by 2 instead of 1, which gives 1 / (1 + exp(-2)), about
  // 0.881.
  EXPECT_NEAR(y.f()[1], 1.0 / (1.0 + std::exp(-2.0)), 1e-6);
}

TEST(ElementwiseLayers, UnaryLayersAgainstLibm) {
  // Zero makes log return minus infinity, and -0.5 makes log and sqrt return NaN, so the table
  // reaches the NaN, infinity and finite branches below.
  const float in[] = {0.0f, 1.0f, 4.0f, -0.5f, 2.25f};
  struct Case {
    const char* name;
    i32 (*forward)(Layer_V2P1*);
    double (*ref)(double);
  };
  const Case cases[] = {
      {"tanh", tanh_forward_v2p1, [](double v) { return std::tanh(v); }},
      {"sigmoid", sigmoid_forward_v2p1, [](double v) { return 1.0 / (1.0 + std::exp(-v)); }},
      {"log", log_forward_v2p1, [](double v) { return std::log(v); }},
      {"sqrt", sqrt_forward_v2p1, [](double v) { return std::sqrt(v); }},
      {"exp", exp_forward_v2p1, [](double v) { return std::exp(v); }},
  };
  for (const Case& c : cases)
    for (i32 mult : {1, 3}) {
      Tensor x({5}, DATATYPE_FLOAT32, in), y({5});
      x->dequant_mult = mult;
      Layer layer([](void* b, u64* s) { return tanh_new_v2p1(b, s, 0); });
      layer.wire({x.get()}, y.get());
      EXPECT_EQ(c.forward(layer.get()), 0);
      for (int i = 0; i < 5; ++i) {
        const double want = c.ref(static_cast<double>(in[i]) * mult);
        if (std::isnan(want))
          EXPECT_TRUE(std::isnan(y.f()[i])) << c.name;
        else if (std::isinf(want))
          EXPECT_EQ(y.f()[i], static_cast<float>(want)) << c.name;
        else
          EXPECT_NEAR(y.f()[i], want, 1e-6 * std::max(1.0, std::fabs(want))) << c.name << " x" << mult;
      }
    }
}

TEST(ElementwiseLayers, SigmoidSeesTheInputThroughTheCopy) {
  const float in[] = {1.0f};
  for (i32 out_mult : {3, 1}) {
    Tensor x({1}, DATATYPE_FLOAT32, in), y({1});
    x->dequant_mult = 3;
    y->dequant_mult = out_mult;
    Layer layer([](void* b, u64* s) { return sigmoid_new_v2p1(b, s, 0); });
    layer.wire({x.get()}, y.get());
    EXPECT_EQ(sigmoid_forward_v2p1(layer.get()), 0);
    // Equal multipliers on both tensors leave the stored 1.0 as it is, giving about 0.731. With 1
    // on the output the copy scales the input by 3, giving about 0.953.
    const double v = out_mult == 3 ? 1.0 : 3.0;
    EXPECT_NEAR(y.f()[0], 1.0 / (1.0 + std::exp(-v)), 1e-6);
  }
  // An integer output is refused.
  Tensor x({1}, DATATYPE_FLOAT32, in), y8({1}, DATATYPE_INT8);
  Layer layer([](void* b, u64* s) { return sigmoid_new_v2p1(b, s, 0); });
  layer.wire({x.get()}, y8.get());
  EXPECT_EQ(sigmoid_forward_v2p1(layer.get()), 1);
}

TEST(TensorCopy, PlainScaledAndRequantised) {
  const float in[] = {2.6f, -2.6f, 300.0f, kNaN, -1e20f};
  Tensor src({5}, DATATYPE_FLOAT32, in);

  Tensor f({7});
  std::fill(f.f(), f.f() + 7, 9.0f);
  copy_tensor_v2p1(f.get(), src.get(), 2);
  // The bytes are compared because the source contains a NaN, which would fail an equality test
  // even when copied correctly.
  EXPECT_EQ(0, std::memcmp(f.f() + 2, in, sizeof in));
  EXPECT_EQ(f.f()[1], 9.0f);
  src->dequant_mult = 3;
  copy_tensor_v2p1(f.get(), src.get(), 0);
  EXPECT_FLOAT_EQ(f.f()[0], 7.8f);
  // The multiplier goes back to 1 so that the integer cases below start from the plain values.
  src->dequant_mult = 1;

  struct Case {
    i32 data_type, zero, lo, hi;
    std::vector<i32> want;
  };
  // Conversion drops the fraction after the zero point is subtracted: with zero point 5, 2.6
  // becomes -2.4 and then -2, where truncating first would give -3. Limits come from clamp_min and
  // clamp_max rather than the type, so the 16-bit case stops at -1000.
  const Case cases[] = {
      {DATATYPE_INT8, 0, -128, 127, {2, -2, 127, 0, -128}},
      {DATATYPE_INT8, 5, -128, 127, {-2, -7, 127, 0, -128}},  // the zero point is subtracted; NaN gives 0
      {DATATYPE_INT16, 0, -1000, 1000, {2, -2, 300, 0, -1000}},
  };
  for (const Case& c : cases) {
    Tensor q({5}, c.data_type);
    q->zero = c.zero;
    q->clamp_min = c.lo;
    q->clamp_max = c.hi;
    copy_tensor_v2p1(q.get(), src.get(), 0);
    for (int i = 0; i < 5; ++i) {
      const i32 got = c.data_type == DATATYPE_INT8 ? static_cast<const i8*>(q->data)[i]
                                                   : static_cast<const i16*>(q->data)[i];
      EXPECT_EQ(got, c.want[i]) << i;
    }
  }
}

TEST(TensorCopy, CountIsBoundedByTheDestination) {
  const float in[] = {1, 2, 3, 4};
  Tensor src({4}, DATATYPE_FLOAT32, in);
  Tensor small({5});
  std::fill(small.f(), small.f() + 5, 0.0f);
  copy_tensor_v2p1(small.get(), src.get(), 3);  // only two fit
  expect_floats(small.floats(), {0, 0, 0, 1, 2});
  copy_tensor_v2p1(small.get(), src.get(), -1);  // refused
  copy_tensor_v2p1(small.get(), src.get(), 9);   // nothing fits
  // Both calls above must leave the earlier contents alone, so the values are the same as after
  // the copy at offset 3.
  expect_floats(small.floats(), {0, 0, 0, 1, 2});
  Tensor wide({4}, DATATYPE_DOUBLE);
  copy_tensor_v2p1(wide.get(), src.get(), 0);  // a wider destination copies nothing
}

TEST(QuantizeLayer, WholeTensorThenStreamingColumns) {
  std::vector<float> in(8);
  for (int i = 0; i < 8; ++i) in[i] = static_cast<float>(i) + 0.9f;
  Tensor x({2, 4}, DATATYPE_FLOAT32, in.data()), y({2, 4}, DATATYPE_INT16);
  // The expected value is in * 2 - 1 with the fraction dropped: 3.9 gives 6.8 and then 6. Results
  // run from 0 to 14, well inside the bounds of -100 and 100.
  Layer q([](void* b, u64* s) { return quantize_new_v2p1(b, s, LAYER_FLAG_INCREMENTAL, 1, 2, 0, 3, -100, 100); });
  q.wire({x.get()}, y.get());
  auto out = [&]() { return std::vector<i16>(static_cast<i16*>(y->data), static_cast<i16*>(y->data) + 8); };
  EXPECT_EQ(quantize_forward_v2p1(q.get()), 0);  // first call: everything
  for (int i = 0; i < 8; ++i) EXPECT_EQ(out()[i], static_cast<i16>(in[i] * 2 - 1)) << i;

  // W = 4, step 3: columns 0,1,2 on the second call, 3,0,1 on the third, 2,3,0 on the fourth.
  const std::vector<std::vector<int>> columns = {{0, 1, 2}, {3, 0, 1}, {2, 3, 0}};
  // Each call starts where the previous one stopped, at (calls - 1) * 3 mod 4, which gives 0, 3
  // and 2 for these three calls.
  for (const auto& cols : columns) {
    // Clearing the output makes untouched columns read 0. The first element also converts to 0
    // (0.8 truncated), so it is the second row that shows whether column 0 was written.
    std::memset(y->data, 0, 16);
    EXPECT_EQ(quantize_forward_v2p1(q.get()), 0);
    for (int row = 0; row < 2; ++row)
      for (int c = 0; c < 4; ++c) {
        const bool written = std::find(cols.begin(), cols.end(), c) != cols.end();
        EXPECT_EQ(out()[row * 4 + c], written ? static_cast<i16>(in[row * 4 + c] * 2 - 1) : 0) << row << c;
      }
  }
}

// A step wider than the ring converts every column once per call (converting one again gives the
// same value), so a huge step from an image costs one pass, not 2^31 of them.
TEST(QuantizeLayer, StreamingStepWiderThanTheRing) {
  std::vector<float> in(8);
  for (int i = 0; i < 8; ++i) in[i] = static_cast<float>(i) - 3.5f;
  Tensor x({2, 4}, DATATYPE_FLOAT32, in.data()), y({2, 4}, DATATYPE_INT8);
  Layer q([](void* b, u64* s) { return quantize_new_v2p1(b, s, LAYER_FLAG_INCREMENTAL, 0, 1, 0, 0x7fffffff, -2, 2); });
  q.wire({x.get()}, y.get());
  // A counter of 1 skips the first call's whole-tensor conversion, so this pass goes through the
  // streaming path.
  q->calls = 1;
  // The fill byte reads as 85, outside the bounds of -2 and 2, so any element left unconverted
  // fails the comparison.
  std::memset(y->data, 0x55, 8);
  EXPECT_EQ(quantize_forward_v2p1(q.get()), 0);
  // The inputs run from -3.5 to 3.5 in steps of 1. The outer two on each side are clamped, and
  // -1.5, -0.5, 0.5 and 1.5 lose their fraction toward zero.
  const std::vector<i8> want = {-2, -2, -1, 0, 0, 1, 2, 2};
  EXPECT_EQ(std::vector<i8>(static_cast<i8*>(y->data), static_cast<i8*>(y->data) + 8), want);
}

// Loaders through a whole image: one layer between an input and a scratch output.
TEST(ElementwiseLayers, LoadAndRunThroughAnImage) {
  const float in[] = {-1.0f, 0.5f, 2.0f, -3.0f};
  struct Case {
    const char* name;
    std::vector<u8> record;
    std::vector<float> want;
  };
  auto record = [](auto build) {
    u64 size = 0;
    // The call with a null buffer only asks for the size. The vector made from it starts as zeros,
    // so bytes the builder leaves alone are the same in each run.
    build(nullptr, &size);
    std::vector<u8> r(size);
    build(r.data(), &size);
    return r;
  };
  const Case cases[] = {
      {"relu", record([](void* b, u64* s) { return relu_new_v2p1(b, s, 0); }), {0, 0.5f, 2, 0}},
      {"clip", record([](void* b, u64* s) { return clip_new_v2p1(b, s, 0, -0.5f, 1.0f); }), {-0.5f, 0.5f, 1, -0.5f}},
      {"exp", record([](void* b, u64* s) { return exp_new_v2p1(b, s, 0); }),
       {std::exp(-1.0f), std::exp(0.5f), std::exp(2.0f), std::exp(-3.0f)}},
  };
  for (const Case& c : cases) {
    kvtest::NnImageWriter w;
    const i32 x = w.addTensor("x", kvtest::nn_dense_tensor(TENSOR_FLAG_HAS_DATA, {4}, DATATYPE_FLOAT32, in));
    const i32 y = w.addTensor("y", kvtest::nn_dense_tensor(TENSOR_FLAG_SCRATCH, {4}, DATATYPE_FLOAT32));
    w.setInputs({x});
    w.setOutputs({y});
    w.addLayer(c.name, c.record, {x}, {y});
    w.setScratch(256);
    kvtest::NnImage image = w.write();
    kvtest::NnPlacedImage placed(image.bytes, 0);
    u8* cursor = placed.data();
    Network_V2P1* net = network_load_v2p1(&cursor, placed.size());
    ASSERT_NE(net, nullptr) << c.name;
    ASSERT_EQ(network_init_v2p1(net), 0) << c.name;
    // A second init on the same network must succeed as well and leave it able to run, since
    // forward comes after both.
    ASSERT_EQ(network_init_v2p1(net), 0) << c.name;
    Tensor_V2P1* out = network_forward_v2p1(net);
    ASSERT_NE(out, nullptr) << c.name;
    expect_floats(std::vector<float>(static_cast<float*>(out->data), static_cast<float*>(out->data) + 4), c.want,
                  1e-6f);
  }
}

}  // namespace
