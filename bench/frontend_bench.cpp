// Per-frame cost of the fixed-point front end: the 512-point real FFT alone (beside FFTW's
// single-precision real transform when it is installed, and their ratio measured in one
// loop), each kernel of the chain, and the whole chain from a 480-sample frame to 12 cepstra
// and c0. The argument picks the kernel path: 0 baseline, 1 AVX2.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <numbers>
#include <optional>
#include <random>
#include <vector>

#include "core/signal/fft_32x16.h"
#include "core/fixed/fixed_basic_api.h"
#include "core/signal/frontend_kernels.h"
#include "core/base/kernel_path.h"

#ifdef KENVAR_HAVE_FFTW
#include <fftw3.h>
#endif

namespace {

constexpr int kFrame = 480;

// Pins the kernel path named by the benchmark's argument for the run.
struct PinnedPath {
  std::optional<kv::KernelPathOverride> pin;
  explicit PinnedPath(benchmark::State& state) {
    const auto path = static_cast<kv::KernelPath>(state.range(0));
    if (!kv::kernel_path_supported(path)) {
      state.SkipWithError("the processor lacks this kernel path");
      return;
    }
    pin.emplace(path);
  }
};
#define KV_PATHS ArgName("avx2")->Arg(0)->Arg(1)->Unit(benchmark::kNanosecond)

std::vector<i32> speech_like_frame() {
  std::mt19937 rng(42);
  std::normal_distribution<double> n(0, 1);
  std::vector<i32> x(512, 0);
  double y1 = 0, y2 = 0;
  const double r = 0.97, f = 2 * std::numbers::pi * 900 / 16000;
  for (int i = 0; i < kFrame; ++i) {
    const double y = n(rng) + 2 * r * std::cos(f) * y1 - r * r * y2;
    y2 = y1;
    y1 = y;
    x[i] = static_cast<i32>(std::lround(y * 300));
  }
  return x;
}

std::vector<i16> hamming_q13() {
  std::vector<i16> w(kFrame);
  for (int i = 0; i < kFrame; ++i)
    w[i] = static_cast<i16>(std::lround(8192 * (0.54 - 0.46 * std::cos(2 * std::numbers::pi * i / (kFrame - 1)))));
  return w;
}

// One prepared frame and the intermediate results of each step, for the per-kernel runs.
struct Chain {
  std::vector<i16> window = hamming_q13();
  std::vector<i32> frame = speech_like_frame();
  std::vector<i64> buf = std::vector<i64>(512);
  std::vector<u32> power = std::vector<u32>(256);
  i32 bands[22] = {};
  i16 ceps[12] = {};

  Chain() {
    kenvarLib_preprocess(frame.data(), kFrame, window.data());
    // Sample pairs (2i, 2i + 1) as complex words (re low) have the frame's own bytes.
    std::memcpy(buf.data() + 256, frame.data(), 512 * sizeof(i32));
    kenvarLib_realft(buf.data() + 256, buf.data());
    kenvarLib_get_power_spectrum(buf.data(), power.data());
    kenvarLib_get_filter_bank(power.data(), bands);
  }
};

void BM_RealFft512(benchmark::State& state) {
  const PinnedPath path(state);
  const std::vector<i32> x = speech_like_frame();
  std::vector<i64> in(256), out(257);
  for (int i = 0; i < 256; ++i) in[i] = s64_complex_s32_s32(x[2 * i], x[2 * i + 1]);
  for (auto _ : state) {
    kenvarLib_realft(in.data(), out.data());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_RealFft512)->KV_PATHS;

void BM_ComplexFft256(benchmark::State& state) {
  const PinnedPath path(state);
  const std::vector<i32> x = speech_like_frame();
  std::vector<i64> in(256), out(256);
  for (int i = 0; i < 256; ++i) in[i] = s64_complex_s32_s32(x[2 * i], x[2 * i + 1]);
  for (auto _ : state) {
    cmplxfft32x16(in.data(), 256, KenvarLib_Wt1, out.data());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ComplexFft256)->KV_PATHS;

#ifdef KENVAR_HAVE_FFTW
// The peer: FFTW's planned single-precision real transform of the same 512 samples.
void BM_FftwReal512(benchmark::State& state) {
  const std::vector<i32> x = speech_like_frame();
  float* in = fftwf_alloc_real(512);
  fftwf_complex* out = fftwf_alloc_complex(257);
  const fftwf_plan plan = fftwf_plan_dft_r2c_1d(512, in, out, FFTW_MEASURE);
  for (int i = 0; i < 512; ++i) in[i] = static_cast<float>(x[i]);
  for (auto _ : state) {
    fftwf_execute(plan);
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
  fftwf_destroy_plan(plan);
  fftwf_free(out);
  fftwf_free(in);
}
BENCHMARK(BM_FftwReal512)->Unit(benchmark::kNanosecond);

// kenvarLib_realft (on the best path) and FFTW in alternating blocks of one loop, so that both
// see the same machine load; counters give the best block's time per call and the ratio.
void BM_RealFft512VsFftw(benchmark::State& state) {
  const std::vector<i32> x = speech_like_frame();
  std::vector<i64> in(256), out(257);
  for (int i = 0; i < 256; ++i) in[i] = s64_complex_s32_s32(x[2 * i], x[2 * i + 1]);
  float* fin = fftwf_alloc_real(512);
  fftwf_complex* fout = fftwf_alloc_complex(257);
  const fftwf_plan plan = fftwf_plan_dft_r2c_1d(512, fin, fout, FFTW_MEASURE);
  for (int i = 0; i < 512; ++i) fin[i] = static_cast<float>(x[i]);
  using clock = std::chrono::steady_clock;
  constexpr int kBlock = 64;
  double fixed = 1e30, fftw = 1e30;
  for (auto _ : state) {
    const auto t0 = clock::now();
    for (int i = 0; i < kBlock; ++i) {
      kenvarLib_realft(in.data(), out.data());
      benchmark::ClobberMemory();
    }
    const auto t1 = clock::now();
    for (int i = 0; i < kBlock; ++i) {
      fftwf_execute(plan);
      benchmark::ClobberMemory();
    }
    const auto t2 = clock::now();
    fixed = std::min(fixed, std::chrono::duration<double, std::nano>(t1 - t0).count() / kBlock);
    fftw = std::min(fftw, std::chrono::duration<double, std::nano>(t2 - t1).count() / kBlock);
  }
  state.counters["realft_ns"] = fixed;
  state.counters["fftw_ns"] = fftw;
  state.counters["ratio"] = fixed / fftw;
  fftwf_destroy_plan(plan);
  fftwf_free(fout);
  fftwf_free(fin);
}
BENCHMARK(BM_RealFft512VsFftw)->Unit(benchmark::kMicrosecond);
#endif

void BM_Preprocess(benchmark::State& state) {
  const PinnedPath path(state);
  const Chain c;
  const std::vector<i32> x = speech_like_frame();
  std::vector<i32> frame(512);
  for (auto _ : state) {
    std::memcpy(frame.data(), x.data(), 512 * sizeof(i32));
    benchmark::DoNotOptimize(kenvarLib_preprocess(frame.data(), kFrame, c.window.data()));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Preprocess)->KV_PATHS;

void BM_PowerSpectrum(benchmark::State& state) {
  const PinnedPath path(state);
  Chain c;
  for (auto _ : state) {
    kenvarLib_get_power_spectrum(c.buf.data(), c.power.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_PowerSpectrum)->KV_PATHS;

void BM_FilterBank(benchmark::State& state) {
  const PinnedPath path(state);
  Chain c;
  for (auto _ : state) {
    kenvarLib_get_filter_bank(c.power.data(), c.bands);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_FilterBank)->KV_PATHS;

// Logarithm, DCT, lifter and c0: the steps after the filter bank.
void BM_LogDctLifterC0(benchmark::State& state) {
  const PinnedPath path(state);
  Chain c;
  i32 bands[22];
  for (auto _ : state) {
    std::memcpy(bands, c.bands, sizeof bands);
    kenvarLib_log_filter_bank(bands);
    kenvarLib_DCT(bands, c.ceps);
    kenvarLib_weight_cepstrum(c.ceps);
    benchmark::DoNotOptimize(kenvarLib_get_c0(bands));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_LogDctLifterC0)->KV_PATHS;

void BM_FrontendFrame(benchmark::State& state) {
  const PinnedPath path(state);
  const std::vector<i32> x = speech_like_frame();
  const std::vector<i16> window = hamming_q13();
  std::vector<i32> frame(512);
  std::vector<i64> buf(512);
  std::vector<u32> power(256);
  i32 bands[22];
  i16 ceps[12];
  for (auto _ : state) {
    std::memcpy(frame.data(), x.data(), 512 * sizeof(i32));
    kenvarLib_preprocess(frame.data(), kFrame, window.data());
    // Sample pairs (2i, 2i + 1) as complex words (re low) have the frame's own bytes.
    std::memcpy(buf.data() + 256, frame.data(), 512 * sizeof(i32));
    kenvarLib_realft(buf.data() + 256, buf.data());
    kenvarLib_get_power_spectrum(buf.data(), power.data());
    kenvarLib_get_filter_bank(power.data(), bands);
    kenvarLib_log_filter_bank(bands);
    kenvarLib_DCT(bands, ceps);
    kenvarLib_weight_cepstrum(ceps);
    benchmark::DoNotOptimize(kenvarLib_get_c0(bands));
    benchmark::DoNotOptimize(ceps);
  }
}
BENCHMARK(BM_FrontendFrame)->KV_PATHS;

}  // namespace
