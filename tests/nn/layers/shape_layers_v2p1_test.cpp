/*
 * Runs Reshape, MatMul and Concat layers inside small networks and compares what they produce with
 * plain references computed in the tests. A test adds tensors to a LayerNet, attaches a layer
 * record that names them by the returned indices, and calls build; the init result is read and
 * forward is run after that. Refusals show up as a failed build, an init result of 1 or a null
 * forward, together with the assertion text caught by a log capture. Where init is expected to
 * log, the capture has to be opened before build, since init has already run when build returns.
 * Comparisons of floats are exact, so the references must round as the layers do.
 */
#include "nn/engine/nn_v2p1.h"
#include "nn/layers/concat.h"
#include "nn/layers/matmul.h"
#include "nn/layers/reshape.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "support/layer_net_v2p1.h"
#include "support/nn_log_capture.h"

namespace {

using kvtest::LayerNet;
using Dims = std::vector<i32>;

// Product of the dims. It starts at 1, so an empty list counts one element, while any 0 makes the
// whole count 0.
i32 count(const Dims& d) {
  i32 n = 1;
  for (i32 v : d) n *= v;
  return n;
}

// Counts up from the given value in steps of one. The default start of 1 keeps zero out of the
// inputs, so a zeroed or untouched output element can't pass for data.
std::vector<float> iota(i32 n, float from = 1.f) {
  std::vector<float> v(n);
  for (i32 i = 0; i < n; ++i) v[i] = from + i;
  return v;
}

// Copies just the first ndim entries, so a comparison fails on a different rank as well as on a
// different size.
Dims dims_of(const Tensor_V2P1* t) { return Dims(t->dims, t->dims + t->ndim); }

// Adds a one-dimensional INT32 tensor whose length is the number of values. It carries its data
// from the start, which is what lets a layer use the values already at init.
i32 int_tensor(LayerNet& n, const std::vector<i32>& v) {
  return n.tensor(kvtest::nn_dense_tensor(TENSOR_FLAG_HAS_DATA, {static_cast<i32>(v.size())}, DATATYPE_INT32, v.data()));
}

// ---- Reshape ----

TEST(Reshape, ScratchInputIsSharedAndTheShapeComesFromTheValues) {
  struct Case {
    std::vector<i32> values;
    Dims want;
  };
  // The input has 12 elements, so {3, -1} infers 12 / 3 = 4 and {-1} takes all 12. The 0 in {2, 0,
  // 6} is a real empty dimension, not a request to copy the input's dim, and the result holds no
  // elements.
  for (const Case& k : {Case{{3, -1}, {3, 4}}, Case{{-1}, {12}}, Case{{2, 0, 6}, {2, 0, 6}}}) {
    LayerNet n;
    // The output is declared as {2, 6}, which matches none of the wanted shapes, so a layer that
    // leaves the dims alone is noticed.
    const i32 a = n.scratch({2, 6}), s = int_tensor(n, k.values), c = n.scratch({2, 6});
    n.layer(LayerNet::record(reshape_new_v2p1, 0), {a, s}, {c});
    ASSERT_TRUE(n.build());
    ASSERT_EQ(n.init_result(), 0);
    EXPECT_TRUE(n.at(c)->flags & TENSOR_FLAG_IN_PLACE);
    EXPECT_EQ(dims_of(n.at(c)), k.want);  // constant values shape the output at init
    n.set(a, iota(12));
    ASSERT_NE(n.forward(), nullptr);
    EXPECT_EQ(dims_of(n.at(c)), k.want);
    // Equal pointers show that the output uses the input's memory and that nothing was copied.
    EXPECT_EQ(n.at(c)->data, n.at(a)->data);
    EXPECT_EQ(n.layer()->calls, 1);
  }
}

TEST(Reshape, Int64ShapesAndCopiesIntoAnOutputOfItsOwn) {
  LayerNet n;
  const i64 shape[2] = {4, 3};
  // The input is a tensor with data of its own rather than scratch, and in this setup the output
  // does not take over its memory.
  const i32 a = n.floats({2, 6}, iota(12));
  const i32 s = n.tensor(kvtest::nn_dense_tensor(TENSOR_FLAG_HAS_DATA, {2}, DATATYPE_INT64, shape));
  const i32 c = n.scratch({2, 6});
  n.layer(LayerNet::record(reshape_new_v2p1, 0), {a, s}, {c});
  ASSERT_TRUE(n.build());
  EXPECT_FALSE(n.at(c)->flags & TENSOR_FLAG_IN_PLACE);
  ASSERT_NE(n.forward(), nullptr);
  EXPECT_EQ(dims_of(n.at(c)), (Dims{4, 3}));
  // Different pointers with equal values can only come from a copy, the opposite of the shared
  // case above.
  EXPECT_NE(n.at(c)->data, n.at(a)->data);
  EXPECT_EQ(n.values(c), iota(12));
}

// Constant shape values are applied (and refused) at init already, values computed at run time
// at the forward.
TEST(Reshape, ShapesOutsideTheMemoryAreRefused) {
  // With computed set, the shape values are put into a scratch tensor after init; otherwise they
  // are constants. The logged text is the assertion that has to fire.
  struct Case {
    const char* what;
    std::vector<i32> values;
    bool computed;
    const char* logged;
  };
  // Six values are refused for their rank although their product, 12, would fit. {4, 6} needs 24
  // elements where 12 exist, and two -1 entries leave no single way to infer the dims.
  const Case cases[] = {
      {"six values", {1, 1, 1, 1, 2, 6}, false, "shape->num_elems<=MAX_NDIM"},
      {"larger than the input", {4, 6}, false, "the new shape fits the output's memory"},
      {"two negative values", {-1, -1}, false, "the new shape fits the output's memory"},
      {"computed larger than the input", {4, 6}, true, "the new shape fits the output's memory"},
      {"computed negative", {-1, -1}, true, "the new shape fits the output's memory"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    LayerNet n;
    const i32 n_values = static_cast<i32>(k.values.size());
    const i32 a = n.scratch({2, 6});
    // A scratch shape tensor has no values when init runs, so init has to accept it and the check
    // falls to the forward.
    const i32 s = k.computed ? n.scratch({n_values}, DATATYPE_INT32) : int_tensor(n, k.values);
    const i32 c = n.scratch({2, 6});
    n.layer(LayerNet::record(reshape_new_v2p1, 0), {a, s}, {c});
    kvtest::NnLogCapture log;
    ASSERT_TRUE(n.build());
    EXPECT_EQ(n.init_result(), k.computed ? 0 : 1);
    // The values go in between build and forward: after build the tensor has memory, and the
    // forward is the first to read them. Each is a 4-byte integer.
    if (k.computed) std::memcpy(n.at(s)->data, k.values.data(), 4 * k.values.size());
    EXPECT_EQ(n.forward(), nullptr);
    EXPECT_TRUE(log.hasAssert(k.logged));
    // The old dims must survive a refusal, so the check has to come before the shape is written.
    EXPECT_EQ(dims_of(n.at(c)), (Dims{2, 6}));
  }
  // An output of its own smaller than the input: the copy is refused.
  LayerNet n;
  // The -1 resolves to all 12 input elements, but the output has room for 5. Its values 0 to 4
  // serve as a marker for any write.
  const i32 a = n.floats({2, 6}, iota(12)), s = int_tensor(n, {-1}), c = n.floats({5}, iota(5, 0.f));
  n.layer(LayerNet::record(reshape_new_v2p1, 0), {a, s}, {c});
  ASSERT_TRUE(n.build());
  n.at(c)->flags |= TENSOR_FLAG_SCRATCH;  // its shape is rewritten, its memory stays 5 floats
  kvtest::NnLogCapture log;
  EXPECT_EQ(n.forward(), nullptr);
  EXPECT_EQ(n.values(c), iota(5, 0.f));
}

// ---- MatMul ----

// C(i, j) = sum_k A(i, k) B(k, j) from +0.0f; the operands addressed as the flags say, the
// MatMul layer's own bits: 4 transposes A, 2 transposes B, 8 the result.
std::vector<float> matmul_ref(const std::vector<float>& A, const std::vector<float>& B, int M, int K, int N, u32 flags) {
  std::vector<float> C(M * N);
  for (int i = 0; i < M; ++i)
    for (int j = 0; j < N; ++j) {
      float s = 0.f;
      for (int k = 0; k < K; ++k) {
        // A transposed operand is stored with its dims swapped. For M = 2 and K = 3, element (1,
        // 0) of A is at 0 * 2 + 1 = 1 when transposed and at 1 * 3 + 0 = 3 otherwise.
        const float a = flags & 4 ? A[k * M + i] : A[i * K + k];
        const float b = flags & 2 ? B[j * K + k] : B[k * N + j];
        // The product is stored before it is added. The results are compared exactly, and a fused
        // multiply-add, which rounds once instead of twice, could change the last bit.
        const float p = a * b;
        s = s + p;
      }
      (flags & 8 ? C[j * M + i] : C[i * N + j]) = s;
    }
  return C;
}

// The caller's generator moves on with each call, so successive operands differ, while its
// constant seed makes a failing run repeatable.
std::vector<float> random_floats(size_t n, std::mt19937& rng) {
  std::uniform_real_distribution<float> d(-2.f, 2.f);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

TEST(MatMul, EachFlagBitThroughTheFloatGemm) {
  std::mt19937 rng(2);
  // Three different sizes, so that mixing up two of them changes the result.
  const int M = 2, K = 3, N = 4;
  // No bit, each bit alone, then all three together (2 + 4 + 8 = 14).
  for (u32 flags : {0u, 2u, 4u, 8u, 14u}) {
    SCOPED_TRACE(flags);
    const std::vector<float> A = random_floats(M * K, rng), B = random_floats(K * N, rng);
    LayerNet n;
    // The tensor dims stay {M, K}, {K, N} and {M, N} under every flag; the bits change only how
    // the flat memory is addressed.
    const i32 a = n.floats({M, K}, A), b = n.floats({K, N}, B), c = n.scratch({M, N});
    n.layer(LayerNet::record(matmul_new_v2p1, flags), {a, b}, {c});
    ASSERT_TRUE(n.build());
    ASSERT_EQ(n.init_result(), 0);
    // Operands without batches must take the plain forward, not the broadcasting one.
    EXPECT_EQ(n.layer()->forward, matmul_forward_v2p1);
    ASSERT_NE(n.forward(), nullptr);
    EXPECT_EQ(dims_of(n.at(c)), (Dims{M, N}));
    EXPECT_EQ(n.values(c), matmul_ref(A, B, M, K, N, flags));
  }
}

TEST(MatMul, BiasIsAddedAfterTheProduct) {
  const std::vector<float> A = iota(6), B = iota(12), bias = iota(8, 0.5f);
  LayerNet n;
  // The bias is flat, and its 8 elements line up with the 2 x 4 output by position.
  const i32 a = n.floats({2, 3}, A), b = n.floats({3, 4}, B), t = n.floats({8}, bias), c = n.scratch({2, 4});
  n.layer(LayerNet::record(matmul_new_v2p1, 0), {a, b, t}, {c});
  ASSERT_TRUE(n.build());
  ASSERT_NE(n.forward(), nullptr);
  std::vector<float> want = matmul_ref(A, B, 2, 3, 4, 0);
  // Element 5 of the bias goes to row 1, column 1. For element 0 the product is 1*1 + 2*5 + 3*9 =
  // 38, and the bias makes it 38.5.
  for (int i = 0; i < 8; ++i) want[i] = want[i] + bias[i];
  EXPECT_EQ(n.values(c), want);
}

TEST(MatMul, BatchedInputsBroadcastOverTheLeadingDims) {
  std::mt19937 rng(4);
  struct Case {
    Dims a, b;
    bool batched;
  };
  // A leading dim of 1 does not count as batched and uses the plain forward. In the last case the
  // leading dims {2, 3} make six products that share one B.
  for (const Case& k : {Case{{2, 2, 3}, {3, 4}, true}, Case{{1, 2, 3}, {3, 4}, false}, Case{{2, 2, 3}, {2, 3, 4}, true},
                        Case{{2, 3, 2, 3}, {3, 4}, true}}) {
    const std::vector<float> A = random_floats(count(k.a), rng), B = random_floats(count(k.b), rng);
    LayerNet n;
    const i32 a = n.floats(k.a, A), b = n.floats(k.b, B);
    Dims cd = k.a;
    // The output keeps A's leading dims and rows; only the last dim changes, from K = 3 to N = 4.
    cd.back() = 4;
    const i32 c = n.scratch(cd);
    n.layer(LayerNet::record(matmul_new_v2p1, 0), {a, b}, {c});
    ASSERT_TRUE(n.build());
    ASSERT_EQ(n.init_result(), 0);
    EXPECT_EQ(n.layer()->forward == matmul_broadcasting_forward_v2p1, k.batched);
    ASSERT_NE(n.forward(), nullptr);
    // One A matrix has 2 x 3 = 6 elements and one B matrix 3 x 4 = 12, so {2, 3, 2, 3} gives 36 /
    // 6 = 6 batches.
    const int batches = count(k.a) / 6, b_batches = count(k.b) / 12;
    std::vector<float> want;
    for (int i = 0; i < batches; ++i) {
      const std::vector<float> Ai(A.begin() + 6 * i, A.begin() + 6 * i + 6);
      // A single B matrix is reused for all batches; otherwise batch i is paired with the i-th B.
      const int bi = b_batches == 1 ? 0 : i;
      const std::vector<float> Bi(B.begin() + 12 * bi, B.begin() + 12 * bi + 12);
      const std::vector<float> Ci = matmul_ref(Ai, Bi, 2, 3, 4, 0);
      want.insert(want.end(), Ci.begin(), Ci.end());
    }
    EXPECT_EQ(n.values(c), want);
  }
}

TEST(MatMul, OperandsTooSmallAreRefused) {
  struct Case {
    const char* what;
    Dims a, b, c;
    i32 bias;
    const char* logged;
  };
  // In order: B has 8 elements where 12 are needed, C has 6 where 8 are needed, the bias has 9 for
  // 8 outputs, and batch counts 3 and 2 differ with neither being 1.
  const Case cases[] = {
      {"B shorter than K x N", {2, 3}, {2, 4}, {2, 4}, 0, "B holds K x N"},
      {"C smaller than M x N", {2, 3}, {3, 4}, {2, 3}, 0, "C holds M x N"},
      {"bias longer than C", {2, 3}, {3, 4}, {2, 4}, 9, "bias->num_elems <= c->num_elems"},
      {"batches that do not broadcast", {3, 2, 3}, {2, 3, 4}, {3, 2, 4}, 0, "A and B broadcast into C's batches"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    LayerNet n;
    const i32 a = n.floats(k.a, iota(count(k.a))), b = n.floats(k.b, iota(count(k.b)));
    // The zeros act as a marker: the inputs are all positive, so any product written despite the
    // refusal would show.
    const i32 c = n.floats(k.c, std::vector<float>(count(k.c), 0.f));
    std::vector<i32> inputs{a, b};
    // A bias of 0 in the case means the layer gets two inputs.
    if (k.bias) inputs.push_back(n.floats({k.bias}, iota(k.bias)));
    n.layer(LayerNet::record(matmul_new_v2p1, 0), inputs, {c});
    kvtest::NnLogCapture log;
    ASSERT_TRUE(n.build());
    EXPECT_EQ(n.init_result(), 1);
    EXPECT_TRUE(log.hasAssert(k.logged));
    EXPECT_EQ(n.forward(), nullptr);
    EXPECT_EQ(n.values(c), std::vector<float>(count(k.c), 0.f));
  }
}

// ---- Concat ----

TEST(Concat, BuilderSizesAndLists) {
  u64 size = 0;
  // A null buffer asks only for the size of the record, which grows with the number of inputs.
  EXPECT_EQ(concat_new_v2p1(nullptr, &size, 0, 1, 3), nullptr);
  EXPECT_EQ(size, 320u);
  EXPECT_EQ(concat_new_v2p1(nullptr, &size, 0, 1, 2), nullptr);
  EXPECT_EQ(size, 256u);
  std::vector<u8> r = LayerNet::record(concat_new_v2p1, 0, 2, 3);
  i32 axis, strides_count, data_count;
  // The strides list has its count at 120 and its values from 128. For three inputs it has 3 * 5 =
  // 15 entries of 4 bytes, so the data list's count follows 60 bytes later.
  std::memcpy(&axis, r.data() + 96, 4);
  std::memcpy(&strides_count, r.data() + 120, 4);
  std::memcpy(&data_count, r.data() + 128 + 60, 4);
  EXPECT_EQ(axis, 2);
  EXPECT_EQ(strides_count, 15);
  EXPECT_EQ(data_count, 15);
  kvtest::NnLogCapture log;
  size = 0;
  EXPECT_EQ(concat_new_v2p1(nullptr, &size, 0, 0, -1), nullptr);
  EXPECT_TRUE(log.hasAssert("n_inputs >= 0"));
}

TEST(Concat, JoinsAlongTheAxis) {
  struct Case {
    std::vector<Dims> inputs;
    i32 axis;
    Dims want;
  };
  const Case cases[] = {
      {{{2, 3}, {2, 5}}, 1, {2, 8}},
      {{{2, 3}, {1, 3}}, 0, {3, 3}},
      {{{2, 1, 2}, {2, 3, 2}, {2, 2, 2}}, 1, {2, 6, 2}},
      {{{2, 2, 1}, {2, 2, 3}}, 2, {2, 2, 4}},
      {{{4}, {1}, {2}}, 0, {7}},
  };
  for (const Case& k : cases) {
    LayerNet n;
    std::vector<i32> ins;
    std::vector<std::vector<float>> values;
    // Numbering runs on across the inputs, so every element is unique and a block from the wrong
    // input is noticed.
    float next = 1.f;
    for (const Dims& d : k.inputs) {
      values.push_back(iota(count(d), next));
      next += count(d);
      ins.push_back(n.floats(d, values.back()));
    }
    const i32 c = n.scratch(k.want);
    n.layer(LayerNet::record(concat_new_v2p1, 0, k.axis, static_cast<i32>(ins.size())), ins, {c});
    ASSERT_TRUE(n.build());
    ASSERT_EQ(n.init_result(), 0);
    ASSERT_NE(n.forward(), nullptr);
    EXPECT_EQ(dims_of(n.at(c)), k.want);
    // Each output block above the axis is the inputs' blocks in order.
    i32 outer = 1;
    // Number of blocks each input is cut into: the product of the dims before the axis. For {2, 3}
    // and {2, 5} on axis 1 it is 2, with blocks of 3 and 5, so the first output row is 1, 2, 3, 7,
    // 8, 9, 10, 11.
    for (i32 d = 0; d < k.axis; ++d) outer *= k.want[d];
    std::vector<float> want;
    for (i32 o = 0; o < outer; ++o)
      for (const auto& v : values) {
        const size_t block = v.size() / outer;
        want.insert(want.end(), v.begin() + o * block, v.begin() + (o + 1) * block);
      }
    EXPECT_EQ(n.values(c), want) << "axis " << k.axis;
    EXPECT_EQ(n.layer()->calls, 1);
  }
}

TEST(Concat, GuardsRefuseInconsistentInputs) {
  struct Case {
    const char* what;
    std::vector<Dims> inputs;
    i32 axis;
    Dims out;
    bool scratch;
    const char* logged;
  };
  // The expected texts show two axis checks: a fixed output is measured against its own rank, a
  // scratch one against the input's, since its shape is still to be derived from the inputs.
  const Case cases[] = {
      {"axis past the rank", {{2, 3}, {2, 3}}, 2, {2, 6}, false, "0 <= concat->axis && concat->axis < c->ndim"},
      {"inputs that differ off the axis", {{2, 3}, {3, 3}}, 1, {2, 6}, false, "inputs agree off the axis"},
      {"axis sum past the output", {{2, 3}, {2, 3}}, 1, {2, 5}, false,
       "the inputs' axis dims sum to the output's"},
      {"inputs of another rank", {{2, 3}, {2, 3, 1}}, 1, {2, 6}, false,
       "every input has the output's rank and element size"},
      {"negative axis", {{2, 3}, {2, 3}}, -1, {2, 6}, true, "0 <= concat->axis && concat->axis < input->ndim"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    LayerNet n;
    std::vector<i32> ins;
    for (const Dims& d : k.inputs) ins.push_back(n.floats(d, iota(count(d))));
    const i32 c = k.scratch ? n.scratch(k.out) : n.floats(k.out, std::vector<float>(count(k.out), 0.f));
    n.layer(LayerNet::record(concat_new_v2p1, 0, k.axis, static_cast<i32>(ins.size())), ins, {c});
    kvtest::NnLogCapture log;
    ASSERT_TRUE(n.build());
    EXPECT_EQ(n.init_result(), 1);
    EXPECT_TRUE(log.hasAssert(k.logged));
    EXPECT_EQ(n.forward(), nullptr);
  }
  // A record laid out for three inputs used with two: the working lists do not match.
  LayerNet n;
  // The lists hold 3 * 5 = 15 entries where two inputs need 10. This is refused while the network
  // is being built, earlier than the cases above, which fail at init.
  const i32 a = n.floats({2}, {1, 2}), b = n.floats({2}, {3, 4}), c = n.scratch({4});
  n.layer(LayerNet::record(concat_new_v2p1, 0, 0, 3), {a, b}, {c});
  kvtest::NnLogCapture log;
  EXPECT_FALSE(n.build());
  EXPECT_TRUE(log.hasAssert("layer->inputs->count * MAX_NDIM == concat->data->count"));
}

// ---- together ----

// A batched MatMul with bias, a Reshape sharing its output and a Concat, planned both ways.
TEST(ShapeLayers, ChainInOnePassInBothPlanModes) {
  std::mt19937 rng(8);
  const std::vector<float> X = random_floats(12, rng), B = random_floats(12, rng), bias = random_floats(16, rng);
  const std::vector<float> Y = random_floats(8, rng);
  std::vector<float> product;
  for (int i = 0; i < 2; ++i) {
    // X holds two 2 x 3 matrices back to back, both multiplied by the same B.
    const std::vector<float> c =
        matmul_ref(std::vector<float>(X.begin() + 6 * i, X.begin() + 6 * i + 6), B, 2, 3, 4, 0);
    product.insert(product.end(), c.begin(), c.end());
  }
  for (int i = 0; i < 16; ++i) product[i] = product[i] + bias[i];
  std::vector<float> want;
  for (int r = 0; r < 4; ++r) {
    // The 2 x 2 x 4 product seen as 4 x 4 gives rows of four, and each is followed by two values
    // of Y, which makes the 4 x 6 result.
    want.insert(want.end(), product.begin() + 4 * r, product.begin() + 4 * r + 4);
    want.insert(want.end(), Y.begin() + 2 * r, Y.begin() + 2 * r + 2);
  }
  for (i32 mode : {0, 1}) {
    LayerNet n;
    const i32 x = n.floats({2, 2, 3}, X), b = n.floats({3, 4}, B), t = n.floats({16}, bias);
    // {4, -1} turns the 16 product elements into 4 x 4, so the Concat sees the same rank and row
    // count as in Y.
    const i32 shape = int_tensor(n, {4, -1}), y = n.floats({4, 2}, Y);
    const i32 p = n.scratch({2, 2, 4}), r = n.scratch({2, 2, 4}), out = n.floats({4, 6}, std::vector<float>(24, 0.f));
    n.layer(LayerNet::record(matmul_new_v2p1, 0), {x, b, t}, {p});
    n.layer(LayerNet::record(reshape_new_v2p1, 0), {p, shape}, {r});
    n.layer(LayerNet::record(concat_new_v2p1, 0, 1, 2), {r, y}, {out});
    n.plan_mode(mode);
    ASSERT_TRUE(n.build());
    ASSERT_EQ(n.init_result(), 0);
    // The second pass starts with the dims the Reshape has already rewritten and with used scratch
    // memory, and must give the same result.
    for (int pass = 0; pass < 2; ++pass) {
      ASSERT_EQ(n.forward(), n.at(out)) << "mode " << mode;
      EXPECT_EQ(dims_of(n.at(r)), (Dims{4, 4}));
      EXPECT_EQ(n.at(r)->data, n.at(p)->data);
      EXPECT_EQ(n.values(out), want) << "mode " << mode;
    }
  }
}

}  // namespace
