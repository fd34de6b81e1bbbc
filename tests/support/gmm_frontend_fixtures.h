// Signals and front-end holders shared by the GMM front-end tests.
#pragma once

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "gmm/frontend/mfcc_front_end.h"
#include "gmm/frontend/mfcc_tables.h"

namespace gmmtest {

constexpr int kBlock = 160;

// A linear chirp from f0 to f1 Hz over n samples with white noise, at 16 kHz.
inline std::vector<i16> chirp_with_noise(int n, double amp, double noise, double f0 = 150, double f1 = 6500,
                                         unsigned seed = 7) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> g(0, 1);
  std::vector<i16> x(n);
  const double dur = n / 16000.0;
  for (int i = 0; i < n; ++i) {
    const double t = i / 16000.0;
    const double phase = 2 * std::numbers::pi * (f0 * t + (f1 - f0) * t * t / (2 * dur));
    const double v = amp * std::sin(phase) + noise * g(rng);
    x[i] = static_cast<i16>(std::lround(std::fmax(-32768, std::fmin(32767, v))));
  }
  return x;
}

// Low noise with tone bursts (two formant-like tones): quiet from 0, loud in [on, off) samples.
inline std::vector<i16> bursts(int n, const std::vector<std::pair<int, int>>& loud, double amp, double floor,
                               unsigned seed = 3) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> g(0, 1);
  std::vector<i16> x(n);
  for (int i = 0; i < n; ++i) {
    double v = floor * g(rng);
    for (auto [on, off] : loud)
      if (i >= on && i < off)
        v += amp * (std::sin(2 * std::numbers::pi * 700 * i / 16000.0) + 0.6 * std::sin(2 * std::numbers::pi * 1900 * i / 16000.0));
    x[i] = static_cast<i16>(std::lround(std::fmax(-32768, std::fmin(32767, v))));
  }
  return x;
}

// The fixed front end with its own work area.
struct FixedFrontEnd {
  _FeatureExtractionParamType params{160, 480, 39, aHammingTableL16Q13, 1, 8192};
  _FeatureExtractionDataType state{};
  std::vector<u64> work;
  u32 init_result = 0;

  explicit FixedFrontEnd(u32 startLevel = 8192, u8 deltaMode = 1, i16 length = 480, u16 shift = 160) {
    params.startLevel = startLevel;
    params.deltaMode = deltaMode;
    params.features = deltaMode ? 39 : 13;
    params.length = length;
    params.shift = shift;
    u32 size = 0;
    FeatureExtraction_getTotalBufferSize(&params, &size);
    work.assign(size / 8 + 1, 0);
    init_result = FeatureExtraction_init(&state, &params, reinterpret_cast<u8*>(work.data()));
  }
  u32 push(const i16* block, i16** features) { return FeatureExtraction_extract_feature(&state, block, features); }
};

// The float front end with its own work area.
struct FloatFrontEnd {
  _FeatureExtractionParamType_f params{160, 480, 39, U32_RAW_Hamming480, 1};
  _FeatureExtractionDataType_f state{};
  std::vector<u64> work;
  u32 init_result = 0;

  explicit FloatFrontEnd(u8 deltaMode = 1, i16 length = 480) {
    params.deltaMode = deltaMode;
    params.features = deltaMode ? 39 : 13;
    params.length = length;
    u32 size = 0;
    FeatureExtraction_getTotalBufferSize_f(&params, &size);
    work.assign(size / 8 + 1, 0);
    init_result = FeatureExtraction_init_f(&state, &params, reinterpret_cast<u8*>(work.data()));
  }
  // Samples as the float engine hands them over: scaled by 8.
  u32 push(const i16* block, float** features) {
    float f[kBlock];
    for (int i = 0; i < kBlock; ++i) f[i] = 8.0f * block[i];
    return FeatureExtraction_extract_feature_f(&state, f, features);
  }
};

}  // namespace gmmtest
