// The enrollment augmentation plan: a user's recordings expanded into the training list (clean
// copies, noise copies at listed SNRs raised by one SNR compensation, and level, tempo, pitch and
// reverberation variants), decided by an augmentation record or, without one, by the purpose:
// noise profiles from the parameter store under the purpose's prefix, else built-in ones. One
// "JNILOG" error line is logged per copy.
//
//   zeb::vector<KenvarUserRecording> training;
//   xmo::mixNoise(xmo::KENVAR_NOISE_MIX_PREDEFINED_KEYWORD, recordings, training, 0, 3, nullptr, snrs);
#pragma once

#include "NoiseMixer.h"
#include "ada_params.h"
#include "zeb/zeb_vector.h"
#include "kenvar/kenvar_export.h"
#include "kenvar/kenvar_types.h"

namespace xmo {

enum kenvar_noise_mix_purpose : u32 {
  KENVAR_NOISE_MIX_PREDEFINED_KEYWORD = 0,
  KENVAR_NOISE_MIX_USER_DEFINED_KEYWORD = 1,
  KENVAR_NOISE_MIX_USER_DEFINED_KEYWORD_MODEL = 2,
  KENVAR_NOISE_MIX_MATCHING_SCORE = 3,
};

// Profiles of a prefix ("NOISE_FOR_ZAD", "NOISE_FOR_UDK", "NOISE_FOR_UDK_KEYWORD") from the
// parameter store, appended: 0; 1 with nothing appended for a null prefix, a missing, empty or
// inconsistent key, or a key longer than 254 characters.
KENVAR_EXPORT u32 createNoiseProfiles(const char* prefix, zeb::vector<KenvarNoiseProfile>& profiles);
// Built-in profiles, appended in order.
KENVAR_EXPORT void loadDefaultZADNoiseProfile(zeb::vector<KenvarNoiseProfile>& profiles);
KENVAR_EXPORT void loadDefaultUDKNoiseProfile(zeb::vector<KenvarNoiseProfile>& profiles);
KENVAR_EXPORT void loadDefaultUDKKeywordNoiseProfile(zeb::vector<KenvarNoiseProfile>& profiles);
KENVAR_EXPORT void loadDefaultMachingScoreNoiseProfile(zeb::vector<KenvarNoiseProfile>& profiles);

// Appends the copies of every recording to out (not cleared): 0; 1 with nothing appended or
// logged for a purpose above 3 without ada. The first augmentCount recordings get the clean
// repeats and the noise copies, the others one clean copy; ada adds its variants to every
// recording. normaliseRecordings asks every operation for peak normalisation and suppresses the
// level-shift copy. snrs (the recordings' SNRs) set the compensation min(max(20 - mean, 0), 10).
KENVAR_EXPORT u32 mixNoise(kenvar_noise_mix_purpose purpose, const zeb::vector<KenvarUserRecording>& recordings,
                           zeb::vector<KenvarUserRecording>& out, unsigned int normaliseRecordings,
                           unsigned int augmentCount, ada_params* ada, zeb::vector<float> snrs);

}  // namespace xmo

// Built-in plan tables: the SNRs of the default profiles and the noise names in the form the
// prefix keys take (128-character entries; not read by the library).
extern "C" {
KENVAR_EXPORT extern const i32 num_snr_per_noise_zad_default[4];
KENVAR_EXPORT extern const float snr_per_noise_zad_default[8];
KENVAR_EXPORT extern const u32 noise_size_udk_default;
KENVAR_EXPORT extern const i32 num_snr_per_noise_udk_default[1];
KENVAR_EXPORT extern const float snr_per_noise_udk_default[2];
KENVAR_EXPORT extern const u32 noise_size_udk_keyword_default;
KENVAR_EXPORT extern const i32 num_snr_per_noise_udk_keyword_default[1];
KENVAR_EXPORT extern const float snr_per_noise_udk_keyword_default[2];
KENVAR_EXPORT extern const i32 num_snr_per_noise_matching_score_default[2];
KENVAR_EXPORT extern const float snr_per_noise_matching_score_default[2];
KENVAR_EXPORT extern const char NOISE_FOR_ZAD_default[4][128];
KENVAR_EXPORT extern const char NOISE_FOR_UDK_default[1][128];
KENVAR_EXPORT extern const char NOISE_FOR_UDK_KEYWORD_default[1][128];
KENVAR_EXPORT extern const char NOISE_FOR_MATCHING_SCORE_default[2][128];
}
