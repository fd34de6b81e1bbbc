// Per-frame cost of the GMM engine's front ends: one 160-sample block through the fixed and the
// float MFCC front end, and through front end + end-point detector + feature normaliser (put,
// get in one or both modes, pop), in steady state. Nothing allocates per frame.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "gmm/frontend/epd.h"
#include "gmm/frontend/feature_norm.h"
#include "gmm/frontend/mfcc_front_end.h"
#include "gmm/frontend/mfcc_tables.h"

namespace {

// Runs one chain of front-end stages, fixed or float, over the same looping test signal. Each
// chain struct owns its buffers and carries its state from one frame() call to the next; the
// constructor sizes and initialises the stages, then pushes 64 full frames through them. A frame
// passes from extraction to the end-point detector and the normaliser, and the modes argument
// decides how far it goes.
constexpr int kBlock = 160;
constexpr int kBlocks = 512;

// About five seconds of a chirp sweep in noise, amplitude-modulated like syllables.
const std::vector<i16>& signal() {
  static const std::vector<i16> x = [] {
    std::mt19937 rng(1);
    std::normal_distribution<double> g(0, 1);
    std::vector<i16> s(kBlocks * kBlock);
    for (size_t i = 0; i < s.size(); ++i) {
      const double t = i / 16000.0;
      const double env = 0.5 + 0.5 * std::sin(2 * std::numbers::pi * 4 * t);
      // The phase 200t + 700t^2 gives a frequency of 200 + 1400t Hz, so the sweep ends near 7370
      // Hz at 5.12 s, still under the 8 kHz Nyquist limit.
      const double v = 2500 * env * std::sin(2 * std::numbers::pi * (200 * t + 700 * t * t)) + 600 * g(rng);
      // The clamp has to precede the cast: a noise peak beyond the i16 range would not survive the
      // narrowing.
      s[i] = static_cast<i16>(std::lround(std::fmax(-32768, std::fmin(32767, v))));
    }
    return s;
  }();
  return x;
}

struct Fixed {
  _FeatureExtractionParamType params{160, 480, 39, aHammingTableL16Q13, 1, 8192};
  _FeatureExtractionDataType fe{};
  std::vector<u64> work;
  _EpdDataType epd{};
  _MultipleFeatureNormalizerDataType norm{};
  int next = 0;
  Fixed() {
    u32 size = 0;
    FeatureExtraction_getTotalBufferSize(&params, &size);
    work.assign(size / 8, 0);
    FeatureExtraction_init(&fe, &params, reinterpret_cast<u8*>(work.data()));
    // The same two settings as in Float, times 32: 39.0625 becomes 1250 and -86.28125 becomes
    // -2761, passed as its 16-bit pattern.
    Epd_init(&epd, 1250, static_cast<u16>(-2761));
    // As a fraction of 2^31 this is 1/4096, the decay Float uses.
    const u32 decay = 1u << 19;
    MultipleFeatureNormalizer_init(&norm, &decay);
    for (int i = 0; i < 64; ++i) frame(2);  // past every warm-up
  }
  const i16* block() {
    const i16* b = &signal()[next * kBlock];
    next = (next + 1) % kBlocks;
    return b;
  }
  // One frame of the chain; modes: 0 front end only, 1 with MVA, 2 with MVA and MRA.
  void frame(int modes) {
    i16* f = nullptr;
    // Extraction stands first in the condition so that mode 0 still pays for it; a nonzero return
    // leaves the later stages untouched for this block.
    if (FeatureExtraction_extract_feature(&fe, block(), &f) != 0 || modes == 0) return;
    u16 state = 0;
    Epd_process(&epd, f[12], &state);
    MultipleFeatureNormalizer_put(&norm, f);
    i16* y = nullptr;
    if (MultipleFeatureNormalizer_available(&norm) == 0) {
      MultipleFeatureNormalizer_get(&norm, 1, &y);
      if (modes == 2) MultipleFeatureNormalizer_get(&norm, 0, &y);
      // Popped only after the last get, so that both modes read the same frame.
      MultpleFeatureNormalizer_pop(&norm);
    }
    benchmark::DoNotOptimize(y);
    benchmark::DoNotOptimize(state);
  }
};

struct Float {
  _FeatureExtractionParamType_f params{160, 480, 39, U32_RAW_Hamming480, 1};
  _FeatureExtractionDataType_f fe{};
  std::vector<u64> work;
  _EpdDataType_f epd{};
  std::vector<u64> norm_block = std::vector<u64>(MultipleFeatureNormalizer_get_size_f() / 8);
  // Points into norm_block, which must therefore be declared first; a copied Float would still
  // point at the original's storage.
  _MultipleFeatureNormalizerDataType_f* norm = reinterpret_cast<_MultipleFeatureNormalizerDataType_f*>(norm_block.data());
  std::vector<float> samples;
  int next = 0;
  Float() {
    u32 size = 0;
    FeatureExtraction_getTotalBufferSize_f(&params, &size);
    work.assign(size / 8, 0);
    FeatureExtraction_init_f(&fe, &params, reinterpret_cast<u8*>(work.data()));
    Epd_init_f(&epd, 39.0625f, -86.28125f);
    const float decay = 1.0f / 4096;
    MultipleFeatureNormalizer_init_f(norm, &decay);
    // Converted ahead of the warm-up, which already reads samples, and outside the timed loop.
    for (i16 s : signal()) samples.push_back(8.0f * s);
    for (int i = 0; i < 64; ++i) frame(2);
  }
  void frame(int modes) {
    float* f = nullptr;
    const float* b = &samples[next * kBlock];
    next = (next + 1) % kBlocks;
    if (FeatureExtraction_extract_feature_f(&fe, b, &f) != 0 || modes == 0) return;
    u16 state = 0;
    Epd_process_f(&epd, &state, f[12]);
    MultipleFeatureNormalizer_put_f(norm, f);
    float* y = nullptr;
    if (MultipleFeatureNormalizer_available_f(norm) == 0) {
      MultipleFeatureNormalizer_MVA_f(norm, &y);
      if (modes == 2) MultipleFeatureNormalizer_MRA_f(norm, &y);
      MultpleFeatureNormalizer_pop_f(norm);
    }
    benchmark::DoNotOptimize(y);
    benchmark::DoNotOptimize(state);
  }
};

template <class Chain>
void BM_GmmFrontEndChain(benchmark::State& state) {
  // Building the chain also builds the signal on first use, all before timing starts.
  Chain chain;
  const int modes = static_cast<int>(state.range(0));
  for (auto _ : state) chain.frame(modes);
  state.SetLabel(modes == 0 ? "front end" : modes == 1 ? "+ EPD + MVA" : "+ EPD + MVA + MRA");
}
BENCHMARK_TEMPLATE(BM_GmmFrontEndChain, Fixed)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kNanosecond);
BENCHMARK_TEMPLATE(BM_GmmFrontEndChain, Float)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kNanosecond);

}  // namespace
