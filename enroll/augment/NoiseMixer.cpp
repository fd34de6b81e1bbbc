// Noise mixer operations over the shared audio kernels.
#include "NoiseMixer.h"

#include <cmath>
#include <limits>

#include "core/dsp/dsp_kernels.h"

namespace {

// Samples of a recording; a recording without an array counts as empty.
u32 countOf(const KenvarUserRecording& r) { return r.samples.get() != nullptr ? r.numSamples : 0; }

// A new recording of n samples for a kernel to fill.
KenvarUserRecording fresh(u32 n) { return KenvarUserRecording(nullptr, n); }

// The kernel works in place on the recording's sample array, which is why getNormalizedSample
// passes in a clone while the other callers pass a result they have just built.
KenvarUserRecording normalisedIf(KenvarUserRecording r, unsigned int normalise) {
  if (normalise != 0) kv::dsp::peak_normalise(r.samples.get(), r.numSamples);
  return r;
}

// The length calculation and the shift itself must use this same rule, or the output buffer could
// differ from what the kernel writes.
constexpr kv::dsp::PitchShiftRule kPitchRule{0, true};

}  // namespace

NoiseMixer::NoiseMixer() = default;
NoiseMixer::~NoiseMixer() = default;

// Mean square in decibels relative to an amplitude of 1: a constant 100 has mean square 10000 and
// gives 40 dB. All-zero samples give minus infinity, empty input gives NaN.
double NoiseMixer::GetPowerSignal(const short* samples, int count) {
  if (samples == nullptr || count <= 0) return std::numeric_limits<double>::quiet_NaN();
  double sum = 0.0;
  for (int i = 0; i < count; ++i) sum += static_cast<double>(samples[i]) * samples[i];
  return 10.0 * std::log10(sum / count);
}

double NoiseMixer::GetPowerSignal(const KenvarUserRecording& recording) {
  const u32 n = countOf(recording);
  if (n == 0) return std::numeric_limits<double>::quiet_NaN();
  double sum = 0.0;
  for (u32 i = 0; i < n; ++i) sum += static_cast<double>(recording.samples[i]) * recording.samples[i];
  return 10.0 * std::log10(sum / n);
}

// The first array must hold 159 samples more than the second, so count = 320 needs 479 samples in
// a. Invalid input returns 0, which a caller cannot tell from an index of 0.
int NoiseMixer::GetBestIdx(const short* a, short* b, int count) {
  if (a == nullptr || b == nullptr || count <= 0) return 0;
  return static_cast<int>(kv::dsp::best_lag(a, 159u + static_cast<u64>(count), b, static_cast<u32>(count)));
}

KenvarUserRecording NoiseMixer::conv(const KenvarUserRecording& recording, const float* response, unsigned int taps) {
  const u32 n = countOf(recording);
  KenvarUserRecording out = fresh(n);
  // With a null response the result still has n samples, but no convolution is run.
  if (n == 0 || response == nullptr) return out;
  // Two work floats per sample; the unsigned long factor widens the product beyond 32 bits where
  // that type is 64 bits wide.
  zeb::vector<float> work(2ul * n, 0.0f);
  kv::dsp::conv_every16(recording.samples.get(), n, response, taps, out.samples.get(), work.data());
  return out;
}

KenvarUserRecording NoiseMixer::getTempoShiftedSample(const KenvarUserRecording& recording, float factor,
                                                      unsigned int normalise) {
  const u32 n = countOf(recording);
  if (n < 800) return KenvarUserRecording();
  const u32 cap = kv::dsp::tempo_capacity(n, factor);
  if (cap == 0) return KenvarUserRecording();
  // The buffer is sized for the capacity the kernel reports, and only the count samples it
  // actually produced go into the result.
  zeb::vector<short> out(cap, short{0});
  const u32 count = kv::dsp::tempo_overlap_add(recording.samples.get(), n, factor, out.data());
  return normalisedIf(KenvarUserRecording(out.data(), count), normalise);
}

KenvarUserRecording NoiseMixer::getNormalizedSample(const KenvarUserRecording& recording) {
  return normalisedIf(recording.clone(), 1);
}

KenvarUserRecording NoiseMixer::getPitchShiftedSample(const KenvarUserRecording& recording, double* filter,
                                                      unsigned short taps, unsigned short up, unsigned short down,
                                                      unsigned int normalise) {
  const u32 n = countOf(recording);
  // The length is computed first because it sizes the output; a length of 0 ends in an empty
  // recording before any kernel runs.
  const u32 len = kv::dsp::pitch_shift_length(n, filter, taps, up, down, kPitchRule);
  if (len == 0) return KenvarUserRecording();
  KenvarUserRecording out = fresh(len);
  zeb::vector<double> scratch(n, 0.0);
  kv::dsp::pitch_shift(recording.samples.get(), n, filter, taps, up, down, kPitchRule, out.samples.get(),
                       scratch.data());
  return normalisedIf(out, normalise);
}

KenvarUserRecording NoiseMixer::getLevelShiftedSample(const KenvarUserRecording& recording) {
  const u32 n = countOf(recording);
  KenvarUserRecording out = fresh(n);
  if (n == 0) return out;
  kv::dsp::level_shift(recording.samples.get(), n, out.samples.get(), kv::dsp::LevelGainRule::kTargetInFloat);
  return out;
}

// One level adjustment follows the reverb in either case: peak normalisation when requested,
// otherwise the level shift. The default response is read as 4000 taps.
KenvarUserRecording NoiseMixer::getReverbSample(const KenvarUserRecording& recording, unsigned int normalise) {
  KenvarUserRecording c = conv(recording, reverb_response_default, 4000);
  if (normalise != 0) return normalisedIf(c, 1);
  return getLevelShiftedSample(c);
}

KenvarUserRecording NoiseMixer::MixNoise(const KenvarUserRecording& speech, const KenvarUserRecording& noise,
                                         float snr, unsigned int normalise) {
  const u32 n = countOf(speech);
  const u32 m = countOf(noise);
  // The noise must be at least as long as the speech, as it is not repeated here: 16000 speech
  // samples with 12000 of noise give an empty recording. Otherwise the result has the speech's
  // length.
  if (m < n || n == 0) return KenvarUserRecording();
  KenvarUserRecording out = fresh(n);
  kv::dsp::noise_mix(speech.samples.get(), n, noise.samples.get(), m, snr, out.samples.get());
  return normalisedIf(out, normalise);
}
