// Network engine overhead: one executor pass over a chain of 64 fake layers (the cost of the
// engine itself per frame), and loading plus planning of the same image.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "nn/engine/nn_v2p1.h"
#include "support/nn_fake_layer.h"
#include "support/nn_image_writer.h"

namespace {

constexpr int kLayers = 64;

// Tensors are numbered in the order they are added: "in" is 0 and t0 to t63 are 1 to 64. Layer i
// can therefore read tensor i and write i + 1, and the network output is tensor kLayers.
kvtest::NnImage chain_image(i32 plan_mode) {
  kvtest::NnImageWriter w;
  w.addTensor("in", kvtest::nn_dense_tensor(TENSOR_FLAG_HAS_DATA, {40}, DATATYPE_FLOAT32));
  for (int i = 0; i < kLayers; ++i)
    w.addTensor("t" + std::to_string(i), kvtest::nn_dense_tensor(TENSOR_FLAG_SCRATCH, {40}, DATATYPE_FLOAT32));
  for (int i = 0; i < kLayers; ++i) w.addLayer("l" + std::to_string(i), kvtest::nn_fake_layer({0}), {i}, {i + 1});
  w.setInputs({0});
  w.setOutputs({kLayers});
  // A tensor of 40 floats takes 160 bytes. Mode 0 gets 64 x 160 + 128 = 10,368 bytes, enough for
  // every tensor to have its own place; the other mode gets 512, room for three at most, so
  // tensors must share memory.
  w.setScratch(plan_mode == 0 ? kLayers * 160 + 128 : 512);
  w.setPlanMode(plan_mode);
  return w.write();
}

void BM_NnForwardPass(benchmark::State& state) {
  const kvtest::NnImage image = chain_image(static_cast<i32>(state.range(0)));
  kvtest::NnPlacedImage placed(image.bytes, 0);
  u8* cursor = placed.data();
  Network_V2P1* net = network_load_by_loaders_v2p1(&cursor, placed.size(), kvtest::nn_fake_loaders(),
                                                   kvtest::kFakeLoaderCount);
  network_init_v2p1(net);
  network_init_v2p1(net);
  for (auto _ : state) benchmark::DoNotOptimize(network_forward_v2p1(net));
  // Items are layers, so the reported rate is per layer, 64 for each pass.
  state.SetItemsProcessed(state.iterations() * kLayers);
}
BENCHMARK(BM_NnForwardPass)->Arg(0)->Arg(1);

void BM_NnLoadAndPlan(benchmark::State& state) {
  const kvtest::NnImage image = chain_image(static_cast<i32>(state.range(0)));
  kvtest::NnPlacedImage placed(image.bytes, 0);
  for (auto _ : state) {
    // The load takes the cursor by address, so each iteration starts a new one at the beginning of
    // the same placed image.
    u8* cursor = placed.data();
    Network_V2P1* net = network_load_by_loaders_v2p1(&cursor, placed.size(), kvtest::nn_fake_loaders(),
                                                     kvtest::kFakeLoaderCount);
    network_init_v2p1(net);
    benchmark::DoNotOptimize(network_init_v2p1(net));
  }
}
BENCHMARK(BM_NnLoadAndPlan)->Arg(0)->Arg(1);

}  // namespace
