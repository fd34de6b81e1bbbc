// Network engine per 10 ms frame: recurrent layers alone.
#include <benchmark/benchmark.h>

#include "support/nn_network_builders.h"

namespace {

void run_frames(benchmark::State& state, kvtest::LayerNet& n, i32 x, i32 I) {
  if (!n.build() || n.init_result() != 0) {
    state.SkipWithError("network did not build");
    return;
  }
  const std::vector<float> xv = kvtest::nn_random_floats(static_cast<size_t>(I), 5, 1.0f);
  n.set(x, xv);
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
BENCHMARK(BM_NnLstmStep)->Args({128, 224, 0})->Args({128, 224, 1})->Unit(benchmark::kMicrosecond);

}  // namespace
