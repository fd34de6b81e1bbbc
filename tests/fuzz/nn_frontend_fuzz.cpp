// Arbitrary bytes as a network image whose layers may be the front-end layers (Feature, CLP,
// PCEN, FeatureNorm) only: load, plan (installing host scratch memory when the
// image asks for it) and run several passes, so that the front end's start-up, the FeatureNorm
// warm-up and its bursts are reached. Seeds are images of each layer and a chain of them.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "nn/engine/nn_v2p1.h"
#include "nn/frontend/clp.h"
#include "nn/frontend/feature.h"
#include "nn/frontend/feature_norm.h"
#include "nn/frontend/pcen.h"
#include "support/fuzz_seeds.h"
#include "support/nn_image_writer.h"

namespace {

using kvtest::nn_dense_tensor;
using kvtest::NnImageWriter;

constexpr u32 kData = TENSOR_FLAG_HAS_DATA;
constexpr u32 kScratch = TENSOR_FLAG_SCRATCH;

template <class Build>
std::vector<u8> record(Build build) {
  u64 size = 0;
  build(nullptr, &size);
  std::vector<u8> r(size);
  build(r.data(), &size);
  return r;
}

std::vector<i16> pcm(i32 rows) {
  std::vector<i16> x(static_cast<size_t>(rows) * FRAME_SHIFT);
  for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<i16>(std::lround(3000 * std::sin(0.3 * i)));
  return x;
}

std::vector<u8> feature_seed(i32 mode, i32 rows) {
  NnImageWriter w;
  const std::vector<i16> x = pcm(rows);
  const i32 in = w.addTensor("pcm", nn_dense_tensor(kData, {rows, FRAME_SHIFT}, DATATYPE_INT16, x.data()));
  const i32 out = w.addTensor("feat", nn_dense_tensor(kScratch, {1}, DATATYPE_FLOAT32));
  w.setInputs({in});
  w.setOutputs({out});
  w.addLayer("feature", record([&](void* b, u64* s) { return feature_new_v2p1(b, s, 0, mode, rows, 10); }), {in}, {out});
  w.setScratch(rows * 514 * 4 + 64);
  return w.write().bytes;
}

std::vector<u8> clp_seed() {
  NnImageWriter w;
  std::vector<float> x(514), w1(8 * 257), w2(4 * 8);
  for (size_t i = 0; i < x.size(); ++i) x[i] = 0.01f * static_cast<float>(i % 17);
  for (size_t i = 0; i < w1.size(); ++i) w1[i] = 0.001f * static_cast<float>(i % 13);
  for (size_t i = 0; i < w2.size(); ++i) w2[i] = 0.1f * static_cast<float>(i % 5) - 0.2f;
  const float bias = 0.1f;
  const i32 tx = w.addTensor("x", nn_dense_tensor(kData, {514}, DATATYPE_FLOAT32, x.data()));
  const i32 t1 = w.addTensor("w1", nn_dense_tensor(kData, {8, 257}, DATATYPE_FLOAT32, w1.data()));
  const i32 t2 = w.addTensor("w2", nn_dense_tensor(kData, {4, 8}, DATATYPE_FLOAT32, w2.data()));
  const i32 tb = w.addTensor("bias", nn_dense_tensor(kData, {1}, DATATYPE_FLOAT32, &bias));
  const i32 buf = w.addTensor("buffer", nn_dense_tensor(kScratch, {CLP_BUFFER_FLOATS}, DATATYPE_FLOAT32));
  const i32 out = w.addTensor("out", nn_dense_tensor(kScratch, {1}, DATATYPE_FLOAT32));
  w.setInputs({tx});
  w.setOutputs({out});
  w.addLayer("clp", record([](void* b, u64* s) { return clp_new_v2p1(b, s, 0); }), {tx, t1, t2, tb, buf}, {out});
  w.setScratch(4096 + 256, true);
  return w.write().bytes;
}

// Feature (linear mel) -> PCEN -> FeatureNorm.
std::vector<u8> chain_seed() {
  NnImageWriter w;
  const std::vector<i16> x = pcm(1);
  std::vector<float> alpha(40, 0.98f), delta(40, 2.0f), r(40, 0.5f), offset(40, 1.4f);
  const i32 in = w.addTensor("pcm", nn_dense_tensor(kData, {1, FRAME_SHIFT}, DATATYPE_INT16, x.data()));
  const i32 mel = w.addTensor("mel", nn_dense_tensor(kScratch, {1}, DATATYPE_FLOAT32));
  const i32 ta = w.addTensor("alpha", nn_dense_tensor(kData, {40}, DATATYPE_FLOAT32, alpha.data()));
  const i32 td = w.addTensor("delta", nn_dense_tensor(kData, {40}, DATATYPE_FLOAT32, delta.data()));
  const i32 tr = w.addTensor("r", nn_dense_tensor(kData, {40}, DATATYPE_FLOAT32, r.data()));
  const i32 to = w.addTensor("offset", nn_dense_tensor(kData, {40}, DATATYPE_FLOAT32, offset.data()));
  const i32 tm = w.addTensor("M", nn_dense_tensor(kScratch, {40}, DATATYPE_FLOAT32));
  const i32 tt = w.addTensor("T", nn_dense_tensor(kScratch, {40}, DATATYPE_FLOAT32));
  const i32 pc = w.addTensor("pcen", nn_dense_tensor(kScratch, {1}, DATATYPE_FLOAT32));
  const i32 out = w.addTensor("norm", nn_dense_tensor(kScratch, {1}, DATATYPE_FLOAT32));
  w.setInputs({in});
  w.setOutputs({out});
  w.addLayer("feature", record([](void* b, u64* s) { return feature_new_v2p1(b, s, 0, 3, 1, 10); }), {in}, {mel});
  w.addLayer("pcen", record([](void* b, u64* s) { return pcen_new_v2p1(b, s, 0); }), {mel, ta, td, tr, to, tm, tt},
             {pc});
  w.addLayer("norm", record([](void* b, u64* s) {
               return normalizer_new_v2p1(b, s, 0, FEATURE_NORM_VARIANCE, 40, 4, 2, 2, 1, 0.01f, 0.99f, 0.9f);
             }),
             {pc}, {out});
  w.setScratch(4096);
  w.setPlanMode(1);
  return w.write().bytes;
}

std::vector<u8> norm_seed(i32 kind) {
  NnImageWriter w;
  std::vector<float> x(2 * 5);
  for (size_t i = 0; i < x.size(); ++i) x[i] = 0.3f * static_cast<float>(i) - 1.0f;
  const i32 in = w.addTensor("x", nn_dense_tensor(kData, {2, 5}, DATATYPE_FLOAT32, x.data()));
  const i32 out = w.addTensor("y", nn_dense_tensor(kScratch, {1}, DATATYPE_FLOAT32));
  w.setInputs({in});
  w.setOutputs({out});
  w.addLayer("norm", record([&](void* b, u64* s) {
               return normalizer_new_v2p1(b, s, 0, kind, 5, 3, 2, 0, 0, 0.05f, 0.98f, 0.9f);
             }),
             {in}, {out});
  w.setScratch(256);
  return w.write().bytes;
}

// Only the front-end layers load: other types fail the load (they have fuzz targets of their own).
const LayerLoader_V2P1 kLoaders[4] = {{LAYER_TYPE_FEATURE_NORM, 0, normalizer_load_v2p1},
                                      {LAYER_TYPE_FEATURE, 0, feature_load_v2p1},
                                      {LAYER_TYPE_CLP, 0, clp_load_v2p1},
                                      {LAYER_TYPE_PCEN, 0, pcen_load_v2p1}};

void write_seeds(const char* dir) {
  for (i32 mode = 0; mode <= 4; ++mode) kvtest::write_seed(dir, "feature_mode" + std::to_string(mode), feature_seed(mode, 2));
  kvtest::write_seed(dir, "clp_host_scratch", clp_seed());
  kvtest::write_seed(dir, "chain", chain_seed());
  kvtest::write_seed(dir, "norm_range", norm_seed(FEATURE_NORM_RANGE));
  kvtest::write_seed(dir, "norm_variance", norm_seed(FEATURE_NORM_VARIANCE));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* dir = kvtest::seed_directory()) write_seeds(dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1u << 20) return 0;
  kvtest::NnPlacedImage image(data, size, (size % 16) * 8);
  u8* cursor = image.data();
  Network_V2P1* net = network_load_by_loaders_v2p1(&cursor, image.size(), kLoaders, 4);
  if (!net) return 0;
  if (cursor < image.data() || cursor > image.data() + image.size()) std::abort();
  network_init_v2p1(net);
  std::vector<u8> host;
  if ((net->flags & NETWORK_FLAG_HOST_SCRATCH) && net->scratch_size >= 0 && net->scratch_size <= (1 << 20)) {
    host.resize(static_cast<size_t>(net->scratch_size) + 128);
    network_set_scratch_buffer_v2p1(net, nn_align_up(host.data(), 128), net->scratch_size);
  }
  network_init_v2p1(net);
  for (int pass = 0; pass < 12; ++pass) {
    Tensor_V2P1* out = network_forward_v2p1(net);
    if (out && net->status != 0) std::abort();
  }
  return 0;
}
