/*
 * Builds the shared lane bodies for AVX2 and exposes them as plain functions that forward their
 * arguments unchanged.
 */
#include "core/dsp/dsp_kernels_avx2.h"

#if KV_HAVE_AVX2_PATH

#define KV_LANES_TARGET __attribute__((target("avx2")))
// Gives 8 floats or 4 doubles per vector; must be defined before the include, which otherwise
// stops with #error.
#define KV_LANES_BYTES 32
#include "core/dsp/dsp_lanes.h"

namespace kv::avx2 {

void fir_square_sums(const float* w, u32 outputs, const float* h, u32 taps, float lanes[8]) {
  dsp_lanes::fir_square_sums_entry(w, outputs, h, taps, lanes);
}
void conv_every16(const float* xf, u32 n, const float* h, u32 m, float* acc) {
  dsp_lanes::conv_every16_entry(xf, n, h, m, acc);
}
u32 best_lag(const double* a, const double* b, u32 count) { return dsp_lanes::best_lag_entry(a, b, count); }
// With r = 1, up = 3, taps = 8, h[1], h[4], h[7] meet rows top, top - 1, top - 2, so top must be
// at least 2.
void pitch_lanes(const double* rows, u64 top, u64 r, u32 taps, u32 up, const double* h, double acc[8]) {
  dsp_lanes::pitch_lanes_entry(rows, top, r, taps, up, h, acc);
}
void preemphasis(const i16* x, u32 from, u32 to, float c, float* out) {
  dsp_lanes::preemphasis_entry(x, from, to, c, out);
}

}  // namespace kv::avx2

#endif
