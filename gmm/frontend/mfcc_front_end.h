// MFCC front ends: 160-sample blocks of 16 kHz PCM into 39-value feature rows (c1..c12, c0,
// 13 deltas, 13 delta-deltas) of a 480-sample Hamming frame, each row delivered four frames
// after it was computed. All state is in the record; the buffers are carved from one caller
// work area. Fixed-point build (no suffix), with a start gate that drops blocks until the
// signal is loud enough; float build (_f) in f32 arithmetic with its own 512-point FFT, the
// same delta pipeline and no start gate, whose samples arrive already scaled by 8 (the
// engine's gain step).
#pragma once

#include <cstddef>

#include "gmm/frontend/feature_extraction_types.h"
#include "kenvar/kenvar_export.h"
#include "kenvar/kenvar_types.h"

namespace gmm::mfcc {

// Results of both builds: kNull also for a work area not aligned for the build's values.
enum Result : u32 { kOk = 0, kMoreData = 2, kNull = 4, kBadFrame = 5, kBadIndex = 6 };
// Answers of FeatureExtraction_first_cepstrum_ready besides kNull.
enum Readiness : u32 { kFirstCepstrum = 0, kNotFirstCepstrum = 1 };

constexpr int kCepstra = 12;  // c1..c12 lead a row
constexpr int kC0 = kCepstra;  // then c0
constexpr int kStatic = 13;    // the static values of a row
constexpr int kWithDeltas = 3 * kStatic;
constexpr int kRingRows = 7;   // rows of the feature ring
constexpr int kFftSize = 512;
constexpr int kBins = 256;
constexpr int kBands = 22;
constexpr int kBuffers = 6;    // work buffers of a front end
constexpr int kMaxShift = 160;

}  // namespace gmm::mfcc

extern "C" {

// ---- Fixed build -------------------------------------------------------------------------

struct _FeatureExtractionDataType {
  u16 shift;
  i16 length;
  i16 features;
  const i16* window;
  u8 deltaMode;
  i16* frame;       // length samples
  u8* fftArea;      // 4096 bytes holding the FFT input at a 2048-byte boundary
  i64* fftOutput;   // 257 complex bins
  u32* power;       // 256 bins
  i32* bands;       // 22 band energies, log values after the log step
  i16* ring;        // 7 rows of rowStride values
  u16 rowStride;
  u16 ringIndex;    // row being written, 0..6
  i32 frameCounter;  // -2 after init and reset
  i32* fftInput;    // 512 samples (256 complex pairs)
  u32 startLevel;
  u8 gateArmed;     // 1 after init and reset
};

KENVAR_EXPORT u32 FeatureExtraction_init(_FeatureExtractionDataType* state,
                                         const _FeatureExtractionParamType* params, u8* work);
// Size of work buffer k (0 frame, 1 FFT area, 2 FFT output, 3 power, 4 bands, 5 ring).
KENVAR_EXPORT u32 FeatureExtraction_getBufferSize(const _FeatureExtractionParamType* params, i16 k, u32* size);
KENVAR_EXPORT u32 FeatureExtraction_getTotalBufferSize(const _FeatureExtractionParamType* params, u32* size);
// work plus the sizes of buffers 0..k-1 (work for k < 1, the end for k = 6, null above).
KENVAR_EXPORT u8* FeatureExtraction_getBufferPtr(const _FeatureExtractionParamType* params, u8* work, i32 k);
KENVAR_EXPORT u32 FeatureExtraction_reinit(_FeatureExtractionDataType* state);
// Serves both builds (the float name takes the float record).
KENVAR_EXPORT u32 FeatureExtraction_stop(_FeatureExtractionDataType* state);

// One block of shift samples; on 0 *features points to a ring row (valid for seven blocks).
KENVAR_EXPORT u32 FeatureExtraction_extract_feature(_FeatureExtractionDataType* state, const i16* block,
                                                    i16** features);
// One block without start gate or deltas: the static values of the current row.
KENVAR_EXPORT u32 FeatureExtraction_extract_feature_mfcc_only(_FeatureExtractionDataType* state,
                                                              const i16* block, i16** features);
// The delta pipeline of one block (no start gate).
KENVAR_EXPORT u32 FeatureExtraction_extract_feature_with_delta_delta(_FeatureExtractionDataType* state,
                                                                     const i16* block, i16** features);
// Shifts the block into the analysis frame.
KENVAR_EXPORT u32 FeatureExtraction_build_one_block(_FeatureExtractionDataType* state, const i16* block);
// The 13 static values of the current frame into ring row ringIndex.
KENVAR_EXPORT u32 FeatureExtraction_compute_feature(_FeatureExtractionDataType* state);
// Regression update of the 13 values at positions from.. of ring row `row` (taken modulo 7)
// into positions to.. of its neighbours; 6 when either range leaves the row.
KENVAR_EXPORT u32 FeatureExtraction_compute_delta(_FeatureExtractionDataType* state, i32 row, i32 from, i32 to);
// kNotFirstCepstrum while the start gate is armed; kFirstCepstrum right after the first frame
// since it opened was computed; else kNotFirstCepstrum (kNull for null).
KENVAR_EXPORT u32 FeatureExtraction_first_cepstrum_ready(const _FeatureExtractionDataType* state);

}  // extern "C"

static_assert(sizeof(_FeatureExtractionDataType) == 96);
static_assert(offsetof(_FeatureExtractionDataType, window) == 8);
static_assert(offsetof(_FeatureExtractionDataType, deltaMode) == 16);
static_assert(offsetof(_FeatureExtractionDataType, frame) == 24);
static_assert(offsetof(_FeatureExtractionDataType, ring) == 64);
static_assert(offsetof(_FeatureExtractionDataType, rowStride) == 72);
static_assert(offsetof(_FeatureExtractionDataType, ringIndex) == 74);
static_assert(offsetof(_FeatureExtractionDataType, frameCounter) == 76);
static_assert(offsetof(_FeatureExtractionDataType, fftInput) == 80);
static_assert(offsetof(_FeatureExtractionDataType, startLevel) == 88);
static_assert(offsetof(_FeatureExtractionDataType, gateArmed) == 92);

extern "C" {

// ---- Float build -------------------------------------------------------------------------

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
