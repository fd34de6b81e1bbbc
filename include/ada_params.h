// The augmentation record: which built-in noises (0 car, 1 music, 2 party, 3 radio) are mixed at
// which SNRs, the clean repeats, the pitch, tempo, level and reverberation copies, and the
// noise and SNR of the second-stage enrollment. 548 bytes of fixed layout, embedded whole in
// the override blocks; the reserved ranges are never read.
#pragma once

#include <cstddef>

#include "kenvar/kenvar_types.h"

struct ada_params {
  u8 noiseEnable[4];          // noise i is mixed when byte i is non-zero
  u8 reserved0[8];
  i32 numSnrPerNoise[4];      // SNRs listed for noise i (0 to 10 are read)
  u8 reserved1[24];
  i32 snrPerNoise[4][10];     // dB
  u8 reserved2[240];
  i32 numCleanRepeat;         // clean copies of each augmented recording
  u8 pitchUp;                 // one pitch-raised copy per recording
  u8 tempoChange;             // a slower and a faster copy per recording
  u8 levelShift;              // one level-shifted copy (only without normalisation)
  u8 reverb;                  // one reverberated copy
  i32 stage2NoiseIndex;       // second-stage enrollment noise, 0 to 3
  float stage2Snr;            // second-stage enrollment SNR, dB
  u8 reserved3[80];
};

static_assert(sizeof(ada_params) == 548);
static_assert(alignof(ada_params) <= 4);
static_assert(offsetof(ada_params, noiseEnable) == 0);
static_assert(offsetof(ada_params, reserved0) == 4);
static_assert(offsetof(ada_params, numSnrPerNoise) == 12);
static_assert(offsetof(ada_params, reserved1) == 28);
static_assert(offsetof(ada_params, snrPerNoise) == 52);
static_assert(offsetof(ada_params, reserved2) == 212);
static_assert(offsetof(ada_params, numCleanRepeat) == 452);
static_assert(offsetof(ada_params, pitchUp) == 456);
static_assert(offsetof(ada_params, tempoChange) == 457);
static_assert(offsetof(ada_params, levelShift) == 458);
static_assert(offsetof(ada_params, reverb) == 459);
static_assert(offsetof(ada_params, stage2NoiseIndex) == 460);
static_assert(offsetof(ada_params, stage2Snr) == 464);
static_assert(offsetof(ada_params, reserved3) == 468);
