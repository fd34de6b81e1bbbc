// Front end of the neural detector: per channel, a 480-sample window advanced by 160 samples
// and turned into 40 mel energies (Hann window, 512-point real FFT, magnitudes, triangular
// bands), all fixed point. Saturations raise giOverflow; nothing allocates.
#pragma once

#include <stddef.h>

#include "kenvar/kenvar_export.h"
#include "kenvar/kenvar_types.h"

extern "C" {

#define ZAD_FRAME_SHIFT 160
#define ZAD_WINDOW_LEN 480
#define ZAD_FFT_LEN 512
#define ZAD_FFT_BINS 256
#define ZAD_MEL_BANDS 40
#define ZAD_MEL_WEIGHTS 494  // 493 used, the last one 0
#define ZAD_FEATURE_WORK_BYTES 4096

// Results of the front end.
#define ZAD_FEATURE_FRAME_READY 0
#define ZAD_FEATURE_NEED_MORE 2
#define ZAD_FEATURE_BAD_SIZE 7

// Front-end record of one channel.
typedef struct Zad_feature {
  u32 held;   // samples in the window, 0 .. 480
  u32 taken;  // samples taken by the last step
  i16 window[ZAD_WINDOW_LEN];
  i32 mel[ZAD_MEL_BANDS];  // energies of the last frame
} Zad_feature;

// Work area of a frame (the first 4096 bytes of the stage-1 scratch): 256 FFT bins as (re, im)
// pairs, later the 256 magnitudes; then the 512-point FFT input (480 windowed samples, 32 zeros).
typedef struct ZadFeatureWork {
  i32 spectrum[2 * ZAD_FFT_BINS];
  i32 fft_input[ZAD_FFT_LEN];
} ZadFeatureWork;

// Built-in tables (Q13 window, Q15 band weights).
KENVAR_EXPORT extern const i32 zad_hann_window[ZAD_WINDOW_LEN];
KENVAR_EXPORT extern const i32 zad_mel_filter_start_40[ZAD_MEL_BANDS];
KENVAR_EXPORT extern const i32 zad_mel_filter_len_40[ZAD_MEL_BANDS];
KENVAR_EXPORT extern const i32 zad_mel_filter_offset_40[ZAD_MEL_BANDS];
KENVAR_EXPORT extern const i32 zad_mel_filter_40[ZAD_MEL_WEIGHTS];

// Checks size == sizeof(Zad_feature) (else logs and gives 7; also for a null pointer), zeroes
// the record and stores it through *feature; 0.
KENVAR_EXPORT i32 zad_feature_init(Zad_feature** feature, void* reserved0, void* reserved1, void* memory, u32 size);
// Zeroes the record.
KENVAR_EXPORT void zad_feature_reinit(Zad_feature* feature);
// One step over at most 160 of the count samples; feature->taken tells how many it took.
// 0 when a frame is ready in feature->mel, 2 when more samples are needed.
KENVAR_EXPORT i32 zad_feature_process(Zad_feature* feature, void* work, const i16* samples, u32 count);
// The frame's spectrum: window to FFT input, Hann weighting, FFT into work->spectrum.
KENVAR_EXPORT void zad_feature_spectrum(Zad_feature* feature, void* work);
// The frame's magnitudes (into work->spectrum) and mel energies (into feature->mel).
KENVAR_EXPORT void zad_feature_mel(Zad_feature* feature, void* work);
// Multiply-accumulates per second of the front end: 1070100.
KENVAR_EXPORT u32 zad_feature_estimate_macs(void);

}  // extern "C"

static_assert(sizeof(Zad_feature) == 1128, "front-end record layout");
static_assert(offsetof(Zad_feature, taken) == 4 && offsetof(Zad_feature, window) == 8 &&
                  offsetof(Zad_feature, mel) == 968,
              "front-end record layout");
static_assert(sizeof(ZadFeatureWork) == ZAD_FEATURE_WORK_BYTES && offsetof(ZadFeatureWork, fft_input) == 2048,
              "front-end work layout");
