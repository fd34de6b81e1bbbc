// The feature normaliser, written once over the build: the ring, the counters, the first
// statistics at the 30th put, the running updates once the take index has wrapped, the
// normalisation of the frame at the take index and the five-frame smoothing. The builds differ
// in their arithmetic and in where their arrays live, which are the members of their traits.
#include "gmm/frontend/feature_norm.h"

#include <cfloat>
#include <cmath>
#include <cstring>

#include "core/fixed/fixed_approx.h"
#include "core/fixed/fixed_basic.h"
#include "gmm/frontend/float_greater.h"

namespace gmm::norm {

namespace {

using kv::fx::detail::sat16_into;
using kv::fx::detail::sat32_into;

// One mode's output: the ring row this take writes, the five-frame average and sums, and the
// mode's output index.
template <typename Value, typename Sum>
struct Smoother {
  Value* row;
  Value* average;
  Sum* sums;
  u16& index;
};

struct FixedNorm {
  using State = _MultipleFeatureNormalizerDataType;
  using Value = i16;
  using Sum = i32;
  using Decay = u32;
  using Overflow = u32;  // saturations collected, raised once per step

  static constexpr i32 kStdFloor = 6553;    // 0.1 in Q16
  static constexpr i32 kKeep = 31129;       // 0.95 in Q15
  static constexpr i32 kMvaGain = 3276;     // 0.05 in Q16
  static constexpr i32 kMraGain = 3278;
  static constexpr i32 kSquareGain = 1638;  // 0.05 in Q15

  static i32 q16(i16 x) { return i32{x} * 65536; }
  static i32 floored_std(i32 second, i32 m) {
    const i32 s = sqrt_compute(second - m * m, 15, 15);
    return s > kStdFloor ? s : kStdFloor;
  }
  // 0.95 t in the running updates: a 32 x 16-bit product.
  static i64 decay(i32 t) { return (i64{t} * kKeep) >> 15; }
  // d(t) = (rangeDecay t) >> 31: the step by which a tracker relaxes toward the signal.
  static i64 relax(u32 decayQ31, i32 t) { return (static_cast<i64>(decayQ31) * t) >> 31; }
  // x / d as a normalised quotient rescaled by 2^(e + 4): Q11 when d is the statistic's scale.
  static i16 normalise(i32 x, i32 d, u32& ov) {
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

  // The arrays are the record's own.
  static void lay_out(State*) {}
  // Everything cleared but the range decay; the trackers start at the extremes.
  static void clear(State* s) {
    const u32 decayQ31 = s->rangeDecay;
    std::memset(static_cast<void*>(s), 0, sizeof(*s));
    s->rangeDecay = decayQ31;
    for (int k = 0; k < kDims; ++k) {
      s->minTracker[k] = 0x7FFFFFFF;
      s->maxTracker[k] = -0x7FFFFFFF - 1;
    }
  }
  static void scale_c0(i16* frame) { frame[kC0] = static_cast<i16>(frame[kC0] >> 2); }
  static i16* stored(State* s, u32 i) { return s->ring[i]; }
  // Sums, squares and extremes of the first 30 frames, as they arrive.
  static void accumulate(State* s, const i16* frame, u32 w) {
    u32 ov = 0;
    for (int k = 0; k < kDims; ++k) {
      const i16 x = frame[k];
      s->sums[k] = sat32_into(i64{s->sums[k]} + x, ov);
      const i64 sq = i64{s->sumSquares[k]} + i32{x} * x;
      ov |= sq > 0x7FFFFFFF;
      s->sumSquares[k] = static_cast<i32>(sq > 0x7FFFFFFF ? 0x7FFFFFFF : sq);
      if (w == 0 || x < s->min[k]) s->min[k] = x;
      if (w == 0 || x > s->max[k]) s->max[k] = x;
    }
    kv::fx::detail::raise_if(ov);
  }
  static void first_statistics(State* s) {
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
    kv::fx::detail::raise_if(ov);
  }

  static void track_variance(State* s, int k, i16 x, u32& ov) {
    s->mean[k] = sat32_into(decay(s->mean[k]) + i64{kMvaGain} * x, ov);
    const i64 sq = (i64{x} * x * kSquareGain) >> 15;
    const i64 second = decay(s->secondMoment[k]) + sq;
    ov |= second > 0x7FFFFFFF;
    s->secondMoment[k] = static_cast<i32>(second > 0x7FFFFFFF ? 0x7FFFFFFF : second);
    s->std[k] = floored_std(s->secondMoment[k], s->mean[k] >> 16);
  }
  static i16 by_variance(const State* s, int k, i16 x, u32& ov) {
    return normalise(x - (s->mean[k] >> 16), s->std[k], ov);
  }

  static void track_range(State* s, int k, i16 x, u32& ov) {
    s->rangeMean[k] = sat32_into(decay(s->rangeMean[k]) + i64{kMraGain} * x, ov);
    const i32 xq = q16(x);
    const i32 lo = s->minTracker[k], hi = s->maxTracker[k];
    if (lo <= xq) {  // the minimum tracker rises toward x
      const i64 d = relax(s->rangeDecay, lo);
      s->minTracker[k] = sat32_into(lo < 0 ? lo - d : lo + d, ov);
    } else {
      s->min[k] = x;
      s->minTracker[k] = xq;
    }
    if (hi < xq) {
      s->max[k] = x;
      s->maxTracker[k] = xq;
    } else {  // the maximum tracker falls toward x
      const i64 d = relax(s->rangeDecay, hi);
      s->maxTracker[k] = sat32_into(hi < 0 ? hi + d : hi - d, ov);
    }
  }
  static i16 by_range(const State* s, int k, i16 x, u32& ov) {
    const i32 range = sat32_into(i64{s->max[k] * 256} - s->min[k] * 256, ov);
    return normalise(x - (s->rangeMean[k] >> 16), range, ov);
  }

  static Smoother<i16, i32> variance_output(State* s) {
    return {s->mvaOut[s->mvaIndex % kSmooth], s->mvaAverage, s->mvaSums, s->mvaIndex};
  }
  static Smoother<i16, i32> range_output(State* s) {
    return {s->mraOut[s->mraIndex % kSmooth], s->mraAverage, s->mraSums, s->mraIndex};
  }
  static i32 drop(i32 sum, i16 v, u32& ov) { return sat32_into(i64{sum} - v, ov); }
  static i32 add(i32 sum, i16 v, u32& ov) { return sat32_into(i64{sum} + v, ov); }
  static i16 average(i32 sum, u32& ov) { return sat16_into(sum / kSmooth, ov); }
  static void raise(u32 ov) { kv::fx::detail::raise_if(ov); }
};

struct FloatNorm {
  using State = _MultipleFeatureNormalizerDataType_f;
  using Value = float;
  using Sum = float;
  using Decay = float;
  struct Overflow {};  // nothing saturates

  static constexpr float kStdFloor = 0.099990845f;  // 6553 / 65536
  static constexpr float kKeep = 0.95f, kGain = 0.05f;

  static float floored_std(float second, float mean) {
    const float s = std::sqrt(second - mean * mean);
    return float_greater(s, kStdFloor) ? s : kStdFloor;  // a NaN from a negative variance floors too
  }

  // The arrays in their fixed order behind the record, each on an 8-byte boundary.
  static void lay_out(State* s) {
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
  // Counters and arrays cleared; the extremes start at the largest floats.
  static void clear(State* s) {
    s->put = 0;
    s->popped = 0;
    s->updating = 0;
    s->writeIndex = 0;
    s->popIndex = 0;
    s->mraIndex = 0;
    s->mvaIndex = 0;
    lay_out(s);
    std::memset(s->ring, 0, kFloatArrayBytes);
    for (int k = 0; k < kDims; ++k) {
      s->min[k] = FLT_MAX;
      s->max[k] = -FLT_MAX;
    }
  }
  static void scale_c0(float* frame) { frame[kC0] *= 0.25f; }
  static float* stored(State* s, u32 i) { return s->ring + i * kDims; }
  // The statistics come from the stored rows at the 30th put.
  static void accumulate(State*, const float*, u32) {}
  static void first_statistics(State* s) {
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
      s->rangeMean[k] = mean;
      s->minTracker[k] = lo;
      s->maxTracker[k] = hi;
    }
  }

  static void track_variance(State* s, int k, float x, Overflow&) {
    s->mean[k] = kKeep * s->mean[k] + kGain * x;
    s->secondMoment[k] = kKeep * s->secondMoment[k] + kGain * (x * x);
    s->std[k] = floored_std(s->secondMoment[k], s->mean[k]);
  }
  static float by_variance(const State* s, int k, float x, Overflow&) { return (x - s->mean[k]) / s->std[k]; }

  static void track_range(State* s, int k, float x, Overflow&) {
    const float r = s->rangeDecay;
    s->rangeMean[k] = kKeep * s->rangeMean[k] + kGain * x;
    const float lo = s->minTracker[k], hi = s->maxTracker[k];
    if (float_greater(lo, x)) {  // a new minimum passes its tracker
      s->min[k] = x;
      s->minTracker[k] = x;
    } else {  // the tracker rises toward x
      s->minTracker[k] = lo < 0.0f ? lo - lo * r : lo + lo * r;
    }
    if (float_greater(x, hi)) {
      s->max[k] = x;
      s->maxTracker[k] = x;
    } else {  // the tracker falls toward x
      s->maxTracker[k] = hi < 0.0f ? hi + hi * r : hi - hi * r;
    }
  }
  // A range within the tolerance of zero gives 0.
  static float by_range(const State* s, int k, float x, Overflow&) {
    const float range = s->max[k] - s->min[k];
    const float top = std::fabs(s->max[k]), bottom = std::fabs(s->min[k]);
    const bool flat = std::fabs(range) <= FLT_EPSILON * (top < bottom ? top : bottom);
    return flat ? 0.0f : (x - s->rangeMean[k]) / range;
  }

  static Smoother<float, float> variance_output(State* s) {
    return {s->mvaOut + (s->mvaIndex % kSmooth) * kDims, s->mvaAverage, s->mvaSums, s->mvaIndex};
  }
  static Smoother<float, float> range_output(State* s) {
    return {s->mraOut + (s->mraIndex % kSmooth) * kDims, s->mraAverage, s->mraSums, s->mraIndex};
  }
  static float drop(float sum, float v, Overflow&) { return sum - v; }
  static float add(float sum, float v, Overflow&) { return sum + v; }
  static float average(float sum, Overflow&) { return sum / static_cast<float>(kSmooth); }
  static void raise(Overflow) {}
};

// A frame can be taken once 30 are stored and while some stored frame is not yet taken.
template <class St>
bool can_take(const St* s) {
  return s->put >= kFrames && s->popped < s->put;
}

template <class B>
u32 reinit(typename B::State* s) {
  if (s == nullptr) return kNull;
  B::clear(s);
  return kOk;
}

template <class B>
u32 init(typename B::State* s, const typename B::Decay* rangeDecay) {
  if (s == nullptr || rangeDecay == nullptr) return kNull;
  s->rangeDecay = *rangeDecay;
  B::lay_out(s);
  return reinit<B>(s);
}

// Stores one frame (dividing the caller's c0 by 4 in place); the put counter stops at its
// maximum.
template <class B>
u32 put(typename B::State* s, typename B::Value* frame) {
  if (s == nullptr || frame == nullptr) return kNull;
  if (s->popped > s->put) return kNotAvailable;
  B::scale_c0(frame);
  const u16 w = s->writeIndex % kFrames;
  std::memcpy(B::stored(s, w), frame, kDims * sizeof(typename B::Value));
  if (s->put < kFrames) B::accumulate(s, frame, w);
  if (s->put == kFrames - 1) B::first_statistics(s);
  s->writeIndex = static_cast<u16>((s->writeIndex + 1u) % kFrames);
  if (s->put == 0x7FFFFFFF) return kPutOverflow;
  ++s->put;
  return kOk;
}

// Adds the new normalised row y to the mode's smoother; the output is the single normalised
// frame for the first four takes, then the five-frame average.
template <class B>
typename B::Value* smooth(const typename B::State* s, Smoother<typename B::Value, typename B::Sum> m,
                          const typename B::Value* y, typename B::Overflow& ov) {
  for (int k = 0; k < kDims; ++k) {
    m.sums[k] = B::drop(m.sums[k], m.row[k], ov);
    m.row[k] = y[k];
    m.sums[k] = B::add(m.sums[k], y[k], ov);
  }
  if (s->popped >= kSmooth - 1)
    for (int k = 0; k < kDims; ++k) m.average[k] = B::average(m.sums[k], ov);
  m.index = static_cast<u16>((m.index + 1u) % kSmooth);
  return s->popped < kSmooth - 1 ? m.row : m.average;
}

// The frame at the take index, normalised by mean and variance or by mean and range.
template <class B>
typename B::Value* normalised(typename B::State* s, bool by_variance) {
  const typename B::Value* x = B::stored(s, s->popIndex % kFrames);
  typename B::Overflow ov{};
  typename B::Value y[kDims];
  for (int k = 0; k < kDims; ++k) {
    if (by_variance) {
      if (s->updating) B::track_variance(s, k, x[k], ov);
      y[k] = B::by_variance(s, k, x[k], ov);
    } else {
      if (s->updating) B::track_range(s, k, x[k], ov);
      y[k] = B::by_range(s, k, x[k], ov);
    }
  }
  typename B::Value* out = smooth<B>(s, by_variance ? B::variance_output(s) : B::range_output(s), y, ov);
  B::raise(ov);
  return out;
}

template <class B>
u32 get(typename B::State* s, u32 mode, typename B::Value** out) {
  if (s == nullptr || out == nullptr) return kNull;
  if (mode != kModeMva && mode != kModeMra) return kUnknownMode;
  if (!can_take(s)) return kNotAvailable;
  *out = normalised<B>(s, mode == kModeMva);
  return kOk;
}

// Marks the frame at the take index as taken; the statistics follow the signal once the take
// index has wrapped.
template <class St>
u32 pop(St* s) {
  if (s == nullptr) return kNull;
  if (!can_take(s)) return kNotAvailable;
  if (++s->popIndex >= kFrames) {
    s->popIndex = 0;
    s->updating = 1;
  }
  ++s->popped;
  return kOk;
}

template <class St>
u32 available(const St* s) {
  if (s == nullptr) return kNull;
  return can_take(s) ? kOk : kNotAvailable;
}

}  // namespace

}  // namespace gmm::norm

using gmm::norm::FixedNorm;
using gmm::norm::FloatNorm;
namespace norm = gmm::norm;

extern "C" {

// ---- Fixed build -------------------------------------------------------------------------

u32 MultipleFeatureNormalizer_init(_MultipleFeatureNormalizerDataType* state, const u32* rangeDecay) {
  return norm::init<FixedNorm>(state, rangeDecay);
}

u32 MultipleFeatureNormalizer_reinit(_MultipleFeatureNormalizerDataType* state) {
  return norm::reinit<FixedNorm>(state);
}

u32 MultipleFeatureNormalizer_put(_MultipleFeatureNormalizerDataType* state, i16* frame) {
  return norm::put<FixedNorm>(state, frame);
}

u32 MultipleFeatureNormalizer_get(_MultipleFeatureNormalizerDataType* state, u32 mode, i16** out) {
  return norm::get<FixedNorm>(state, mode, out);
}

u32 MultpleFeatureNormalizer_pop(_MultipleFeatureNormalizerDataType* state) { return norm::pop(state); }

u32 MultipleFeatureNormalizer_available(const _MultipleFeatureNormalizerDataType* state) {
  return norm::available(state);
}

// ---- Float build -------------------------------------------------------------------------

u32 MultipleFeatureNormalizer_init_f(_MultipleFeatureNormalizerDataType_f* state, const float* rangeDecay) {
  return norm::init<FloatNorm>(state, rangeDecay);
}

u32 MultipleFeatureNormalizer_reinit_f(_MultipleFeatureNormalizerDataType_f* state) {
  return norm::reinit<FloatNorm>(state);
}

u32 MultipleFeatureNormalizer_put_f(_MultipleFeatureNormalizerDataType_f* state, float* frame) {
  return norm::put<FloatNorm>(state, frame);
}

u32 MultipleFeatureNormalizer_get_f(_MultipleFeatureNormalizerDataType_f* state, u32 mode, float** out) {
  return norm::get<FloatNorm>(state, mode, out);
}

u32 MultipleFeatureNormalizer_MVA_f(_MultipleFeatureNormalizerDataType_f* state, float** out) {
  return norm::get<FloatNorm>(state, norm::kModeMva, out);
}

u32 MultipleFeatureNormalizer_MRA_f(_MultipleFeatureNormalizerDataType_f* state, float** out) {
  return norm::get<FloatNorm>(state, norm::kModeMra, out);
}

u32 MultpleFeatureNormalizer_pop_f(_MultipleFeatureNormalizerDataType_f* state) { return norm::pop(state); }

u32 MultipleFeatureNormalizer_available_f(const _MultipleFeatureNormalizerDataType_f* state) {
  return norm::available(state);
}

}  // extern "C"
