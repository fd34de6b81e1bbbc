// Feature normaliser: a 30-frame ring of 39-value frames, per-dimension statistics from the
// first 30 frames, and each stored frame handed out normalised by mean and variance (MVA,
// mode 1) or by mean and range (MRA, mode 0), averaged over the last five normalised frames
// from the fifth take on. After the take index first wraps the statistics follow the signal
// (0.95 / 0.05 running update). Fixed build in Q11 output, float twin in f32.
//
// Per frame: put, then get in each needed mode while available, then pop.
#pragma once

#include <cstddef>

#include "kenvar/kenvar_export.h"
#include "kenvar/kenvar_types.h"

namespace gmm::norm {

// Results of both builds: kPutOverflow when the put counter is at its maximum (the frame is
// stored but not counted).
enum Result : u32 { kOk = 0, kUnknownMode = 1, kNotAvailable = 2, kNull = 4, kPutOverflow = 7 };
// The normalisations a get hands out.
enum Mode : u32 { kModeMra = 0, kModeMva = 1 };

constexpr int kDims = 39;
constexpr int kFrames = 30;
constexpr int kSmooth = 5;
constexpr int kC0 = 12;  // divided by 4 as it is stored

}  // namespace gmm::norm

extern "C" {

struct _MultipleFeatureNormalizerDataType {
  i32 put;        // frames stored
  i32 popped;     // frames taken
  u16 updating;   // 1 once the take index has wrapped: running statistics
  i16 ring[gmm::norm::kFrames][gmm::norm::kDims];
  u16 writeIndex;
  u16 popIndex;
  i32 sums[gmm::norm::kDims];        // over the first 30 frames
  i32 sumSquares[gmm::norm::kDims];
  i32 secondMoment[gmm::norm::kDims];
  i32 std[gmm::norm::kDims];
  i32 mean[gmm::norm::kDims];        // Q16
  i16 mraOut[gmm::norm::kSmooth][gmm::norm::kDims];
  i16 mraAverage[gmm::norm::kDims];
  u32 rangeDecay;                   // Q31
  i16 min[gmm::norm::kDims];         // held extremes
  i16 max[gmm::norm::kDims];
  i32 maxTracker[gmm::norm::kDims];  // Q16
  i32 minTracker[gmm::norm::kDims];
  i32 rangeMean[gmm::norm::kDims];   // Q16
  i16 mvaOut[gmm::norm::kSmooth][gmm::norm::kDims];
  i16 mvaAverage[gmm::norm::kDims];
  u16 mraIndex;
  i32 mraSums[gmm::norm::kDims];
  u16 mvaIndex;
  i32 mvaSums[gmm::norm::kDims];
};

// Float twin: the record is followed, on the next 8-byte boundary, by its arrays (each on an
// 8-byte boundary), which init lays out; MultipleFeatureNormalizer_get_size_f() is the size
// of record and arrays together.
struct _MultipleFeatureNormalizerDataType_f {
  i32 put;
  i32 popped;
  u16 updating;
  float rangeDecay;
  u16 writeIndex;
  u16 popIndex;
  u16 mraIndex;
  u16 mvaIndex;
  float* ring;  // 30 x 39
  float* sums;
  float* min;
  float* max;
  float* maxTracker;
  float* minTracker;
  float* rangeMean;
  float* mraOut;  // 5 x 39
  float* mraAverage;
  float* mraSums;
  float* sumSquares;
  float* secondMoment;
  float* std;
  float* mean;
  float* mvaOut;  // 5 x 39
  float* mvaAverage;
  float* mvaSums;
};

KENVAR_EXPORT u32 MultipleFeatureNormalizer_init(_MultipleFeatureNormalizerDataType* state, const u32* rangeDecay);
KENVAR_EXPORT u32 MultipleFeatureNormalizer_init_f(_MultipleFeatureNormalizerDataType_f* state,
                                                   const float* rangeDecay);
KENVAR_EXPORT u32 MultipleFeatureNormalizer_reinit(_MultipleFeatureNormalizerDataType* state);
KENVAR_EXPORT u32 MultipleFeatureNormalizer_reinit_f(_MultipleFeatureNormalizerDataType_f* state);
// Stores one frame; divides the caller's c0 (value 12) by 4 in place.
KENVAR_EXPORT u32 MultipleFeatureNormalizer_put(_MultipleFeatureNormalizerDataType* state, i16* frame);
KENVAR_EXPORT u32 MultipleFeatureNormalizer_put_f(_MultipleFeatureNormalizerDataType_f* state, float* frame);
// Normalises the frame at the take index (mode 1 MVA, 0 MRA); *out stays valid until the next
// get of that mode.
KENVAR_EXPORT u32 MultipleFeatureNormalizer_get(_MultipleFeatureNormalizerDataType* state, u32 mode, i16** out);
KENVAR_EXPORT u32 MultipleFeatureNormalizer_get_f(_MultipleFeatureNormalizerDataType_f* state, u32 mode,
                                                  float** out);
KENVAR_EXPORT u32 MultipleFeatureNormalizer_MVA_f(_MultipleFeatureNormalizerDataType_f* state, float** out);
KENVAR_EXPORT u32 MultipleFeatureNormalizer_MRA_f(_MultipleFeatureNormalizerDataType_f* state, float** out);
// Marks the frame at the take index as taken.
KENVAR_EXPORT u32 MultpleFeatureNormalizer_pop(_MultipleFeatureNormalizerDataType* state);
KENVAR_EXPORT u32 MultpleFeatureNormalizer_pop_f(_MultipleFeatureNormalizerDataType_f* state);
// 0 when a frame can be taken, else 2 (one operation for both builds).
KENVAR_EXPORT u32 MultipleFeatureNormalizer_available(const _MultipleFeatureNormalizerDataType* state);
KENVAR_EXPORT u32 MultipleFeatureNormalizer_available_f(const _MultipleFeatureNormalizerDataType_f* state);

}  // extern "C"

namespace gmm::norm {

constexpr u32 align8(u32 n) { return (n + 7u) & ~7u; }
constexpr u32 kFloatArrayBytes =
    align8(kFrames * kDims * 4) + 2 * align8(kSmooth * kDims * 4) + 14 * align8(kDims * 4);

}  // namespace gmm::norm

// Bytes of the float normaliser: the record and the arrays behind it.
constexpr u32 MultipleFeatureNormalizer_get_size_f() {
  return gmm::norm::align8(sizeof(_MultipleFeatureNormalizerDataType_f)) + gmm::norm::kFloatArrayBytes;
}

static_assert(sizeof(_MultipleFeatureNormalizerDataType) == 5020);
static_assert(offsetof(_MultipleFeatureNormalizerDataType, updating) == 8);
static_assert(offsetof(_MultipleFeatureNormalizerDataType, ring) == 10);
static_assert(offsetof(_MultipleFeatureNormalizerDataType, writeIndex) == 2350);
static_assert(offsetof(_MultipleFeatureNormalizerDataType, popIndex) == 2352);
static_assert(offsetof(_MultipleFeatureNormalizerDataType, sums) == 2356);
static_assert(offsetof(_MultipleFeatureNormalizerDataType, mean) == 2980);
static_assert(offsetof(_MultipleFeatureNormalizerDataType, mraOut) == 3136);
static_assert(offsetof(_MultipleFeatureNormalizerDataType, rangeDecay) == 3604);
static_assert(offsetof(_MultipleFeatureNormalizerDataType, min) == 3608);
static_assert(offsetof(_MultipleFeatureNormalizerDataType, rangeMean) == 4076);
static_assert(offsetof(_MultipleFeatureNormalizerDataType, mvaOut) == 4232);
static_assert(offsetof(_MultipleFeatureNormalizerDataType, mraIndex) == 4700);
static_assert(offsetof(_MultipleFeatureNormalizerDataType, mraSums) == 4704);
static_assert(offsetof(_MultipleFeatureNormalizerDataType, mvaIndex) == 4860);
static_assert(offsetof(_MultipleFeatureNormalizerDataType, mvaSums) == 4864);

static_assert(sizeof(_MultipleFeatureNormalizerDataType_f) == 160);
static_assert(offsetof(_MultipleFeatureNormalizerDataType_f, rangeDecay) == 12);
static_assert(offsetof(_MultipleFeatureNormalizerDataType_f, writeIndex) == 16);
static_assert(offsetof(_MultipleFeatureNormalizerDataType_f, mvaIndex) == 22);
static_assert(offsetof(_MultipleFeatureNormalizerDataType_f, ring) == 24);
static_assert(offsetof(_MultipleFeatureNormalizerDataType_f, mvaSums) == 152);
static_assert(MultipleFeatureNormalizer_get_size_f() == 8648);
// One availability rule serves both builds: the counters lead both records.
static_assert(offsetof(_MultipleFeatureNormalizerDataType_f, put) == offsetof(_MultipleFeatureNormalizerDataType, put));
static_assert(offsetof(_MultipleFeatureNormalizerDataType_f, popped) == offsetof(_MultipleFeatureNormalizerDataType, popped));
