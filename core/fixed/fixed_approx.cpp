#include "core/fixed/fixed_approx.h"

#include <bit>

#include "core/fixed/fixed_basic.h"

namespace {

using namespace kv::fx;
using detail::kS32Max;
using detail::kS32Min;

// The 32x16 fractional multiply.
inline i32 M(i32 x, i32 y) { return s32_mult_s32_s16_rnd_sat(x, static_cast<i16>(y)); }
// Saturating shift, left for n > 0 and arithmetic right for n < 0.
inline i32 L_shl(i32 v, i64 n) {
  return detail::shl32_sat(v, static_cast<int>(n < -64 ? -64 : n > 64 ? 64 : n));
}
inline i32 add_sat(i32 a, i64 b) { return detail::sat32(i64{a} + b); }
inline i32 norm(i32 x) { return s16_norm_s32(x); }
inline i32 clamp_to_i32(i64 v) {
  return static_cast<i32>(v < kS32Min ? kS32Min : v > kS32Max ? kS32Max : v);
}

// Rescales a result by 2^-s: s > 0 rounds (half up, the rounding add saturating) and shifts
// right, s > 30 leaving only the sign; s < 0 shifts left with saturation.
i32 scale_out(i32 p, i64 s) {
  if (s > 30) return p < 0 ? -1 : 0;
  if (s > 0) return add_sat(p, i64{1} << (s - 1)) >> s;
  if (s < 0) return L_shl(p, -s);
  return p;
}

// One Horner step of the polynomials: 4 * M(p, m16) + c, saturating.
inline i32 horner(i32 p, i16 m16, i32 c) { return add_sat(L_shl(M(p, m16), 2), c); }

// Mantissa of the square roots, with the exponent k of the input value's binary scale.
struct SqrtFront {
  i32 m;
  i16 m16;
  i64 k;
};
SqrtFront sqrt_front(i32 x, i32 q_in) {
  const i32 n = norm(x);
  const i64 k = i64{q_in} - n - 1;
  const i32 m = L_shl(x, (k & 1) == 0 ? n - 1 : n);  // leaves an even exponent
  return {m, s16_round_s32_sat(m), k};
}
inline i32 sqrt_out(i32 p, const SqrtFront& f, i32 q_out) {
  return scale_out(p, i64{q_out} - (f.k >> 1) - 2);
}

// Steps 1-4 of the exponentials: 2^frac in Q29 and the integer part.
struct ExpParts {
  i32 p;
  i16 i;
};
ExpParts exp_parts(i32 x, i32 q_in, i16 factor, bool cap_nu) {
  i32 nu = norm(x);
  if (cap_nu && nu > 10) nu = 11;
  const i32 xn = L_shl(x, nu - 2);
  const i32 y = L_shl(M(xn, factor), 2);  // 29 + nu - q_in fractional bits
  i16 ip = 0;
  i32 f = 0;
  if (y != 0) {
    const i64 c = i64{q_in} - nu - 29;
    const i32 iv = c < 0 ? static_cast<i32>(detail::asr64(y, static_cast<int>(-c > 63 ? 63 : -c)))
                         : L_shl(y, c);
    ip = detail::sat16(iv);
    // Fraction y - i * 2^k with k = -c fractional bits, taken exactly: for small negative
    // inputs i * 2^k lies beyond 32 bits (i = -1, k >= 32) and must not saturate.
    const i64 k = -c > 90 ? 90 : -c < -90 ? -90 : -c;
    const detail::i128 i_back = k >= 0 ? detail::i128{ip} * (detail::i128{1} << k) : detail::i128{ip} >> -k;
    const detail::i128 frac = detail::i128{y} - i_back;
    const i64 s = 29 - k;  // to Q29
    f = detail::sat32_wide(s >= 0 ? (s > 90 ? (frac == 0 ? 0 : frac > 0 ? detail::i128{1} << 100 : -(detail::i128{1} << 100))
                                            : frac * (detail::i128{1} << s))
                                  : frac >> (-s > 126 ? 126 : -s));
  }
  const i16 f13 = s16_round_s32_sat(f);
  const i32 a = add_sat(M(f, 2550), 121266074);
  const i32 b = horner(a, f13, 373751471);
  return {horner(b, f13, 0x20000000), ip};
}

// floor(a * 2^15 / b) for 0 <= a < b (one division; other operands take the 15 restoring steps).
i32 restoring_q15(i32 a, i32 b) {
  // For 0 <= a < b the fifteen steps give exactly floor(a * 2^15 / b).
  if (a >= 0 && a < b) return static_cast<i32>((static_cast<u32>(a) << 15) / static_cast<u32>(b));
  i32 r = a, quotient = 0;
  for (int s = 0; s < 15; ++s) {
    quotient <<= 1;
    r <<= 1;
    if (r >= b) {
      r -= b;
      quotient |= 1;
    }
  }
  return quotient;
}

// Restoring division of normalised magnitudes: floor(ua * 2^q / ub) for non-zero ua, ub,
// in nb - na + 1 + q steps. Quotients beyond 32 bits are reported through `big`.
u64 restoring_quotient(u32 ua, u32 ub, i64 q, bool& big) {
  big = false;
  const int na = std::countl_zero(ua), nb = std::countl_zero(ub);
  i64 steps = i64{nb} - na + 1 + q;
  if (steps < 1) return 0;
  if (steps > 40) {  // the quotient has its leading one by step 2: certainly beyond 32 bits
    big = true;
    return 0;
  }
  u64 r = u64{ua} << na, d = u64{ub} << nb, quotient = 0;  // both in [2^31, 2^32)
  for (i64 s = 0; s < steps; ++s) {
    quotient <<= 1;
    if (r >= d) {
      r -= d;
      quotient |= 1;
    }
    r <<= 1;
  }
  big = quotient > 0xFFFFFFFFull;
  return quotient;
}
inline u32 magnitude(i32 v) { return v < 0 ? 0u - static_cast<u32>(v) : static_cast<u32>(v); }

// floor-ish x * y / 2^32 from 16-bit partial products: the cross terms are summed with the
// rounding constant before their shift; the low-by-low product is left out.
inline i64 mpy_hi(i32 x, i32 y, i64 round) {
  const i64 xh = x >> 16, xl = detail::lo16u(x), yh = y >> 16, yl = detail::lo16u(y);
  return xh * yh + ((xh * yl + xl * yh + round) >> 16);
}

// x * 2^n (n > 0) or x >> -n, saturated to s32.
i32 shift_sat64(i64 x, i64 n) {
  if (n <= 0) return detail::sat32(detail::asr64(x, static_cast<int>(-n > 63 ? 63 : -n)));
  if (x == 0) return 0;
  if (n >= 62) return detail::sat32(x > 0 ? kS32Max + 1 : kS32Min - 1);
  return detail::sat32_wide(static_cast<detail::i128>(x) * (detail::i128{1} << n));
}

inline u64 pack_mant_exp(i32 mant, i32 e) {
  return (u64{static_cast<u32>(e)} << 32) | u64{static_cast<u32>(mant)};
}
inline i64 mul_wrap(i64 a, i64 b) {
  return static_cast<i64>(static_cast<u64>(a) * static_cast<u64>(b));
}

}  // namespace

extern "C" {

i32 sqrt_compute(i32 x, i32 q_in, i32 q_out) {
  if (x <= 0) return 0;
  const SqrtFront f = sqrt_front(x, q_in);
  i32 p = add_sat(M(f.m, 293), -55290762);
  p = horner(p, f.m16, 354655825);
  p = horner(p, f.m16, 232705337);  // sqrt(m) / 2 in Q31
  return sqrt_out(p, f, q_out);
}

i32 sqrt_compute_Nth(i32 x, i32 q_in, i32 q_out) {
  if (x <= 0) return 0;
  const SqrtFront f = sqrt_front(x, q_in);
  i32 p = add_sat(M(f.m, -20234) >> 8, 17131329);
  p = horner(p, f.m16, -96397849);
  p = horner(p, f.m16, 411055888);
  p = horner(p, f.m16, 206376491);
  return sqrt_out(p, f, q_out);
}

i32 log_compute(i32 x, i32 q_in, i32 q_out, i16 factor) {
  if (x <= 0) return static_cast<i32>(kS32Min);
  const i32 n = norm(x);
  const i32 e = clamp_to_i32(i64{q_in} - n - 1);
  const i32 m = L_shl(x, n - 1);  // 0.25 .. 0.5 in Q31
  const i16 m16 = s16_round_s32_sat(m);
  i32 p = add_sat(M(m, 6030), -627477998);
  p = horner(p, m16, 1728033536);
  p = horner(p, m16, -1199351058);  // (log2(m) + 2) / 4 in Q31
  const i32 frac = scale_out(M(p, factor), i64{q_out} - 3);
  i32 whole = 0;
  if (e != 0) {
    const i32 ne = norm(e);
    // A plain shift: e << norm(e) always fits (e = -1 gives exactly -2^31), so it never flags.
    const i32 t2 = M(static_cast<i32>(static_cast<u32>(e) << ne), factor);
    const i64 c = 32 - i64{ne} - q_out;
    whole = c < 0 ? static_cast<i32>(detail::asr64(t2, static_cast<int>(-c > 63 ? 63 : -c))) : L_shl(t2, c);
  }
  return detail::sat32(i64{frac} + whole);
}

i32 exp_compute(i32 x, i32 q_in, i32 q_out, i16 factor) {
  const ExpParts e = exp_parts(x, q_in, factor, true);
  return scale_out(e.p, i64{q_out} - e.i - 2);
}

i32 exp_compute_variable_q(i32 x, i32 q_in, u16* e_out, i16 factor) {
  const ExpParts e = exp_parts(x, q_in, factor, false);
  if (e_out != nullptr) *e_out = static_cast<u16>(e.i);
  return e.p;
}

i32 inv_sqrt_65(i32 x) {
  if (x <= 0) return 0x3FFFFFFF;
  const i32 n = norm(x);
  const i32 v = n == 0 ? x >> 1 : static_cast<i32>(static_cast<u32>(x) << exp_l[n]);
  const i32 i = v >> 25;
  const i32 frac = ((v >> 9) & ~1) & 0xFFFF;
  const i32 r = (i32{inv_sqrt_table_65[i]} << 16) - frac * (inv_sqrt_table_65[i] - inv_sqrt_table_65[i + 1]);
  return r >> exp_r[n];
}

i16 s16_div_s16_s16_sat(i16 a, i16 b) {
  if (a == 0) return 0;
  if (a == b) return 32767;
  // Outside 0 <= a <= b, b > 0: negative operands give 0, a quotient of 1 or more saturates.
  if (a < 0 || b < 0) return 0;
  if (a > b) {
    raise_overflow();
    return 32767;
  }
  return static_cast<i16>(restoring_q15(a, b));
}

i32 s32_div_s32_s32_normalized(i32 a, i32 b, u16* e_out) {
  u16 e = 0;
  i32 m = 0;
  if (a != 0) {
    const bool negative = (a < 0) != (b < 0);
    const i32 ua = static_cast<i32>(u32_abs_s32_sat(a));  // -2^31 saturates with the flag
    const i32 ub = static_cast<i32>(u32_abs_s32_sat(b));
    if (b == 0) {
      e = 15;
      m = a < 0 ? -65535 : 65535;
    } else {
      const i32 na = norm(ua), nb = norm(ub);
      const i32 a16 = L_shl(ua, na - 1) >> 16;                       // 0x2000 .. 0x3FFF
      const i32 b16 = static_cast<i32>(static_cast<u32>(ub) << nb) >> 16;  // 0x4000 .. 0x7FFF
      m = restoring_q15(a16, b16);
      e = static_cast<u16>(nb - na + 1);
      if (negative) m = -m;
    }
  }
  if (e_out != nullptr) *e_out = e;
  return m;
}

i32 s32_div_s32_s32_sat(i32 a, i32 b, i32 q) {
  if (a == 0) return 0;
  if (b == 0) {
    if (q >= 1 && q <= 15) return i32{1} << (31 - q);
    return q >= 16 ? 0 : 0x7FFF0000;
  }
  u16 e = 0;
  const i32 m = s32_div_s32_s32_normalized(a, b, &e);
  const i32 r = L_shl(m, 16);
  const i64 c = i64{static_cast<i16>(e)} - q;
  if (c < 0) return static_cast<i32>(detail::asr64(r, static_cast<int>(-c > 63 ? 63 : -c)));
  return L_shl(r, c);
}

i32 divide_int32(i32 a, i32 b) {
  if (b == 0) return -1;  // never passed by the library
  if (a == 0) return 0;
  bool big = false;
  const u64 quotient = restoring_quotient(magnitude(a), magnitude(b), 0, big);
  const u64 signed_q = ((a < 0) != (b < 0)) ? u64{0} - quotient : quotient;
  return static_cast<i32>(static_cast<u32>(signed_q));
}

namespace {
i32 divide_magnitudes_qx(u32 ua, u32 ub, i32 q, bool negative) {
  bool big = false;
  u64 quotient = restoring_quotient(ua, ub, q, big);
  if (big || quotient > 0x7FFFFFFFull) {
    raise_overflow();
    quotient = 0x7FFFFFFF;
  }
  const i32 v = static_cast<i32>(quotient);
  return negative ? -v : v;
}
}  // namespace

i32 divide_int32_qx(i32 a, i32 b, i32 q) {
  if (a == 0) return 0;
  if (b == 0) return -1;
  return divide_magnitudes_qx(magnitude(a), magnitude(b), q, (a < 0) != (b < 0));
}

i32 divide_qx(i32 a, i32 b, i32 q) {
  if (a == 0) return 0;
  if (b == 0) return -1;  // never passed by the library
  const bool negative = (a < 0) != (b < 0);
  const u32 ua = magnitude(a), ub = magnitude(b);
  if (ua == ub) {
    const i32 v = q >= 31 ? 0x7FFFFFFF : q < 0 ? 0 : (i32{1} << q);
    return negative ? -v : v;
  }
  return divide_magnitudes_qx(ua, ub, q, negative);
}

i32 divide_dp(i64 a, i64 b, i32 q) {
  if (b == 0) return 0;
  const i32 na = s16_norm_s64(a);
  const i32 an = detail::sat32(detail::sh64(a, na));
  const i64 ub = b < 0 ? (b == INT64_MIN ? INT64_MAX : -b) : b;
  const i32 nb = s16_norm_s64(ub);
  const i32 bn = static_cast<i32>(detail::sh64(ub, nb));  // 2^30 .. 2^31 - 1
  // Reciprocal of bn (read as 0.5 .. 1) in Q30 by Newton steps y = y (2 - bn y).
  i32 y = 0x55555555;
  for (int s = 0; s < 5; ++s) {
    i64 e = mpy_hi(bn, y, 0x8000) - 0x40000000;  // bn y - 2 in Q29
    if (e < kS32Min) e = kS32Min;
    y = detail::sat32(-8 * mpy_hi(static_cast<i32>(e), y, -0x8000));
  }
  if (b < 0) y = s32_neg_s32_sat(y);
  return shift_sat64(mpy_hi(an, y, 0x8000), i64{nb} + q - na);
}

i32 audio_divide_sp(i32 a, i32 b, i32 q) {
  if (b == 0) return a >= 0 ? 0x7FFFFFFF : static_cast<i32>(kS32Min);
  const i32 na = a == 0 ? 0 : norm(a);
  const i32 ub = b == static_cast<i32>(kS32Min) ? (raise_overflow(), 0x7FFFFFFF) : (b < 0 ? -b : b);
  const i32 nb = norm(ub);
  const i64 bn = i64{ub} << nb;  // 2^30 .. 2^31 - 1
  // First estimate 8/3 - 16 bn / 9 in Q30, then four Newton steps.
  const u64 t = ((u64{1} << 62) - static_cast<u64>(bn) * 0x55555555ull) >> 32;
  i64 y = static_cast<i64>(t * 0x2AAAAAAA8ull) >> 32;
  for (int s = 0; s < 4; ++s) {
    if (s > 0) y = static_cast<i32>(static_cast<u32>(static_cast<u64>(y)));
    y = ((((i64{1} << 62) - y * bn) >> 32) * y) >> 29;
  }
  i32 r = detail::sat32(y);
  if (b < 0) r = -r;
  const i64 p = i64{r} * static_cast<i32>(static_cast<u32>(a) << na);
  const i64 c = i64{nb} - na - q + 1;
  if (c <= -33) return p < 0 ? -1 : 0;
  return shift_sat64(p, c - 31);
}

u64 dsplib_approx_invert(i32 x) {
  if (x <= 0) return ~u64{0};
  const i32 n = norm(x);
  const i32 xn = static_cast<i32>(static_cast<u32>(x) << n);
  const i32 i = (xn >> 27) - 8;
  const i32 frac = (xn >> 11) & 0xFFFF;
  const i32 r = (i32{invTable[i]} << 16) + (invTable[i + 1] - invTable[i]) * frac;
  return pack_mant_exp(r, n - 31);
}

u64 dsplib_approx_divide(i32 a, i32 b) {
  if (b <= 0) return ~u64{0};
  const u64 inv = dsplib_approx_invert(b);
  const i32 r = static_cast<i32>(static_cast<u32>(inv));
  const i32 e = static_cast<i32>(static_cast<u32>(inv >> 32));
  const i32 na = a == 0 ? 0 : norm(a);
  const i32 an = L_shl(a, na);
  return pack_mant_exp(M(an, s16_round_s32_sat(r)), e + 1 - na);
}

u64 dsplib_newtons_invert(i32 x) {
  const i32 n = norm(x);
  const i64 v = static_cast<i32>(static_cast<u32>(x) << n) >> 16;  // Q14, 0x4000 .. 0x7FFF
  // Line through 1/m (8/3 - 8m/9) in Q15, then four Newton steps; wrapping products keep
  // non-positive inputs defined.
  using detail::add64w;
  using detail::sub64w;
  i64 y = add64w(mul_wrap(add64w(mul_wrap(v, -21845), 0x40008000) >> 16, 174760), 0x8000) >> 16;
  for (int s = 0; s < 4; ++s)
    y = add64w(mul_wrap(mul_wrap(y, sub64w(0x40008000, mul_wrap(y, v)) >> 16), 8), 0x8000) >> 16;
  return pack_mant_exp(static_cast<i32>(static_cast<u32>(static_cast<u64>(y))), n);
}

}  // extern "C"
