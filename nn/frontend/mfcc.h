// Speech front end: 16 kHz PCM in blocks of 160 samples becomes one feature vector per 10 ms
// (mode 0 MFCC with deltas, 1 log mel, 2 PCEN, 3 linear mel, 4 spectrum). All state lives in the
// caller's fixed-size record, which also lies in place inside network images; nothing allocates.
#pragma once

#include <stddef.h>

#include "kenvar/kenvar_export.h"
#include "kenvar/kenvar_types.h"

#define FRAME_SHIFT 160
#define N_CHANS_MEL 40

extern "C" {

typedef float feat_type_v2p1;

// PCEN parameters and state of mode 2, sharing the bytes of mode 0's cepstral ring.
typedef struct MfccPcen_V2P1 {
  float delta[N_CHANS_MEL];
  float r[N_CHANS_MEL];
  float offset[N_CHANS_MEL];
  float smoother[N_CHANS_MEL];
  float work[N_CHANS_MEL];
} MfccPcen_V2P1;

// The record (10720 bytes, little-endian; part of the network image format).
typedef struct Mfcc_V2P1 {
  i32 mode;              // 0..4
  i32 energy_threshold;  // start gate: RMS in sample units
  u32 gate_armed;        // nonzero while the start gate is closed
  i32 band_count;        // 22 (mode 0), 40 (modes 1..3), 514 (mode 4)
  i32 ring_index;        // 0..8, mode 0 only
  i32 frame_counter;     // -3 after initialisation
  i32 discarded_frames;  // blocks dropped by the start gate
  u8 reserved0[20];
  float history[480];  // samples, oldest first
  u8 fft_area[4096];   // the 512-float FFT input starts at its first 2048-byte boundary
  float spectrum[512];  // 256 complex bins
  u8 reserved1[8];
  float power[256];  // magnitudes (mode 0) or powers (modes 1..3)
  union {
    float log_bands[22];            // mode 0
    float pcen_alpha[N_CHANS_MEL];  // mode 2
  };
  union {
    float ring[9][39];  // mode 0: c1..c12, c0, 13 deltas, 13 delta-deltas per row
    MfccPcen_V2P1 pcen;  // mode 2
  };
  u8 reserved2[4];
  float* fft_input;  // set at initialisation
} Mfcc_V2P1;

static_assert(sizeof(MfccPcen_V2P1) == 800, "MfccPcen_V2P1 size");
static_assert(sizeof(Mfcc_V2P1) == 10720, "Mfcc_V2P1 size");
static_assert(offsetof(Mfcc_V2P1, mode) == 0, "Mfcc_V2P1 layout");
static_assert(offsetof(Mfcc_V2P1, energy_threshold) == 4, "Mfcc_V2P1 layout");
static_assert(offsetof(Mfcc_V2P1, gate_armed) == 8, "Mfcc_V2P1 layout");
static_assert(offsetof(Mfcc_V2P1, band_count) == 12, "Mfcc_V2P1 layout");
static_assert(offsetof(Mfcc_V2P1, ring_index) == 16, "Mfcc_V2P1 layout");
static_assert(offsetof(Mfcc_V2P1, frame_counter) == 20, "Mfcc_V2P1 layout");
static_assert(offsetof(Mfcc_V2P1, discarded_frames) == 24, "Mfcc_V2P1 layout");
static_assert(offsetof(Mfcc_V2P1, reserved0) == 28, "Mfcc_V2P1 layout");
static_assert(offsetof(Mfcc_V2P1, history) == 48, "Mfcc_V2P1 layout");
static_assert(offsetof(Mfcc_V2P1, fft_area) == 1968, "Mfcc_V2P1 layout");
static_assert(offsetof(Mfcc_V2P1, spectrum) == 6064, "Mfcc_V2P1 layout");
static_assert(offsetof(Mfcc_V2P1, reserved1) == 8112, "Mfcc_V2P1 layout");
static_assert(offsetof(Mfcc_V2P1, power) == 8120, "Mfcc_V2P1 layout");
static_assert(offsetof(Mfcc_V2P1, log_bands) == 9144, "Mfcc_V2P1 layout");
static_assert(offsetof(Mfcc_V2P1, pcen_alpha) == 9144, "Mfcc_V2P1 layout");
static_assert(offsetof(Mfcc_V2P1, ring) == 9304, "Mfcc_V2P1 layout");
static_assert(offsetof(Mfcc_V2P1, pcen) == 9304, "Mfcc_V2P1 layout");
static_assert(offsetof(Mfcc_V2P1, pcen.r) == 9464, "Mfcc_V2P1 layout");
static_assert(offsetof(Mfcc_V2P1, pcen.offset) == 9624, "Mfcc_V2P1 layout");
static_assert(offsetof(Mfcc_V2P1, pcen.smoother) == 9784, "Mfcc_V2P1 layout");
static_assert(offsetof(Mfcc_V2P1, pcen.work) == 9944, "Mfcc_V2P1 layout");
static_assert(offsetof(Mfcc_V2P1, reserved2) == 10708, "Mfcc_V2P1 layout");
static_assert(offsetof(Mfcc_V2P1, fft_input) == 10712, "Mfcc_V2P1 layout");

// Built-in tables.
KENVAR_EXPORT extern const float hamming_window_v2p1[480];
KENVAR_EXPORT extern const i32 mel_filter_start_v2p1[22];
KENVAR_EXPORT extern const i32 mel_filter_len_v2p1[22];
KENVAR_EXPORT extern const i32 mel_filter_offset_v2p1[22];
KENVAR_EXPORT extern const float mel_filter_v2p1[480];
KENVAR_EXPORT extern const i32 mel_filter_start_40_v2p1[40];
KENVAR_EXPORT extern const i32 mel_filter_len_40_v2p1[40];
KENVAR_EXPORT extern const i32 mel_filter_offset_40_v2p1[40];
KENVAR_EXPORT extern const float mel_filter_40_v2p1[494];
KENVAR_EXPORT extern const float dct_table_v2p1[12][22];
KENVAR_EXPORT extern const float cepstrum_weights_v2p1[12];
// The 22-band bank per bin (not read by the front end): the band whose falling edge covers the
// bin (-1 below the first band, -2 for bin 0) and its weight; the next band gets one minus it.
KENVAR_EXPORT extern const i32 filter_bank_indices_v2p1[256];
KENVAR_EXPORT extern const float mel_weights_v2p1[256];

// Stores 10720 in *size; with a buffer of at least that size zero-fills it, stores mode and
// threshold and returns it, otherwise returns null.
KENVAR_EXPORT Mfcc_V2P1* mfcc_new_v2p1(void* buffer, u64* size, i32 mode, i32 energy_threshold);
// The record at the cursor; the cursor advances by 10720.
KENVAR_EXPORT Mfcc_V2P1* mfcc_load_v2p1(u8** cursor);
// Arms the record (gate closed, frame counter -3); 1 for a mode outside 0..4, else 0.
KENVAR_EXPORT i32 mfcc_init_v2p1(Mfcc_V2P1* mfcc);
// One 10 ms step: 0 (LAYER_DONE) when a feature vector (feature-dimension floats) was written to
// out, 2 (LAYER_NEEDS_INPUT) when none was. A record whose mode is outside 0..4 writes nothing and
// answers 2.
KENVAR_EXPORT i32 mfcc_process_v2p1(Mfcc_V2P1* mfcc, const i16* pcm, float* out);
KENVAR_EXPORT i32 mfcc_get_discarded_frames_v2p1(const Mfcc_V2P1* mfcc);
// Calls after the gate opens that answer 2 before the first vector: 6 in mode 0, else 2.
KENVAR_EXPORT i32 mfcc_get_initial_delay_v2p1(const Mfcc_V2P1* mfcc);
// (frame counter + 1 + discarded frames + initial delay) x 10 ms.
KENVAR_EXPORT i32 mfcc_get_duration_v2p1(const Mfcc_V2P1* mfcc);
// 38, 40, 40, 40, 514 by mode; another mode logs and gives 0.
KENVAR_EXPORT i32 mfcc_get_feature_dim_v2p1(const Mfcc_V2P1* mfcc);

}  // extern "C"

namespace nn_fe {

// Feature dimension of a front-end mode, 0 outside 0..4 (nothing logged).
i32 feature_dim(i32 mode);

// Per-channel energy normalisation of 40 energies (the front end's mode 2 and the PCEN layer):
// out = E; M = E on the first frame, else 0.975 M + 0.025 E; T = exp(alpha ln(M + 1e-6));
// out = exp(r ln(out / T + delta)) - offset. E may be out.
void pcen(const float* E, const float* alpha, const float* delta, const float* r, const float* offset, float* M,
          float* T, float* out, bool first);

}  // namespace nn_fe
