// Fixed-point MFCC front end: 160-sample blocks of 16 kHz PCM into 39-value feature rows
// (c1..c12, c0, 13 deltas, 13 delta-deltas) of a 480-sample Hamming frame, each row delivered
// four frames after it was computed. A start gate drops blocks until the signal is loud
// enough. All state is in the record; the buffers are carved from one caller work area.
//
#pragma once

#include <cstddef>

#include "gmm/frontend/feature_extraction_types.h"
#include "kenvar/kenvar_export.h"
#include "kenvar/kenvar_types.h"

namespace gmm::mfcc {

// Results of both builds: kNull also for a work area not aligned for the build's values.
enum Result : u32 { kOk = 0, kMoreData = 2, kNull = 4, kBadFrame = 5, kBadIndex = 6 };

constexpr int kCepstra = 12;        // c1..c12 lead a row
constexpr int kC0 = kCepstra;       // then c0
constexpr int kStatic = 13;         // the static values of a row

}  // namespace gmm::mfcc

extern "C" {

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
// 4 null; 1 while the start gate is armed; 0 right after the first frame was computed; else 1.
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
