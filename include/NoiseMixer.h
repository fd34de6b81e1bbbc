// Augmentation of enrollment recordings: noise at a target SNR, tempo and pitch changes, level
// shift and normalisation, reverberation; and the noise profiles that pair a noise with the SNRs
// it is mixed at. Every operation is static, leaves its input as it was and returns a new
// recording; an operation that cannot run returns an empty one (noise shorter than the speech,
// no filter or a zero factor for the pitch shift, fewer than 800 samples for the tempo change).
//
//   KenvarUserRecording noisy = NoiseMixer::MixNoise(speech, KenvarUserRecording(car_noise_default,
//                                                    car_noise_size_default), 10.0f, 0);
//
// "Normalise" (a non-zero normalise argument, and getNormalizedSample) puts the peak at 8192, a
// quarter of full scale.
#pragma once

#include "KenvarUserRecording.h"
#include "zeb/zeb_vector.h"
#include "kenvar/kenvar_export.h"
#include "kenvar/kenvar_types.h"

class KENVAR_EXPORT NoiseMixer {
 public:
  NoiseMixer();
  ~NoiseMixer();

  // 10 log10(sum of s^2 / count) in double: minus infinity for silence, NaN for no samples.
  static double GetPowerSignal(const short* samples, int count);
  static double GetPowerSignal(const KenvarUserRecording& recording);
  // The lag l in 0..159 with the smallest sum over i < count of (a[l + i] - b[i])^2, the first one
  // kept; 0 when none is below 2^31. Reads a[0 .. 158 + count].
  static int GetBestIdx(const short* a, short* b, int count);
  // Convolution with every 16th tap of the response (taps below the recording's length only).
  static KenvarUserRecording conv(const KenvarUserRecording& recording, const float* response, unsigned int taps);
  // Tempo changed by factor (0.7 slower, 1.3 faster), pitch kept; at most n / factor samples.
  static KenvarUserRecording getTempoShiftedSample(const KenvarUserRecording& recording, float factor,
                                                   unsigned int normalise);
  static KenvarUserRecording getNormalizedSample(const KenvarUserRecording& recording);
  // Resampled by up / down through the filter: n up / down samples. Values that do not fit in
  // 16 bits are clamped.
  static KenvarUserRecording getPitchShiftedSample(const KenvarUserRecording& recording, double* filter,
                                                   unsigned short taps, unsigned short up, unsigned short down,
                                                   unsigned int normalise);
  // Peak moved by +10, +5, -5 or -10 dB by its level (at or below -20, -15, -10 dBFS, above).
  static KenvarUserRecording getLevelShiftedSample(const KenvarUserRecording& recording);
  // Convolved with reverb_response_default, then normalised or level-shifted.
  static KenvarUserRecording getReverbSample(const KenvarUserRecording& recording, unsigned int normalise);
  // Speech plus the noise (from its first sample) at snr dB below the speech's power; a silent
  // noise gives a copy of the speech.
  static KenvarUserRecording MixNoise(const KenvarUserRecording& speech, const KenvarUserRecording& noise, float snr,
                                      unsigned int normalise);
};

// A noise and the SNRs (dB) it is mixed at, in order. Copies share the noise and copy the SNRs;
// as with every zeb::vector assignment, assigning a profile without SNRs keeps the target's.
class KENVAR_EXPORT KenvarNoiseProfile {
 public:
  KenvarNoiseProfile();
  KenvarNoiseProfile(const KenvarUserRecording& noise, zeb::vector<float> snrs);
  KenvarNoiseProfile(const KenvarNoiseProfile& other);
  KenvarNoiseProfile& operator=(const KenvarNoiseProfile& other);
  ~KenvarNoiseProfile();

  KenvarUserRecording& getNoise();
  u32 getNumSnrs();
  // 0 for an index outside the list.
  float getSnr(int i);

  KenvarUserRecording noise;
  zeb::vector<float> snrs;
};

// Built-in data: four noise clips (16-bit PCM at 16 kHz), the room response and the pitch shift's
// interpolation filter.
extern "C" {
KENVAR_EXPORT extern const short* const car_noise_default;    // 80000 samples
KENVAR_EXPORT extern const short* const music_noise_default;  // 80000
KENVAR_EXPORT extern const short* const party_noise_default;  // 106976
KENVAR_EXPORT extern const short* const radio_noise_default;  // 80000
KENVAR_EXPORT extern const u32 car_noise_size_default;
KENVAR_EXPORT extern const u32 music_noise_size_default;
KENVAR_EXPORT extern const u32 party_noise_size_default;
KENVAR_EXPORT extern const u32 radio_noise_size_default;
// Car, music, party, radio: the noise index of the augmentation record.
KENVAR_EXPORT extern const short* const noise_zad_default[4];
KENVAR_EXPORT extern const u32 noise_size_zad_default[4];
// The party clip.
KENVAR_EXPORT extern const short* const noise_udk_default;
KENVAR_EXPORT extern const short* const noise_udk_keyword_default;
// Car and party.
KENVAR_EXPORT extern const short* const noise_matching_score_default[2];
KENVAR_EXPORT extern const u32 noise_size_matching_score_default[2];
// 4000 taps, the largest 0.5 at index 140.
KENVAR_EXPORT extern const float reverb_response_default[4000];
// 420 symmetric taps summing to 1: a low-pass to about 7 kHz of the 16 kHz signal at 13 times
// its rate.
KENVAR_EXPORT extern const double pitch_shift_filter_default[420];
}
