#include "core/fft_32x16.h"

#include "core/fixed_basic.h"

namespace {

using kv::fx::detail::halve_even;
using kv::fx::detail::pack64;

constexpr i32 kMin = -0x7FFFFFFF - 1;
constexpr i32 kMax = 0x7FFFFFFF;

struct Cx {
  i32 re, im;
};

inline Cx load(i64 w) {
  return {static_cast<i32>(static_cast<u32>(static_cast<u64>(w))),
          static_cast<i32>(static_cast<u32>(static_cast<u64>(w) >> 32))};
}
inline i64 store(Cx c) { return pack64(c.re, c.im); }

// 32-bit wrapping sums of the butterflies.
inline i32 add(i32 a, i32 b) { return static_cast<i32>(static_cast<u32>(a) + static_cast<u32>(b)); }
inline i32 sub(i32 a, i32 b) { return static_cast<i32>(static_cast<u32>(a) - static_cast<u32>(b)); }

// The kernels collect saturation in a local word and raise giOverflow once, so that the
// loops carry no stores to the global flag.
inline i32 neg_sat(i32 v, u32& ov) {
  ov |= v == kMin;
  return v == kMin ? kMax : -v;
}
inline i32 sat32(i64 v, u32& ov) {
  ov |= (v > kMax) | (v < kMin);
  return static_cast<i32>(v > kMax ? kMax : v < kMin ? kMin : v);
}
// h(v) on an exact difference: a rounded value of 2^31 saturates.
inline i32 halve_sat(i64 v, u32& ov) {
  const i64 h = halve_even(v);
  ov |= h > kMax;
  return static_cast<i32>(h > kMax ? kMax : h);
}

// The 32x16 fractional multiply (s32_mult_s32_s16_rnd_sat) with the flag collected.
inline i32 mul32x16(i32 x, i32 y, u32& ov) {
  const i32 xh = x >> 16;
  const i64 xl = static_cast<i64>(static_cast<u32>(x) & 0xFFFFu);
  const bool corner = (xh == -32768) & (y == -32768);
  ov |= corner;
  const i64 h = corner ? i64{kMax} : 2 * i64{xh} * y;
  return sat32(h + ((xl * y + 0x4000) >> 15), ov);
}

// Twiddle product s64_complex_mult_rnd_sat_s64_s32 with the flag collected.
inline Cx twiddle(Cx a, i32 w, u32& ov) {
  const i32 wre = static_cast<i16>(static_cast<u16>(static_cast<u32>(w)));
  const i32 wim = w >> 16;
  const i32 t1 = mul32x16(a.re, wre, ov);
  const i32 t2 = mul32x16(a.im, wre, ov);
  const i32 t3 = mul32x16(neg_sat(a.im, ov), wim, ov);
  const bool exact = (a.re == kMin) & (wim == -32768);  // (-2^31) * (-1.0) = +2^31
  const i64 t4 = exact ? (i64{1} << 31) : i64{mul32x16(a.re, wim, ov)};
  return {sat32(i64{t1} + t3, ov), sat32(i64{t2} + t4, ov)};
}

struct Quad {
  Cx y0, y1, y2, y3;
};

// Radix-4 butterfly; with unit twiddles (1, -i, -i) its outputs are the 4-point DFT of
// (a, c, b, d).
inline Quad butterfly4(Cx a, Cx b, Cx c, Cx d, u32& ov) {
  const i32 sabr = add(a.re, b.re), sabi = add(a.im, b.im);
  const i32 scdr = add(c.re, d.re), scdi = add(c.im, d.im);
  const i32 dabr = sub(a.re, b.re), dcdr = sub(c.re, d.re), dcdi = sub(c.im, d.im);
  const i32 t = neg_sat(sub(a.im, b.im), ov);
  return {{add(sabr, scdr), add(sabi, scdi)},
          {add(t, dcdr), add(dabr, dcdi)},
          {sub(sabr, scdr), sub(sabi, scdi)},
          {sub(t, dcdr), sub(dabr, dcdi)}};
}

// Butterfly followed by the group's twiddles, stored at p, p + s, p + 2s, p + 3s.
inline void radix4_step(Cx a, Cx b, Cx c, Cx d, const i32* tw, i64* out, int p, int s, u32& ov) {
  const Quad q = butterfly4(a, b, c, d, ov);
  out[p] = store(q.y0);
  out[p + s] = store(twiddle(q.y1, tw[1], ov));
  out[p + 2 * s] = store(twiddle(q.y2, tw[0], ov));
  out[p + 3 * s] = store(twiddle(q.y3, tw[2], ov));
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
  if (n < 4 || n > 4096 || (n & (n - 1)) != 0) return -1;
  int l = 0;
  while ((1 << l) < n) ++l;
  return l;
}

void complex_fft(const i64* in, int n, int log2n, const i32* tw, i64* out, u32& ov) {
  // First stage: digit-reversed loads, one group of twiddles per butterfly.
  const int shift = 32 - log2n;
  for (int i = 0; i < n; i += 4) {
    const int r = static_cast<int>(bitrev32(static_cast<u32>(i)) >> shift);
    radix4_step(load(in[r]), load(in[r + n / 2]), load(in[r + n / 4]), load(in[r + 3 * n / 4]),
                tw + 3 * (i / 4), out, i, 1, ov);
  }
  // Further radix-4 stages in place; the twiddles depend on the group only.
  for (int c = 0; c <= log2n / 2 - 2; ++c) {
    const int s = 1 << (2 * (c + 1));
    const int groups = n >> (2 * (c + 2));
    for (int g = 0; g < groups; ++g) {
      const i32* w = tw + 3 * g;
      i64* base = out + 4 * g * s;
      for (int j = 0; j < s; ++j)
        radix4_step(load(base[j]), load(base[j + s]), load(base[j + 2 * s]), load(base[j + 3 * s]), w, base, j, s,
                    ov);
    }
  }
  // Odd sizes end with a radix-2 stage without twiddles.
  if (log2n & 1) {
    const int h = n / 2;
    for (int i = 0; i < h; ++i) {
      const Cx a = load(out[i]), b = load(out[i + h]);
      out[i] = store({add(a.re, b.re), add(a.im, b.im)});
      out[i + h] = store({sub(a.re, b.re), sub(a.im, b.im)});
    }
  }
}

inline void raise_if(u32 ov) {
  if (ov) kv::fx::raise_overflow();
}

}  // namespace

extern "C" {

void cmplxfft32x16(const i64* in, i16 N, const i32* tw, i64* out) {
  const int log2n = fft_log2(N);
  if (log2n < 0) return;
  u32 ov = 0;
  complex_fft(in, N, log2n, tw, out, ov);
  raise_if(ov);
}

void kenvarLib_rfft_32x16(const i64* in, i16 N, const i32* tw1, const i32* tw2, i64* out) {
  const int m = N / 2;
  const int log2m = fft_log2(m);
  if (log2m < 0) return;
  u32 ov = 0;
  complex_fft(in, m, log2m, tw1, out, ov);
  const Cx z0 = load(out[0]);
  out[0] = store({add(z0.re, z0.im), 0});
  out[m] = store({sub(z0.re, z0.im), 0});
  // Split step: X[k] = (s - i e^(-2 pi i k / N) d) / 2 with s = Z[k] + conj(Z[M - k]) and
  // d = Z[k] - conj(Z[M - k]); tw2 holds i e^(-2 pi i k / N).
  for (int k = 1; k <= N / 4; ++k) {
    const Cx a = load(out[k]), b = load(out[m - k]);
    const i32 nb = neg_sat(b.im, ov);
    const Cx t = twiddle({sub(a.re, b.re), sub(a.im, nb)}, tw2[k - 1], ov);
    const i64 sr = add(a.re, b.re), si = add(a.im, nb);
    out[k] = store({halve_sat(sr - t.re, ov), halve_sat(si - t.im, ov)});
    if (k != m - k)
      out[m - k] = store({static_cast<i32>(halve_even(sr + t.re)), neg_sat(static_cast<i32>(halve_even(si + t.im)), ov)});
  }
  raise_if(ov);
}

void kenvarLib_realft(const i64* in, i64* out) { kenvarLib_rfft_32x16(in, 512, KenvarLib_Wt1, KenvarLib_Wt2, out); }

void butterfly_radix4_32x16(i64* x) {
  u32 ov = 0;
  const Quad q = butterfly4(load(x[0]), load(x[1]), load(x[2]), load(x[3]), ov);
  x[0] = store(q.y0);
  x[1] = store(q.y1);
  x[2] = store(q.y2);
  x[3] = store(q.y3);
  raise_if(ov);
}

void butterfly_radix2_32x16(i64* x) {
  const Cx a = load(x[0]), b = load(x[1]);
  x[0] = store({add(a.re, b.re), add(a.im, b.im)});
  x[1] = store({sub(a.re, b.re), sub(a.im, b.im)});
}

void butterfly_radix2_scaled_32x16(i64* x) {
  u32 ov = 0;
  const Cx a = load(x[0]), b = load(x[1]);
  x[0] = store({static_cast<i32>(halve_even(i64{a.re} + b.re)), static_cast<i32>(halve_even(i64{a.im} + b.im))});
  x[1] = store({halve_sat(i64{a.re} - b.re, ov), halve_sat(i64{a.im} - b.im, ov)});
  raise_if(ov);
}

void butterfly_radix4_scaled_32x16(i64* x) {
  u32 ov = 0;
  const Cx a = load(x[0]), b = load(x[1]), c = load(x[2]), d = load(x[3]);
  auto h = [](i64 v) { return static_cast<i32>(halve_even(v)); };
  const i64 sabr = h(i64{a.re} + b.re), dabr = halve_sat(i64{a.re} - b.re, ov);
  const i64 sabi = h(i64{a.im} + b.im), dabi = halve_sat(i64{a.im} - b.im, ov);
  const i64 scdr = h(i64{c.re} + d.re), dcdr = halve_sat(i64{c.re} - d.re, ov);
  const i64 scdi = h(i64{c.im} + d.im), dcdi = halve_sat(i64{c.im} - d.im, ov);
  const i64 t = neg_sat(static_cast<i32>(dabi), ov);
  x[0] = store({h(sabr + scdr), h(sabi + scdi)});
  x[1] = store({h(dcdr + t), h(dcdi + dabr)});
  x[2] = store({halve_sat(sabr - scdr, ov), halve_sat(sabi - scdi, ov)});
  x[3] = store({halve_sat(t - dcdr, ov), halve_sat(dabr - dcdi, ov)});
  raise_if(ov);
}

}  // extern "C"
