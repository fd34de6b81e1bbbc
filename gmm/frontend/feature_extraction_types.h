// Parameter records of the MFCC front ends, filled by the engines and the feature wrappers.
#pragma once

#include <cstddef>

#include "kenvar/kenvar_types.h"

extern "C" {

// Fixed-point front end: shift 160, length 480, 39 features, the Q13 Hamming window, deltas
// on, start level 8192 for the engine.
struct _FeatureExtractionParamType {
  u16 shift;         // samples per block, 1..160
  i16 length;        // analysis frame, 480 or 320
  i16 features;      // values per output frame: 39 with deltas, 13 without
  const i16* window;  // Q13, at least max(length, 3 x shift - 1) values
  u8 deltaMode;      // non-zero: deltas and delta-deltas
  u32 startLevel;    // start-gate level (rms of the windowed block, Q13)
};

// Float front end: the same fields without the start gate; the window is f32.
struct _FeatureExtractionParamType_f {
  u16 shift;
  i16 length;
  i16 features;
  const float* window;
  u8 deltaMode;
};

}  // extern "C"

static_assert(sizeof(_FeatureExtractionParamType) == 24);
static_assert(offsetof(_FeatureExtractionParamType, shift) == 0);
static_assert(offsetof(_FeatureExtractionParamType, length) == 2);
static_assert(offsetof(_FeatureExtractionParamType, features) == 4);
static_assert(offsetof(_FeatureExtractionParamType, window) == 8);
static_assert(offsetof(_FeatureExtractionParamType, deltaMode) == 16);
static_assert(offsetof(_FeatureExtractionParamType, startLevel) == 20);

static_assert(sizeof(_FeatureExtractionParamType_f) == 24);
static_assert(offsetof(_FeatureExtractionParamType_f, window) == 8);
static_assert(offsetof(_FeatureExtractionParamType_f, deltaMode) == 16);
