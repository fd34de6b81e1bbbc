// Network engine per 10 ms frame: a streaming keyword network (front end, two convolutions, a
// 128-unit GRU or LSTM, two dense layers, Softmax and posterior smoothing) loaded once and run
// one PCM block per pass, and its recurrent layers alone. The keyword-network runs report the
// heap growth over the timed passes (there must be none: the engine allocates nothing).
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cstring>

#include "support/nn_network_builders.h"

namespace {

std::vector<i16> pcm_blocks(int blocks) {
  const std::vector<float> v = kvtest::nn_random_floats(static_cast<size_t>(blocks) * 160, 77, 3000.0f);
  std::vector<i16> pcm(v.size());
  for (size_t i = 0; i < v.size(); ++i) pcm[i] = static_cast<i16>(v[i]);
  return pcm;
}

// Args: recurrent (0 GRU, 1 LSTM), weights transposed (0, 1).
void BM_NnKeywordNetworkFrame(benchmark::State& state) {
  kvtest::NnKeywordRecipe recipe;
  recipe.lstm = state.range(0) != 0;
  recipe.transposed = state.range(1) != 0;
  kvtest::LayerNet n;
  const kvtest::NnKeywordNet k = kvtest::nn_add_keyword_network(n, recipe);
  if (!n.build() || n.init_result() != 0) {
    state.SkipWithError("network did not build");
    return;
  }
  constexpr int kBlocks = 256;
  const std::vector<i16> pcm = pcm_blocks(kBlocks);
  i16* in = static_cast<i16*>(n.at(k.pcm)->data);
  int b = 0;
  auto pass = [&] {
    std::memcpy(in, pcm.data() + 160 * (b++ % kBlocks), 160 * sizeof(i16));
    return n.forward();
  };
  for (int i = 0; i < 16; ++i) pass();  // start-up frames: every window full
  if (!pass()) {
    state.SkipWithError("no output after the start-up frames");
    return;
  }
  const size_t heap_before = mallinfo2().uordblks;
  for (auto _ : state) benchmark::DoNotOptimize(pass());
  const size_t heap_after = mallinfo2().uordblks;
  if (heap_after != heap_before) state.SkipWithError("the heap grew during the passes");
  state.counters["weights"] = static_cast<double>(k.weight_count());
}
BENCHMARK(BM_NnKeywordNetworkFrame)
    ->ArgNames({"lstm", "transposed"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Unit(benchmark::kMicrosecond);

void run_frames(benchmark::State& state, kvtest::LayerNet& n, i32 x, i32 I) {
  if (!n.build() || n.init_result() != 0) {
    state.SkipWithError("network did not build");
    return;
  }
  n.set(x, kvtest::nn_random_floats(static_cast<size_t>(I), 5, 1.0f));
  for (auto _ : state) benchmark::DoNotOptimize(n.forward());
}

void BM_NnGruStep(benchmark::State& state) {
  const i32 H = static_cast<i32>(state.range(0)), I = static_cast<i32>(state.range(1));
  kvtest::LayerNet n;
  const i32 x = n.floats({1, 1, I}, std::vector<float>(static_cast<size_t>(I), 0.0f));
  kvtest::nn_add_gru(n, x, kvtest::nn_gru_weights(H, I, 1));
  run_frames(state, n, x, I);
}
BENCHMARK(BM_NnGruStep)->Args({128, 224})->Unit(benchmark::kMicrosecond);

void BM_NnLstmStep(benchmark::State& state) {
  const i32 H = static_cast<i32>(state.range(0)), I = static_cast<i32>(state.range(1));
  kvtest::LayerNet n;
  const i32 x = n.floats({1, 1, I}, std::vector<float>(static_cast<size_t>(I), 0.0f));
  kvtest::nn_add_lstm(n, x, kvtest::nn_lstm_weights(H, I, 1), state.range(2) != 0);
  run_frames(state, n, x, I);
}
BENCHMARK(BM_NnLstmStep)->ArgNames({"H", "I", "transposed"})->Args({128, 224, 0})->Args({128, 224, 1})->Unit(benchmark::kMicrosecond);

}  // namespace
