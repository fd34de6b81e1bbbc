// Synthetic "phones" for the keyword-builder tests: five sounds (three tones, two noise bands)
// and low noise as silence, a language model whose set-1 units are fitted to the features of
// those sounds (free loop, silence chain), and recordings of unit sequences with jittered
// durations.
#pragma once

#include <cmath>
#include <numbers>
#include <vector>

#include "KenvarUserRecording.h"
#include "enroll/features/RudirEredazFeatureExtraction.h"
#include "support/udk_lm_writer.h"
#include "zeb/zeb_vector.h"

namespace udk_sound {

constexpr int kUnits = 5;
constexpr int kFrame = 160;

struct Rng {
  explicit Rng(u32 seed) : s(seed * 2654435761u + 1u) {}
  double uniform() {  // [0, 1)
    s = s * 1664525u + 1013904223u;
    return (s >> 8) / 16777216.0;
  }
  u32 s;
};

// Samples of one unit (1 .. kUnits) or silence (0), `frames` frames long.
inline void appendSound(std::vector<short>& pcm, int unit, int frames, Rng& rng) {
  const int n = frames * kFrame;
  const double twoPi = 2.0 * std::numbers::pi;
  std::vector<double> freqs, phases;
  if (unit == 1 || unit == 2 || unit == 3) {
    freqs = {unit == 1 ? 440.0 : unit == 2 ? 1200.0 : 2500.0};
  } else if (unit == 4 || unit == 5) {
    const double lo = unit == 4 ? 3000.0 : 300.0, hi = unit == 4 ? 5000.0 : 800.0;
    for (int k = 0; k < 24; ++k) freqs.push_back(lo + (hi - lo) * rng.uniform());
  }
  for (size_t k = 0; k < freqs.size(); ++k) phases.push_back(twoPi * rng.uniform());
  const double amp = freqs.empty() ? 0.0 : 6000.0 / std::sqrt(static_cast<double>(freqs.size()));
  for (int i = 0; i < n; ++i) {
    double v = 40.0 * (rng.uniform() - 0.5);
    for (size_t k = 0; k < freqs.size(); ++k) v += amp * std::sin(twoPi * freqs[k] * i / 16000.0 + phases[k]);
    pcm.push_back(static_cast<short>(std::lround(v)));
  }
}

// A recording: silence, the units with their frame counts, silence. `unitFrames` collects the
// unit (0 silence) of every frame.
inline std::vector<short> sequencePcm(const std::vector<int>& units, const std::vector<int>& frames, int silenceFrames,
                                      u32 seed, std::vector<int>* unitFrames = nullptr) {
  Rng rng(seed);
  std::vector<short> pcm;
  auto add = [&](int unit, int n) {
    appendSound(pcm, unit, n, rng);
    if (unitFrames != nullptr) unitFrames->insert(unitFrames->end(), static_cast<size_t>(n), unit);
  };
  add(0, silenceFrames);
  for (size_t k = 0; k < units.size(); ++k) add(units[k], frames[k]);
  add(0, silenceFrames);
  return pcm;
}

// Durations around `mean` frames, jittered by up to +-jitter.
inline std::vector<int> jittered(size_t count, int mean, int jitter, u32 seed) {
  Rng rng(seed + 77u);
  std::vector<int> out;
  for (size_t k = 0; k < count; ++k) out.push_back(mean - jitter + static_cast<int>(rng.uniform() * (2 * jitter + 1)));
  return out;
}

inline KenvarUserRecording recording(const std::vector<short>& pcm) {
  return KenvarUserRecording(pcm.data(), static_cast<u32>(pcm.size()));
}

inline zeb::vector<KenvarUserRecording> recordings(const std::vector<std::vector<short>>& pcms) {
  zeb::vector<KenvarUserRecording> out;
  for (const auto& p : pcms) out.push_back(recording(p));
  return out;
}

// Mode-0 features of a recording as floats.
inline std::vector<std::vector<float>> features(const std::vector<short>& pcm) {
  RudirEredazFeatureExtraction fx;
  fx.Init();
  const KenvarAudioFeatureBuffer buf = fx.ExtractionFeatures(recording(pcm), 0);
  fx.Release();
  std::vector<std::vector<float>> out;
  for (u32 t = 0; t < buf.getNumFrames(); ++t) {
    std::vector<float> f;
    for (u64 d = 0; d < buf.features[t].size(); ++d) f.push_back(buf.features[t][d] / 2048.0f);
    out.push_back(f);
  }
  return out;
}

// Free loop over the five units with the silence chain; units and the three silence states
// fitted to the frames of calibration recordings (every unit in several orders), frames near a
// boundary left out; the filler fitted to every frame.
inline kvtest::UdkLanguageModel fittedModel() {
  kvtest::UdkLanguageModel lm = kvtest::udk_free_loop_model(kUnits, 1, true, 3);
  std::vector<std::vector<std::vector<float>>> byUnit(kUnits + 1);
  std::vector<std::vector<float>> all;
  const std::vector<std::vector<int>> orders = {{1, 2, 3, 4, 5}, {5, 3, 1, 4, 2}, {2, 4, 1, 5, 3}, {3, 5, 2, 1, 4}};
  for (size_t o = 0; o < orders.size(); ++o) {
    std::vector<int> unitOf;
    const std::vector<short> pcm = sequencePcm(orders[o], jittered(5, 20, 4, static_cast<u32>(o)), 30, 100u + static_cast<u32>(o), &unitOf);
    const std::vector<std::vector<float>> x = features(pcm);
    for (size_t t = 3; t + 3 < x.size() && t + 3 < unitOf.size(); ++t) {
      all.push_back(x[t]);
      if (unitOf[t - 3] != unitOf[t] || unitOf[t + 3] != unitOf[t]) continue;
      byUnit[static_cast<size_t>(unitOf[t])].push_back(x[t]);
    }
  }
  for (int u = 1; u <= kUnits; ++u) lm.set1.states[static_cast<size_t>(u)] = {kvtest::udk_fit_gaussian(byUnit[static_cast<size_t>(u)], 1e-2f)};
  for (int s = kUnits + 1; s <= kUnits + 3; ++s) lm.set1.states[static_cast<size_t>(s)] = {kvtest::udk_fit_gaussian(byUnit[0], 1e-2f)};
  const kvtest::UdkGaussian filler = kvtest::udk_fit_gaussian(all, 1e-2f);
  lm.set2.states = {{filler}, {filler}};
  return lm;
}

}  // namespace udk_sound
