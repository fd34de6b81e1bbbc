/*
 * Builds the shared FFT bodies with 32-byte vectors and exposes them in kv::avx2 for the
 * dispatching entry points.
 */
#include "core/signal/fft_32x16_avx2.h"

#if KV_HAVE_AVX2_PATH

#define KV_LANES_TARGET __attribute__((target("avx2")))
// Eight 32-bit lanes; this value also compiles in span4_stage.
#define KV_LANES_BYTES 32
#include "core/signal/fft_32x16_lanes.h"

namespace kv::avx2 {

bool cfft(const i64* in, int log2n, const i32* tw, i64* out) { return fft::cfft_entry(in, log2n, tw, out); }

bool rfft(const i64* in, int log2m, const i32* tw1, const i32* tw2, i64* out) {
  return fft::rfft_entry(in, log2m, tw1, tw2, out);
}

}  // namespace kv::avx2

#endif
