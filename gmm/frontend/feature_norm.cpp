#include "gmm/frontend/feature_norm.h"

#include <cstring>

#include "core/fixed/fixed_approx.h"
#include "core/fixed/fixed_basic.h"
#include "gmm/frontend/feature_norm_common.h"

namespace {

using namespace gmm::norm;
using kv::fx::detail::raise_if;
using kv::fx::detail::sat16_into;
using kv::fx::detail::sat32_into;
using State = _MultipleFeatureNormalizerDataType;

constexpr i32 kStdFloor = 6553;    // 0.1 in Q16
constexpr i32 kKeep = 31129;       // 0.95 in Q15
constexpr i32 kMvaGain = 3276;     // 0.05 in Q16
constexpr i32 kMraGain = 3278;
constexpr i32 kSquareGain = 1638;  // 0.05 in Q15

inline i32 q16(i16 x) { return i32{x} * 65536; }
inline i32 sqrt_q15(i32 v) { return sqrt_compute(v, 15, 15); }
inline i32 floored_std(i32 second, i32 m) {
  const i32 s = sqrt_q15(second - m * m);
  return s > kStdFloor ? s : kStdFloor;
}
// 0.95 t in the running updates: a 32 x 16-bit product.
inline i64 decay(i32 t) { return (i64{t} * kKeep) >> 15; }

// x / d as a normalised quotient rescaled by 2^(e + 4): Q11 when d is the statistic's scale.
inline i16 normalise(i32 x, i32 d, u32& ov) {
  u16 e = 0;
  const i32 q = s32_div_s32_s32_normalized(x, d, &e);
  const i32 n = static_cast<i16>(e) + 4;
  i64 y;
  if (n >= 0)
    y = q == 0 ? 0 : n > 30 ? (q > 0 ? 0x7FFFFFFF : -0x7FFFFFFFll - 1) : i64{q} * (i64{1} << n);
  else
    y = i64{q} >> (n < -31 ? 31 : -n);
  return sat16_into(y, ov);
}

// The output ring row, its five-frame sums and the average of one mode.
struct Smoother {
  i16 (*out)[kDims];
  i16* average;
  i32* sums;
  u16& index;
};

// Adds the new normalised row y to the smoother and answers the mode's output.
i16* smooth(State* s, Smoother m, const i16* y, u32& ov) {
  i16* row = m.out[m.index % kSmooth];
  for (int k = 0; k < kDims; ++k) {
    m.sums[k] = sat32_into(i64{m.sums[k]} - row[k], ov);
    row[k] = y[k];
    m.sums[k] = sat32_into(i64{m.sums[k]} + y[k], ov);
  }
  if (s->popped >= kSmooth - 1)
    for (int k = 0; k < kDims; ++k) m.average[k] = sat16_into(m.sums[k] / kSmooth, ov);
  return smoothed(s, row, m.average, m.index);
}

i16* mva(State* s) {
  const i16* x = s->ring[s->popIndex % kFrames];
  u32 ov = 0;
  if (s->updating) {
    for (int k = 0; k < kDims; ++k) {
      s->mean[k] = sat32_into(decay(s->mean[k]) + i64{kMvaGain} * x[k], ov);
      const i64 sq = (i64{x[k]} * x[k] * kSquareGain) >> 15;
      const i64 second = decay(s->secondMoment[k]) + sq;
      ov |= second > 0x7FFFFFFF;
      s->secondMoment[k] = static_cast<i32>(second > 0x7FFFFFFF ? 0x7FFFFFFF : second);
      s->std[k] = floored_std(s->secondMoment[k], s->mean[k] >> 16);
    }
  }
  i16 y[kDims];
  for (int k = 0; k < kDims; ++k) y[k] = normalise(x[k] - (s->mean[k] >> 16), s->std[k], ov);
  i16* out = smooth(s, {s->mvaOut, s->mvaAverage, s->mvaSums, s->mvaIndex}, y, ov);
  raise_if(ov);
  return out;
}

// d(t) = (rangeDecay t) >> 31: the step by which a tracker relaxes toward the signal.
inline i64 relax(u32 decayQ31, i32 t) { return (static_cast<i64>(decayQ31) * t) >> 31; }

i16* mra(State* s) {
  const i16* x = s->ring[s->popIndex % kFrames];
  u32 ov = 0;
  if (s->updating) {
    for (int k = 0; k < kDims; ++k) {
      s->rangeMean[k] = sat32_into(decay(s->rangeMean[k]) + i64{kMraGain} * x[k], ov);
      const i32 xq = q16(x[k]);
      const i32 lo = s->minTracker[k], hi = s->maxTracker[k];
      if (lo <= xq) {  // the minimum tracker rises toward x
        const i64 d = relax(s->rangeDecay, lo);
        s->minTracker[k] = sat32_into(lo < 0 ? lo - d : lo + d, ov);
      } else {
        s->min[k] = x[k];
        s->minTracker[k] = xq;
      }
      if (hi < xq) {
        s->max[k] = x[k];
        s->maxTracker[k] = xq;
      } else {  // the maximum tracker falls toward x
        const i64 d = relax(s->rangeDecay, hi);
        s->maxTracker[k] = sat32_into(hi < 0 ? hi + d : hi - d, ov);
      }
    }
  }
  i16 y[kDims];
  for (int k = 0; k < kDims; ++k) {
    const i32 range = sat32_into(i64{s->max[k] * 256} - s->min[k] * 256, ov);
    y[k] = normalise(x[k] - (s->rangeMean[k] >> 16), range, ov);
  }
  i16* out = smooth(s, {s->mraOut, s->mraAverage, s->mraSums, s->mraIndex}, y, ov);
  raise_if(ov);
  return out;
}

// Statistics of the first 30 frames, at the 30th put.
void first_statistics(State* s) {
  u32 ov = 0;
  for (int k = 0; k < kDims; ++k) {
    const i32 m = sat16_into(s->sums[k] / kFrames, ov);
    s->secondMoment[k] = s->sumSquares[k] / kFrames;
    s->std[k] = floored_std(s->secondMoment[k], m);
    s->mean[k] = m * 65536;
    s->rangeMean[k] = m * 65536;
    s->maxTracker[k] = q16(s->max[k]);
    s->minTracker[k] = q16(s->min[k]);
  }
  raise_if(ov);
}

}  // namespace

extern "C" {

u32 MultipleFeatureNormalizer_init(_MultipleFeatureNormalizerDataType* state, const u32* rangeDecay) {
  if (state == nullptr || rangeDecay == nullptr) return kNull;
  state->rangeDecay = *rangeDecay;
  return MultipleFeatureNormalizer_reinit(state);
}

u32 MultipleFeatureNormalizer_reinit(_MultipleFeatureNormalizerDataType* state) {
  if (state == nullptr) return kNull;
  const u32 decayQ31 = state->rangeDecay;
  std::memset(static_cast<void*>(state), 0, sizeof(*state));
  state->rangeDecay = decayQ31;
  for (int k = 0; k < kDims; ++k) {
    state->minTracker[k] = 0x7FFFFFFF;
    state->maxTracker[k] = -0x7FFFFFFF - 1;
  }
  return kOk;
}

u32 MultipleFeatureNormalizer_put(_MultipleFeatureNormalizerDataType* state, i16* frame) {
  if (state == nullptr || frame == nullptr) return kNull;
  if (state->popped > state->put) return kNotAvailable;
  frame[kC0] = static_cast<i16>(frame[kC0] >> 2);
  const u16 w = state->writeIndex % kFrames;
  std::memcpy(state->ring[w], frame, sizeof(state->ring[w]));
  if (state->put < kFrames) {
    u32 ov = 0;
    for (int k = 0; k < kDims; ++k) {
      const i16 x = frame[k];
      state->sums[k] = sat32_into(i64{state->sums[k]} + x, ov);
      const i64 sq = i64{state->sumSquares[k]} + i32{x} * x;
      ov |= sq > 0x7FFFFFFF;
      state->sumSquares[k] = static_cast<i32>(sq > 0x7FFFFFFF ? 0x7FFFFFFF : sq);
      if (w == 0 || x < state->min[k]) state->min[k] = x;
      if (w == 0 || x > state->max[k]) state->max[k] = x;
    }
    raise_if(ov);
    if (state->put == kFrames - 1) first_statistics(state);
  }
  return count_put(state);
}

u32 MultipleFeatureNormalizer_get(_MultipleFeatureNormalizerDataType* state, u32 mode, i16** out) {
  if (state == nullptr || out == nullptr) return kNull;
  if (mode != kModeMva && mode != kModeMra) return kUnknownMode;
  if (!can_take(state)) return kNotAvailable;
  *out = mode == kModeMva ? mva(state) : mra(state);
  return kOk;
}

u32 MultpleFeatureNormalizer_pop(_MultipleFeatureNormalizerDataType* state) { return pop(state); }

u32 MultipleFeatureNormalizer_available(const _MultipleFeatureNormalizerDataType* state) { return available(state); }

}  // extern "C"
