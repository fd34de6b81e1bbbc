// Arbitrary bytes as a network image through the built-in loader table: the arithmetic,
// normalisation, Reshape, MatMul and Concat layers (and every layer built later) load, plan and
// run three passes on whatever shapes and lists the bytes carry. Seeds are small networks of
// those layers.

#include <cstdint>
#include <string>
#include <vector>

#include "nn/engine/nn_v2p1.h"
#include "nn/layers/arithmetic.h"
#include "nn/layers/batch_normalization.h"
#include "nn/layers/concat.h"
#include "nn/layers/input_norm.h"
#include "nn/layers/matmul.h"
#include "nn/layers/reshape.h"
#include "nn/table/layer_table.h"
#include "support/fuzz_seeds.h"
#include "support/layer_net_v2p1.h"
#include "support/nn_image_writer.h"

namespace {

using kvtest::LayerNet;
using kvtest::nn_dense_tensor;
using kvtest::NnImageWriter;

constexpr u32 kData = TENSOR_FLAG_HAS_DATA;
constexpr u32 kScratch = TENSOR_FLAG_SCRATCH;

// Values start at 0.25 and rise by 0.25, so ramp(4) is 0.25, 0.5, 0.75, 1. None is zero, which
// matters where such a tensor is the divisor in arith_seed.
std::vector<float> ramp(int n) {
  std::vector<float> v(n);
  for (int i = 0; i < n; ++i) v[i] = 0.25f * (i + 1);
  return v;
}

// The element count is the product of the dimensions, 24 for {2, 3, 4}. The temporary ramp lives
// to the end of the full expression, so its pointer holds while the tensor is built and added.
i32 data(NnImageWriter& w, const std::string& name, const std::vector<i32>& dims) {
  int n = 1;
  for (i32 d : dims) n *= d;
  return w.addTensor(name, nn_dense_tensor(kData, dims, DATATYPE_FLOAT32, ramp(n).data()));
}

i32 scratch(NnImageWriter& w, const std::string& name, const std::vector<i32>& dims) {
  return w.addTensor(name, nn_dense_tensor(kScratch, dims, DATATYPE_FLOAT32));
}

// Comes last in each seed, because it serialises the writer. Tensors and layers have to be in
// place before it.
std::vector<u8> finish(NnImageWriter& w, std::vector<i32> inputs, i32 output) {
  w.setInputs(std::move(inputs));
  w.setOutputs({output});
  w.setScratch(2048);
  return w.write().bytes;
}

// Broadcasting arithmetic: rows, general and scalar walks, then normalisation.
std::vector<u8> arith_seed() {
  NnImageWriter w;
  // The second operands cover different broadcasts against {2, 3, 4}: r matches the last axis, q
  // of {3, 1} stretches along it, and one is a single value.
  const i32 x = data(w, "x", {2, 3, 4}), r = data(w, "r", {4}), q = data(w, "q", {3, 1}), one = data(w, "one", {1});
  const i32 s = data(w, "s", {3}), m = data(w, "m", {3});
  const i32 t0 = scratch(w, "t0", {2, 3, 4}), t1 = scratch(w, "t1", {2, 3, 4}), t2 = scratch(w, "t2", {2, 3, 4});
  const i32 t3 = scratch(w, "t3", {2, 3, 4}), t4 = scratch(w, "t4", {2, 3, 4}), t5 = scratch(w, "t5", {2, 3, 4});
  const i32 t6 = scratch(w, "t6", {2, 3, 4});
  // Each layer reads the scratch tensor the previous one wrote, from t0 through to t6, so the
  // whole chain has to run to give the output.
  w.addLayer("add", LayerNet::record(add_new_v2p1, 0), {x, r}, {t0});
  w.addLayer("mul", LayerNet::record(mul_new_v2p1, 0), {t0, q}, {t1});
  w.addLayer("sub", LayerNet::record(sub_new_v2p1, 0), {t1, one}, {t2});
  w.addLayer("div", LayerNet::record(div_new_v2p1, 0), {t2, r}, {t3});
  w.addLayer("pow", LayerNet::record(pow_new_v2p1, 0), {t3, one}, {t4});
  // s and m hold three values each, matching the middle axis of t4.
  w.addLayer("bn", LayerNet::record(batchnormalize_new_v2p1, 0), {t4, s, m}, {t5});
  w.addLayer("norm", LayerNet::record(inputnormalize_new_v2p1, LAYER_FLAG_INCREMENTAL), {t5, m}, {t6});
  return finish(w, {x}, t6);
}

// Reshape in place, a batched and a plain MatMul with bias, Concat on two axes.
std::vector<u8> shape_seed() {
  NnImageWriter w;
  // The bias has 16 elements, as many as the {2, 2, 4} product it is added to.
  const i32 x = data(w, "x", {2, 2, 3}), b = data(w, "b", {3, 4}), bias = data(w, "bias", {16});
  // The -1 is worked out from what remains: 16 elements over 4 rows gives 4 columns, the shape
  // declared for t1.
  const i32 shape_values[2] = {4, -1};
  const i32 shape = w.addTensor("shape", nn_dense_tensor(kData, {2}, DATATYPE_INT32, shape_values));
  const i32 y = data(w, "y", {4, 2});
  const i32 t0 = scratch(w, "t0", {2, 2, 4}), t1 = scratch(w, "t1", {4, 4}), t2 = scratch(w, "t2", {4, 6});
  const i32 t3 = scratch(w, "t3", {8, 6}), w2 = data(w, "w2", {6, 2}), t4 = scratch(w, "t4", {8, 2});
  w.addLayer("mm", LayerNet::record(matmul_new_v2p1, 0), {x, b, bias}, {t0});
  w.addLayer("reshape", LayerNet::record(reshape_new_v2p1, 0), {t0, shape}, {t1});
  // Joining on axis 1 adds the columns, 4 + 2 = 6. The next layer joins t2 with itself on axis 0,
  // giving 8 rows and showing one tensor as two inputs.
  w.addLayer("cat1", LayerNet::record(concat_new_v2p1, 0, 1, 2), {t1, y}, {t2});
  w.addLayer("cat0", LayerNet::record(concat_new_v2p1, 0, 0, 2), {t2, t2}, {t3});
  // {8, 6} times {6, 2} gives the {8, 2} of t4, this time with no bias input.
  w.addLayer("mm2", LayerNet::record(matmul_new_v2p1, LAYER_FLAG_TRANSC), {t3, w2}, {t4});
  return finish(w, {x}, t4);
}

void write_seeds(const char* dir) {
  kvtest::write_seed(dir, "arith", arith_seed());
  kvtest::write_seed(dir, "shapes", shape_seed());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* dir = kvtest::seed_directory()) write_seeds(dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const LayerLoader_V2P1* loaders = nullptr;
  // The call sets the table pointer and returns its length. The whole table is used, so a layer
  // type added there is reachable here without a change.
  const i32 count = layer_get_all_loaders_v2p1(&loaders);
  kvtest::run_image_bytes(bytes, size, loaders, count, 3);
  return 0;
}
