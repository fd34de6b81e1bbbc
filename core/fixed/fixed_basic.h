// Fixed-point primitives: saturating 16/32/64-bit arithmetic, shifts, normalisation,
// packed complex and four-lane forms.
//
// Inline implementations for the engines' inner loops live in namespace kv::fx; the
// same operations are exported with C linkage under the same names (core/fixed_basic_api.h,
// defined in core/fixed_basic.cpp). Code inside the library calls kv::fx:: directly.
//
// Conventions: a 16-bit result is the low 16 bits of the computed value; "_sat" members
// clamp to the result type and raise giOverflow when they clamp; members that the design
// lets wrap use explicit unsigned arithmetic so no signed overflow ever happens.
//
// Packed words: a complex s32 holds re in bits 0-15 and im in bits 16-31; a complex s64 holds
// re in bits 0-31 and im in bits 32-63; a v64 holds four s16 lanes (lane 0 lowest); a v32 two.
#pragma once

#include <bit>

#include "core/fixed/overflow.h"
#include "kenvar/kenvar_types.h"

namespace kv::fx {

// ---------------------------------------------------------------------------------------
// Internal helpers (total functions: defined for every operand and shift count).
namespace detail {

constexpr i64 kS32Max = 0x7FFFFFFF;
constexpr i64 kS32Min = -0x7FFFFFFF - 1;

inline i16 wrap16(i64 v) { return static_cast<i16>(static_cast<u16>(static_cast<u64>(v))); }
inline i32 wrap32(i64 v) { return static_cast<i32>(static_cast<u32>(static_cast<u64>(v))); }
inline i64 add64w(i64 a, i64 b) {
  return static_cast<i64>(static_cast<u64>(a) + static_cast<u64>(b));
}
inline i64 sub64w(i64 a, i64 b) {
  return static_cast<i64>(static_cast<u64>(a) - static_cast<u64>(b));
}

inline bool fits16(i64 v) { return v >= -32768 && v <= 32767; }
inline bool fits32(i64 v) { return v >= kS32Min && v <= kS32Max; }

inline i16 sat16(i64 v) {
  if (v > 32767) {
    raise_overflow();
    return 32767;
  }
  if (v < -32768) {
    raise_overflow();
    return -32768;
  }
  return static_cast<i16>(v);
}

__extension__ typedef __int128 i128;

// Clamps an exact value (64- or 128-bit) to s32, raising the flag when it clamps.
template <typename Wide>
inline i32 sat32_of(Wide v) {
  if (v > kS32Max) {
    raise_overflow();
    return static_cast<i32>(kS32Max);
  }
  if (v < kS32Min) {
    raise_overflow();
    return static_cast<i32>(kS32Min);
  }
  return static_cast<i32>(v);
}
inline i32 sat32(i64 v) { return sat32_of(v); }
inline i32 sat32_wide(i128 v) { return sat32_of(v); }

// Clamps with the overflow collected in a caller's word instead of the flag, so that kernel
// loops carry no stores to the global; the caller raises the flag once.
inline i32 sat32_into(i64 v, u32& ov) {
  ov |= (v > kS32Max) | (v < kS32Min);
  return static_cast<i32>(v > kS32Max ? kS32Max : v < kS32Min ? kS32Min : v);
}
inline i16 sat16_into(i64 v, u32& ov) {
  ov |= (v > 32767) | (v < -32768);
  return static_cast<i16>(v > 32767 ? 32767 : v < -32768 ? -32768 : v);
}
inline void raise_if(u32 ov) {
  if (ov) raise_overflow();
}

// Arithmetic right shift by any non-negative count.
inline i64 asr64(i64 v, int n) { return n >= 63 ? (v < 0 ? -1 : 0) : (v >> n); }
// Left shift by any non-negative count, wrapping in 64 bits.
inline i64 lsl64(i64 v, int n) {
  return n >= 64 ? 0 : static_cast<i64>(static_cast<u64>(v) << n);
}
// n > 0 shifts left (wrapping), n <= 0 shifts right arithmetically by -n.
inline i64 sh64(i64 v, int n) { return n > 0 ? lsl64(v, n) : asr64(v, -n); }
inline u64 sh64u(u64 v, int n) {
  if (n > 0) return n >= 64 ? 0 : v << n;
  return -n >= 64 ? 0 : v >> -n;
}

inline i32 lo16s(i32 x) { return static_cast<i16>(static_cast<u16>(static_cast<u32>(x))); }
inline i32 lo16u(i32 x) { return static_cast<i32>(static_cast<u32>(x) & 0xFFFFu); }
inline i32 hi16s(i32 x) { return x >> 16; }

inline i32 re32(i64 c) { return static_cast<i32>(static_cast<u32>(static_cast<u64>(c))); }
inline i32 im32(i64 c) { return static_cast<i32>(static_cast<u32>(static_cast<u64>(c) >> 32)); }
inline i64 pack64(i32 re, i32 im) {
  return static_cast<i64>((static_cast<u64>(static_cast<u32>(im)) << 32) |
                          static_cast<u64>(static_cast<u32>(re)));
}
inline i32 pack32(i32 re, i32 im) {
  return static_cast<i32>((static_cast<u32>(im) << 16) | (static_cast<u32>(re) & 0xFFFFu));
}
inline i16 lane16(i64 v, int i) {
  return static_cast<i16>(static_cast<u16>(static_cast<u64>(v) >> (16 * i)));
}
inline i64 pack_lanes(i16 l0, i16 l1, i16 l2, i16 l3) {
  return static_cast<i64>(static_cast<u64>(static_cast<u16>(l0)) |
                          (static_cast<u64>(static_cast<u16>(l1)) << 16) |
                          (static_cast<u64>(static_cast<u16>(l2)) << 32) |
                          (static_cast<u64>(static_cast<u16>(l3)) << 48));
}

// Halving with round-half-to-even of an exact sum: (s + ((s >> 1) & 1)) >> 1.
inline i64 halve_even(i64 s) { return (s + ((s >> 1) & 1)) >> 1; }
// The same for a difference, whose rounded value 2^31 saturates.
inline i32 halve_even_sat(i64 s) {
  const i64 h = halve_even(s);
  if (h > kS32Max) {
    raise_overflow();
    return static_cast<i32>(kS32Max);
  }
  return static_cast<i32>(h);
}

// Saturating 32-bit shift with an int count (n > 0 left, n < 0 arithmetic right).
inline i32 shl32_sat(i32 x, int n) {
  if (x == 0 || n == 0) return x;
  if (n < 0) return n <= -31 ? (x < 0 ? -1 : 0) : (x >> -n);
  if (n <= 30) {
    const i64 v = static_cast<i64>(x) * (i64{1} << n);
    if (fits32(v)) return static_cast<i32>(v);
  }
  raise_overflow();
  return x > 0 ? static_cast<i32>(kS32Max) : static_cast<i32>(kS32Min);
}

inline i16 shl16_sat(i16 x, int n) {
  if (x == 0 || n == 0) return x;
  if (n < 0) return n <= -15 ? static_cast<i16>(x < 0 ? -1 : 0) : static_cast<i16>(x >> -n);
  if (n <= 14) {
    const i32 v = x * (1 << n);
    if (fits16(v)) return static_cast<i16>(v);
  }
  raise_overflow();
  return x > 0 ? i16{32767} : i16{-32768};
}

// Round-half-up right shift by k in 1..31: (x >> k) + ((x >> (k - 1)) & 1).
inline i32 rshift_round32(i32 x, int k) { return (x >> k) + ((x >> (k - 1)) & 1); }

// Leading-sign normalisation count of a value as 64-bit: the largest n with x * 2^n still
// in the s32 range (negative beyond 32 bits); 0 for 0.
inline int norm_bits(i64 x, int width_minus_one) {
  if (x == 0) return 0;
  const u64 v = static_cast<u64>(x < 0 ? ~x : x);
  return width_minus_one - static_cast<int>(std::bit_width(v));
}

}  // namespace detail

// ---------------------------------------------------------------------------------------
// Packing and extraction

inline i32 s32_complex_s16_s16(i16 re, i16 im) { return detail::pack32(re, im); }
inline i64 s64_complex_s32_s32(i32 re, i32 im) { return detail::pack64(re, im); }
inline i16 s16_real_s32(i32 x) { return static_cast<i16>(detail::lo16s(x)); }
inline i16 s16_extract_s32_l(i32 x) { return static_cast<i16>(detail::lo16s(x)); }
inline u16 u16_extract_s32_l(i32 x) { return static_cast<u16>(static_cast<u32>(x)); }
inline i16 s16_imag_s32(i32 x) { return static_cast<i16>(x >> 16); }
inline i16 s16_extract_s32_h(i32 x) { return static_cast<i16>(x >> 16); }
inline i32 s32_real_s64(i64 x) { return detail::re32(x); }
inline i32 s32_extract_s64_l(i64 x) { return detail::re32(x); }
inline u32 u32_extract_s64_l(i64 x) { return static_cast<u32>(static_cast<u64>(x)); }
inline i32 s32_imag_s64(i64 x) { return detail::im32(x); }
inline i16 s16_extract_s64_l(i64 x) { return detail::wrap16(x); }
inline i16 s16_extract_s64_h(i64 x) { return detail::wrap16(x >> 16); }
inline i16 s16_extract_s64_h_rnd(i64 x) {
  return static_cast<i16>(static_cast<u16>((static_cast<u64>(x) + 0x8000u) >> 16));
}
inline i16 s16_extract_s64_h_sat(i64 x) {
  if (x > detail::kS32Max) {
    raise_overflow();
    return 0x7FFF;
  }
  if (x < detail::kS32Min) {
    raise_overflow();
    return -0x8000;
  }
  return detail::wrap16(x >> 16);
}
inline i32 s32_deposit_s16_l(i16 x) { return x; }
inline i32 s32_deposit_s16_h(i16 x) { return static_cast<i32>(static_cast<u32>(x) << 16); }

// ---------------------------------------------------------------------------------------
// Addition, subtraction, negation, absolute value, comparison

inline i16 s16_add_s16_s16(i16 a, i16 b) { return detail::wrap16(i32{a} + b); }
inline i16 s16_sub_s16_s16(i16 a, i16 b) { return detail::wrap16(i32{a} - b); }
inline i16 s16_add_s16_s16_sat(i16 a, i16 b) { return detail::sat16(i32{a} + b); }
inline i16 s16_sub_s16_s16_sat(i16 a, i16 b) { return detail::sat16(i32{a} - b); }
inline i32 s32_add_s32_s32(i32 a, i32 b) { return detail::wrap32(i64{a} + b); }
inline i32 s32_sub_s32_s32(i32 a, i32 b) { return detail::wrap32(i64{a} - b); }
inline i32 s32_add_s32_s32_sat(i32 a, i32 b) { return detail::sat32(i64{a} + b); }
inline i32 s32_sub_s32_s32_sat(i32 a, i32 b) { return detail::sat32(i64{a} - b); }
inline i64 s64_add_s32_s32(i32 a, i32 b) { return i64{a} + b; }
inline i64 s64_add_s32_u32(i32 a, u32 b) { return i64{a} + b; }
inline i64 s64_add_s64_s64(i64 a, i64 b) { return detail::add64w(a, b); }
inline i64 s64_add_s64_s32(i64 a, i32 b) { return detail::add64w(a, b); }
inline i64 s64_sub_s64_s64(i64 a, i64 b) { return detail::sub64w(a, b); }

inline i64 s64_complex_add_s64_s64(i64 a, i64 b) {
  using namespace detail;
  return pack64(wrap32(i64{re32(a)} + re32(b)), wrap32(i64{im32(a)} + im32(b)));
}
inline i64 s64_complex_sub_s64_s64(i64 a, i64 b) {
  using namespace detail;
  return pack64(wrap32(i64{re32(a)} - re32(b)), wrap32(i64{im32(a)} - im32(b)));
}

inline i16 s16_neg_s16_sat(i16 x) { return detail::sat16(-i32{x}); }
inline i32 s32_neg_s32_sat(i32 x) { return detail::sat32(-i64{x}); }
inline u16 u16_abs_s16_sat(i16 x) {
  return static_cast<u16>(detail::sat16(x < 0 ? -i32{x} : i32{x}));
}
inline u32 u32_abs_s32_sat(i32 x) {
  return static_cast<u32>(detail::sat32(x < 0 ? -i64{x} : i64{x}));
}
inline i32 s32_complex_conjugate_sat_s32(i32 x) {
  return detail::pack32(detail::lo16s(x), detail::sat16(-i64{detail::hi16s(x)}));
}
inline i64 s64_complex_conjugate_sat_s64(i64 x) {
  return detail::pack64(detail::re32(x), detail::sat32(-i64{detail::im32(x)}));
}
inline i64 s64_complex_average_s64_s64(i64 a, i64 b) {
  using namespace detail;
  return pack64(static_cast<i32>(halve_even(i64{re32(a)} + re32(b))),
                static_cast<i32>(halve_even(i64{im32(a)} + im32(b))));
}
inline i64 s64_complex_neg_average_s64_s64_sat(i64 a, i64 b) {
  using namespace detail;
  return pack64(halve_even_sat(i64{re32(a)} - re32(b)), halve_even_sat(i64{im32(a)} - im32(b)));
}

inline i16 s16_min_s16_s16(i16 a, i16 b) { return a < b ? a : b; }
inline i16 s16_max_s16_s16(i16 a, i16 b) { return a > b ? a : b; }
inline i32 s32_min_s32_s32(i32 a, i32 b) { return a < b ? a : b; }
inline i32 s32_max_s32_s32(i32 a, i32 b) { return a > b ? a : b; }
inline i16 s16_and_s16_s16(i16 a, i16 b) { return static_cast<i16>(a & b); }
inline i32 s32_and_s32_s32(i32 a, i32 b) { return a & b; }
inline i16 s16_complement_s16(i16 x) { return static_cast<i16>(~x); }
inline i32 changed(i32 a, i32 b) { return a != b ? 1 : 0; }
inline u32 change_if_valid(u32 old_value, u32 new_value) {
  return new_value == 0xFFFFFFFFu ? old_value : new_value;
}
// One wrap step into [0, m) for inputs in [-m, 2m).
inline i32 s32_modwrap_s32_u32(i32 x, u32 m) {
  if (x >= 0) return static_cast<u32>(x) >= m ? static_cast<i32>(static_cast<u32>(x) - m) : x;
  return static_cast<i32>(static_cast<u32>(x) + m);
}

// ---------------------------------------------------------------------------------------
// Saturation and rounding

inline i16 s16_saturate_s32(i32 x) { return detail::sat16(x); }
inline i32 s32_saturate_s64(i64 x) { return detail::sat32(x); }
inline i16 s16_round_s32_sat(i32 x) {
  if (x >= 0x7FFF8000) {
    raise_overflow();
    return 0x7FFF;
  }
  return static_cast<i16>((i64{x} + 0x8000) >> 16);
}

// ---------------------------------------------------------------------------------------
// Multiplication (x_hi = x >> 16 signed, x_lo = low 16 bits unsigned)

inline i32 s32_mult_s16_s16(i16 a, i16 b) { return i32{a} * b; }
inline i32 s32_mult_s16_u16(i16 a, u16 b) { return i32{a} * i32{b}; }
inline u32 u32_mult_u16_u16(u16 a, u16 b) { return u32{a} * u32{b}; }
inline i64 s64_mult_s32_s32(i32 a, i32 b) { return i64{a} * b; }
inline i64 s64_mult_s32_u32(i32 a, u32 b) { return i64{a} * i64{b}; }
inline u64 u64_mult_u32_u32(u32 a, u32 b) { return u64{a} * b; }
inline i64 s64_mult_s32_s16(i32 x, i16 y) { return i64{x} * y; }
inline i64 s64_mult_u32_s16(u32 x, i16 y) { return i64{x} * y; }
inline i64 s64_mult_s32_u16(i32 x, u16 y) { return i64{x} * i64{y}; }

inline i32 s32_mult_s16_s16_shift_sat(i16 a, i16 b) {
  if (a == -32768 && b == -32768) {
    raise_overflow();
    return 0x7FFFFFFF;
  }
  return 2 * (i32{a} * b);
}
inline i16 s16_mult_s16_s16_shift_sat(i16 a, i16 b) {
  if (a == -32768 && b == -32768) {
    raise_overflow();
    return 0x7FFF;
  }
  return static_cast<i16>((i32{a} * b) >> 15);
}

// The 32x16 fractional multiply: about x * y / 2^15, rounded, saturated.
inline i32 s32_mult_s32_s16_rnd_sat(i32 x, i16 y) {
  const i32 xh = detail::hi16s(x);
  i64 h;
  if (xh == -32768 && y == -32768) {
    raise_overflow();
    h = detail::kS32Max;
  } else {
    h = 2 * i64{xh} * y;
  }
  const i64 l = (i64{detail::lo16u(x)} * y + 0x4000) >> 15;
  return detail::sat32(h + l);
}

// floor((x * y + 2^31) / 2^32); always fits.
inline i32 s32_mult_s32_s32_rnd_sat(i32 x, i32 y) {
  return static_cast<i32>((i64{x} * y + (i64{1} << 31)) >> 32);
}

inline i32 s32_mls_s32_s16_sat(i32 x, i16 y) {
  return detail::sat32(i64{detail::hi16s(x)} * y + ((i64{detail::lo16u(x)} * y) >> 15));
}

inline i64 s64_mult_s16_s16_shift(i16 a, i16 b, i16 n) { return detail::sh64(i64{a} * b, n); }
inline i64 s64_mult_s16_u16_shift(i16 a, u16 b, i16 n) {
  return detail::sh64(i64{a} * i64{b}, n);
}
inline u64 s64_mult_u16_u16_shift(u16 a, u16 b, i16 n) {
  return detail::sh64u(u64{a} * u64{b}, n);
}
inline i64 s64_mult_s32_s16_shift(i32 x, i16 y, i16 n) {
  return detail::sh64(i64{x} * y, static_cast<i16>(n - 16));
}
inline i64 s64_mult_s32_u16_shift(i32 x, u16 y, i16 n) {
  return detail::sh64(i64{x} * i64{y}, static_cast<i16>(n - 16));
}
inline i64 s64_mult_u32_s16_shift(u32 x, i16 y, i16 n) {
  return detail::sh64(i64{x} * y, static_cast<i16>(n - 16));
}
inline i64 s64_mult_s32_s32_shift(i32 x, i32 y, i16 n) {
  return detail::sh64(i64{x} * y, static_cast<i16>(n - 32));
}
inline i64 s64_mult_s32_u32_shift(i32 x, u32 y, i16 n) {
  return detail::sh64(i64{x} * i64{y}, static_cast<i16>(n - 32));
}
// Low-precision product without the low-by-low term.
inline i64 s64_mult_lp_s32_s32_shift(i32 x, i32 y, i16 n) {
  using namespace detail;
  const i64 m = i64{lo16u(x)} * hi16s(y) + i64{hi16s(x)} * lo16u(y);
  const i64 h = i64{hi16s(x)} * hi16s(y);
  return add64w(sh64(h, n), sh64(m, n) >> 16);
}
inline i64 s64_mult_lp_s32_u32_shift(i32 x, u32 y, i16 n) {
  using namespace detail;
  const i64 yh = i64{y >> 16};
  const i64 yl = i64{y & 0xFFFFu};
  const i64 m = i64{lo16u(x)} * yh + i64{hi16s(x)} * yl;
  const i64 h = i64{hi16s(x)} * yh;
  return add64w(sh64(h, n), sh64(m, n) >> 16);
}
inline i64 v64_vmpyh_v32_v32_sat(i32 a, i32 b) {
  using namespace detail;
  return pack64(lo16s(a) * lo16s(b), hi16s(a) * hi16s(b));
}

// ---------------------------------------------------------------------------------------
// Multiply-accumulate

inline i32 s32_mac_s32_s16_s16_sat(i32 acc, i16 a, i16 b) {
  return detail::sat32(i64{acc} + i32{a} * b);
}
// acc - 2ab, saturated on the exact value (2 * (-32768)^2 = 2^31 included).
inline i32 s32_msu_s32_s16_s16_sat(i32 acc, i16 a, i16 b) {
  return detail::sat32(i64{acc} - 2 * i64{a} * b);
}
inline i16 s16_mac_s32_s16_s16_sat_rnd(i32 acc, i16 a, i16 b) {
  return s16_round_s32_sat(s32_mac_s32_s16_s16_sat(acc, a, b));
}
inline i16 s16_msu_s32_s16_s16_sat_rnd(i32 acc, i16 a, i16 b) {
  return s16_round_s32_sat(s32_msu_s32_s16_s16_sat(acc, a, b));
}
inline i32 s32_mac_s32_s32_s1_sat(i32 acc, i32 a, i32 b) {
  return detail::sat32(i64{acc} + ((i64{a} * b) >> 31));
}
inline i32 s32_mac_s32_s32_s1_rnd_sat(i32 acc, i32 a, i32 b) {
  return detail::sat32(i64{acc} + ((i64{a} * b + 0x40000000) >> 31));
}
inline i64 s64_mac_s32_s32(i64 acc, i32 a, i32 b) { return detail::add64w(acc, i64{a} * b); }
inline i64 s64_mac_s64_s16_s16_s1(i64 acc, i16 a, i16 b) {
  return detail::add64w(acc, 2 * i64{a} * b);
}
inline i64 s64_mac_s64_s16_s16_shift(i64 acc, i16 a, i16 b, i16 n) {
  return detail::add64w(acc, detail::sh64(i64{a} * b, n));
}
// The same sum, exact, clamped to the s32 range.
inline i64 s64_mac_s64_s16_s16_shift_sat(i64 acc, i16 a, i16 b, i16 n) {
  using detail::i128;
  const i128 p = i64{a} * b;  // |p| <= 2^30
  i128 s;
  if (n > 0) {
    s = n >= 90 ? (p > 0 ? (i128{1} << 100) : p < 0 ? -(i128{1} << 100) : 0) : p << n;
  } else {
    s = -n >= 64 ? (p < 0 ? -1 : 0) : p >> -n;
  }
  return detail::sat32_wide(i128{acc} + s);
}
inline i32 s32_accu_asr_s32_imm5(i32 acc, i32 x, u32 n) {
  if (n > 31) return acc;
  return detail::wrap32(i64{acc} + (x >> n));
}
// Counts of 32 and above saturate the shifted value by the sign of x (0 stays 0).
inline i32 s32_accu_asl_s32_imm5(i32 acc, i32 x, u32 n) {
  if (n <= 31) return detail::wrap32(i64{acc} + static_cast<i32>(static_cast<u32>(x) << n));
  const i64 shifted = x > 0 ? detail::kS32Max : x < 0 ? detail::kS32Min : 0;
  return detail::sat32(i64{acc} + shifted);
}
inline i64 s64_vrmpyhacc_v64_v64(i64 acc, i64 a, i64 b) {
  using namespace detail;
  i64 s = 0;
  for (int i = 0; i < 4; ++i) s += i64{lane16(a, i)} * lane16(b, i);
  return add64w(acc, s);
}
inline i64 s64_vrmpywehacc_v64_v64(i64 acc, i64 a, i64 b) {
  using namespace detail;
  return add64w(acc, i64{re32(a)} * lane16(b, 0) + i64{im32(a)} * lane16(b, 2));
}
inline i64 s64_vrmpywohacc_v64_v64(i64 acc, i64 a, i64 b) {
  using namespace detail;
  return add64w(acc, i64{re32(a)} * lane16(b, 1) + i64{im32(a)} * lane16(b, 3));
}

// ---------------------------------------------------------------------------------------
// Complex multiplication

namespace detail {
inline i32 cmul16_half(i64 p) {
  if (p >= -0x40004000LL && p < 0x3FFFC000LL) return static_cast<i32>((2 * p + 0x8000) >> 16);
  raise_overflow();
  return p >= 0 ? 0x7FFF : -0x8000;
}
}  // namespace detail

inline i32 s32_complex_mult_rnd_sat_s32_s32(i32 a, i32 b) {
  using namespace detail;
  const i64 ar = lo16s(a), ai = hi16s(a), br = lo16s(b), bi = hi16s(b);
  return pack32(cmul16_half(ar * br - ai * bi), cmul16_half(ai * br + ar * bi));
}

// Complex s64 times a Q15 complex s32 (the FFT twiddle product), built on the 32x16 multiply.
inline i64 s64_complex_mult_rnd_sat_s64_s32(i64 a, i32 b) {
  using namespace detail;
  const i32 are = re32(a), aim = im32(a);
  const i16 bre = static_cast<i16>(lo16s(b)), bim = static_cast<i16>(hi16s(b));
  const i32 t1 = s32_mult_s32_s16_rnd_sat(are, bre);
  const i32 t2 = s32_mult_s32_s16_rnd_sat(aim, bre);
  const i32 t3 = s32_mult_s32_s16_rnd_sat(s32_neg_s32_sat(aim), bim);
  // (-2^31) * (-1.0) is exactly +2^31: kept exact, the sum below saturates if needed.
  const i64 t4 = (are == static_cast<i32>(kS32Min) && bim == -32768)
                     ? (i64{1} << 31)
                     : i64{s32_mult_s32_s16_rnd_sat(are, bim)};
  return pack64(sat32(i64{t1} + t3), sat32(i64{t2} + t4));
}

// ---------------------------------------------------------------------------------------
// Shifts (counts taken as s16)

inline i16 s16_shl_s16(i16 x, i16 n) {
  if (x == 0 || n == 0) return x;
  if (n > 0) return n >= 16 ? 0 : detail::wrap16(static_cast<i64>(static_cast<u64>(x) << n));
  return static_cast<i16>(x >> (-n >= 15 ? 15 : -n));
}
inline i16 s16_shr_s16(i16 x, i16 n) {
  if (x == 0 || n == 0) return x;
  if (n > 0) return static_cast<i16>(x >> (n >= 15 ? 15 : n));
  return -n >= 16 ? 0 : detail::wrap16(static_cast<i64>(static_cast<u64>(x) << -n));
}
inline i16 s16_shl_s16_sat(i16 x, i16 n) { return detail::shl16_sat(x, n); }
inline i16 s16_shr_s16_sat(i16 x, i16 n) { return detail::shl16_sat(x, -i32{n}); }
inline i16 s16_shl_s16_sat_rnd(i16 x, i16 n) {
  if (n < -15) return 0;
  if (n == 0 || x == 0) return x;
  if (n > 0) return detail::shl16_sat(x, n);
  return static_cast<i16>((x >> -n) + ((x >> (-n - 1)) & 1));
}
inline i32 s32_shl_s32(i32 x, i16 n) {
  if (x == 0 || n == 0) return x;
  if (n > 0) return n >= 32 ? 0 : static_cast<i32>(static_cast<u32>(x) << n);
  return x >> (-n >= 31 ? 31 : -n);
}
inline i32 s32_shr_s32(i32 x, i16 n) {
  if (x == 0 || n == 0) return x;
  if (n > 0) return x >> (n >= 31 ? 31 : n);
  return -n >= 32 ? 0 : static_cast<i32>(static_cast<u32>(x) << -n);
}
inline i32 s32_shl_s32_sat(i32 x, i16 n) { return detail::shl32_sat(x, n); }
inline i32 s32_shr_s32_sat(i32 x, i16 n) { return detail::shl32_sat(x, -i32{n}); }
inline i32 s32_shl_s32_rnd_sat(i32 x, i16 n) {
  if (n < -31) return 0;
  if (n == 0 || x == 0) return x;
  if (n > 0) return detail::shl32_sat(x, n);
  return detail::rshift_round32(x, -n);
}
// As s32_shl_s32_rnd_sat; for n >= 0 the flag is also raised when x * 2^(n+1) does not fit.
inline i32 L_shift_r(i32 x, i16 n) {
  const i32 r = s32_shl_s32_rnd_sat(x, n);
  if (n >= 0 && x != 0 && (n >= 31 || !detail::fits32(i64{x} * (i64{1} << (n + 1)))))
    raise_overflow();
  return r;
}
inline i64 s64_shl_s64(i64 x, i16 n) { return detail::sh64(x, n); }
inline i64 v64_vasrh_v64(i64 x, i16 n) {
  using namespace detail;
  return pack_lanes(s16_shr_s16(lane16(x, 0), n), s16_shr_s16(lane16(x, 1), n),
                    s16_shr_s16(lane16(x, 2), n), s16_shr_s16(lane16(x, 3), n));
}

// ---------------------------------------------------------------------------------------
// Counting and normalisation

inline i32 s32_cl0_s32(u32 x) { return std::countl_zero(x); }
inline i32 s32_cl1_s32(u32 x) { return std::countl_one(x); }
inline i32 s32_cl0_s64(u64 x) { return std::countl_zero(x); }
inline i32 s32_cl1_s64(u64 x) { return std::countl_one(x); }
// Left shifts that bring x into [0x4000, 0x7FFF] or [-0x8000, -0x4001]; 0 for 0, 15 for -1.
inline i16 s16_norm_s16(i16 x) { return static_cast<i16>(detail::norm_bits(x, 15)); }
inline i16 s16_norm_s32(i32 x) { return static_cast<i16>(detail::norm_bits(x, 31)); }
// The largest n such that x * 2^n (x / 2^-n for n < 0) fits s32.
inline i16 s16_norm_s64(i64 x) { return static_cast<i16>(detail::norm_bits(x, 31)); }
// The low n bits of x in reverse order (arithmetic shifts, so counts above 32 feed sign bits).
inline u32 s32_bitrev_s32(u32 x, i32 n) {
  if (n < 1) return 0;
  const i32 steps = n > 64 ? 64 : n;  // beyond 64 steps only sign bits remain
  i32 v = static_cast<i32>(x);
  u32 r = 0;
  for (i32 i = 0; i < steps; ++i) {
    r = (r << 1) | static_cast<u32>(v & 1);
    v >>= 1;
  }
  return r;
}

// ---------------------------------------------------------------------------------------
// Four-lane forms

inline i64 v64_vaddh_v64_v64_sat(i64 a, i64 b) {
  using namespace detail;
  return pack_lanes(sat16(i32{lane16(a, 0)} + lane16(b, 0)), sat16(i32{lane16(a, 1)} + lane16(b, 1)),
                    sat16(i32{lane16(a, 2)} + lane16(b, 2)), sat16(i32{lane16(a, 3)} + lane16(b, 3)));
}
inline i64 v64_vsubh_v64_v64_sat(i64 a, i64 b) {
  using namespace detail;
  return pack_lanes(sat16(i32{lane16(a, 0)} - lane16(b, 0)), sat16(i32{lane16(a, 1)} - lane16(b, 1)),
                    sat16(i32{lane16(a, 2)} - lane16(b, 2)), sat16(i32{lane16(a, 3)} - lane16(b, 3)));
}
inline i64 v64_vsplath_s32(i32 x) {
  const i16 l = static_cast<i16>(detail::lo16s(x));
  return detail::pack_lanes(l, l, l, l);
}

}  // namespace kv::fx
