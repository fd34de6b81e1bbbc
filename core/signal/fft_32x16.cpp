/*
 * Provides the C entry points of the FFTs and their single butterflies. Each transform turns its
 * size into a log2, lets KV_DISPATCH choose between the AVX2 and 16-byte bodies, and raises the
 * overflow flag from the returned bool. An unsupported size returns early with out unwritten. The
 * butterflies load their inputs before the first store, so they can work in place.
 */
#include "core/signal/fft_32x16.h"

#include <bit>

#include "core/signal/fft_32x16_avx2.h"
#include "core/fixed/overflow.h"

#define KV_LANES_TARGET
#define KV_LANES_BYTES 16
#include "core/signal/fft_32x16_lanes.h"

// Results are those of the packed complex s64 primitives (s64_complex_mult_rnd_sat_s64_s32
// for the twiddles, 32-bit wrapping sums in the butterflies); saturation is collected per
// call and raised into giOverflow once.

namespace {

using namespace lanes;

// log2 of a supported complex size (a power of two, 4 to 4096), else -1.
int fft_log2(int n) {
  // Clearing the lowest set bit leaves zero only for a power of two: 12 & 11 is 8, so 12 is
  // rejected.
  if (n < 4 || n > fft::kMaxPoints || (n & (n - 1)) != 0) return -1;
  return std::countr_zero(static_cast<unsigned>(n));
}

void raise_if(bool ov) {
  if (ov) kv::fx::raise_overflow();
}

using C = Cx<i32>;

C load1(const i64* x) { return load_cx<i32>(x); }
void store1(i64* x, C v) { store_cx<i32>(x, v); }

}  // namespace

extern "C" {

void cmplxfft32x16(const i64* in, i16 N, const i32* tw, i64* out) {
  const int log2n = fft_log2(N);
  if (log2n < 0) return;
  raise_if(KV_DISPATCH(kv::avx2::cfft(in, log2n, tw, out), fft::cfft_entry(in, log2n, tw, out)));
}

void kenvarLib_rfft_32x16(const i64* in, i16 N, const i32* tw1, const i32* tw2, i64* out) {
  // Samples are packed in pairs, so N = 512 needs 256 points and log2m = 8.
  const int log2m = fft_log2(N / 2);
  if (log2m < 0) return;
  raise_if(KV_DISPATCH(kv::avx2::rfft(in, log2m, tw1, tw2, out), fft::rfft_entry(in, log2m, tw1, tw2, out)));
}

void kenvarLib_realft(const i64* in, i64* out) { kenvarLib_rfft_32x16(in, 512, KenvarLib_Wt1, KenvarLib_Wt2, out); }

void butterfly_radix4_32x16(i64* x) {
  i32 ov = 0;
  const fft::Quad<i32> q = fft::butterfly(load1(x), load1(x + 1), load1(x + 2), load1(x + 3), ov);
  for (int i = 0; i < 4; ++i) store1(x + i, q.y[i]);
  raise_if(ov != 0);
}

void butterfly_radix2_32x16(i64* x) {
  const C a = load1(x), b = load1(x + 1);
  store1(x, {add(a.re, b.re), add(a.im, b.im)});
  store1(x + 1, {sub(a.re, b.re), sub(a.im, b.im)});
}

void butterfly_radix2_scaled_32x16(i64* x) {
  i32 ov = 0;
  const C a = load1(x), b = load1(x + 1);
  store1(x, {fft::half_sum(a.re, b.re), fft::half_sum(a.im, b.im)});
  // Only a difference can leave the range: 2^31 - 1 minus -2^31, halved, rounds to 2^31 and
  // saturates, while a halved sum peaks at 2^31 - 1.
  store1(x + 1, {fft::half_diff_sat(a.re, b.re, ov), fft::half_diff_sat(a.im, b.im, ov)});
  raise_if(ov != 0);
}

void butterfly_radix4_scaled_32x16(i64* x) {
  using fft::half_diff_sat;
  using fft::half_sum;
  i32 ov = 0;
  const C a = load1(x), b = load1(x + 1), c = load1(x + 2), d = load1(x + 3);
  const i32 sabr = half_sum(a.re, b.re), dabr = half_diff_sat(a.re, b.re, ov);
  const i32 sabi = half_sum(a.im, b.im), dabi = half_diff_sat(a.im, b.im, ov);
  const i32 scdr = half_sum(c.re, d.re), dcdr = half_diff_sat(c.re, d.re, ov);
  const i32 scdi = half_sum(c.im, d.im), dcdi = half_diff_sat(c.im, d.im, ov);
  // dabi can round to -2^31, whose negation does not fit in 32 bits.
  const i32 t = neg_sat(dabi, ov);
  // Two halvings scale by 1/4 but round twice: real parts 1, 0, 1, 1 give 0, where 3/4 rounded
  // once would give 1.
  store1(x, {half_sum(sabr, scdr), half_sum(sabi, scdi)});
  store1(x + 1, {half_sum(dcdr, t), half_sum(dcdi, dabr)});
  store1(x + 2, {half_diff_sat(sabr, scdr, ov), half_diff_sat(sabi, scdi, ov)});
  store1(x + 3, {half_diff_sat(t, dcdr, ov), half_diff_sat(dabr, dcdi, ov)});
  raise_if(ov != 0);
}

}  // extern "C"
