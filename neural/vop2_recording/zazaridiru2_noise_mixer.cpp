// Second-stage augmentation over the shared audio kernels.
#include "neural/vop2_recording/zazaridiru2_noise_mixer.h"

#include "core/dsp/dsp_kernels.h"
#include "zeb/zeb_vector.h"

namespace {

using Recording = Zazaridiru2UserRecording;

// Samples of a recording; a recording without an array counts as empty.
u32 countOf(const Recording& r) { return r.samples.get() != nullptr ? r.numSamples : 0; }

// The parameter is a copy of the recording object, but its samples are changed in place. Pass only
// a freshly made recording, or the caller's input changes too.
Recording normalisedIf(Recording r, u32 normalise) {
  if (normalise != 0) kv::dsp::peak_normalise(r.samples.get(), r.numSamples);
  return r;
}

// Filtered values are kept in double before the scaling by the down factor (no 16-bit hold);
// inputs and outputs past 102400 samples give no output.
constexpr kv::dsp::PitchShiftRule kPitchRule{102400, false};

}  // namespace

Zazaridiru2NoiseMixer::Zazaridiru2NoiseMixer() = default;
Zazaridiru2NoiseMixer::~Zazaridiru2NoiseMixer() = default;

Recording Zazaridiru2NoiseMixer::MixNoise(const Recording& speech, const Recording& noise, float snr,
                                          u32 normalise) {
  const u32 n = countOf(speech);
  const u32 m = countOf(noise);
  if (n == 0 || m < n) return Recording();
  // A null source with a count allocates n zero samples, which serve as the output buffer here and
  // in the operations below.
  Recording out(nullptr, n);
  kv::dsp::noise_mix(speech.samples.get(), n, noise.samples.get(), m, snr, out.samples.get());
  return normalisedIf(out, normalise);
}

Recording Zazaridiru2NoiseMixer::getNormalizedSample(const Recording& recording) {
  // The clone is required, since normalising in place would otherwise write to the samples of the
  // input.
  return normalisedIf(recording.clone(), 1);
}

Recording Zazaridiru2NoiseMixer::zazaridiru2_conv(const Recording& recording, const float* response,
                                                  u32 responseLength, u32 levelShift, u32 normalise) {
  const u32 n = countOf(recording);
  Recording out(nullptr, n);  // no response: no taps, silence
  if (n == 0) return out;
  if (response != nullptr && responseLength != 0) {
    zeb::vector<float> work(2ul * n, 0.0f);
    kv::dsp::conv_every16(recording.samples.get(), n, response, responseLength, out.samples.get(), work.data());
  }
  // Normalising wins over the level shift: when both are asked for, only the normalising is done.
  if (normalise != 0) return normalisedIf(out, 1);
  if (levelShift != 0) return getLevelShiftedSample(out);
  return out;
}

Recording Zazaridiru2NoiseMixer::getLevelShiftedSample(const Recording& recording) {
  const u32 n = countOf(recording);
  Recording out(nullptr, n);  // a silent recording stays silent
  if (n == 0) return out;
  kv::dsp::level_shift(recording.samples.get(), n, out.samples.get(), kv::dsp::LevelGainRule::kQuotientInFloat);
  return out;
}

Recording Zazaridiru2NoiseMixer::getTempoShiftedSample(const Recording& recording, float ratio, u32 normalise) {
  const u32 n = countOf(recording);
  if (n < 800) return Recording();
  // An upper bound for the buffer; the kernel returns how many samples it really wrote, and only
  // those are copied into the result.
  const u32 cap = kv::dsp::tempo_capacity(n, ratio);
  if (cap == 0) return Recording();
  zeb::vector<short> out(cap, short{0});
  const u32 count = kv::dsp::tempo_overlap_add(recording.samples.get(), n, ratio, out.data());
  return normalisedIf(Recording(out.data(), count), normalise);
}

Recording Zazaridiru2NoiseMixer::getPitchShiftedSample(const Recording& recording, double* filter, u16 taps, u16 up,
                                                       u16 down, u32 normalise) {
  const u32 n = countOf(recording);
  // The length and the filtering must use the same arguments and rule, because this value sizes
  // the buffer that pitch_shift fills. Zero means the request is refused.
  const u32 len = kv::dsp::pitch_shift_length(n, filter, taps, up, down, kPitchRule);
  if (len == 0) return Recording();
  Recording out(nullptr, len);
  // One double per input sample, for the intermediate values that are not held to 16 bits.
  zeb::vector<double> scratch(n, 0.0);
  kv::dsp::pitch_shift(recording.samples.get(), n, filter, taps, up, down, kPitchRule, out.samples.get(),
                       scratch.data());
  return normalisedIf(out, normalise);
}
