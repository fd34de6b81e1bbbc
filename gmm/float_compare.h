// The float build's comparisons: a is greater than b when a - b > FLT_EPSILON x max(|a|, |b|);
// a tie keeps the earlier value. A NaN compares false both ways.
#pragma once

#include <cfloat>

namespace kv::flt {

inline float magnitude(float v) { return v < 0.0f ? -v : v; }
inline float tolerance(float a, float b) {
  const float x = magnitude(a), y = magnitude(b);
  return FLT_EPSILON * (x > y ? x : y);
}
inline bool greater(float a, float b) { return a - b > tolerance(a, b); }
inline bool less(float a, float b) { return b - a > tolerance(a, b); }

}  // namespace kv::flt
