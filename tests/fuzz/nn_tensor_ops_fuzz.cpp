// Arbitrary bytes as a single-layer network image for the element-wise, Softmax, unary math,
// Quantize, framing, shape and reduction layers: loaded with a table of only those layer types,
// planned and run three passes (streaming layers on their incremental path from the second).
// Seeds are one well-formed image per layer type.

#include <cstdint>
#include <string>
#include <vector>

#include "nn/engine/nn_v2p1.h"
#include "nn/layers/clamp.h"
#include "nn/layers/constant_fill.h"
#include "nn/layers/framer.h"
#include "nn/layers/gather.h"
#include "nn/layers/max.h"
#include "nn/layers/max_out.h"
#include "nn/layers/no_op.h"
#include "nn/layers/quantize.h"
#include "nn/layers/reduce.h"
#include "nn/layers/relu.h"
#include "nn/layers/shape.h"
#include "nn/layers/slice.h"
#include "nn/layers/softmax.h"
#include "nn/layers/squeeze.h"
#include "nn/layers/transpose.h"
#include "nn/layers/unary_math.h"
#include "nn/table/layer_table.h"
#include "support/fuzz_seeds.h"
#include "support/layer_net_v2p1.h"
#include "support/nn_image_writer.h"

namespace {

using kvtest::LayerNet;
using kvtest::nn_dense_tensor;
using kvtest::NnImageWriter;

constexpr u32 kInc = LAYER_FLAG_INCREMENTAL;

// family_loaders keeps table entries whose type is in this list. A new layer type has to be added
// here as well as given a seed, or its images find no loader in this target.
const u32 kTypes[] = {102, 103, 104, 112, 113, 115, 119, 120, 121, 123, 124, 125, 126,
                      127, 129, 132, 133, 134, 138, 139, 141, 142, 143, 144, 150};

// Lays out a list as its length, a zero, then the values: {0, 2, 1} becomes 3, 0, 0, 2, 1. An
// empty list is the two words 0, 0.
std::vector<i32> list(std::vector<i32> values) {
  std::vector<i32> l = {static_cast<i32>(values.size()), 0};
  l.insert(l.end(), values.begin(), values.end());
  return l;
}

// x (float data) and any extra inputs -> the layer -> a scratch output of `out_dims`.
std::vector<u8> single(const std::vector<u8>& record, const std::vector<i32>& in_dims, const std::vector<i32>& out_dims,
                       i32 out_type = DATATYPE_FLOAT32, std::vector<std::vector<u8>> extra = {}) {
  int n = 1;
  for (i32 d : in_dims) n *= d;
  std::vector<float> v(n);
  // Repeats seven values from -1.25 to 1.75 in steps of 0.5. Both signs occur and zero does not,
  // so Log and Sqrt also meet negative inputs once the row is long enough, as with their six
  // elements.
  for (int i = 0; i < n; ++i) v[i] = 0.5f * static_cast<float>(i % 7) - 1.25f;
  NnImageWriter w;
  const i32 x = w.addTensor("x", nn_dense_tensor(TENSOR_FLAG_HAS_DATA, in_dims, DATATYPE_FLOAT32, v.data()));
  std::vector<i32> inputs = {x};
  // Extra tensors follow x in the input list, so the first of them is the layer's second input.
  // They are not network inputs.
  for (size_t i = 0; i < extra.size(); ++i) inputs.push_back(w.addTensor("e" + std::to_string(i), extra[i]));
  const i32 y = w.addTensor("y", nn_dense_tensor(TENSOR_FLAG_SCRATCH, out_dims, out_type));
  w.addLayer("layer", record, inputs, {y});
  w.setInputs({x});
  w.setOutputs({y});
  w.setScratch(512);
  return w.write().bytes;
}

void write_seeds(const char* dir) {
  // These vectors are named because the record builders below take pointers into them, so they
  // must live until the seed table is built. On {2, 4}, starts {0, 1} and ends {2, -1} select both
  // rows and columns 1 and 2, hence the {2, 2} output.
  const std::vector<i32> perm = list({0, 2, 1}), none = list({}), starts = list({0, 1}), ends = list({2, -1});
  const std::vector<i32> shape = list({2, 3});
  // Gathering along the last axis of {2, 3} picks column 2 and then column 0, so the output is {2,
  // 2} with the columns out of order.
  const i32 idx[2] = {2, 0};
  const std::vector<u8> indices = nn_dense_tensor(TENSOR_FLAG_HAS_DATA, {2}, DATATYPE_INT32, idx);
  // One row of three, the second operand of Max, to be spread over both rows of the {2, 3} input.
  const float other[3] = {0.5f, -2.0f, 1.0f};
  const std::vector<u8> row = nn_dense_tensor(TENSOR_FLAG_HAS_DATA, {3}, DATATYPE_FLOAT32, other);
  struct Seed {
    const char* name;
    std::vector<u8> image;
  };
  // The output shape in each row has to agree with the layer's parameters. Unsqueeze takes 5,
  // binary 101, which inserts axes 0 and 2 and turns {3, 2} into {1, 3, 1, 2}. Squeeze with 0
  // removes both axes of size 1 from that shape. Transpose with 0, 2, 1 swaps the last two axes.
  // Shape writes the three dimensions of its input as 64-bit integers, and ReduceMean folds
  // everything into one value.
  const Seed seeds[] = {
      {"relu", single(LayerNet::record(relu_new_v2p1, 0), {2, 3}, {2, 3})},
      {"maxout", single(LayerNet::record(maxout_new_v2p1, kInc), {1, 4, 1, 3}, {1, 2, 1, 3})},
      {"hardtanh", single(LayerNet::record(hardtanh_new_v2p1, kInc, -1, 1), {2, 2, 4}, {2, 2, 4})},
      {"clip", single(LayerNet::record(clip_new_v2p1, 0, -0.5f, 0.75f), {2, 3}, {2, 3})},
      {"max", single(LayerNet::record(max_new_v2p1, 0, 2), {2, 3}, {2, 3}, DATATYPE_FLOAT32, {row})},
      {"softmax", single(LayerNet::record(softmax_new_v2p1, 0, 1, 4), {1, 3}, {4, 3})},
      {"logsoftmax", single(LayerNet::record(logsoftmax_new_v2p1, 0, 0, 1), {2, 3}, {2, 3})},
      {"tanh", single(LayerNet::record(tanh_new_v2p1, 0), {6}, {6})},
      {"sigmoid", single(LayerNet::record(sigmoid_new_v2p1, 0), {6}, {6})},
      {"log", single(LayerNet::record(log_new_v2p1, 0), {6}, {6})},
      {"sqrt", single(LayerNet::record(sqrt_new_v2p1, 0), {6}, {6})},
      {"exp", single(LayerNet::record(exp_new_v2p1, 0), {6}, {6})},
      {"quantize", single(LayerNet::record(quantize_new_v2p1, kInc, 1, 16, 0, 3, -128, 127), {2, 4}, {2, 4},
                          DATATYPE_INT8)},
      {"framer", single(LayerNet::record(framer_new_v2p1, 0, 3u, 1u, 0u), {1, 4}, {1, 3, 4})},
      {"framer_ring", single(LayerNet::record(framer_new_v2p1, kInc, 3u, 2u, 1u), {1, 4}, {1, 4, 3})},
      {"constantfill", single(LayerNet::record(constantfill_new_v2p1, 0, 1, 0u, shape.data(), 2.5f), {1}, {2, 3})},
      {"gather", single(LayerNet::record(gather_new_v2p1, 0, -1), {2, 3}, {2, 2}, DATATYPE_FLOAT32, {indices})},
      {"slice", single(LayerNet::record(slice_new_v2p1, 0, none.data(), starts.data(), ends.data()), {2, 4}, {2, 2})},
      {"noop", single(LayerNet::record(no_op_new_v2p1, 0), {2}, {2})},
      {"squeeze", single(LayerNet::record(squeeze_new_v2p1, 0, 0u), {1, 3, 1, 2}, {3, 2})},
      {"unsqueeze", single(LayerNet::record(unsqueeze_new_v2p1, 0, 5u), {3, 2}, {1, 3, 1, 2})},
      {"transpose", single(LayerNet::record(transpose_new_v2p1, kInc, 1, perm.data()), {1, 4, 3}, {1, 3, 4})},
      {"shape", single(LayerNet::record(shape_new_v2p1, 0), {2, 5, 7}, {3}, DATATYPE_INT64)},
      {"reduce", single(LayerNet::record(reduce_new_v2p1, 0, 2, 1, 2), {2, 3}, {2, 1})},
      {"reducemean", single(LayerNet::record(reducemean_new_v2p1, 0, 0, 0), {2, 3}, {1})},
  };
  for (const Seed& s : seeds) kvtest::write_seed(dir, s.name, s.image);
}

// Filters the built-in table and copies the matching entries in table order. A type in kTypes that
// the table lacks simply adds nothing.
std::vector<LayerLoader_V2P1> family_loaders() {
  const LayerLoader_V2P1* all = nullptr;
  const i32 count = layer_get_all_loaders_v2p1(&all);
  std::vector<LayerLoader_V2P1> mine;
  for (i32 i = 0; i < count; ++i)
    for (u32 t : kTypes)
      if (static_cast<u32>(all[i].type) == t) mine.push_back(all[i]);
  return mine;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* dir = kvtest::seed_directory()) write_seeds(dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  // Built on the first input and reused for the rest. It is constant and lasts for the whole
  // process, so the pointer taken from it stays valid across runs.
  static const std::vector<LayerLoader_V2P1> loaders = family_loaders();
  kvtest::run_image_bytes(bytes, size, loaders.data(), static_cast<i32>(loaders.size()), 3);
  return 0;
}
