// The engine utility's execute of the streaming keyword network (about 150 k weights) against
// LayerNet::forward on the same network image: the difference is the engine's own cost per
// execute (port checks and copies, the work-area fill, the handle lookup). The same pair on a
// one-layer network (Relu over four floats) shows that cost without the network's noise. Both report the heap
// growth over the timed passes (there must be none). The benchmark changes into the build
// directory, where vendor/lib64/ holds the engines.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cstring>

#include "neural/nri_util/nri_util.h"
#include "nn/layers/relu.h"
#include "support/nri_image_writer.h"

namespace {

std::vector<i16> pcm_blocks(int blocks) {
  const std::vector<float> v = kvtest::nn_random_floats(static_cast<size_t>(blocks) * 160, 77, 3000.0f);
  std::vector<i16> pcm(v.size());
  for (size_t i = 0; i < v.size(); ++i) pcm[i] = static_cast<i16>(v[i]);
  return pcm;
}

constexpr int kBlocks = 256;

kvtest::NriTestNet relu_net() {
  auto n = std::make_unique<kvtest::LayerNet>();
  const i32 x = n->floats({1, 4}, {1, -2, 3, -4});
  const i32 y = n->scratch({1, 4});
  n->layer(kvtest::LayerNet::record(relu_new_v2p1, 0), {x}, {y});
  return kvtest::nri_test_net(std::move(n), x, y);
}

kvtest::NriTestNet network(int which) {
  return which == 0 ? kvtest::nri_keyword_net(kvtest::NnKeywordRecipe{}) : relu_net();
}

// Arg: 0 the keyword network, 1 the one-layer network.
void BM_NriUtilExecute(benchmark::State& state) {
  if (!kvtest::nri_enter_build_dir()) {
    state.SkipWithError("no engines beside the benchmark");
    return;
  }
  kvtest::NriTestNet n = network(static_cast<int>(state.range(0)));
  const u32 in_bytes = state.range(0) == 0 ? 320 : 16;
  std::vector<u8> image = kvtest::nri_image(n, {}, {}, 512).bytes;
  NriUtilityTable* table = nri_util_create(nullptr);
  if (!table) {
    state.SkipWithError("no utility");
    return;
  }
  NriUtility* u = table->utility;
  u32 largest = 0;
  std::vector<u8> area;
  NriTensorInfo in{}, out{};
  in.index = n.in_port;
  out.index = n.out_port;
  out.kind = NRI_KIND_OUTPUT;
  bool ok = nri_util_intf_init(u, 1, image.data(), static_cast<u32>(image.size()), nullptr) == 0 &&
            nri_util_intf_get_property(u, 1, NRI_UTIL_PROP_SCRATCH_MEM, &largest) == 0;
  if (ok) {
    area.resize(largest);
    NriUtilScratchMem mem{largest, 0, area.data()};
    ok = nri_util_intf_set_property(u, 1, NRI_UTIL_PROP_SCRATCH_MEM, &mem) == 0 &&
         nri_util_intf_get_property(u, 1, NRI_PROP_TENSOR_INFO, &in) == 0 &&
         nri_util_intf_get_property(u, 1, NRI_PROP_TENSOR_INFO, &out) == 0;
  }
  if (!ok) {
    nri_util_destroy(&table);
    state.SkipWithError("instance did not start");
    return;
  }
  NriExecEntry ie{in.index, 0, in.data, in.byte_size, in.descriptor};
  NriExecEntry oe{out.index, 1, out.data, out.byte_size, out.descriptor};
  NriExecRecord rec{&ie, 1, 0, &oe, 1, 0};
  const std::vector<i16> pcm = pcm_blocks(kBlocks);
  int b = 0;
  auto pass = [&] {
    std::memcpy(in.data, pcm.data() + 160 * (b++ % kBlocks), in_bytes);
    return nri_util_intf_execute(u, 1, &rec, 1);
  };
  for (int i = 0; i < 16; ++i) pass();
  if (pass() != 0) state.SkipWithError("no output after the start-up frames");
  const size_t heap_before = mallinfo2().uordblks;
  for (auto _ : state) benchmark::DoNotOptimize(pass());
  const size_t heap_after = mallinfo2().uordblks;
  if (heap_after != heap_before) state.SkipWithError("the heap grew during the executes");
  nri_util_destroy(&table);
}
BENCHMARK(BM_NriUtilExecute)->ArgName("tiny")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_NriLayerNetForward(benchmark::State& state) {
  kvtest::NriTestNet n = network(static_cast<int>(state.range(0)));
  const u32 in_bytes = state.range(0) == 0 ? 320 : 16;
  if (n.network.empty()) {
    state.SkipWithError("network did not build");
    return;
  }
  void* in = n.ref->at(n.in)->data;
  const std::vector<i16> pcm = pcm_blocks(kBlocks);
  int b = 0;
  auto pass = [&] {
    std::memcpy(in, pcm.data() + 160 * (b++ % kBlocks), in_bytes);
    return n.ref->forward();
  };
  for (int i = 0; i < 16; ++i) pass();
  const size_t heap_before = mallinfo2().uordblks;
  for (auto _ : state) benchmark::DoNotOptimize(pass());
  const size_t heap_after = mallinfo2().uordblks;
  if (heap_after != heap_before) state.SkipWithError("the heap grew during the passes");
}
BENCHMARK(BM_NriLayerNetForward)->ArgName("tiny")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
