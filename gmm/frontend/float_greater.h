// The float detector's comparison: a is greater than b when a - b > FLT_EPSILON x max(|a|, |b|)
// (FLT_EPSILON = 2^-23). Every maximum, threshold test and tie-break of the float build uses
// it, so a tie (within the tolerance) keeps the earlier value. NaN is never greater.
#pragma once

#include <cmath>

namespace gmm {

inline constexpr float kFloatEpsilon = 0x1p-23f;

inline bool float_greater(float a, float b) {
  const float fa = std::fabs(a), fb = std::fabs(b);
  return a - b > kFloatEpsilon * (fa > fb ? fa : fb);
}

}  // namespace gmm
