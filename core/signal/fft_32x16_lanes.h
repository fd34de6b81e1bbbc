// Bodies of the 32x16 complex and real FFTs on lanes, instantiated once per kernel path
// (core/fft_32x16.cpp: baseline, core/fft_32x16_avx2.cpp: AVX2); see core/lanes.h.
//
// The transform runs on separate real and imaginary planes. Sizes from 32 points take the
// vector stages: the first stage kW groups at a time (inputs read in order, outputs written
// through a transpose to their digit-reversed groups), the wider stages kW positions of one
// group per vector (with eight lanes, the span-4 stage two groups per vector). Smaller sizes
// run the same butterflies on single values.
//
// Each vector stage records the range of what it writes. A stage whose inputs lie within
// +-2^28 (the split step: +-2^29) cannot saturate anywhere, whatever the twiddles: the
// butterfly sums stay within +-2^30, so no negation meets -2^31, no 32x16 product meets its
// -32768 corner and every twiddle sum stays below 2^31 in magnitude. Such stages run the
// Range::kBounded arithmetic without the saturation tests; all others the exact general one.
#pragma once

#include "core/signal/fft_32x16.h"
#include "core/base/lanes.h"

namespace {
namespace fft {

using namespace lanes;

constexpr int kMaxPoints = 4096;

constexpr i32 kStageLimit = 1 << 28;
constexpr i32 kSplitLimit = 1 << 29;

// Smallest and largest value seen, per lane.
struct Extent {
  V lo, hi;
  KV_LANE static Extent none() { return {splat<V>(kMax), splat<V>(kMin)}; }
  KV_LANE static Extent all() { return {splat<V>(kMin), splat<V>(kMax)}; }
  KV_LANE void add(V v) {
    lo = min(lo, v);
    hi = max(hi, v);
  }
  KV_LANE void add(Cx<V> v) {
    add(v.re);
    add(v.im);
  }
  // Whether every value lies in [-limit, limit).
  KV_LANE bool within(i32 limit) const { return !any(lt(lo, -limit) | gt(hi, limit - 1)); }
};

struct Planes {
  alignas(32) i32 re[kMaxPoints];
  alignas(32) i32 im[kMaxPoints];
};

template <class T>
KV_LANE Cx<T> load_pl(const Planes& x, int i) {
  return {load<T>(x.re + i), load<T>(x.im + i)};
}
template <class T>
KV_LANE void store_pl(Planes& x, int i, Cx<T> v) {
  store(x.re + i, v.re);
  store(x.im + i, v.im);
}

// A packed Q15 twiddle (re in bits 0-15, im in bits 16-31) as sign-extended parts.
template <class T>
KV_LANE Cx<T> unpack_tw(T w) {
  return {shl(w, 16) >> 16, w >> 16};
}

// Twiddle product s64_complex_mult_rnd_sat_s64_s32 of v by w (kBounded: parts of v within
// +-2^30).
template <Range R, class T>
KV_LANE Cx<T> twiddle(Cx<T> v, Cx<T> w, T& ov) {
  if constexpr (R == Range::kBounded) {
    const T t1 = mul32x16(v.re, w.re), t2 = mul32x16(v.im, w.re);
    const T t3 = mul32x16(sub(T{}, v.im), w.im), t4 = mul32x16(v.re, w.im);
    return {add(t1, t3), add(t2, t4)};
  } else {
    const T t1 = mul32x16_sat(v.re, w.re, ov);
    const T t2 = mul32x16_sat(v.im, w.re, ov);
    const T t3 = mul32x16_sat(neg_sat(v.im, ov), w.im, ov);
    // (-2^31) x (-1.0) counts as +2^31 exactly, without a flag of its own: im = t2 + 2^31,
    // saturating for t2 >= 0.
    const T exact = eq(v.re, kMin) & eq(w.im, -32768);
    T ov_t4 = T{}, ov_im = T{};
    const T im_plain = add_sat(t2, mul32x16_sat(v.re, w.im, ov_t4), ov_im);
    const T exact_sat = exact & ~sign(t2);
    ov |= ((ov_t4 | ov_im) & ~exact) | exact_sat;
    const T im_exact = blend(exact_sat, splat<T>(kMax), add(t2, splat<T>(kMin)));
    return {add_sat(t1, t3, ov), blend(exact, im_exact, im_plain)};
  }
}

template <class T>
struct Quad {
  Cx<T> y[4];
};

// Butterfly B(a, b, c, d), per half with 32-bit wrapping; with unit twiddles (1, -i, -i) its
// outputs are the 4-point DFT of (a, c, b, d).
template <Range R = Range::kFull, class T>
KV_LANE Quad<T> butterfly(Cx<T> a, Cx<T> b, Cx<T> c, Cx<T> d, T& ov) {
  const T sabr = add(a.re, b.re), sabi = add(a.im, b.im), scdr = add(c.re, d.re), scdi = add(c.im, d.im);
  const T dabr = sub(a.re, b.re), dcdr = sub(c.re, d.re), dcdi = sub(c.im, d.im);
  const T t = R == Range::kBounded ? sub(b.im, a.im) : neg_sat(sub(a.im, b.im), ov);
  return {{{add(sabr, scdr), add(sabi, scdi)},
           {add(t, dcdr), add(dabr, dcdi)},
           {sub(sabr, scdr), sub(sabi, scdi)},
           {sub(t, dcdr), sub(dabr, dcdi)}}};
}

// The butterfly followed by its group's twiddles: y1 x w[1], y2 x w[0], y3 x w[2].
template <Range R, class T>
KV_LANE Quad<T> radix4(Cx<T> a, Cx<T> b, Cx<T> c, Cx<T> d, const Cx<T> w[3], T& ov) {
  Quad<T> q = butterfly<R>(a, b, c, d, ov);
  q.y[1] = twiddle<R>(q.y[1], w[1], ov);
  q.y[2] = twiddle<R>(q.y[2], w[0], ov);
  q.y[3] = twiddle<R>(q.y[3], w[2], ov);
  return q;
}
// The same with the range of the outputs recorded.
template <Range R>
KV_LANE Quad<V> radix4(Cx<V> a, Cx<V> b, Cx<V> c, Cx<V> d, const Cx<V> w[3], V& ov, Extent& out) {
  const Quad<V> q = radix4<R>(a, b, c, d, w, ov);
  for (int e = 0; e < 4; ++e) out.add(q.y[e]);
  return q;
}

// The low `bits` bits of v in reverse order.
KV_LANE int bitrev(int v, int bits) {
  if (bits <= 0) return 0;
  u32 r = static_cast<u32>(v);
  r = ((r >> 1) & 0x55555555u) | ((r & 0x55555555u) << 1);
  r = ((r >> 2) & 0x33333333u) | ((r & 0x33333333u) << 2);
  r = ((r >> 4) & 0x0F0F0F0Fu) | ((r & 0x0F0F0F0Fu) << 4);
  r = ((r >> 8) & 0x00FF00FFu) | ((r & 0x00FF00FFu) << 8);
  r = (r >> 16) | (r << 16);
  return static_cast<int>(r >> (32 - bits));
}

template <class T>
KV_LANE Cx<T> group_twiddle(const i32* tw, int g, int e) {
  return unpack_tw(splat<T>(tw[3 * g + e]));
}

// First stage: butterfly g reads in[r + {0, n/2, n/4, 3n/4}] with r = rev(4g) = rev'(g)
// (log2 n - 2 bits) and writes 4g..4g+3. Vector form: lane t takes r = r0 + t, so the reads
// are in order and each lane's four outputs go to its own group g = rev'(r0) + rev'(t).
template <Range R>
KV_LANE void first_stage(const i64* in, int n, int log2n, const i32* tw, Planes& x, V& ov, Extent& out) {
  const int q = n / 4, bits = log2n - 2;
  int lane_g[kW];
  for (int t = 0; t < kW; ++t) lane_g[t] = bitrev(t, bits);
  for (int r0 = 0; r0 < q; r0 += kW) {
    const int g0 = bitrev(r0, bits);
    int tw_off[kW], row_off[kW];
    for (int t = 0; t < kW; ++t) {
      tw_off[t] = 3 * (g0 + lane_g[t]);
      row_off[t] = 4 * (g0 + lane_g[t]);
    }
    const Cx<V> wg[3] = {unpack_tw(gather(tw, tw_off)), unpack_tw(gather(tw + 1, tw_off)),
                         unpack_tw(gather(tw + 2, tw_off))};
    const Quad<V> y = radix4<R>(load_cx<V>(in + r0), load_cx<V>(in + r0 + 2 * q), load_cx<V>(in + r0 + q),
                                load_cx<V>(in + r0 + 3 * q), wg, ov, out);
    store_transposed(x.re, row_off, y.y[0].re, y.y[1].re, y.y[2].re, y.y[3].re);
    store_transposed(x.im, row_off, y.y[0].im, y.y[1].im, y.y[2].im, y.y[3].im);
  }
}
KV_LANE void first_stage(const i64* in, int n, int log2n, const i32* tw, Planes& x, i32& ov) {
  const int q = n / 4;
  for (int g = 0; g < q; ++g) {
    const int r = bitrev(g, log2n - 2);
    const Cx<i32> wg[3] = {group_twiddle<i32>(tw, g, 0), group_twiddle<i32>(tw, g, 1), group_twiddle<i32>(tw, g, 2)};
    const Quad<i32> y = radix4<Range::kFull>(load_cx<i32>(in + r), load_cx<i32>(in + r + 2 * q),
                                             load_cx<i32>(in + r + q), load_cx<i32>(in + r + 3 * q), wg, ov);
    for (int e = 0; e < 4; ++e) store_pl(x, 4 * g + e, y.y[e]);
  }
}

// A radix-4 stage of span s in place: group g, position j < s, legs p + {0, s, 2s, 3s} with
// p = 4 g s + j; the twiddles depend on the group only. Lanes run over j.
template <Range R>
KV_LANE void span_stage(Planes& x, int n, int s, const i32* tw, V& ov, Extent& out) {
  for (int g = 0, p0 = 0; p0 < n; ++g, p0 += 4 * s) {
    const Cx<V> wg[3] = {group_twiddle<V>(tw, g, 0), group_twiddle<V>(tw, g, 1), group_twiddle<V>(tw, g, 2)};
    for (int p = p0; p < p0 + s; p += kW) {
      const Quad<V> y = radix4<R>(load_pl<V>(x, p), load_pl<V>(x, p + s), load_pl<V>(x, p + 2 * s),
                                  load_pl<V>(x, p + 3 * s), wg, ov, out);
      for (int e = 0; e < 4; ++e) store_pl(x, p + e * s, y.y[e]);
    }
  }
}
KV_LANE void span_stage(Planes& x, int n, int s, const i32* tw, i32& ov) {
  for (int g = 0, p0 = 0; p0 < n; ++g, p0 += 4 * s) {
    const Cx<i32> wg[3] = {group_twiddle<i32>(tw, g, 0), group_twiddle<i32>(tw, g, 1), group_twiddle<i32>(tw, g, 2)};
    for (int p = p0; p < p0 + s; ++p) {
      const Quad<i32> y = radix4<Range::kFull>(load_pl<i32>(x, p), load_pl<i32>(x, p + s), load_pl<i32>(x, p + 2 * s),
                                               load_pl<i32>(x, p + 3 * s), wg, ov);
      for (int e = 0; e < 4; ++e) store_pl(x, p + e * s, y.y[e]);
    }
  }
}

#if KV_LANES_BYTES == 32
// The span-4 stage with two groups per vector: lanes 0-3 hold group g, lanes 4-7 group g + 1.
template <Range R>
KV_LANE void span4_stage(Planes& x, int n, const i32* tw, V& ov, Extent& out) {
  for (int g = 0; g < n / 16; g += 2) {
    const int p = 16 * g;
    Cx<V> wg[3];
    for (int e = 0; e < 3; ++e) {
      const i32 a = tw[3 * g + e], b = tw[3 * g + 3 + e];
      wg[e] = unpack_tw(V{a, a, a, a, b, b, b, b});
    }
    Cx<V> leg[4];
    for (int e = 0; e < 4; ++e)
      leg[e] = {load_halves(x.re + p + 4 * e, x.re + p + 16 + 4 * e), load_halves(x.im + p + 4 * e, x.im + p + 16 + 4 * e)};
    const Quad<V> y = radix4<R>(leg[0], leg[1], leg[2], leg[3], wg, ov, out);
    for (int e = 0; e < 4; ++e) {
      store_halves(x.re + p + 4 * e, x.re + p + 16 + 4 * e, y.y[e].re);
      store_halves(x.im + p + 4 * e, x.im + p + 16 + 4 * e, y.y[e].im);
    }
  }
}
#endif

// Final radix-2 stage of odd sizes, without twiddles.
template <class T>
KV_LANE void radix2_stage(Planes& x, int n, Extent* out) {
  constexpr int kStep = kVec<T> ? kW : 1;
  const int h = n / 2;
  for (int i = 0; i < h; i += kStep) {
    const Cx<T> a = load_pl<T>(x, i), b = load_pl<T>(x, i + h);
    const Cx<T> s = {add(a.re, b.re), add(a.im, b.im)}, d = {sub(a.re, b.re), sub(a.im, b.im)};
    if constexpr (kVec<T>) {
      out->add(s);
      out->add(d);
    }
    store_pl<T>(x, i, s);
    store_pl<T>(x, i + h, d);
  }
}

// Complex FFT of n = 2^log2n points (4 to 4096) from packed words into planes; true when a
// step saturated. `last` receives the range of the result (sizes from 32 points; the whole
// s32 range below).
KV_LANE bool cfft_planes(const i64* in, int n, int log2n, const i32* tw, Planes& x, Extent& last) {
  if (n >= 32) {
    V ov{};
    Extent in_range = Extent::none();
    for (int i = 0; i < 2 * n; i += kW) in_range.add(load<V>(reinterpret_cast<const i32*>(in) + i));
    Extent range = Extent::none();
    if (in_range.within(kStageLimit)) {
      first_stage<Range::kBounded>(in, n, log2n, tw, x, ov, range);
    } else {
      first_stage<Range::kFull>(in, n, log2n, tw, x, ov, range);
    }
    for (int s = 4; 4 * s <= n; s *= 4) {
      const bool bounded = range.within(kStageLimit);
      range = Extent::none();
      if (s == 4 && kW == 8) {
#if KV_LANES_BYTES == 32
        if (bounded) {
          span4_stage<Range::kBounded>(x, n, tw, ov, range);
        } else {
          span4_stage<Range::kFull>(x, n, tw, ov, range);
        }
#endif
      } else if (bounded) {
        span_stage<Range::kBounded>(x, n, s, tw, ov, range);
      } else {
        span_stage<Range::kFull>(x, n, s, tw, ov, range);
      }
    }
    if (log2n & 1) {
      range = Extent::none();
      radix2_stage<V>(x, n, &range);
    }
    last = range;
    return any(ov);
  }
  i32 ov = 0;
  first_stage(in, n, log2n, tw, x, ov);
  for (int s = 4; 4 * s <= n; s *= 4) span_stage(x, n, s, tw, ov);
  if (log2n & 1) radix2_stage<i32>(x, n, nullptr);
  last = Extent::all();  // not recorded
  return ov != 0;
}

// h(a + b): the exact sum halved with round-half-to-even, in 32-bit lanes. With a = 2 ha + pa
// and b = 2 hb + pb the floor of the half is ha + hb + (pa and pb); an odd sum rounds that up
// when it is odd.
template <class T>
KV_LANE T half_sum(T a, T b) {
  const T base = add(add(a >> 1, b >> 1), a & b & 1);
  return add(base, (a ^ b) & base & 1);
}
// h(a - b), a rounded value of 2^31 saturating (kBounded: |a - b| < 2^32 - 1, never).
template <Range R = Range::kFull, class T>
KV_LANE T half_diff_sat(T a, T b, T& ov) {
  const T pa = a & 1, pb = b & 1;
  const T u = sub(sub(a >> 1, b >> 1), pb & ~pa);
  const T inc = (pa ^ pb) & u & 1;
  if constexpr (R == Range::kBounded) {
    return add(u, inc);
  } else {
    const T o = eq(u, kMax) & eq(inc, 1);
    ov |= o;
    return blend(o, splat<T>(kMax), add(u, inc));
  }
}

// Split-step outputs X[k] (x) and X[M - k] (y) from a = Z[k], b = Z[M - k] and
// w = tw2[k - 1] = i e^(-2 pi i k / N): X[k] = (s - w d) / 2 with s = a + conj(b) and
// d = a - conj(b). (At k = N/4, where y is not stored, its negation never saturates: the
// imaginary sum there is 0 or -1.) kBounded: parts of a and b within +-2^29, so d within
// +-2^30, |s| <= 2^30 and |w d| < 2^31: the halved sums stay below 2^31 in magnitude.
template <Range R, class T>
KV_LANE void split(Cx<T> a, Cx<T> b, Cx<T> w, Cx<T>& x, Cx<T>& y, T& ov) {
  const T nb = R == Range::kBounded ? sub(T{}, b.im) : neg_sat(b.im, ov);
  const Cx<T> t = twiddle<R>({sub(a.re, b.re), sub(a.im, nb)}, w, ov);
  const T sr = add(a.re, b.re), si = add(a.im, nb);
  x = {half_diff_sat<R>(sr, t.re, ov), half_diff_sat<R>(si, t.im, ov)};
  const T yi = half_sum(si, t.im);
  y = {half_sum(sr, t.re), R == Range::kBounded ? sub(T{}, yi) : neg_sat(yi, ov)};
}

// Split outputs for k = 1..N/4, eight k at a time; the X[M - k] side is written first, so at
// k = N/4 (the last lane, where both sides name one bin) X[k] stays.
template <Range R>
KV_LANE void split_lanes(const Planes& z, int m, const i32* tw2, i64* out, V& ov) {
  for (int k0 = 1; k0 <= m / 2; k0 += kW) {
    const int j0 = m - k0 - (kW - 1);
    const Cx<V> a = load_pl<V>(z, k0);
    const Cx<V> b = {reverse(load<V>(z.re + j0)), reverse(load<V>(z.im + j0))};
    Cx<V> x, y;
    split<R>(a, b, unpack_tw(load<V>(tw2 + k0 - 1)), x, y, ov);
    store_cx<V>(out + j0, {reverse(y.re), reverse(y.im)});
    store_cx<V>(out + k0, x);
  }
}

// Split step of the real FFT from Z (m points, within `range` when m >= 16) into out[0..m];
// true when a step saturated.
KV_LANE bool split_step(const Planes& z, int m, const i32* tw2, const Extent& range, i64* out) {
  store_cx<i32>(out, {add(z.re[0], z.im[0]), 0});
  store_cx<i32>(out + m, {sub(z.re[0], z.im[0]), 0});
  const int n4 = m / 2;
  if (n4 % kW == 0) {
    V ov{};
    if (range.within(kSplitLimit)) {
      split_lanes<Range::kBounded>(z, m, tw2, out, ov);
    } else {
      split_lanes<Range::kFull>(z, m, tw2, out, ov);
    }
    return any(ov);
  }
  i32 ov = 0;
  for (int k = 1; k <= n4; ++k) {
    Cx<i32> x, y;
    split<Range::kFull>(load_pl<i32>(z, k), load_pl<i32>(z, m - k), unpack_tw(tw2[k - 1]), x, y, ov);
    if (k != m - k) store_cx<i32>(out + m - k, y);
    store_cx<i32>(out + k, x);
  }
  return ov != 0;
}

// Entry bodies: the complex FFT of n = 2^log2n points and the real FFT of 2m = 2^(log2m + 1)
// samples; each returns whether a step saturated.
KV_LANES_TARGET bool cfft_entry(const i64* in, int log2n, const i32* tw, i64* out) {
  const int n = 1 << log2n;
  Planes x;
  Extent range = Extent::none();
  const bool ov = cfft_planes(in, n, log2n, tw, x, range);
  int i = 0;
  for (; i + kW <= n; i += kW) store_cx<V>(out + i, load_pl<V>(x, i));
  for (; i < n; ++i) store_cx<i32>(out + i, load_pl<i32>(x, i));
  return ov;
}

KV_LANES_TARGET bool rfft_entry(const i64* in, int log2m, const i32* tw1, const i32* tw2, i64* out) {
  const int m = 1 << log2m;
  Planes z;
  Extent range = Extent::none();
  const bool ov = cfft_planes(in, m, log2m, tw1, z, range);
  return split_step(z, m, tw2, range, out) || ov;
}

}  // namespace fft
}  // namespace
