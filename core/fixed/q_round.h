// Float to fixed point: x x scale rounded half away from zero (in double), clamped to [lo, hi];
// a NaN gives 0. The one rounding rule of every Q conversion of enrollment and model writing.
#pragma once

#include <cmath>
#include <cstdint>

#include "kenvar/kenvar_types.h"

namespace kv::fx {

inline i64 to_fixed(double x, double scale, i64 lo, i64 hi) {
  double v = x * scale;
  v += x >= 0.0 ? 0.5 : -0.5;
  if (std::isnan(v)) return 0;
  if (v < static_cast<double>(lo)) v = static_cast<double>(lo);
  if (v > static_cast<double>(hi)) v = static_cast<double>(hi);
  return static_cast<i64>(v);
}
inline i16 to_q16(double x, double scale) { return static_cast<i16>(to_fixed(x, scale, -32768, 32767)); }
inline i32 to_q32(double x, double scale) { return static_cast<i32>(to_fixed(x, scale, INT32_MIN, INT32_MAX)); }

}  // namespace kv::fx
