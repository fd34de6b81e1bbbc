// Bodies of the hot front-end kernels on lanes, instantiated once per kernel path
// (core/frontend_kernels.cpp: baseline, core/frontend_kernels_avx2.cpp: AVX2); see
// core/lanes.h. Each computes exactly the integer rules of its kernel and returns whether a
// step saturated.
#pragma once

#include <algorithm>

#include "core/fixed/fixed_approx.h"
#include "core/signal/frontend_kernels.h"
#include "core/base/lanes.h"

namespace {
namespace fe {

using namespace lanes;

constexpr int kBins = 256;
constexpr int kBands = 22;
constexpr int kCepstra = 12;

KV_LANE i32 horizontal_sum(V v) {
  i32 s = 0;
  for (int i = 0; i < kW; ++i) s = add(s, v[i]);
  return s;
}

// sat32((w * e) >> 13) with the exact product, for an s16 w: with e = e_hi 2^16 + e_lo the
// shifted product is r = 8 w e_hi + ((w e_lo) >> 13), and r fits s32 exactly when
// floor(r / 8) = w e_hi + ((w e_lo) >> 16) lies in [-2^28, 2^28) (kBounded: |e| < 2^29).
template <Range R, class T>
KV_LANE T window_mul(T e, T w, T& ov) {
  const T hi = mul(e >> 16, w);
  const T lo = mul(e & 0xFFFF, w) >> 13;
  if constexpr (R == Range::kBounded) {
    return add(shl(hi, 3), lo);
  } else {
    const T q = add(hi, lo >> 3);
    const T out = lt(q, -(1 << 28)) | gt(q, (1 << 28) - 1);
    ov |= out;
    return blend(out, clamp_by_sign(q), add(shl(q, 3), lo & 7));
  }
}

// Mean removal, pre-emphasis and window of one sample x from its predecessor xp:
// window * sat32(c - ((cp * 7946) >> 13)) >> 13 with c = sat32(x - mean), cp likewise. The
// product splits as 63568 cp_hi + ((7946 cp_lo) >> 13), both parts within 32 bits. kBounded:
// |c|, |cp| < 2^28, so the emphasised value stays below 2^29 and nothing saturates.
template <Range R, class T>
KV_LANE T emphasize(T x, T xp, T mean, T w, T& ov) {
  const T c = R == Range::kBounded ? sub(x, mean) : sub_sat(x, mean, ov);
  const T cp = R == Range::kBounded ? sub(xp, mean) : sub_sat(xp, mean, ov);
  const T p = add(mul(cp >> 16, splat<T>(8 * 7946)), mul(cp & 0xFFFF, splat<T>(7946)) >> 13);
  return window_mul<R>(R == Range::kBounded ? sub(c, p) : sub_sat(c, p, ov), w, ov);
}

// The samples from `top` down to 1 in blocks of kW (top + 1 a multiple of kW away from 1 or
// less): each block reads its predecessors before the block below overwrites them.
template <Range R>
KV_LANE int emphasize_blocks(i32* frame, int n, const i16* window, i32 mean, V& ov) {
  const V vmean = splat<V>(mean);
  int i = n - kW;
  for (; i >= 1; i -= kW)
    store(frame + i, emphasize<R>(load<V>(frame + i), load<V>(frame + i - 1), vmean, load16(window + i), ov));
  return i + kW - 1;
}

KV_LANES_TARGET i32 preprocess_entry(i32* frame, int n, const i16* window, bool& flag) {
  V ov{};
  i32 ovs = 0;
  // The saturating sum equals the plain one when no partial sum can leave the s32 range.
  V lo = splat<V>(kMax), hi = splat<V>(kMin), acc{};
  int i = 0;
  for (; i + kW <= n; i += kW) {
    const V v = load<V>(frame + i);
    lo = min(lo, v);
    hi = max(hi, v);
    acc = add(acc, v);
  }
  i64 smallest = kMax, largest = kMin;
  for (int t = 0; t < kW; ++t) smallest = std::min<i64>(smallest, lo[t]), largest = std::max<i64>(largest, hi[t]);
  i32 sum = horizontal_sum(acc);
  for (; i < n; ++i) {
    smallest = std::min<i64>(smallest, frame[i]), largest = std::max<i64>(largest, frame[i]);
    sum = add(sum, frame[i]);
  }
  if (std::max(-smallest, largest) * n > kMax) {
    sum = 0;
    for (int k = 0; k < n; ++k) sum = add_sat(sum, frame[k], ovs);
  }
  const i32 mean = divide_int32(sum, n);

  // From the end down, so that each sample's predecessor is still the input.
  const bool bounded = std::max(mean - smallest, largest - mean) < (i64{1} << 28);
  const int rest = bounded ? emphasize_blocks<Range::kBounded>(frame, n, window, mean, ov)
                           : emphasize_blocks<Range::kFull>(frame, n, window, mean, ov);
  for (int k = rest; k >= 1; --k) frame[k] = emphasize<Range::kFull>(frame[k], frame[k - 1], mean, i32{window[k]}, ovs);
  // Sample 0 keeps 246/8192 of itself.
  const i64 c0 = sub_sat(frame[0], mean, ovs);
  frame[0] = window_mul<Range::kFull>(static_cast<i32>((c0 * 246) >> 13), i32{window[0]}, ovs);
  flag = any(ov) || ovs != 0;
  return mean;
}

KV_LANES_TARGET bool power_spectrum_entry(const i64* bins, u32* power) {
  V ov{};
  for (int k = 0; k < kBins; k += kW) {
    const Cx<V> c = load_cx<V>(bins + k);
    const V re = c.re >> 8, im = c.im >> 8;
    const V ar = blend(sign(re), sub(V{}, re), re), ai = blend(sign(im), sub(V{}, im), im);
    // Parts within 46340 keep each square below 2^31 and the sum below 2^32.
    const V sq = add(mul(ar, ar), mul(ai, ai));
    const V over = gt(ar, 46340) | gt(ai, 46340) | sign(sq);
    ov |= over;
    store(reinterpret_cast<i32*>(power) + k, blend(over, splat<V>(kMax), sq));
  }
  return any(ov);
}

// sqrt_compute(x, 41, 36), the integer square root of x, on lanes: a 0 result for x <= 0, flags
// only from lanes with x > 0. The mantissa m lies in [2^29, 2^31) and m16 in [2^13, 2^15), so
// the Horner terms stay within (-2.1e8, 1.6e9) and no sum or shift of the polynomial can
// saturate: only the rounding of m to 16 bits can (m from 0x7FFF8000 up).
KV_LANE V sqrt_41_36(V x, V& ov) {
  const V pos = gt(x, 0);
  const V n = norm_pos(x) & pos;
  // The mantissa shift leaves an even exponent: n - 1 for even n (x >> 1 at n = 0), else n.
  const V shift = add(n, eq(n & 1, 0));
  const V m = blend(lt(shift, 0), x >> 1, shlv(x, max(shift, V{})));
  V o{};
  const V m16 = round16(m, o);
  V p = add(mul32x16(m, splat<V>(293)), splat<V>(-55290762));
  p = add(shl(mul32x16(p, m16), 2), splat<V>(354655825));
  p = add(shl(mul32x16(p, m16), 2), splat<V>(232705337));
  const V s = add(splat<V>(14), add(n, splat<V>(1)) >> 1);  // 14 .. 29
  const V r = add(p, shlv(splat<V>(1), sub(s, splat<V>(1)))) >> s;
  ov |= o & pos;
  return r & pos;
}

// The bins of each mel index: aMelIndex rises from -1 (bins 1-2) to 21 over bins 1..255, so
// index b holds the bins begin[b + 1] .. begin[b + 2] - 1.
struct MelRanges {
  int begin[kBands + 2];
};
KV_LANE const MelRanges& mel_ranges() {
  static const MelRanges ranges = [] {
    MelRanges m{};
    int k = 1;
    for (int b = -1; b <= kBands - 1; ++b) {
      m.begin[b + 1] = k;
      while (k < kBins && aMelIndex[k] == b) ++k;
    }
    m.begin[kBands + 1] = k;
    return m;
  }();
  return ranges;
}

// The sum of the shares v[s .. e - 1] (0 <= s <= e <= 256). Shares lie below 2^27 and a lane
// meets at most 32 of them, so no lane wraps.
KV_LANE u64 range_sum(const i32* v, int s, int e) {
  V acc{};
  for (int k0 = s & ~(kW - 1); k0 < e; k0 += kW) {
    const V k = add(lane_index(), splat<V>(k0));
    acc = add(acc, load<V>(v + k0) & ~lt(k, s) & lt(k, e));
  }
  u64 sum = 0;
  for (int t = 0; t < kW; ++t) sum += static_cast<u32>(acc[t]);
  return sum;
}

KV_LANES_TARGET bool filter_bank_entry(const u32* power, i32* bands) {
  alignas(32) i32 w[kBins], r[kBins];
  V ov{};
  for (int k = 0; k < kBins; k += kW) {
    V o{};
    const V m = sat16(sqrt_41_36(load<V>(reinterpret_cast<const i32*>(power) + k), o), o);
    // Bin 0 carries no band: no square root is taken there.
    ov |= k == 0 ? o & gt(lane_index(), 0) : o;
    const V wv = mul(load16(aMelWeightL16Q15 + k), m) >> 3;
    store(w + k, wv);
    store(r + k, sub(shl(m, 12), wv));
  }
  // Band b takes the w shares of the bins of index b and the r shares of those of index b - 1.
  // Every share is non-negative, so the saturating running sums are the exact sums clamped.
  const MelRanges& ranges = mel_ranges();
  bool flag = any(ov);
  for (int b = 0; b < kBands; ++b) {
    const int* at = ranges.begin + b;
    const u64 sum = range_sum(w, at[1], at[2]) + range_sum(r, at[0], at[1]);
    flag |= sum > static_cast<u64>(kMax);
    bands[b] = static_cast<i32>(std::min<u64>(sum, kMax));
  }
  return flag;
}

// log_compute(x, 24, 20, 11356), ln(x / 128) in Q11, for the lanes with x >= 128; 0 elsewhere.
// The mantissa m lies in [2^29, 2^30) and m16 in [2^13, 2^14]: the Horner terms stay within
// (-1.1e9, 1.8e9) and the result is below 2^16 in magnitude, so nothing here saturates.
KV_LANE V log_24_20(V x) {
  const V use = gt(x, 127);
  const V n = norm_pos(x) & use;  // 0 .. 23
  const V e = sub(splat<V>(23), n);
  const V m = blend(eq(n, 0), x >> 1, shlv(x, max(sub(n, splat<V>(1)), V{})));
  const V m16 = add(m, splat<V>(0x8000)) >> 16;
  V p = add(mul32x16(m, splat<V>(6030)), splat<V>(-627477998));
  p = add(shl(mul32x16(p, m16), 2), splat<V>(1728033536));
  p = add(shl(mul32x16(p, m16), 2), splat<V>(-1199351058));
  const V frac = add(mul32x16(p, splat<V>(11356)), splat<V>(1 << 16)) >> 17;
  // The exponent part: e << norm(e) times ln 2, shifted right by norm(e) - 12 (14 .. 18).
  const V has_e = gt(e, 0);
  const V ne = blend(has_e, norm_pos(e), splat<V>(30));
  const V whole = (mul32x16(shlv(e, ne), splat<V>(11356)) >> sub(ne, splat<V>(12))) & has_e;
  return add(frac, whole) & use;
}

KV_LANES_TARGET bool log_bank_entry(i32* bands) {
  alignas(32) i32 b[24] = {};
  for (int i = 0; i < kBands; ++i) b[i] = bands[i];
  for (int i = 0; i < 24; i += kW) store(b + i, log_24_20(load<V>(b + i)));
  for (int i = 0; i < kBands; ++i) bands[i] = b[i];
  return false;
}

// The DCT table by column, rows 0..11 then zeros, so that lanes run over the cepstra and each
// one's terms are summed in order.
struct DctColumns {
  alignas(32) i32 v[kBands][16];
};
KV_LANE const DctColumns& dct_columns() {
  static const DctColumns columns = [] {
    DctColumns c{};
    for (int j = 0; j < kBands; ++j)
      for (int i = 0; i < kCepstra; ++i) c.v[j][i] = aDctTableL16Q15[i][j];
    return c;
  }();
  return columns;
}

// acc = sat16(acc + sat16((logband * d) >> 18)) for one log band against a column d: with
// logband = l_hi 2^16 + l_lo the shift is (l_hi d + ((l_lo d) >> 16)) >> 2.
KV_LANE V dct_step(V acc, V l_hi, V l_lo, V d, V& ov) {
  const V term = sat16(add(mul(l_hi, d), mul(l_lo, d) >> 16) >> 2, ov);
  return sat16(add(acc, term), ov);
}

KV_LANES_TARGET bool dct_entry(const i32* logbands, i16* cepstra) {
  constexpr int kRows = 16 / kW;
  const DctColumns& cols = dct_columns();
  V ov{}, acc[kRows] = {};
  for (int j = 0; j < kBands; ++j) {
    const V l = splat<V>(logbands[j]);
    const V l_hi = l >> 16, l_lo = l & 0xFFFF;
    for (int r = 0; r < kRows; ++r) acc[r] = dct_step(acc[r], l_hi, l_lo, load<V>(cols.v[j] + r * kW), ov);
  }
  for (int i = 0; i < kCepstra; ++i) cepstra[i] = static_cast<i16>(acc[i / kW][i % kW]);
  return any(ov);
}

}  // namespace fe
}  // namespace
