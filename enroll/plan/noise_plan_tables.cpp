// SNRs and names of the built-in noise profiles.
#include "enroll/plan/noise_plan.h"

extern "C" {
// Gives the built-in noise profiles their SNRs, as one count per noise and one flat list per
// purpose. The loaders walk a flat list by these counts, so the counts of a table must add up to
// the length of its list.
const i32 num_snr_per_noise_zad_default[4] = {2, 2, 2, 2};
// Two entries per noise: entries 0 and 1 belong to the first, 2 and 3 to the second.
const float snr_per_noise_zad_default[8] = {12.0f, 24.0f, 12.0f, 24.0f, 12.0f, 24.0f, 12.0f, 24.0f};
const u32 noise_size_udk_default = 106976;
const i32 num_snr_per_noise_udk_default[1] = {2};
const float snr_per_noise_udk_default[2] = {3.0f, 12.0f};
const u32 noise_size_udk_keyword_default = 106976;
const i32 num_snr_per_noise_udk_keyword_default[1] = {2};
const float snr_per_noise_udk_keyword_default[2] = {5.0f, 12.0f};
const i32 num_snr_per_noise_matching_score_default[2] = {1, 1};
const float snr_per_noise_matching_score_default[2] = {0.0f, 3.0f};
const char NOISE_FOR_ZAD_default[4][128] = {"car_noise", "music_noise", "party_noise", "radio_noise"};
const char NOISE_FOR_UDK_default[1][128] = {"party_noise"};
const char NOISE_FOR_UDK_KEYWORD_default[1][128] = {"party_noise"};
const char NOISE_FOR_MATCHING_SCORE_default[2][128] = {"car_noise", "party_noise"};
}
