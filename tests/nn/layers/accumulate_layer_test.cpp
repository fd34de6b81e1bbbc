/*
 * Runs the accumulate layer in small hand-built nets and checks its running sum, running mean and
 * call counter. A net is declared as tensors plus layer records and then built, which also
 * initialises the layer; a forward then adds the current input to the sum and divides by the
 * frames counted so far. Sum and counter persist between passes, so expected values depend on how
 * many forwards came before. Further cases cover integer wrap-around, a zero divisor, empty shapes
 * and outputs that do not fit the input.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "nn/layers/accumulate.h"
#include "support/layer_net_v2p1.h"
#include "support/nn_image_writer.h"
#include "support/nn_log_capture.h"

namespace {

using kvtest::LayerNet;

// Copies num_elems values from the start of the data, so the tensor must be densely packed and T
// must match its element type; nothing here checks either.
template <class T>
std::vector<T> raw(const Tensor_V2P1* t) {
  std::vector<T> v(size_t(t->num_elems));
  std::memcpy(v.data(), t->data, v.size() * sizeof(T));
  return v;
}

TEST(Accumulate, SumAndMeanOverFrames) {
  for (i32 mode : {0, 1}) {
    LayerNet n;
    n.plan_mode(mode);
    const i32 in = n.floats({2, 3}, std::vector<float>(6, 0.f));
    const i32 sum = n.scratch({1});  // takes the input's shape at init
    // The nines give the zero check after build its meaning: mean reads 0 there because init
    // cleared it.
    const i32 mean = n.floats({2, 3}, std::vector<float>(6, 9.f));
    const i32 tail = n.scratch({2, 3});
    n.layer(LayerNet::record(accumulate_new_v2p1, 0), {in}, {sum, mean});
    // A consumer of both outputs keeps their memory apart in either plan mode.
    n.layer(LayerNet::record(accumulate_new_v2p1, 0), {sum}, {tail});
    ASSERT_TRUE(n.build());
    EXPECT_EQ(n.at(sum)->dims[0], 2);
    EXPECT_EQ(n.at(sum)->dims[1], 3);
    EXPECT_EQ(n.values(mean), std::vector<float>(6, 0.f));  // zeroed at init
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> dist(-10.f, 10.f);
    // The reference adds in double. Five values of magnitude up to 10 stay within 50, where a
    // float step is about 4e-6, so the 1e-4 tolerance leaves ample room for the layer's rounding.
    std::vector<double> want(6, 0.0);
    for (int frame = 1; frame <= 5; ++frame) {
      std::vector<float> x(6);
      for (float& v : x) v = dist(rng);
      for (size_t k = 0; k < 6; ++k) want[k] += x[k];
      n.set(in, x);
      ASSERT_NE(n.forward(), nullptr);
      const std::vector<float> s = n.values(sum), m = n.values(mean);
      for (size_t k = 0; k < 6; ++k) {
        EXPECT_NEAR(s[k], want[k], 1e-4);
        EXPECT_NEAR(m[k], want[k] / frame, 1e-4);
      }
      EXPECT_EQ(n.layer(0)->calls, frame);
    }
    // Init starts the sums over.
    Layer_V2P1* l = n.layer(0);
    EXPECT_EQ(l->init(l), 0);
    EXPECT_EQ(n.values(sum), std::vector<float>(6, 0.f));
    EXPECT_EQ(l->calls, 0);
  }
}

TEST(Accumulate, IntegerSumsWrapAndMeansTruncate) {
  {
    LayerNet n;
    const std::vector<i8> x = {100, -100, 127, -3};
    const i32 in = n.tensor(kvtest::nn_dense_tensor(TENSOR_FLAG_HAS_DATA, {4}, DATATYPE_INT8, x.data()));
    const i32 sum = n.scratch({4}, DATATYPE_INT8);
    const i32 mean = n.scratch({4}, DATATYPE_INT8);
    n.layer(LayerNet::record(accumulate_new_v2p1, 0), {in}, {sum, mean});
    ASSERT_TRUE(n.build());
    ASSERT_NE(n.forward(), nullptr);
    ASSERT_NE(n.forward(), nullptr);
    // 200 wraps to -56, -200 to 56, 254 to -2; means of the wrapped sums truncate toward zero.
    EXPECT_EQ(raw<i8>(n.at(sum)), (std::vector<i8>{-56, 56, -2, -6}));
    EXPECT_EQ(raw<i8>(n.at(mean)), (std::vector<i8>{-28, 28, -1, -3}));
  }
  {
    LayerNet n;
    const std::vector<i32> x = {0x7fffffff, -7, 5};
    const i32 in = n.tensor(kvtest::nn_dense_tensor(TENSOR_FLAG_HAS_DATA, {3}, DATATYPE_INT32, x.data()));
    const i32 sum = n.scratch({3}, DATATYPE_INT32);
    const i32 mean = n.scratch({3}, DATATYPE_INT32);
    n.layer(LayerNet::record(accumulate_new_v2p1, 0), {in}, {sum, mean});
    ASSERT_TRUE(n.build());
    for (int k = 0; k < 3; ++k) ASSERT_NE(n.forward(), nullptr);
    // Unsigned arithmetic gives the wrap without signed overflow: 3 * (2^31 - 1) modulo 2^32 is
    // 2147483645, and a third of that truncates to 715827881.
    const i32 wrapped = static_cast<i32>(3u * 0x7fffffffu);
    EXPECT_EQ(raw<i32>(n.at(sum)), (std::vector<i32>{wrapped, -21, 15}));
    EXPECT_EQ(raw<i32>(n.at(mean)), (std::vector<i32>{wrapped / 3, -7, 5}));
  }
}

TEST(Accumulate, DivideByZeroGivesZeroForIntegers) {
  const std::vector<i32> v = {9, -9};
  kvtest::LoadedTensor src({2}, {0.f, 0.f}, DATATYPE_INT32), dst({2}, {1.f, 1.f}, DATATYPE_INT32);
  std::memcpy(src.t->data, v.data(), 8);
  EXPECT_EQ(divide_by_scalar_v2p1(dst.t, src.t, 0), dst.t);
  EXPECT_EQ(raw<i32>(dst.t), (std::vector<i32>{0, 0}));
  // Quotients truncate toward zero for both signs: 9 / -2 is -4 and -9 / -2 is 4.
  EXPECT_EQ(divide_by_scalar_v2p1(dst.t, src.t, -2), dst.t);
  EXPECT_EQ(raw<i32>(dst.t), (std::vector<i32>{-4, 4}));
}

TEST(Accumulate, EmptyAxisUnderHugeOnesIsNotWalked) {
  LayerNet n;
  // The three leading axes alone span 2^36 positions, so a walk that met the zero axis only in its
  // innermost loop would take far too long. The pass must still succeed and count as a frame.
  const std::vector<i32> dims = {1 << 12, 1 << 12, 1 << 12, 0};
  const i32 in = n.floats(dims, {});
  const i32 sum = n.floats(dims, {});
  const i32 mean = n.floats(dims, {});
  n.layer(LayerNet::record(accumulate_new_v2p1, 0), {in}, {sum, mean});
  ASSERT_TRUE(n.build());
  EXPECT_NE(n.forward(), nullptr);
  EXPECT_EQ(n.layer(0)->calls, 1);
}

TEST(Accumulate, OutputsSmallerThanTheWalkAreRefused) {
  struct Case {
    const char* what;
    std::vector<i32> sum_dims, mean_dims;
  };
  // Against six input elements, the first case offers a sum of four and the second a mean of
  // three. The third holds six but has rank 1 instead of 2, so an equal count is not enough.
  for (const Case& c : {Case{"short sum", {2, 2}, {}}, Case{"short mean", {2, 3}, {3, 1}},
                        Case{"other rank", {6}, {}}}) {
    LayerNet n;
    const i32 in = n.floats({2, 3}, std::vector<float>(6, 1.f));
    const i32 sum = n.floats(c.sum_dims, std::vector<float>(8, 0.f));
    std::vector<i32> outs = {sum};
    if (!c.mean_dims.empty()) outs.push_back(n.floats(c.mean_dims, std::vector<float>(8, 0.f)));
    n.layer(LayerNet::record(accumulate_new_v2p1, 0), {in}, outs);
    ASSERT_TRUE(n.build()) << c.what;
    kvtest::NnLogCapture log;
    Layer_V2P1* l = n.layer(0);
    // Build succeeds for these shapes, so the refusal is read from the layer's own results.
    // Forward is called directly to show that it refuses by itself as well.
    EXPECT_EQ(l->init(l), 1) << c.what;
    EXPECT_EQ(l->forward(l), 1) << c.what;
    EXPECT_TRUE(log.hasAssert("outputs hold the input's elements"));
  }
  // Mismatched counts with a second output are logged at load.
  kvtest::NnLogCapture log;
  LayerNet n;
  const i32 in = n.floats({2, 3}, std::vector<float>(6, 1.f));
  const i32 sum = n.floats({2, 4}, std::vector<float>(8, 0.f));
  const i32 mean = n.floats({2, 4}, std::vector<float>(8, 0.f));
  n.layer(LayerNet::record(accumulate_new_v2p1, 0), {in}, {sum, mean});
  ASSERT_TRUE(n.build());
  EXPECT_TRUE(log.hasAssert("layer->input->num_elems == layer->output->num_elems"));
  EXPECT_NE(n.forward(), nullptr);  // a larger output still holds the walk
}

}  // namespace
