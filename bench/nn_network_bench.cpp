// Network engine per 10 ms frame: a streaming keyword network (front end, two convolutions, a
// 128-unit GRU or LSTM, two dense layers, Softmax and posterior smoothing) loaded once and run
// one PCM block per pass, the same with the recurrent weights read row-major, each layer's share
// of a pass, and the recurrent layers alone. The keyword-network runs report the
// heap growth over the timed passes (there must be none: the engine allocates nothing).
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <string>
#include <utility>

#include "nn/engine/nn_v2p1.h"
#include "nn/kernels/weight_panels.h"
#include "nn/layers/svd_rnn.h"
#include "support/nn_network_builders.h"

namespace {

std::vector<i16> pcm_blocks(int blocks) {
  const std::vector<float> v = kvtest::nn_random_floats(static_cast<size_t>(blocks) * 160, 77, 3000.0f);
  std::vector<i16> pcm(v.size());
  for (size_t i = 0; i < v.size(); ++i) pcm[i] = static_cast<i16>(v[i]);
  return pcm;
}

// Layer forwards wrapped with a clock, for the per-layer shares of a pass.
constexpr int kMaxTimed = 64;
LayerFunc_V2P1 g_forwards[kMaxTimed];
double g_seconds[kMaxTimed];

template <int I>
i32 timed_forward(Layer_V2P1* layer) {
  const auto t0 = std::chrono::steady_clock::now();
  const i32 r = g_forwards[I](layer);
  g_seconds[I] += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return r;
}

template <int... I>
constexpr std::array<LayerFunc_V2P1, sizeof...(I)> timed_table(std::integer_sequence<int, I...>) {
  return {timed_forward<I>...};
}
constexpr auto kTimed = timed_table(std::make_integer_sequence<int, kMaxTimed>{});

// Args: recurrent (0 GRU, 1 LSTM), weights transposed (0, 1); with `panels` false the recurrent
// weights are read row-major (no panel copies), the comparison point of the copies; with
// `shares` each layer's share of the pass is reported (the clock calls add a little).
void keyword_frame(benchmark::State& state, bool panels, bool shares) {
  nn_rec::set_weight_panels_enabled(panels);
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
  LayerTable_V2P1* table = n.net()->layers;
  const int layers = std::min(table->count, kMaxTimed);
  if (shares)
    for (int i = 0; i < layers; ++i) {
      Layer_V2P1* l = table->entries[i].layer;
      g_forwards[i] = l->forward;
      g_seconds[i] = 0.0;
      l->forward = kTimed[static_cast<size_t>(i)];
    }
  const size_t heap_before = mallinfo2().uordblks;
  for (auto _ : state) benchmark::DoNotOptimize(pass());
  const size_t heap_after = mallinfo2().uordblks;
  nn_rec::set_weight_panels_enabled(true);
  if (heap_after != heap_before) state.SkipWithError("the heap grew during the passes");
  state.counters["weights"] = static_cast<double>(k.weight_count());
  if (shares) {
    double total = 0.0;
    for (int i = 0; i < layers; ++i) total += g_seconds[i];
    for (int i = 0; i < layers; ++i) {
      table->entries[i].layer->forward = g_forwards[i];
      const std::string at = std::to_string(i);
      state.counters[std::string(2 - std::min<size_t>(2, at.size()), '0') + at + "_" +
                     layer_name(static_cast<i32>(table->entries[i].layer->type))] =
          total > 0.0 ? 100.0 * g_seconds[i] / total : 0.0;
    }
  }
}

void BM_NnKeywordNetworkFrame(benchmark::State& state) { keyword_frame(state, true, false); }
void BM_NnKeywordNetworkFrameRowMajor(benchmark::State& state) { keyword_frame(state, false, false); }
// Per-layer shares in percent of the timed layer forwards.
void BM_NnKeywordNetworkShares(benchmark::State& state) { keyword_frame(state, state.range(2) != 0, true); }

BENCHMARK(BM_NnKeywordNetworkShares)
    ->ArgNames({"lstm", "transposed", "panels"})
    ->Args({0, 0, 1})
    ->Args({0, 0, 0})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NnKeywordNetworkFrameRowMajor)
    ->ArgNames({"lstm", "transposed"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Unit(benchmark::kMicrosecond);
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

// SVDRNN of H units over I inputs at rank S, with and without the panel copies of its factors.
void BM_NnSvdRnnStep(benchmark::State& state) {
  const i32 H = static_cast<i32>(state.range(0)), I = static_cast<i32>(state.range(1));
  const i32 S = static_cast<i32>(state.range(2));
  nn_rec::set_weight_panels_enabled(state.range(3) != 0);
  kvtest::LayerNet n;
  u32 seed = 60;
  auto w = [&](i32 rows, i32 cols) {
    return n.floats({rows, cols}, kvtest::nn_random_floats(static_cast<size_t>(rows * cols), ++seed, 0.3f));
  };
  auto b = [&](i32 len) { return n.floats({len}, kvtest::nn_random_floats(static_cast<size_t>(len), ++seed, 0.3f)); };
  const i32 x = n.floats({1, 1, I}, std::vector<float>(static_cast<size_t>(I), 0.0f));
  const std::vector<i32> in = {x,         n.scratch({1, H}), n.floats({0}, {}), w(S, H), n.floats({0}, {}),
                               n.scratch({S}), b(S),          w(H, S),           n.scratch({H}), b(H),
                               w(S, I),   n.floats({0}, {}), n.scratch({S}),    b(S),    w(H, S),
                               n.scratch({H}), b(H)};
  n.layer(kvtest::LayerNet::record(svdrnn_new_v2p1, 0, H, I, 0, S), in, {n.scratch({1, 1, H})});
  run_frames(state, n, x, I);
  nn_rec::set_weight_panels_enabled(true);
}
BENCHMARK(BM_NnSvdRnnStep)
    ->ArgNames({"H", "I", "S", "panels"})
    ->Args({128, 224, 64, 0})
    ->Args({128, 224, 64, 1})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
