// Whole networks through network_load_v2p1, init and forward: one image that uses every built
// layer type, run pass after pass (under ASan in the sanitizer build, where the image's
// surroundings are poisoned).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "nn/arith_layers_v2p1.h"
#include "nn/elementwise_v2p1.h"
#include "nn/recurrent_v2p1.h"
#include "nn/shape_layers_v2p1.h"
#include "nn/tensor_ops_v2p1.h"
#include "support/nn_log_capture.h"
#include "support/nn_network_builders.h"

namespace {

using kvtest::LayerNet;
using kvtest::nn_random_floats;
using Dims = std::vector<i32>;

// A list in the image's list format: {count, reserved, values...}.
std::vector<i32> list(std::vector<i32> values) {
  // The second element is the reserved word and stays 0. list({0, 1}) gives {2, 0, 0, 1}, and
  // list({}) gives {0, 0}, a valid list of no values.
  std::vector<i32> l = {static_cast<i32>(values.size()), 0};
  l.insert(l.end(), values.begin(), values.end());
  return l;
}

// The product starts at 1, so an empty shape counts as one element, and a zero dimension makes the
// result 0. {1, 2, 4} gives 8.
i32 count(const Dims& d) {
  i32 n = 1;
  for (i32 v : d) n *= v;
  return n;
}

// Positive values in [0.5, 1.5) (valid for Log, Sqrt, Pow and Div).
i32 positive(LayerNet& n, const Dims& d, u32 seed) {
  // Given the final range, the generated values lie in [-0.5, 0.5) before the shift. Adding 1
  // moves them clear of zero, so logarithms, roots and divisors stay valid. The same seed and
  // shape must be kept together when a case has to be reproduced.
  std::vector<float> v = nn_random_floats(static_cast<size_t>(count(d)), seed, 0.5f);
  for (float& x : v) x += 1.0f;
  return n.floats(d, v);
}

// Only the pointer is handed on, not the length of v, so v has to hold as many values as d
// describes. A shape of {2} goes with two values such as {3, -1}.
i32 ints(LayerNet& n, const Dims& d, const std::vector<i32>& v) {
  return n.tensor(kvtest::nn_dense_tensor(TENSOR_FLAG_HAS_DATA, d, DATATYPE_INT32, v.data()));
}

// The argument types are deduced from the call, so the literals matter: the ConstantFill case
// passes 0u and 2.5f where an unsigned and a float are meant.
template <class Builder, class... Args>
std::vector<u8> rec(Builder b, u32 flags, Args... args) {
  return LayerNet::record(b, flags, args...);
}

// One layer of each type, each reading constants of its own and writing its own outputs.
struct TypeCase {
  // The type expected in the loaded table. The test compares table entry i with case i, so add has
  // to append exactly one layer, and it has to be of this type.
  u32 type;
  std::function<void(LayerNet&)> add;
};

std::vector<TypeCase> every_type() {
  // The builder is captured by value because the returned closure outlives this call. The record
  // is made when the layer is added to a network, not when the list of cases is made.
  auto unary = [](auto build) {
    return [build](LayerNet& n) { n.layer(build(), {positive(n, {1, 2, 4}, 1)}, {n.scratch({1, 2, 4})}); };
  };
  // Both inputs have the output's shape, so no broadcasting is involved. They differ by seed, and
  // the positive range keeps the second one usable as a divisor and an exponent.
  auto binary = [](auto build) {
    return [build](LayerNet& n) {
      n.layer(build(), {positive(n, {2, 4}, 2), positive(n, {2, 4}, 3)}, {n.scratch({2, 4})});
    };
  };
  // The order here becomes the layer order of the image, which the test relies on when it checks
  // the table by index.
  return {
      {LAYER_TYPE_RELU, unary([] { return rec(relu_new_v2p1, 0); })},
      {LAYER_TYPE_LOG_SOFTMAX, unary([] { return rec(logsoftmax_new_v2p1, 0, 2, 1); })},
      {LAYER_TYPE_MAX_OUT,
       [](LayerNet& n) { n.layer(rec(maxout_new_v2p1, 0), {positive(n, {1, 4, 1, 2}, 4)}, {n.scratch({1, 2, 1, 2})}); }},
      {LAYER_TYPE_INPUT_NORM,
       [](LayerNet& n) {
         n.layer(rec(inputnormalize_new_v2p1, 0), {positive(n, {2, 4}, 5), positive(n, {2}, 6)}, {n.scratch({2, 4})});
       }},
      {LAYER_TYPE_RESHAPE,
       [](LayerNet& n) {
         // The output is declared as {2, 6}, while the requested shape {3, -1} works out to 3 by 4
         // for 12 elements. Both hold 12 elements, so the buffer is large enough either way.
         n.layer(rec(reshape_new_v2p1, 0), {positive(n, {2, 6}, 7), ints(n, {2}, {3, -1})}, {n.scratch({2, 6})});
       }},
      {LAYER_TYPE_LSTM,
       [](LayerNet& n) {
         // The last dimension of x, 6, has to equal the 6 given to the weights.
         const i32 x = positive(n, {1, 1, 6}, 8);
         kvtest::nn_add_lstm(n, x, kvtest::nn_lstm_weights(5, 6, 9));
       }},
      {LAYER_TYPE_GRU,
       [](LayerNet& n) {
         const i32 x = positive(n, {1, 1, 6}, 10);
         kvtest::nn_add_gru(n, x, kvtest::nn_gru_weights(5, 6, 11));
       }},
      {LAYER_TYPE_RNN, [](LayerNet& n) { kvtest::nn_add_rnn(n, positive(n, {1, 1, 6}, 12), 5, 6, 0, 13); }},
      {LAYER_TYPE_TRANSPOSE,
       [](LayerNet& n) {
         // The record builder takes a raw pointer to the list, so the list needs a name that lives
         // through the call. The permutation {1, 0} turns {2, 3} into {3, 2}.
         const std::vector<i32> p = list({1, 0});
         n.layer(rec(transpose_new_v2p1, 0, 0, p.data()), {positive(n, {2, 3}, 14)}, {n.scratch({3, 2})});
       }},
      {LAYER_TYPE_HARD_TANH, unary([] { return rec(hardtanh_new_v2p1, 0, -1, 1); })},
      {LAYER_TYPE_BATCH_NORMALIZATION,
       [](LayerNet& n) {
         n.layer(rec(batchnormalize_new_v2p1, 0), {positive(n, {1, 2, 2}, 15), positive(n, {2}, 16), positive(n, {2}, 17)},
                 {n.scratch({1, 2, 2})});
       }},
      {LAYER_TYPE_QUANTIZE,
       [](LayerNet& n) {
         // The output tensor is spelled out because its element type is INT8, matching the bounds
         // -128 and 127 in the record.
         n.layer(rec(quantize_new_v2p1, 0, 0, 8, 0, 1, -128, 127), {positive(n, {2, 4}, 18)},
                 {n.tensor(kvtest::nn_dense_tensor(TENSOR_FLAG_SCRATCH, {2, 4}, DATATYPE_INT8))});
       }},
      {LAYER_TYPE_ADD, binary([] { return rec(add_new_v2p1, 0); })},
      {LAYER_TYPE_MATMUL,
       [](LayerNet& n) {
         n.layer(rec(matmul_new_v2p1, 0), {positive(n, {2, 3}, 19), positive(n, {3, 4}, 20)}, {n.scratch({2, 4})});
       }},
      {LAYER_TYPE_DIV, binary([] { return rec(div_new_v2p1, 0); })},
      {LAYER_TYPE_CONSTANT,
       [](LayerNet& n) { n.layer(kvtest::nn_layer_record(LAYER_TYPE_CONSTANT, 0), {positive(n, {2}, 21)}, {}); }},
      {LAYER_TYPE_NO_OP, [](LayerNet& n) { n.layer(rec(no_op_new_v2p1, 0), {positive(n, {2}, 22)}, {}); }},
      {LAYER_TYPE_REDUCE_MEAN,
       [](LayerNet& n) { n.layer(rec(reducemean_new_v2p1, 0, 0, 2), {positive(n, {2, 3}, 23)}, {n.scratch({2})}); }},
      {LAYER_TYPE_FRAMER,
       [](LayerNet& n) { n.layer(rec(framer_new_v2p1, 0, 1, 1, 0), {positive(n, {1, 4}, 24)}, {n.scratch({1, 1, 4})}); }},
      {LAYER_TYPE_SLICE,
       [](LayerNet& n) {
         // With no axes listed, starts and ends apply to the dimensions in order: rows 0 to 2 and
         // columns 1 to 3, ends excluded, which leaves a 2 by 2 output.
         const std::vector<i32> a = list({}), s = list({0, 1}), e = list({2, 3});
         n.layer(rec(slice_new_v2p1, 0, a.data(), s.data(), e.data()), {positive(n, {2, 3}, 25)}, {n.scratch({2, 2})});
       }},
      {LAYER_TYPE_SHAPE,
       [](LayerNet& n) {
         // The result has one INT64 per input dimension, so the three dimensions {2, 5, 7} need a
         // tensor of three elements.
         n.layer(rec(shape_new_v2p1, 0), {positive(n, {2, 5, 7}, 26)},
                 {n.tensor(kvtest::nn_dense_tensor(TENSOR_FLAG_SCRATCH, {3}, DATATYPE_INT64))});
       }},
      {LAYER_TYPE_SQUEEZE,
       [](LayerNet& n) { n.layer(rec(squeeze_new_v2p1, 0, 0), {positive(n, {1, 3, 1, 2}, 27)}, {n.scratch({3, 2})}); }},
      {LAYER_TYPE_UNSQUEEZE,
       [](LayerNet& n) { n.layer(rec(unsqueeze_new_v2p1, 0, 1), {positive(n, {3, 4}, 28)}, {n.scratch({1, 3, 4})}); }},
      {LAYER_TYPE_MUL, binary([] { return rec(mul_new_v2p1, 0); })},
      {LAYER_TYPE_MAX, binary([] { return rec(max_new_v2p1, 0, 2); })},
      {LAYER_TYPE_CONCAT,
       [](LayerNet& n) {
         // Joining along axis 1 adds the column counts, 3 + 2 = 5, while the row count of 2 has to
         // agree between the inputs.
         n.layer(rec(concat_new_v2p1, 0, 1, 2), {positive(n, {2, 3}, 29), positive(n, {2, 2}, 30)}, {n.scratch({2, 5})});
       }},
      {LAYER_TYPE_SOFTMAX, unary([] { return rec(softmax_new_v2p1, 0, 2, 1); })},
      {LAYER_TYPE_TANH, unary([] { return rec(tanh_new_v2p1, 0); })},
      {LAYER_TYPE_REDUCE,
       [](LayerNet& n) { n.layer(rec(reduce_new_v2p1, 0, 1, 0, 1), {positive(n, {2, 3}, 31)}, {n.scratch({3})}); }},
      {LAYER_TYPE_SUB, binary([] { return rec(sub_new_v2p1, 0); })},
      {LAYER_TYPE_POW, binary([] { return rec(pow_new_v2p1, 0); })},
      {LAYER_TYPE_CLIP, unary([] { return rec(clip_new_v2p1, 0, 0.7f, 1.2f); })},
      {LAYER_TYPE_SIGMOID, unary([] { return rec(sigmoid_new_v2p1, 0); })},
      {LAYER_TYPE_SVDRNN, [](LayerNet& n) { kvtest::nn_add_svdrnn(n, positive(n, {1, 1, 6}, 32), 5, 6, 2, 1, 33); }},
      {LAYER_TYPE_GATHER,
       [](LayerNet& n) {
         // Axis -1 is the last one, so the indices pick columns 2 and 0 out of three and the
         // output is 2 by 2.
         n.layer(rec(gather_new_v2p1, 0, -1), {positive(n, {2, 3}, 34), ints(n, {2}, {2, 0})}, {n.scratch({2, 2})});
       }},
      {LAYER_TYPE_LOG, unary([] { return rec(log_new_v2p1, 0); })},
      {LAYER_TYPE_SQRT, unary([] { return rec(sqrt_new_v2p1, 0); })},
      {LAYER_TYPE_CONSTANT_FILL,
       [](LayerNet& n) {
         const std::vector<i32> shape = list({4});
         n.layer(rec(constantfill_new_v2p1, 0, DATATYPE_FLOAT32, 0u, shape.data(), 2.5f), {positive(n, {1}, 35)},
                 {n.scratch({4})});
       }},
      {LAYER_TYPE_EXP, unary([] { return rec(exp_new_v2p1, 0); })},
  };
}

TEST(NnWholeNetwork, OneImageWithEveryBuiltLayerTypeRunsPassAfterPass) {
  const std::vector<TypeCase> cases = every_type();
  std::set<u32> types;
  LayerNet n;
  for (const TypeCase& c : cases) {
    // The insert reports false for a type already present, so a case pasted twice under one type
    // is caught here.
    EXPECT_TRUE(types.insert(c.type).second) << "type " << c.type << " twice";
    c.add(n);
  }
  // The capture starts before build, so a message logged while loading, in init or in one of the
  // four passes makes the later size check fail.
  kvtest::NnLogCapture log;
  ASSERT_TRUE(n.build());
  ASSERT_EQ(n.init_result(), 0);
  for (int pass = 0; pass < 4; ++pass) {
    n.forward();
    // Status 1 alone counts as failure here; another nonzero status does not stop the test.
    EXPECT_NE(n.net()->status, 1) << pass;
  }
  EXPECT_EQ(log.size(), 0u);
  const LayerTable_V2P1* table = n.net()->layers;
  // This has to be fatal, because the loop below uses the table's index to read from cases.
  ASSERT_EQ(table->count, static_cast<i32>(cases.size()));
  for (i32 i = 0; i < table->count; ++i) {
    const Layer_V2P1* l = table->entries[i].layer;
    EXPECT_EQ(l->type, cases[static_cast<size_t>(i)].type);
    // NoOp and Constant count too; every layer ran in every pass.
    EXPECT_EQ(l->calls, 4) << layer_name(static_cast<i32>(l->type));
  }
  // A reset and more passes.
  ASSERT_EQ(n.init(), 0);
  // Only init is repeated, not build, so this pass runs on the network that has already been used
  // four times.
  n.forward();
  EXPECT_NE(n.net()->status, 1);
}

}  // namespace
