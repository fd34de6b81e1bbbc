// Float MFCC front end: the twin of the fixed front end in f32 arithmetic, with its own
// 512-point FFT, the same delta pipeline and no start gate. Samples arrive already scaled by
// 8 (the engine's gain step). Results as in the fixed build: 0, 2, 4 (null or a work area
// not 4-byte aligned), 5, 6.
#pragma once

#include <cstddef>

#include "gmm/frontend/feature_extraction_types.h"
#include "kenvar/kenvar_export.h"
#include "kenvar/kenvar_types.h"

extern "C" {

struct _FeatureExtractionDataType_f {
  u16 shift;
  i16 length;
  i16 features;
  const float* window;
  u8 deltaMode;
  u16 rowStride;     // features + 1 rounded down to even
  u16 ringIndex;
  i32 frameCounter;  // -2 after init and reset
  float* frame;      // length samples
  float* preprocessed;  // mean removed, length samples
  float* fft;        // 512 values
  float* spectrum;   // 256 magnitudes
  float* bands;      // 22 mel bands, log values after the log step
  float* ring;       // 7 rows with deltas, one without
  float previousSample;  // last mean-removed sample of the previous frame
};

KENVAR_EXPORT u32 FeatureExtraction_init_f(_FeatureExtractionDataType_f* state,
                                           const _FeatureExtractionParamType_f* params, u8* work);
// Size of work buffer k (0 frame, 1 pre-processed frame, 2 FFT, 3 spectrum, 4 bands, 5 ring).
KENVAR_EXPORT u32 FeatureExtraction_getBufferSize_f(const _FeatureExtractionParamType_f* params, i16 k, u32* size);
KENVAR_EXPORT u32 FeatureExtraction_getTotalBufferSize_f(const _FeatureExtractionParamType_f* params, u32* size);
KENVAR_EXPORT u8* FeatureExtraction_getBufferPtr_f(const _FeatureExtractionParamType_f* params, u8* work, i32 k);
KENVAR_EXPORT u32 FeatureExtraction_reinit_f(_FeatureExtractionDataType_f* state);
KENVAR_EXPORT u32 FeatureExtraction_stop_f(_FeatureExtractionDataType_f* state);

// One block of shift samples; on 0 *features points to a ring row.
KENVAR_EXPORT u32 FeatureExtraction_extract_feature_f(_FeatureExtractionDataType_f* state, const float* block,
                                                      float** features);
// The start-up blocks of the delta pipeline (frame counter up to 2); 2.
KENVAR_EXPORT u32 FeatureExtraction_prologue_f(_FeatureExtractionDataType_f* state, const float* block,
                                               float** features);
// 0; 4 null; 5 when the frame is shorter than the block.
KENVAR_EXPORT u32 FeatureExtraction_build_one_block_f(_FeatureExtractionDataType_f* state, const float* block);
// The steps below in order, then the scaling: the 13 static values into the current row.
KENVAR_EXPORT u32 FeatureExtraction_compute_feature_f(_FeatureExtractionDataType_f* state);
KENVAR_EXPORT u32 FeatureExtraction_compute_delta_f(_FeatureExtractionDataType_f* state, i32 row, i32 from, i32 to);
// c1..c12 doubled and c0 multiplied by 4 in the current row.
KENVAR_EXPORT u32 FeatureExtraction_adjust_feature_f(_FeatureExtractionDataType_f* state);

// The steps: mean removal, pre-emphasis 0.97 and window into the FFT buffer; the real FFT
// with the Nyquist value dropped; magnitudes; mel bands; floor at 1 and log10; cepstra with
// the lifter and the unscaled c0.
KENVAR_EXPORT u32 fSP_PreProcessing(_FeatureExtractionDataType_f* state);
KENVAR_EXPORT u32 fSP_FFT(_FeatureExtractionDataType_f* state);
KENVAR_EXPORT u32 fSP_GetPowerSpectrum(_FeatureExtractionDataType_f* state);
KENVAR_EXPORT u32 fSP_GetFilterBank(_FeatureExtractionDataType_f* state);
KENVAR_EXPORT u32 fSP_GetLogFilterBank(_FeatureExtractionDataType_f* state);
KENVAR_EXPORT u32 fSP_GetCepstrum(_FeatureExtractionDataType_f* state);

// 512-point real FFT in place: data[0] DC, data[1] Nyquist, then (re, im) of bins 1..255;
// the DFT divided by 256.
KENVAR_EXPORT void F32_r_fft(float* data);
// 256-point complex FFT in place on interleaved (re, im); the DFT divided by 256.
KENVAR_EXPORT void F32_c_fft(float* data);

}  // extern "C"

static_assert(sizeof(_FeatureExtractionDataType_f) == 88);
static_assert(offsetof(_FeatureExtractionDataType_f, window) == 8);
static_assert(offsetof(_FeatureExtractionDataType_f, deltaMode) == 16);
static_assert(offsetof(_FeatureExtractionDataType_f, rowStride) == 18);
static_assert(offsetof(_FeatureExtractionDataType_f, ringIndex) == 20);
static_assert(offsetof(_FeatureExtractionDataType_f, frameCounter) == 24);
static_assert(offsetof(_FeatureExtractionDataType_f, frame) == 32);
static_assert(offsetof(_FeatureExtractionDataType_f, ring) == 72);
static_assert(offsetof(_FeatureExtractionDataType_f, previousSample) == 80);
