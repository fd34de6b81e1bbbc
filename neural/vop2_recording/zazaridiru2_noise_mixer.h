// Augmented copies of second-stage verification recordings: noise at a target SNR,
// reverberation, tempo and pitch changes, level shift and normalisation. Every operation is
// static, leaves its input as it was and returns a new recording; an operation that cannot run
// returns an empty one, the only failure signal (callers test the count).
//
// "Normalise" (a non-zero normalise argument, and getNormalizedSample) puts the peak at 8192, a
// quarter of full scale; a silent recording stays silent.
#pragma once

#include "Zazaridiru2UserRecording.h"
#include "kenvar/kenvar_export.h"
#include "kenvar/kenvar_types.h"

class KENVAR_EXPORT Zazaridiru2NoiseMixer {
 public:
  Zazaridiru2NoiseMixer();
  ~Zazaridiru2NoiseMixer();

  // Speech plus the noise (from its first sample) at snr dB below the speech's power, the noise
  // power taken over all its samples. Empty when the speech is empty or the noise shorter; a
  // silent noise gives the speech.
  static Zazaridiru2UserRecording MixNoise(const Zazaridiru2UserRecording& speech,
                                           const Zazaridiru2UserRecording& noise, float snr, u32 normalise);
  static Zazaridiru2UserRecording getNormalizedSample(const Zazaridiru2UserRecording& recording);
  // Convolution with every 16th tap of the response (taps below the recording's length only),
  // then normalised, or with levelShift level-shifted.
  static Zazaridiru2UserRecording zazaridiru2_conv(const Zazaridiru2UserRecording& recording, const float* response,
                                                   u32 responseLength, u32 levelShift, u32 normalise);
  // Peak moved by +10, +5, -5 or -10 dB by its level (at or below -20, -15, -10 dBFS, above).
  static Zazaridiru2UserRecording getLevelShiftedSample(const Zazaridiru2UserRecording& recording);
  // Tempo changed by ratio (0.7 slower, 1.3 faster), pitch kept: at most n / ratio samples, empty
  // below 800 input samples.
  static Zazaridiru2UserRecording getTempoShiftedSample(const Zazaridiru2UserRecording& recording, float ratio,
                                                        u32 normalise);
  // Resampled by up / down through the filter: n up / down samples; empty past 102400 samples in
  // or out.
  static Zazaridiru2UserRecording getPitchShiftedSample(const Zazaridiru2UserRecording& recording, double* filter,
                                                        u16 taps, u16 up, u16 down, u32 normalise);
};
