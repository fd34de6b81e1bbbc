/*
 * Normalises float feature frames with statistics that start from 30 stored frames and then follow
 * the input. A put stores a frame in the 30-row ring, and the 30th put computes the first
 * statistics. A get reads the row at the take position, scales it by deviation or by range,
 * smooths it over five frames and answers a pointer into the state; pop then moves on. A get also
 * advances its mode's sums and, after 30 pops, its statistics, so call a mode once per frame,
 * before the pop.
 */
#include "gmm/frontend/feature_norm.h"

#include <cfloat>
#include <cmath>
#include <cstring>

#include "gmm/frontend/feature_norm_common.h"
#include "gmm/frontend/float_greater.h"

namespace {

using namespace gmm::norm;
using State = _MultipleFeatureNormalizerDataType_f;

constexpr float kStdFloor = 0.099990845f;  // 6553 / 65536
constexpr float kKeep = 0.95f, kGain = 0.05f;

using gmm::float_greater;

inline float floored_std(float second, float mean) {
  const float s = std::sqrt(second - mean * mean);
  return float_greater(s, kStdFloor) ? s : kStdFloor;  // a NaN from a negative variance floors too
}

// The arrays in their fixed order behind the record, each on an 8-byte boundary.
void lay_out(State* s) {
  // The arrays share the record's memory block, so the caller must provide room for both.
  u8* p = reinterpret_cast<u8*>(s) + align8(sizeof(State));
  auto take = [&p](u32 values) {
    float* a = reinterpret_cast<float*>(p);
    p += align8(values * sizeof(float));
    return a;
  };
  s->ring = take(kFrames * kDims);
  s->sums = take(kDims);
  s->min = take(kDims);
  s->max = take(kDims);
  s->maxTracker = take(kDims);
  s->minTracker = take(kDims);
  s->rangeMean = take(kDims);
  s->mraOut = take(kSmooth * kDims);
  s->mraAverage = take(kDims);
  s->mraSums = take(kDims);
  s->sumSquares = take(kDims);
  s->secondMoment = take(kDims);
  s->std = take(kDims);
  s->mean = take(kDims);
  s->mvaOut = take(kSmooth * kDims);
  s->mvaAverage = take(kDims);
  s->mvaSums = take(kDims);
}

// The ring is the first array laid out, so this is also where the clearing in reinit begins.
float* arrays_begin(State* s) { return s->ring; }

// Statistics of the 30 stored rows, at the 30th put.
void first_statistics(State* s) {
  for (int k = 0; k < kDims; ++k) {
    float sum = 0.0f, squares = 0.0f, lo = FLT_MAX, hi = -FLT_MAX;
    for (int r = 0; r < kFrames; ++r) {
      const float x = s->ring[r * kDims + k];
      sum += x;
      squares += x * x;
      if (float_greater(lo, x)) lo = x;
      if (float_greater(x, hi)) hi = x;
    }
    s->sums[k] = sum;
    s->sumSquares[k] = squares;
    s->min[k] = lo;
    s->max[k] = hi;
    const float mean = sum / static_cast<float>(kFrames);
    s->secondMoment[k] = squares / static_cast<float>(kFrames);
    s->std[k] = floored_std(s->secondMoment[k], mean);
    s->mean[k] = mean;
    // Both modes start from the same mean, but each then updates its own copy, so using one leaves
    // the other unchanged.
    s->rangeMean[k] = mean;
    s->minTracker[k] = lo;
    s->maxTracker[k] = hi;
  }
}

// Adds the new normalised row y (already in the output ring row) to the five-frame sums and
// answers the mode's output.
float* smooth(State* s, float* out, float* average, float* sums, u16& index, const float* y) {
  float* row = out + (index % kSmooth) * kDims;
  for (int k = 0; k < kDims; ++k) {
    // The row leaving the window is subtracted before it is overwritten; after a reinit the rows
    // are zero, so the first five calls remove nothing.
    sums[k] -= row[k];
    row[k] = y[k];
    sums[k] += y[k];
  }
  // With four frames popped, the fifth is being taken and the sums cover five rows; earlier
  // averages would include empty rows.
  if (s->popped >= kSmooth - 1)
    for (int k = 0; k < kDims; ++k) average[k] = sums[k] / static_cast<float>(kSmooth);
  return smoothed(s, row, average, index);
}

const float* take_row(const State* s) { return s->ring + (s->popIndex % kFrames) * kDims; }

}  // namespace

extern "C" {

u32 MultipleFeatureNormalizer_init_f(_MultipleFeatureNormalizerDataType_f* state, const float* rangeDecay) {
  if (state == nullptr || rangeDecay == nullptr) return kNull;
  state->rangeDecay = *rangeDecay;
  lay_out(state);
  return MultipleFeatureNormalizer_reinit_f(state);
}

u32 MultipleFeatureNormalizer_reinit_f(_MultipleFeatureNormalizerDataType_f* state) {
  if (state == nullptr) return kNull;
  state->put = 0;
  state->popped = 0;
  state->updating = 0;
  state->writeIndex = 0;
  state->popIndex = 0;
  state->mraIndex = 0;
  state->mvaIndex = 0;
  lay_out(state);
  std::memset(arrays_begin(state), 0, kFloatArrayBytes);
  for (int k = 0; k < kDims; ++k) {
    state->min[k] = FLT_MAX;
    state->max[k] = -FLT_MAX;
  }
  return kOk;
}

u32 MultipleFeatureNormalizer_put_f(_MultipleFeatureNormalizerDataType_f* state, float* frame) {
  if (state == nullptr || frame == nullptr) return kNull;
  if (state->popped > state->put) return kNotAvailable;
  // Scales the caller's own array, so putting the same array again would scale this value twice.
  frame[kC0] *= 0.25f;
  // Overwrites the row there, taken or not: once 30 are stored, pop a frame before each further
  // put.
  std::memcpy(state->ring + (state->writeIndex % kFrames) * kDims, frame, kDims * sizeof(float));
  // The counter does not yet include the row just copied, so 29 here means 30 rows are filled.
  if (state->put == kFrames - 1) first_statistics(state);
  return count_put(state);
}

u32 MultipleFeatureNormalizer_MVA_f(_MultipleFeatureNormalizerDataType_f* state, float** out) {
  if (state == nullptr || out == nullptr) return kNull;
  if (!can_take(state)) return kNotAvailable;
  const float* x = take_row(state);
  float y[kDims];
  for (int k = 0; k < kDims; ++k) {
    if (state->updating) {
      // A mean of 2 and an input of 12 give 0.95 x 2 + 0.05 x 12 = 2.5; the deviation below needs
      // this new mean.
      state->mean[k] = kKeep * state->mean[k] + kGain * x[k];
      state->secondMoment[k] = kKeep * state->secondMoment[k] + kGain * (x[k] * x[k]);
      state->std[k] = floored_std(state->secondMoment[k], state->mean[k]);
    }
    y[k] = (x[k] - state->mean[k]) / state->std[k];
  }
  *out = smooth(state, state->mvaOut, state->mvaAverage, state->mvaSums, state->mvaIndex, y);
  return kOk;
}

u32 MultipleFeatureNormalizer_MRA_f(_MultipleFeatureNormalizerDataType_f* state, float** out) {
  if (state == nullptr || out == nullptr) return kNull;
  if (!can_take(state)) return kNotAvailable;
  const float* x = take_row(state);
  const float r = state->rangeDecay;
  float y[kDims];
  for (int k = 0; k < kDims; ++k) {
    if (state->updating) {
      state->rangeMean[k] = kKeep * state->rangeMean[k] + kGain * x[k];
      const float lo = state->minTracker[k], hi = state->maxTracker[k];
      if (float_greater(lo, x[k])) {  // a new minimum passes its tracker
        // The input is tested against the tracker, not the old minimum, so min can also rise: with
        // min -10 and the tracker at -9.9, an input of -9.95 makes min -9.95 and narrows the
        // range.
        state->min[k] = x[k];
        state->minTracker[k] = x[k];
      } else {  // the tracker rises toward x
        // With r = 0.01, -10 becomes -9.9 and 10 becomes 10.1; the sign test keeps the move upward
        // on both sides of zero.
        state->minTracker[k] = lo < 0.0f ? lo - lo * r : lo + lo * r;
      }
      if (float_greater(x[k], hi)) {
        state->max[k] = x[k];
        state->maxTracker[k] = x[k];
      } else {  // the tracker falls toward x
        state->maxTracker[k] = hi < 0.0f ? hi + hi * r : hi - hi * r;
      }
    }
    const float range = state->max[k] - state->min[k];
    const float top = std::fabs(state->max[k]), bottom = std::fabs(state->min[k]);
    // Equal limits, both zero included, count as flat and give 0, which avoids a division by zero.
    const bool flat = std::fabs(range) <= FLT_EPSILON * (top < bottom ? top : bottom);
    y[k] = flat ? 0.0f : (x[k] - state->rangeMean[k]) / range;
  }
  *out = smooth(state, state->mraOut, state->mraAverage, state->mraSums, state->mraIndex, y);
  return kOk;
}

u32 MultipleFeatureNormalizer_get_f(_MultipleFeatureNormalizerDataType_f* state, u32 mode, float** out) {
  if (state == nullptr || out == nullptr) return kNull;
  if (mode == kModeMva) return MultipleFeatureNormalizer_MVA_f(state, out);
  if (mode == kModeMra) return MultipleFeatureNormalizer_MRA_f(state, out);
  return kUnknownMode;
}

u32 MultpleFeatureNormalizer_pop_f(_MultipleFeatureNormalizerDataType_f* state) { return pop(state); }

// Answers a status, not a count: for a non-null state, kOk means that a pop would succeed now.
u32 MultipleFeatureNormalizer_available_f(const _MultipleFeatureNormalizerDataType_f* state) {
  return available(state);
}

}  // extern "C"
