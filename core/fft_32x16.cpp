#include "core/fft_32x16.h"

#include <bit>

#include "core/fixed_basic.h"

// The transforms run on separate real and imaginary scratch arrays so that every stage is a
// loop of 32-bit lane arithmetic the compiler can vectorise; saturation is collected in a
// local word and raised into giOverflow once per call. Results are those of the packed
// complex s64 primitives (s64_complex_mult_rnd_sat_s64_s32 for the twiddles, 32-bit wrapping
// sums in the butterflies).

namespace {

using kv::fx::detail::halve_even;
using kv::fx::detail::pack64;
using kv::fx::detail::raise_if;

constexpr i32 kMin = -0x7FFFFFFF - 1;
constexpr i32 kMax = 0x7FFFFFFF;
constexpr int kMaxPoints = 4096;

#define KV_INLINE [[gnu::always_inline]] inline

KV_INLINE i32 re_of(i64 w) { return static_cast<i32>(static_cast<u32>(static_cast<u64>(w))); }
KV_INLINE i32 im_of(i64 w) { return static_cast<i32>(static_cast<u32>(static_cast<u64>(w) >> 32)); }
KV_INLINE i32 tw_re(i32 w) { return static_cast<i16>(static_cast<u16>(static_cast<u32>(w))); }
KV_INLINE i32 tw_im(i32 w) { return w >> 16; }

KV_INLINE i32 add(i32 a, i32 b) { return static_cast<i32>(static_cast<u32>(a) + static_cast<u32>(b)); }
KV_INLINE i32 sub(i32 a, i32 b) { return static_cast<i32>(static_cast<u32>(a) - static_cast<u32>(b)); }

KV_INLINE i32 neg_sat(i32 v, u32& ov) {
  const u32 m = v == kMin;
  ov |= m;
  return m ? kMax : sub(0, v);
}
// Saturating 32-bit sum by the sign of the exact value.
KV_INLINE i32 add_sat(i32 a, i32 b, u32& ov) {
  const i32 s = add(a, b);
  const u32 o = static_cast<u32>((a ^ s) & (b ^ s)) >> 31;
  ov |= o;
  return o ? (kMax ^ (a >> 31)) : s;
}
// h(v) on an exact 33-bit sum or difference: halving with round-half-to-even; a rounded
// value of 2^31 saturates.
KV_INLINE i32 halve_sat(i64 v, u32& ov) {
  const i64 h = halve_even(v);
  const u32 o = h > kMax;
  ov |= o;
  return o ? kMax : static_cast<i32>(h);
}

// h(a + b) and h(a - b) of 32-bit operands in 32-bit lanes: with a = 2 ha + pa and
// b = 2 hb + pb, the exact sum or difference is 2 base + odd, rounded half to even.
KV_INLINE i32 half_sum(i32 a, i32 b) {
  const i32 base = add(a >> 1, b >> 1) + (a & b & 1);
  return add(base, (a ^ b) & base & 1);
}
KV_INLINE i32 half_diff_sat(i32 a, i32 b, u32& ov) {
  const i32 pa = a & 1, pb = b & 1;
  const i32 u = sub(sub(a >> 1, b >> 1), pb & ~pa);
  const i32 inc = (pa ^ pb) & u & 1;
  const u32 o = (u == kMax) & (inc == 1);  // the rounded value 2^31
  ov |= o;
  return o ? kMax : add(u, inc);
}

// The 32x16 fractional multiply s32_mult_s32_s16_rnd_sat: 2 x_hi y + ((x_lo y + 0x4000) >> 15).
// The sum is the exact floor((x y + 2^14) / 2^15) and fits, except for x_hi = y = -32768, where
// the high product counts as 2^31 - 1 (one unit low, flagged).
KV_INLINE i32 mul32x16(i32 x, i32 y, u32& ov) {
  const i32 xh = x >> 16, xl = x & 0xFFFF;
  const u32 hi = static_cast<u32>(xh * y) << 1;
  const u32 lo = static_cast<u32>((xl * y + 0x4000) >> 15);
  const u32 corner = (xh == -32768) & (y == -32768);
  ov |= corner;
  return static_cast<i32>(hi + lo - corner);
}

// Twiddle product s64_complex_mult_rnd_sat_s64_s32 of (re, im) by the Q15 word (wr, wi).
KV_INLINE void twiddle(i32& re, i32& im, i32 wr, i32 wi, u32& ov) {
  const i32 t1 = mul32x16(re, wr, ov);
  const i32 t2 = mul32x16(im, wr, ov);
  const i32 t3 = mul32x16(neg_sat(im, ov), wi, ov);
  // (-2^31) * (-1.0) counts as +2^31 exactly: im = t2 + 2^31, saturating for t2 >= 0.
  const u32 exact = (re == kMin) & (wi == -32768);
  u32 ov4 = 0;
  const i32 t4 = mul32x16(re, wi, ov4);
  const u32 ex_sat = exact & (t2 >= 0);
  ov |= (ov4 & ~exact) | ex_sat;
  u32 ov_im = 0;
  const i32 im_plain = add_sat(t2, t4, ov_im);
  ov |= ov_im & ~exact;
  const i32 im_exact = ex_sat ? kMax : add(t2, kMin);
  re = add_sat(t1, t3, ov);
  im = exact ? im_exact : im_plain;
}

// Radix-4 butterfly on (a, b, c, d) followed by the group's twiddles: y0 unchanged,
// y1 x tw[1], y2 x tw[0], y3 x tw[2]. With unit twiddles (1, -i, -i) its outputs are the
// 4-point DFT of (a, c, b, d).
struct Group {
  i32 w0r, w0i, w1r, w1i, w2r, w2i;
};
KV_INLINE Group group_twiddles(const i32* tw) {
  return {tw_re(tw[0]), tw_im(tw[0]), tw_re(tw[1]), tw_im(tw[1]), tw_re(tw[2]), tw_im(tw[2])};
}
struct Quad {
  i32 r0, i0, r1, i1, r2, i2, r3, i3;
};
KV_INLINE Quad butterfly(i32 ar, i32 ai, i32 br, i32 bi, i32 cr, i32 ci, i32 dr, i32 di, u32& ov) {
  const i32 sabr = add(ar, br), sabi = add(ai, bi), scdr = add(cr, dr), scdi = add(ci, di);
  const i32 dabr = sub(ar, br), dcdr = sub(cr, dr), dcdi = sub(ci, di);
  const i32 t = neg_sat(sub(ai, bi), ov);
  return {add(sabr, scdr), add(sabi, scdi), add(t, dcdr), add(dabr, dcdi),
          sub(sabr, scdr), sub(sabi, scdi), sub(t, dcdr), sub(dabr, dcdi)};
}
KV_INLINE Quad radix4(i32 ar, i32 ai, i32 br, i32 bi, i32 cr, i32 ci, i32 dr, i32 di, const Group& g, u32& ov) {
  Quad q = butterfly(ar, ai, br, bi, cr, ci, dr, di, ov);
  twiddle(q.r1, q.i1, g.w1r, g.w1i, ov);
  twiddle(q.r2, q.i2, g.w0r, g.w0i, ov);
  twiddle(q.r3, q.i3, g.w2r, g.w2i, ov);
  return q;
}

// One group of a radix-4 stage: s butterflies (s a multiple of 4) over the four legs.
void radix4_span(i32* __restrict r0, i32* __restrict r1, i32* __restrict r2, i32* __restrict r3, i32* __restrict i0,
                 i32* __restrict i1, i32* __restrict i2, i32* __restrict i3, int s, Group w, u32& ov) {
  u32 o = 0;
  for (int j0 = 0; j0 < s; j0 += 4) {
    for (int j = j0; j < j0 + 4; ++j) {
      const Quad y = radix4(r0[j], i0[j], r1[j], i1[j], r2[j], i2[j], r3[j], i3[j], w, o);
      r0[j] = y.r0, i0[j] = y.i0;
      r1[j] = y.r1, i1[j] = y.i1;
      r2[j] = y.r2, i2[j] = y.i2;
      r3[j] = y.r3, i3[j] = y.i3;
    }
  }
  ov |= o;
}

KV_INLINE void store_quad(const Quad& y, i32* __restrict re, i32* __restrict im) {
  re[0] = y.r0, im[0] = y.i0;
  re[1] = y.r1, im[1] = y.i1;
  re[2] = y.r2, im[2] = y.i2;
  re[3] = y.r3, im[3] = y.i3;
}

// First-stage butterflies, gathered a block at a time from their digit-reversed positions
// with their twiddles unpacked, computed as plain lane arithmetic, then interleaved.
constexpr int kFirstBlock = 16;
struct Lanes {
  i32 v[kFirstBlock];
};
struct Legs {
  Lanes ar, ai, br, bi, cr, ci, dr, di;
  Lanes w0r, w0i, w1r, w1i, w2r, w2i;
};
void first_stage_block(const Legs& l, i32* __restrict re, i32* __restrict im, u32& ov) {
  Legs y;
  u32 o = 0;
  for (int t = 0; t < kFirstBlock; ++t) {
    const Group w = {l.w0r.v[t], l.w0i.v[t], l.w1r.v[t], l.w1i.v[t], l.w2r.v[t], l.w2i.v[t]};
    const Quad q = radix4(l.ar.v[t], l.ai.v[t], l.br.v[t], l.bi.v[t], l.cr.v[t], l.ci.v[t], l.dr.v[t], l.di.v[t], w, o);
    y.ar.v[t] = q.r0, y.ai.v[t] = q.i0, y.br.v[t] = q.r1, y.bi.v[t] = q.i1;
    y.cr.v[t] = q.r2, y.ci.v[t] = q.i2, y.dr.v[t] = q.r3, y.di.v[t] = q.i3;
  }
  for (int t = 0; t < kFirstBlock; ++t) {
    re[4 * t] = y.ar.v[t], im[4 * t] = y.ai.v[t];
    re[4 * t + 1] = y.br.v[t], im[4 * t + 1] = y.bi.v[t];
    re[4 * t + 2] = y.cr.v[t], im[4 * t + 2] = y.ci.v[t];
    re[4 * t + 3] = y.dr.v[t], im[4 * t + 3] = y.di.v[t];
  }
  ov |= o;
}

inline u32 bitrev32(u32 v) {
  v = ((v >> 1) & 0x55555555u) | ((v & 0x55555555u) << 1);
  v = ((v >> 2) & 0x33333333u) | ((v & 0x33333333u) << 2);
  v = ((v >> 4) & 0x0F0F0F0Fu) | ((v & 0x0F0F0F0Fu) << 4);
  v = ((v >> 8) & 0x00FF00FFu) | ((v & 0x00FF00FFu) << 8);
  return (v >> 16) | (v << 16);
}

// log2 of a supported complex size (a power of two, 4 to 4096), else -1.
inline int fft_log2(int n) {
  if (n < 4 || n > kMaxPoints || (n & (n - 1)) != 0) return -1;
  return std::countr_zero(static_cast<unsigned>(n));
}

struct Scratch {
  alignas(64) i32 re[kMaxPoints];
  alignas(64) i32 im[kMaxPoints];
};

// Complex FFT of n = 2^log2n points from the packed input into the scratch arrays.
void complex_fft(const i64* in, int n, int log2n, const i32* tw, Scratch& x, u32& ov) {
  i32* __restrict re = x.re;
  i32* __restrict im = x.im;
  // First stage: butterfly g takes in[rev(4g) + {0, n/2, n/4, 3n/4}] and writes 4g..4g+3.
  // The digit-reversed words are gathered a block at a time so that the arithmetic runs as
  // a plain loop.
  const int q = n / 4;
  const int shift = 32 - log2n;
  for (int g0 = 0; g0 < q; g0 += kFirstBlock) {
    if (q - g0 < kFirstBlock) {  // sizes below 64
      for (int g = g0; g < q; ++g) {
        const int r = static_cast<int>(bitrev32(static_cast<u32>(4 * g)) >> shift);
        const Quad y = radix4(re_of(in[r]), im_of(in[r]), re_of(in[r + n / 2]), im_of(in[r + n / 2]),
                              re_of(in[r + n / 4]), im_of(in[r + n / 4]), re_of(in[r + 3 * n / 4]),
                              im_of(in[r + 3 * n / 4]), group_twiddles(tw + 3 * g), ov);
        store_quad(y, re + 4 * g, im + 4 * g);
      }
      break;
    }
    Legs legs;
    for (int t = 0; t < kFirstBlock; ++t) {
      const int r = static_cast<int>(bitrev32(static_cast<u32>(4 * (g0 + t))) >> shift);
      legs.ar.v[t] = re_of(in[r]), legs.ai.v[t] = im_of(in[r]);
      legs.br.v[t] = re_of(in[r + n / 2]), legs.bi.v[t] = im_of(in[r + n / 2]);
      legs.cr.v[t] = re_of(in[r + n / 4]), legs.ci.v[t] = im_of(in[r + n / 4]);
      legs.dr.v[t] = re_of(in[r + 3 * n / 4]), legs.di.v[t] = im_of(in[r + 3 * n / 4]);
      const Group w = group_twiddles(tw + 3 * (g0 + t));
      legs.w0r.v[t] = w.w0r, legs.w0i.v[t] = w.w0i, legs.w1r.v[t] = w.w1r;
      legs.w1i.v[t] = w.w1i, legs.w2r.v[t] = w.w2r, legs.w2i.v[t] = w.w2i;
    }
    first_stage_block(legs, re + 4 * g0, im + 4 * g0, ov);
  }
  // Further radix-4 stages in place, span s = 4^(c + 1); the twiddles depend on the group.
  for (int s = 4; 4 * s <= n; s *= 4) {
    for (int p0 = 0, g = 0; p0 < n; p0 += 4 * s, ++g) {
      i32* r0 = re + p0;
      i32* i0 = im + p0;
      radix4_span(r0, r0 + s, r0 + 2 * s, r0 + 3 * s, i0, i0 + s, i0 + 2 * s, i0 + 3 * s, s, group_twiddles(tw + 3 * g),
                  ov);
    }
  }
  // Odd sizes end with a radix-2 stage without twiddles.
  if (log2n & 1) {
    const int h = n / 2;
    i32* __restrict r1 = re + h;
    i32* __restrict i1 = im + h;
    for (int i = 0; i < h; ++i) {
      const i32 ar = re[i], ai = im[i], br = r1[i], bi = i1[i];
      re[i] = add(ar, br), im[i] = add(ai, bi);
      r1[i] = sub(ar, br), i1[i] = sub(ai, bi);
    }
  }
}

// Split-step output k from a = Z[k] and b = Z[M - k]: X[k] into xr/xi, X[M - k] into yr/yi.
KV_INLINE void split_one(i32 ar, i32 ai, i32 br, i32 bi, i32 w, i32& xr, i32& xi, i32& yr, i32& yi, u32& o) {
  const i32 nb = neg_sat(bi, o);
  i32 tr = sub(ar, br), ti = sub(ai, nb);
  twiddle(tr, ti, tw_re(w), tw_im(w), o);
  const i32 sr = add(ar, br), si = add(ai, nb);
  xr = half_diff_sat(sr, tr, o);
  xi = half_diff_sat(si, ti, o);
  yr = half_sum(sr, tr);
  yi = neg_sat(half_sum(si, ti), o);
}
}  // namespace

extern "C" {

void cmplxfft32x16(const i64* in, i16 N, const i32* tw, i64* out) {
  const int log2n = fft_log2(N);
  if (log2n < 0) return;
  Scratch x;
  u32 ov = 0;
  complex_fft(in, N, log2n, tw, x, ov);
  for (int i = 0; i < N; ++i) out[i] = pack64(x.re[i], x.im[i]);
  raise_if(ov);
}

void kenvarLib_rfft_32x16(const i64* in, i16 N, const i32* tw1, const i32* tw2, i64* out) {
  const int m = N / 2;
  const int log2m = fft_log2(m);
  if (log2m < 0) return;
  Scratch z;
  u32 ov = 0;
  complex_fft(in, m, log2m, tw1, z, ov);
  out[0] = pack64(add(z.re[0], z.im[0]), 0);
  out[m] = pack64(sub(z.re[0], z.im[0]), 0);
  // Split step: X[k] = (s - i e^(-2 pi i k / N) d) / 2 with s = Z[k] + conj(Z[M - k]) and
  // d = Z[k] - conj(Z[M - k]); tw2[k - 1] holds i e^(-2 pi i k / N).
  for (int k = 1; k <= m / 2; ++k) {
    i32 xr, xi, yr, yi;
    split_one(z.re[k], z.im[k], z.re[m - k], z.im[m - k], tw2[k - 1], xr, xi, yr, yi, ov);
    out[k] = pack64(xr, xi);
    if (k != m - k) out[m - k] = pack64(yr, yi);  // k = M/2 pairs with itself
  }
  raise_if(ov);
}

void kenvarLib_realft(const i64* in, i64* out) { kenvarLib_rfft_32x16(in, 512, KenvarLib_Wt1, KenvarLib_Wt2, out); }

void butterfly_radix4_32x16(i64* x) {
  u32 ov = 0;
  const Quad q = butterfly(re_of(x[0]), im_of(x[0]), re_of(x[1]), im_of(x[1]), re_of(x[2]), im_of(x[2]),
                           re_of(x[3]), im_of(x[3]), ov);
  x[0] = pack64(q.r0, q.i0);
  x[1] = pack64(q.r1, q.i1);
  x[2] = pack64(q.r2, q.i2);
  x[3] = pack64(q.r3, q.i3);
  raise_if(ov);
}

void butterfly_radix2_32x16(i64* x) {
  const i32 ar = re_of(x[0]), ai = im_of(x[0]), br = re_of(x[1]), bi = im_of(x[1]);
  x[0] = pack64(add(ar, br), add(ai, bi));
  x[1] = pack64(sub(ar, br), sub(ai, bi));
}

void butterfly_radix2_scaled_32x16(i64* x) {
  u32 ov = 0;
  const i64 ar = re_of(x[0]), ai = im_of(x[0]), br = re_of(x[1]), bi = im_of(x[1]);
  x[0] = pack64(static_cast<i32>(halve_even(ar + br)), static_cast<i32>(halve_even(ai + bi)));
  x[1] = pack64(halve_sat(ar - br, ov), halve_sat(ai - bi, ov));
  raise_if(ov);
}

void butterfly_radix4_scaled_32x16(i64* x) {
  u32 ov = 0;
  const i64 ar = re_of(x[0]), ai = im_of(x[0]), br = re_of(x[1]), bi = im_of(x[1]);
  const i64 cr = re_of(x[2]), ci = im_of(x[2]), dr = re_of(x[3]), di = im_of(x[3]);
  auto h = [](i64 v) -> i64 { return halve_even(v); };
  const i64 sabr = h(ar + br), dabr = halve_sat(ar - br, ov);
  const i64 sabi = h(ai + bi), dabi = halve_sat(ai - bi, ov);
  const i64 scdr = h(cr + dr), dcdr = halve_sat(cr - dr, ov);
  const i64 scdi = h(ci + di), dcdi = halve_sat(ci - di, ov);
  const i64 t = neg_sat(static_cast<i32>(dabi), ov);
  x[0] = pack64(static_cast<i32>(h(sabr + scdr)), static_cast<i32>(h(sabi + scdi)));
  x[1] = pack64(static_cast<i32>(h(dcdr + t)), static_cast<i32>(h(dcdi + dabr)));
  x[2] = pack64(halve_sat(sabr - scdr, ov), halve_sat(sabi - scdi, ov));
  x[3] = pack64(halve_sat(t - dcdr, ov), halve_sat(dabr - dcdi, ov));
  raise_if(ov);
}

}  // extern "C"
