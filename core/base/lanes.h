// Lane arithmetic of the fixed-point kernels. One source serves a single 32-bit value (i32)
// and a vector of kW 32-bit lanes (V, a GNU vector), so the vector loops and their scalar tails
// compute alike; the compiler maps V onto the instruction set of the including translation
// unit.
//
// Each kernel path includes this header once, with KV_LANES_TARGET set to that path's target
// attribute (empty for the baseline) and KV_LANES_BYTES to its vector width (16: four lanes,
// what every x86-64 and Arm processor has; 32: eight lanes for AVX2). Everything here has
// internal linkage and is always inlined, so the paths never share an out-of-line copy.
//
// Wrapping arithmetic goes through unsigned lanes; masks are all ones (true) or zero; a
// saturating helper ORs its clamp mask into the caller's `ov` word, which the kernel turns
// into giOverflow once per call.
#pragma once

#if !defined(KV_LANES_TARGET) || !defined(KV_LANES_BYTES)
#error "define KV_LANES_TARGET (the kernel path's target attribute, or nothing) and KV_LANES_BYTES first"
#endif
static_assert(KV_LANES_BYTES == 16 || KV_LANES_BYTES == 32, "four or eight lanes");

#include <bit>
#include <type_traits>

#include "kenvar/kenvar_types.h"

static_assert(std::endian::native == std::endian::little, "packed complex words are read as re, im pairs");

// Vectors are only passed between always-inlined functions of one path, so their calling
// convention never matters.
#pragma GCC diagnostic ignored "-Wpsabi"

#define KV_LANE [[gnu::always_inline]] inline KV_LANES_TARGET

namespace {
namespace lanes {

// The eight-lane or the four-lane form, by the path's width.
#if KV_LANES_BYTES == 32
#define KV_BY_WIDTH(eight, four) eight
#else
#define KV_BY_WIDTH(eight, four) four
#endif
constexpr int kW = KV_LANES_BYTES / 4;
typedef i32 V __attribute__((vector_size(KV_LANES_BYTES)));
typedef u32 VU __attribute__((vector_size(KV_LANES_BYTES)));
typedef float VF __attribute__((vector_size(KV_LANES_BYTES)));
typedef i16 V16 __attribute__((vector_size(KV_LANES_BYTES / 2)));
typedef i32 V4 __attribute__((vector_size(16)));

constexpr i32 kMin = -0x7FFFFFFF - 1;
constexpr i32 kMax = 0x7FFFFFFF;

// Kernels that can prove from their inputs' range that no step saturates run the kBounded
// arithmetic without saturation tests; the others the exact kFull one.
enum class Range { kBounded, kFull };

template <class T>
constexpr bool kVec = std::is_same_v<T, V>;

KV_LANE u32 to_u(i32 v) { return static_cast<u32>(v); }
KV_LANE VU to_u(V v) { return (VU)v; }
KV_LANE i32 to_s(u32 v) { return static_cast<i32>(v); }
KV_LANE V to_s(VU v) { return (V)v; }

template <class T>
KV_LANE T splat(i32 v) {
  if constexpr (kVec<T>) {
    return V{} + v;
  } else {
    return v;
  }
}

template <class T>
KV_LANE T load(const i32* p) {
  if constexpr (kVec<T>) {
    V v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
  } else {
    return *p;
  }
}
template <class T>
KV_LANE void store(i32* p, T v) {
  if constexpr (kVec<T>) {
    __builtin_memcpy(p, &v, sizeof v);
  } else {
    *p = v;
  }
}
// kW s16 values widened to lanes.
KV_LANE V load16(const i16* p) {
  V16 v;
  __builtin_memcpy(&v, p, sizeof v);
  return __builtin_convertvector(v, V);
}

// Wrapping arithmetic and shifts (counts 0..31).
template <class T>
KV_LANE T add(T a, T b) {
  return to_s(to_u(a) + to_u(b));
}
template <class T>
KV_LANE T sub(T a, T b) {
  return to_s(to_u(a) - to_u(b));
}
template <class T>
KV_LANE T mul(T a, T b) {
  return to_s(to_u(a) * to_u(b));
}
template <class T>
KV_LANE T shl(T a, int n) {
  return to_s(to_u(a) << n);
}
template <class T>
KV_LANE T shlv(T a, T n) {
  return to_s(to_u(a) << to_u(n));
}

// Comparison masks.
KV_LANE i32 eq(i32 a, i32 b) { return -static_cast<i32>(a == b); }
KV_LANE V eq(V a, V b) { return a == b; }
KV_LANE i32 gt(i32 a, i32 b) { return -static_cast<i32>(a > b); }
KV_LANE V gt(V a, V b) { return a > b; }
template <class T>
KV_LANE T eq(T a, i32 b) {
  return eq(a, splat<T>(b));
}
template <class T>
KV_LANE T gt(T a, i32 b) {
  return gt(a, splat<T>(b));
}
template <class T>
KV_LANE T lt(T a, i32 b) {
  return gt(splat<T>(b), a);
}
// All ones where v is negative.
template <class T>
KV_LANE T sign(T v) {
  return v >> 31;
}
template <class T>
KV_LANE T blend(T m, T a, T b) {
  return (m & a) | (~m & b);
}
template <class T>
KV_LANE T min(T a, T b) {
  return a < b ? a : b;
}
template <class T>
KV_LANE T max(T a, T b) {
  return a > b ? a : b;
}
KV_LANE bool any(i32 m) { return m != 0; }
// 0, 1, .. kW - 1.
KV_LANE V lane_index() { return KV_BY_WIDTH((V{0, 1, 2, 3, 4, 5, 6, 7}), (V{0, 1, 2, 3})); }
KV_LANE bool any(V m) {
  i32 r = 0;
  for (int i = 0; i < kW; ++i) r |= m[i];
  return r != 0;
}

// The clamp value by the sign of a: 0x7FFFFFFF for a >= 0, -2^31 for a < 0.
template <class T>
KV_LANE T clamp_by_sign(T a) {
  return sign(a) ^ kMax;
}
// The wrapped result s of an operation on a, or the clamp by a's sign where `wrapped` has its
// sign bit set.
template <class T>
KV_LANE T clamp_wrapped(T a, T s, T wrapped, T& ov) {
  const T o = sign(wrapped);
  ov |= o;
  return blend(o, clamp_by_sign(a), s);
}
template <class T>
KV_LANE T add_sat(T a, T b, T& ov) {
  const T s = add(a, b);
  return clamp_wrapped(a, s, (a ^ s) & (b ^ s), ov);
}
template <class T>
KV_LANE T sub_sat(T a, T b, T& ov) {
  const T s = sub(a, b);
  return clamp_wrapped(a, s, (a ^ b) & (a ^ s), ov);
}
// -v, with -2^31 giving 0x7FFFFFFF.
template <class T>
KV_LANE T neg_sat(T v, T& ov) {
  const T m = eq(v, kMin);
  ov |= m;
  return blend(m, splat<T>(kMax), sub(T{}, v));
}
// Clamp to the s16 range, kept in 32-bit lanes.
template <class T>
KV_LANE T sat16(T v, T& ov) {
  const T hi = gt(v, 32767), lo = lt(v, -32768);
  ov |= hi | lo;
  return blend(hi, splat<T>(32767), blend(lo, splat<T>(-32768), v));
}
// s16_round_s32_sat: 0x7FFF with the flag from 0x7FFF8000 up, else (v + 0x8000) >> 16.
template <class T>
KV_LANE T round16(T v, T& ov) {
  const T big = gt(v, 0x7FFF7FFF);
  ov |= big;
  return blend(big, splat<T>(0x7FFF), add(v, splat<T>(0x8000)) >> 16);
}

// The 32x16 fractional multiply M(x, y) = 2 x_hi y + ((x_lo y + 0x4000) >> 15) for y in the
// s16 range. The sum is the exact floor((x y + 2^14) / 2^15) in 32 bits, except for
// x_hi = y = -32768, where the high product counts as 2^31 - 1 (one unit low, flagged):
// mul32x16 leaves that case to its callers (who keep y or x_hi from -32768), mul32x16_sat
// handles it.
template <class T>
KV_LANE T mul32x16(T x, T y) {
  const T hi = shl(mul(x >> 16, y), 1);
  const T lo = add(mul(x & 0xFFFF, y), splat<T>(0x4000)) >> 15;
  return add(hi, lo);
}
template <class T>
KV_LANE T mul32x16_sat(T x, T y, T& ov) {
  const T corner = eq(x >> 16, -32768) & eq(y, -32768);
  ov |= corner;
  return add(mul32x16(x, y), corner);
}

// Count of left shifts that bring a positive x into [2^30, 2^31) (s16_norm_s32), in lanes:
// x & ~(x >> 1) keeps the leading one and clears the bit below it, so its float conversion
// cannot round up to the next power of two and the exponent is floor(log2 x).
KV_LANE V norm_pos(V x) {
  const VF f = __builtin_convertvector(x & ~(x >> 1), VF);
  return 30 - (((V)f >> 23) - 127);
}

// Complex lanes and packed complex s64 words (re in the low half).
template <class T>
struct Cx {
  T re, im;
};
KV_LANE V even_lanes(V lo, V hi) {
  return KV_BY_WIDTH(__builtin_shufflevector(lo, hi, 0, 2, 4, 6, 8, 10, 12, 14), __builtin_shufflevector(lo, hi, 0, 2, 4, 6));
}
KV_LANE V odd_lanes(V lo, V hi) {
  return KV_BY_WIDTH(__builtin_shufflevector(lo, hi, 1, 3, 5, 7, 9, 11, 13, 15), __builtin_shufflevector(lo, hi, 1, 3, 5, 7));
}
// Lanes 0 .. kW/2 - 1 of a and b alternating, and the upper halves alternating.
KV_LANE V interleave_lo(V a, V b) {
  return KV_BY_WIDTH(__builtin_shufflevector(a, b, 0, 8, 1, 9, 2, 10, 3, 11), __builtin_shufflevector(a, b, 0, 4, 1, 5));
}
KV_LANE V interleave_hi(V a, V b) {
  return KV_BY_WIDTH(__builtin_shufflevector(a, b, 4, 12, 5, 13, 6, 14, 7, 15), __builtin_shufflevector(a, b, 2, 6, 3, 7));
}
KV_LANE V reverse(V v) {
  return KV_BY_WIDTH(__builtin_shufflevector(v, v, 7, 6, 5, 4, 3, 2, 1, 0), __builtin_shufflevector(v, v, 3, 2, 1, 0));
}
KV_LANE i32 reverse(i32 v) { return v; }
template <class T>
KV_LANE Cx<T> load_cx(const i64* p) {
  if constexpr (kVec<T>) {
    V lo, hi;
    __builtin_memcpy(&lo, p, sizeof lo);
    __builtin_memcpy(&hi, p + kW / 2, sizeof hi);
    return {even_lanes(lo, hi), odd_lanes(lo, hi)};
  } else {
    const u64 w = static_cast<u64>(*p);
    return {static_cast<i32>(static_cast<u32>(w)), static_cast<i32>(static_cast<u32>(w >> 32))};
  }
}
template <class T>
KV_LANE void store_cx(i64* p, Cx<T> c) {
  if constexpr (kVec<T>) {
    const V lo = interleave_lo(c.re, c.im), hi = interleave_hi(c.re, c.im);
    __builtin_memcpy(p, &lo, sizeof lo);
    __builtin_memcpy(p + kW / 2, &hi, sizeof hi);
  } else {
    *p = static_cast<i64>((static_cast<u64>(static_cast<u32>(c.im)) << 32) | static_cast<u32>(c.re));
  }
}

#if KV_LANES_BYTES == 32
// Halves of a vector to and from two places of four values.
KV_LANE V load_halves(const i32* lo, const i32* hi) {
  V4 l, h;
  __builtin_memcpy(&l, lo, sizeof l);
  __builtin_memcpy(&h, hi, sizeof h);
  return __builtin_shufflevector(l, h, 0, 1, 2, 3, 4, 5, 6, 7);
}
KV_LANE void store_halves(i32* lo, i32* hi, V v) {
  const V4 l = __builtin_shufflevector(v, v, 0, 1, 2, 3), h = __builtin_shufflevector(v, v, 4, 5, 6, 7);
  __builtin_memcpy(lo, &l, sizeof l);
  __builtin_memcpy(hi, &h, sizeof h);
}
#endif

// Lane t from p[off[t]] (eight lanes: built from two halves, so that compilers insert the
// words in registers rather than through memory).
KV_LANE V gather(const i32* p, const int off[kW]) {
#if KV_LANES_BYTES == 32
  const V4 lo = {p[off[0]], p[off[1]], p[off[2]], p[off[3]]};
  const V4 hi = {p[off[4]], p[off[5]], p[off[6]], p[off[7]]};
  return __builtin_shufflevector(lo, hi, 0, 1, 2, 3, 4, 5, 6, 7);
#else
  return V{p[off[0]], p[off[1]], p[off[2]], p[off[3]]};
#endif
}

// Writes lane t of y0..y3 as the four values base[off[t]..off[t] + 3].
KV_LANE void store_transposed(i32* base, const int off[kW], V y0, V y1, V y2, V y3) {
#if KV_LANES_BYTES == 32
  const V u0 = __builtin_shufflevector(y0, y1, 0, 8, 1, 9, 4, 12, 5, 13);
  const V u1 = __builtin_shufflevector(y0, y1, 2, 10, 3, 11, 6, 14, 7, 15);
  const V u2 = __builtin_shufflevector(y2, y3, 0, 8, 1, 9, 4, 12, 5, 13);
  const V u3 = __builtin_shufflevector(y2, y3, 2, 10, 3, 11, 6, 14, 7, 15);
  store_halves(base + off[0], base + off[4], __builtin_shufflevector(u0, u2, 0, 1, 8, 9, 4, 5, 12, 13));
  store_halves(base + off[1], base + off[5], __builtin_shufflevector(u0, u2, 2, 3, 10, 11, 6, 7, 14, 15));
  store_halves(base + off[2], base + off[6], __builtin_shufflevector(u1, u3, 0, 1, 8, 9, 4, 5, 12, 13));
  store_halves(base + off[3], base + off[7], __builtin_shufflevector(u1, u3, 2, 3, 10, 11, 6, 7, 14, 15));
#else
  const V u0 = interleave_lo(y0, y1), u1 = interleave_hi(y0, y1);
  const V u2 = interleave_lo(y2, y3), u3 = interleave_hi(y2, y3);
  const V rows[4] = {__builtin_shufflevector(u0, u2, 0, 1, 4, 5), __builtin_shufflevector(u0, u2, 2, 3, 6, 7),
                     __builtin_shufflevector(u1, u3, 0, 1, 4, 5), __builtin_shufflevector(u1, u3, 2, 3, 6, 7)};
  for (int t = 0; t < 4; ++t) __builtin_memcpy(base + off[t], &rows[t], sizeof rows[t]);
#endif
}

}  // namespace lanes
}  // namespace
