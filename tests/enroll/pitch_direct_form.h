// The pitch shift in its direct form, for tests and the benchmark: the whole zero-stuffed signal,
// every tap of every output (zero up-samples included), every output kept, then decimated.
#pragma once

#include <cmath>
#include <vector>

#include "kenvar/kenvar_types.h"

namespace kenvar_test {

inline short clampShort(double v) {
  if (v != v) return 0;
  return static_cast<short>(v < -32768.0 ? -32768.0 : (v > 32767.0 ? 32767.0 : v));
}

// clampFiltered16: the filtered value is held in 16 bits (clamped) before it is scaled by D.
inline std::vector<short> pitchShiftDirect(const short* x, u32 n, const double* h, u32 taps, u32 up, u32 down,
                                           bool clampFiltered16) {
  const u64 total = static_cast<u64>(n) * up;
  std::vector<short> u(total, 0);
  for (u32 i = 0; i < n; ++i) u[static_cast<u64>(i) * up] = x[i];
  std::vector<double> y(total, 0.0);
  for (u64 k = 0; k < static_cast<u64>(n - 1) * up; ++k) {
    double acc = 0.0;
    const u64 last = k < taps - 1u ? k : taps - 1u;
    for (u64 j = 0; j <= last; ++j) acc = acc + h[j] * u[k - j];
    const double f = std::floor(acc);
    y[k] = clampFiltered16 ? clampShort(f) : f;
  }
  std::vector<short> out(total / down);
  for (u64 i = 0; i < out.size(); ++i) out[i] = clampShort(y[i * down] * down);
  return out;
}

}  // namespace kenvar_test
