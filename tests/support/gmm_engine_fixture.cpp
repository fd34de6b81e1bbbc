/*
 * Synthesises repeatable test audio at 16000 samples per second from eight harmonics of a wavering
 * pitch.
 */
#include "support/gmm_engine_fixture.h"

#include <cmath>

namespace kvtest {

std::vector<i16> speech_like_pcm(u32 samples, u32 seed) {
  std::vector<i16> out(samples);
  u32 x = seed * 2654435761u + 1;
  const double pi = 3.14159265358979323846;
  for (u32 n = 0; n < samples; ++n) {
    const double t = n / 16000.0;
    const double pitch = 120.0 + 30.0 * std::sin(2 * pi * 0.7 * t);
    const double env = 0.5 + 0.5 * std::sin(2 * pi * 2.5 * t);
    double v = 0;
    for (int h = 1; h <= 8; ++h) v += std::sin(2 * pi * pitch * h * t + h) / h;
    x = x * 1664525u + 1013904223u;
    const double noise = (static_cast<double>(x >> 8) / 16777216.0 - 0.5) * 0.2;
    // The harmonics sum to at most about 2.72, so the peak is near 6000 * 2.82 = 16900 and fits
    // i16.
    out[n] = static_cast<i16>(std::lround(6000.0 * (env * v + noise)));
  }
  return out;
}

}  // namespace kvtest
