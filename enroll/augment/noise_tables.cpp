// The built-in noise tables under their exported names.
#include "NoiseMixer.h"
#include "enroll/augment/noise_clips.h"

using namespace kv::enroll_data;

extern "C" {
// Inside the braces of extern "C" a namespace-scope const still has internal linkage unless an
// earlier declaration makes it extern, so the export of these names depends on a declaration seen
// before this point.
const short* const car_noise_default = kCarNoise;
const short* const music_noise_default = kMusicNoise;
const short* const party_noise_default = kPartyNoise;
const short* const radio_noise_default = kRadioNoise;
const u32 car_noise_size_default = 80000;
const u32 music_noise_size_default = 80000;
const u32 party_noise_size_default = 106976;
const u32 radio_noise_size_default = 80000;
// Entry i belongs to entry i of noise_size_zad_default, so both arrays must keep one order.
const short* const noise_zad_default[4] = {kCarNoise, kMusicNoise, kPartyNoise, kRadioNoise};
const u32 noise_size_zad_default[4] = {80000, 80000, 106976, 80000};
const short* const noise_udk_default = kPartyNoise;
const short* const noise_udk_keyword_default = kPartyNoise;
const short* const noise_matching_score_default[2] = {kCarNoise, kPartyNoise};
const u32 noise_size_matching_score_default[2] = {80000, 106976};
}

// Sizes count samples, not bytes.
static_assert(sizeof(kCarNoise) / sizeof(kCarNoise[0]) == 80000);
static_assert(sizeof(kPartyNoise) / sizeof(kPartyNoise[0]) == 106976);
