// Float speech front end per 10 ms block in each mode, and its 512-point FFT alone (each
// instruction-set path) beside FFTW's single-precision real transform of the same size when it
// is installed; the FFT run reports its ratio to FFTW. Nothing is allocated inside the timed
// loops: the record, the samples and the FFT buffers are set up before them.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <vector>

#include "nn/frontend/mfcc.h"
#include "nn/kernels/fft.h"

#ifdef KENVAR_HAVE_FFTW
#include <fftw3.h>
#endif

namespace {

constexpr int kBlocks = 64;

std::vector<i16> speech_like(int blocks) {
  std::vector<i16> pcm(static_cast<size_t>(blocks) * FRAME_SHIFT);
  u32 s = 12345;
  double y1 = 0, y2 = 0;
  for (size_t i = 0; i < pcm.size(); ++i) {
    s = s * 1664525u + 1013904223u;
    const double e = static_cast<double>(s >> 8) / 16777216.0 - 0.5;
    const double y = e + 1.9 * std::cos(2 * M_PI * 900 / 16000) * y1 - 0.95 * 0.95 * y2;
    y2 = y1;
    y1 = y;
    pcm[i] = static_cast<i16>(std::lround(std::fmax(-32000.0, std::fmin(32000.0, y * 400))));
  }
  return pcm;
}

std::vector<float> real_frame() {
  std::vector<float> x(1024, 0.0f);
  const std::vector<i16> pcm = speech_like(3);
  for (int i = 0; i < 480; ++i) x[2 * i] = pcm[i];
  return x;
}

// ns per 512-point FFT of the given path, timed outside the benchmark loop (for the ratio).
[[maybe_unused]] double fft_ns(nn_fft::Path path) {
  const std::vector<float> x = real_frame();
  std::vector<float> data(1024), work(1024);
  const int reps = 20000;
  const auto t0 = std::chrono::steady_clock::now();
  for (int r = 0; r < reps; ++r) {
    std::memcpy(data.data(), x.data(), sizeof(float) * 1024);
    nn_fft::fft(path, data.data(), 512, work.data());
    benchmark::DoNotOptimize(data.data());
  }
  const auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(t1 - t0).count() / reps;
}

#ifdef KENVAR_HAVE_FFTW
struct Fftw {
  float* in = fftwf_alloc_real(512);
  fftwf_complex* out = fftwf_alloc_complex(257);
  fftwf_plan plan;
  Fftw() {
    plan = fftwf_plan_dft_r2c_1d(512, in, out, FFTW_MEASURE);
    const std::vector<float> x = real_frame();
    for (int i = 0; i < 512; ++i) in[i] = x[2 * i];
  }
  ~Fftw() {
    fftwf_destroy_plan(plan);
    fftwf_free(out);
    fftwf_free(in);
  }
  double ns() {
    const int reps = 20000;
    const auto t0 = std::chrono::steady_clock::now();
    for (int r = 0; r < reps; ++r) {
      fftwf_execute(plan);
      benchmark::DoNotOptimize(out);
    }
    const auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / reps;
  }
};
#endif

void BM_NnFft512(benchmark::State& state) {
  const nn_fft::Path path = static_cast<nn_fft::Path>(state.range(0));
  if (!nn_fft::path_available(path)) {
    state.SkipWithError("path not available on this processor");
    return;
  }
  const std::vector<float> x = real_frame();
  std::vector<float> data(1024), work(1024);
  for (auto _ : state) {
    std::memcpy(data.data(), x.data(), sizeof(float) * 1024);  // the transform is in place
    nn_fft::fft(path, data.data(), 512, work.data());
    benchmark::DoNotOptimize(data.data());
    benchmark::ClobberMemory();
  }
#ifdef KENVAR_HAVE_FFTW
  Fftw peer;
  const double ours = fft_ns(path), theirs = peer.ns();
  state.counters["fftw_ns"] = theirs;
  state.counters["ratio_to_fftw"] = ours / theirs;
#endif
}
BENCHMARK(BM_NnFft512)
    ->ArgName("path")
    ->Arg(static_cast<int>(nn_fft::Path::kScalar))
    ->Arg(static_cast<int>(nn_fft::Path::kSse2))
    ->Arg(static_cast<int>(nn_fft::Path::kAvx2))
    ->Unit(benchmark::kNanosecond);

#ifdef KENVAR_HAVE_FFTW
void BM_NnFftwReal512(benchmark::State& state) {
  Fftw peer;
  for (auto _ : state) {
    fftwf_execute(peer.plan);
    benchmark::DoNotOptimize(peer.out);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_NnFftwReal512)->Unit(benchmark::kNanosecond);
#endif

// One 10 ms block through the front end, after start-up (every call delivers a vector).
void BM_NnMfccBlock(benchmark::State& state) {
  const i32 mode = static_cast<i32>(state.range(0));
  std::vector<u64> storage(sizeof(Mfcc_V2P1) / 8);
  u64 size = sizeof(Mfcc_V2P1);
  Mfcc_V2P1* m = mfcc_new_v2p1(storage.data(), &size, mode, 0);
  if (mode == 2)
    for (int b = 0; b < N_CHANS_MEL; ++b) {
      m->pcen_alpha[b] = 0.98f;
      m->pcen.delta[b] = 2.0f;
      m->pcen.r[b] = 0.5f;
      m->pcen.offset[b] = 1.4142135f;
    }
  mfcc_init_v2p1(m);
  const std::vector<i16> pcm = speech_like(kBlocks);
  std::vector<float> out(514);
  for (int k = 0; k < 8; ++k) mfcc_process_v2p1(m, pcm.data() + k * FRAME_SHIFT, out.data());
  int k = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(mfcc_process_v2p1(m, pcm.data() + k * FRAME_SHIFT, out.data()));
    benchmark::ClobberMemory();
    k = (k + 1) % kBlocks;
  }
}
BENCHMARK(BM_NnMfccBlock)->ArgName("mode")->DenseRange(0, 4)->Unit(benchmark::kNanosecond);

}  // namespace
