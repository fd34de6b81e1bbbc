// The neural detector's stage-1 front end per 10 ms frame: 160 new samples of 60 s of
// speech-like audio into the 480-sample window and out as 40 mel energies (Hann window,
// 512-point real FFT, magnitudes, bands), alone and after the gain and the default high-pass
// cascade. The argument picks the kernel path: 0 baseline, 1 AVX2. The heap must not grow.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>
#include <random>
#include <vector>

#include "core/base/kernel_path.h"
#include "neural/zad_frontend/zad_feature.h"
#include "neural/zad_frontend/zad_pcm_conditioning.h"

namespace {

constexpr int kSeconds = 60;
constexpr int kBlocks = kSeconds * 100;

// Noise through a moving two-pole resonance with a syllable-rate envelope.
const std::vector<i16>& speech_like() {
  static const std::vector<i16> pcm = [] {
    std::mt19937 rng(7);
    std::normal_distribution<double> n(0, 1);
    std::vector<i16> x(static_cast<size_t>(kBlocks) * ZAD_FRAME_SHIFT);
    double y1 = 0, y2 = 0;
    for (size_t i = 0; i < x.size(); ++i) {
      const double t = static_cast<double>(i) / 16000.0;
      const double f = 2 * std::numbers::pi * (700 + 500 * std::sin(2 * std::numbers::pi * 0.7 * t)) / 16000;
      const double r = 0.98, env = 0.55 + 0.45 * std::sin(2 * std::numbers::pi * 4 * t);
      const double y = n(rng) + 2 * r * std::cos(f) * y1 - r * r * y2;
      y2 = y1;
      y1 = y;
      x[i] = static_cast<i16>(std::lround(std::clamp(y * 120 * env, -32768.0, 32767.0)));
    }
    return x;
  }();
  return pcm;
}

bool pin_path(benchmark::State& state, std::optional<kv::KernelPathOverride>& pin) {
  const auto path = static_cast<kv::KernelPath>(state.range(0));
  if (!kv::kernel_path_supported(path)) {
    state.SkipWithError("the processor lacks this kernel path");
    return false;
  }
  pin.emplace(path);
  return true;
}

void run(benchmark::State& state, bool condition) {
  std::optional<kv::KernelPathOverride> pin;
  if (!pin_path(state, pin)) return;
  const std::vector<i16>& pcm = speech_like();
  Zad_feature rec{};
  alignas(64) static ZadFeatureWork work;
  ZadHpfParams hpf;
  zad_hpf_default_init(&hpf);
  ZadBiquadState biquad{};
  i16 block[ZAD_FRAME_SHIFT];
  size_t b = 0;
  const auto frame = [&] {
    const i16* in = pcm.data() + ZAD_FRAME_SHIFT * (b++ % kBlocks);
    if (condition) {
      zad_pcm_BlockScale16(in, block, ZAD_FRAME_SHIFT, 12000, 2);
      zad_Sec_BiquadCascade(&hpf, block, block, &biquad, ZAD_FRAME_SHIFT);
      in = block;
    }
    return zad_feature_process(&rec, &work, in, ZAD_FRAME_SHIFT);
  };
  for (int i = 0; i < 3; ++i) frame();  // fill the window
  const size_t heap_before = mallinfo2().uordblks;
  for (auto _ : state) {
    benchmark::DoNotOptimize(frame());
    benchmark::DoNotOptimize(rec.mel[0]);
  }
  const size_t heap_after = mallinfo2().uordblks;
  if (heap_after != heap_before) state.SkipWithError("the heap grew during the passes");
}

void BM_ZadFrontendFrame(benchmark::State& state) { run(state, false); }
BENCHMARK(BM_ZadFrontendFrame)->ArgName("avx2")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_ZadFrontendFrameWithGainAndHighPass(benchmark::State& state) { run(state, true); }
BENCHMARK(BM_ZadFrontendFrameWithGainAndHighPass)->ArgName("avx2")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The default two-stage high-pass cascade over one 160-sample block, in place.
void BM_ZadHighPassBlock(benchmark::State& state) {
  const std::vector<i16>& pcm = speech_like();
  ZadHpfParams hpf;
  zad_hpf_default_init(&hpf);
  ZadBiquadState biquad{};
  i16 block[ZAD_FRAME_SHIFT];
  size_t b = 0;
  for (auto _ : state) {
    std::copy_n(pcm.data() + ZAD_FRAME_SHIFT * (b++ % kBlocks), ZAD_FRAME_SHIFT, block);
    zad_Sec_BiquadCascade(&hpf, block, block, &biquad, ZAD_FRAME_SHIFT);
    benchmark::DoNotOptimize(block[0]);
  }
}
BENCHMARK(BM_ZadHighPassBlock)->Unit(benchmark::kMicrosecond);

// The frame's two halves on a full window: window and FFT, then magnitudes and bands.
void run_half(benchmark::State& state, bool spectrum) {
  std::optional<kv::KernelPathOverride> pin;
  if (!pin_path(state, pin)) return;
  Zad_feature rec{};
  alignas(64) static ZadFeatureWork work;
  std::copy_n(speech_like().begin() + 16000, ZAD_WINDOW_LEN, rec.window);
  rec.held = ZAD_WINDOW_LEN;
  zad_feature_spectrum(&rec, &work);
  const ZadFeatureWork bins = work;
  for (auto _ : state) {
    if (spectrum) {
      zad_feature_spectrum(&rec, &work);
    } else {
      state.PauseTiming();
      work = bins;
      state.ResumeTiming();
      zad_feature_mel(&rec, &work);
    }
    benchmark::DoNotOptimize(work.spectrum[1]);
    benchmark::DoNotOptimize(rec.mel[0]);
  }
}

void BM_ZadFrontendSpectrum(benchmark::State& state) { run_half(state, true); }
BENCHMARK(BM_ZadFrontendSpectrum)->ArgName("avx2")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
