// Fixed-point primitives against exact wide-integer references over edge operands, with the
// overflow flag checked on every call (set exactly when the reference saturates).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/fixed/fixed_basic.h"
#include "core/fixed/fixed_basic_api.h"
#include "core/base/memscpy.h"

namespace {

// Every reference value is computed in 128 bits, so a sum, product or shifted product is exact
// before it is clamped or wrapped. The widest intermediates, products of 16-bit operands shifted
// left by 80, reach about 2^110 and still fit.
__extension__ typedef __int128 i128;

// The limits are i128 so that comparing or adding to them never narrows the reference. The 32-bit
// minimum is built from a 128-bit one because shifting a plain int by 31 and negating it would not
// be portable.
constexpr i128 kMin16 = -32768, kMax16 = 32767;
constexpr i128 kMin32 = -(i128{1} << 31), kMax32 = (i128{1} << 31) - 1;

// Values sit on both sides of the usual limits: 181 squared is 32761 and fits in 16 bits while 182
// squared is 33124 and does not. Doubling -16384 gives exactly -32768, whereas 16384 and -16385
// overflow when doubled.
const std::vector<i16> kEdge16 = {0,     1,      -1,    2,     -2,    3,      32767, -32768,
                                  32766, -32767, 16384, -16384, 16383, -16385, 181,  -182,
                                  12345, -12345, 255,   -256};
// 0x7FFF7FFF and 0x7FFF8000 straddle the rounding limit: adding 0x8000 gives 0x7FFFFFFF for the
// first and 2^31, which must saturate, for the second. 46341 is the smallest integer whose square
// exceeds the 32-bit maximum.
const std::vector<i32> kEdge32 = {0,           1,           -1,          2,
                                  -2,          0x7FFFFFFF,  INT32_MIN,   0x7FFFFFFE,
                                  INT32_MIN + 1, 0x40000000, -0x40000000, 0x3FFFFFFF,
                                  -0x40000001, 0x7FFF8000,  0x7FFF7FFF,  0x8000,
                                  0xFFFF,      0x10000,     -0x10000,    0x12345678,
                                  -0x12345678, 0x40004000,  -0x40004000, 0x3FFFC000,
                                  46341,       -7,          5,           INT32_MIN + 0xFFFF};
// Holds the last values that fit in 32 bits and the first that do not, on both sides, as well as
// the 64-bit extremes.
const std::vector<i64> kEdge64 = {0,
                                  1,
                                  -1,
                                  0x7FFFFFFF,
                                  -0x80000000LL,
                                  0x80000000LL,
                                  -0x80000001LL,
                                  0x40000000,
                                  -0x40000000,
                                  0x3FFFFFFF,
                                  (i64{1} << 40) + 12345,
                                  -(i64{1} << 40) - 7,
                                  i64{1} << 62,
                                  INT64_MAX,
                                  INT64_MIN,
                                  0x123456789ABCDEFLL,
                                  -0x123456789ABCDEFLL};
// Counts go far past any operand width, up to the i16 extremes. -32768 matters because its
// negation does not fit in i16, so a left shift cannot be turned into a right shift by a plain
// 16-bit negation.
const std::vector<int> kShifts = {-32768, -64, -40, -33, -32, -31, -30, -17, -16, -15, -14, -2,
                                  -1,     0,   1,   2,   14,  15,  16,  17,  30,  31,  32,  40,
                                  64,     32767};

// C++ division truncates towards zero while an arithmetic right shift rounds down, so negative
// inexact quotients need one more step: -7 / 2 gives -3 with remainder -1, corrected to -4.
i128 floor_div(i128 a, i128 b) {  // b > 0
  i128 q = a / b;
  if ((a % b) != 0 && a < 0) --q;
  return q;
}
// n must stay within 0 to 126, since 2^127 does not fit in a signed 128-bit value. Callers with
// unbounded counts cap them or skip them first.
i128 pow2(int n) { return i128{1} << n; }
// The flag is only ever raised here, not cleared. Several clamps can therefore share one flag and
// yield the OR of their saturations, but a caller must reset it before starting an unrelated
// check.
i128 clamp(i128 v, i128 lo, i128 hi, bool& flag) {
  if (v > hi) {
    flag = true;
    return hi;
  }
  if (v < lo) {
    flag = true;
    return lo;
  }
  return v;
}
// The remainder is first brought into 0..2^bits-1, then the upper half is moved below zero. For 16
// bits, 32768 stays 32768 after the modulo and becomes -32768.
i128 wrap(i128 v, int bits) {  // two's complement in `bits` bits
  const i128 m = pow2(bits);
  i128 r = v % m;
  if (r < 0) r += m;
  if (r >= m / 2) r -= m;
  return r;
}
// An odd s lies midway between lo and lo + 1, and the even one of the two is taken: 3 gives 2, 1
// gives 0, -1 gives 0 and -3 gives -2.
i128 round_half_even_half(i128 s) {  // s / 2 rounded half to even
  if (s % 2 == 0) return s / 2;
  const i128 lo = floor_div(s, 2), hi = lo + 1;
  return (lo % 2 == 0) ? lo : hi;
}
// A packed 64-bit complex value keeps its real part in the low word and its imaginary part in the
// high word. The unsigned casts cut out the bits first, and the final signed cast restores the
// sign.
i128 re_of(i64 c) { return static_cast<i32>(static_cast<u32>(static_cast<u64>(c))); }
i128 im_of(i64 c) { return static_cast<i32>(static_cast<u32>(static_cast<u64>(c) >> 32)); }
// Lane 0 is the least significant halfword and lane 3 the most significant, each read as signed.
i128 lane_of(i64 v, int i) { return static_cast<i16>(static_cast<u16>(static_cast<u64>(v) >> (16 * i))); }

// Calls f with a cleared flag; returns the result and whether the flag was raised.
template <typename F>
auto flagged(F f, bool& flag) {
  // The flag is sticky global state, so it is cleared just before the call and read straight after
  // it. A saturation left over from an earlier check cannot leak into this one.
  clearOverflow();
  auto r = f();
  flag = isOverflow() != 0;
  return r;
}

// The macro evaluates the call, then the expected value, then the expected flag. That order lets a
// caller pass clamp(..., f) as the value and f as the flag, because f has been updated by the time
// it is compared. Equality is tested in 128 bits, while the printed numbers are cut to long long.
#define EXPECT_OP(call, expected, expected_flag, what)                                     \
  do {                                                                                     \
    bool got_flag_ = false;                                                                \
    const i128 got_ = static_cast<i128>(flagged([&] { return call; }, got_flag_));         \
    const i128 exp_ = (expected);                                                          \
    EXPECT_TRUE(got_ == exp_) << #call << " " << what << " got " << static_cast<long long>(got_) \
                              << " expected " << static_cast<long long>(exp_);             \
    EXPECT_EQ(got_flag_, (expected_flag)) << #call << " " << what;                         \
  } while (0)

std::string ops(long long a, long long b = 0, long long c = 0) {
  return "(" + std::to_string(a) + ", " + std::to_string(b) + ", " + std::to_string(c) + ")";
}

// Reference of the 32x16 fractional multiply, including the (-32768, -32768) high product.
i128 ref_M(i32 x, i16 y, bool& flag) {
  // The low half is taken as unsigned, so that x equals (x >> 16) * 65536 + xl for negative x too.
  const i128 xl = static_cast<u32>(x) & 0xFFFF;
  // When both high factors are -32768 the high product saturates before the low part is
  // subtracted, and the flag goes up even if the exact result would fit. For x = INT32_MIN +
  // 0xFFFF this gives 2147483647 - 65535 = 2147418112, one below the exact 2147418113.
  if ((x >> 16) == -32768 && y == -32768) {
    flag = true;
    return clamp(kMax32 - xl, kMin32, kMax32, flag);
  }
  // Adding 0x4000, half of the divisor, before the floor rounds to nearest with ties upwards.
  // Outside the special case above, the quotient already fits in 32 bits.
  return clamp(floor_div(i128{x} * y + 0x4000, 0x8000), kMin32, kMax32, flag);
}

TEST(FixedBasic, OverflowFlagSavesOneLevel) {
  // Both globals are reset by hand because the test checks the saved level as well as the current
  // flag, and earlier tests may have left either one set.
  giOverflow = 0;
  giOldOverflow = 0;
  EXPECT_EQ(s16_add_s16_s16_sat(32767, 1), 32767);
  EXPECT_EQ(isOverflow(), 1u);
  // Returns the flag as it was (1), saves that value in the old slot and leaves the current flag
  // at 0.
  EXPECT_EQ(clearOverflow(), 1u);
  EXPECT_EQ(isOverflow(), 0u);
  // Returns the current flag (0) before overwriting it with the saved 1, which the next line
  // observes.
  EXPECT_EQ(popOverflow(), 0u);
  EXPECT_EQ(isOverflow(), 1u);
  // Setting also saves the previous flag, here 1, so a set over an already raised flag leaves both
  // levels at 1.
  EXPECT_EQ(setOverflow(), 1u);
  EXPECT_EQ(giOldOverflow, 1u);
  clearOverflow();
  // The flag was just cleared, so this saves 0 and replaces the 1 that clearOverflow had stored.
  // Only one level exists, which is why the following pop brings back 0 and not 1.
  EXPECT_EQ(setOverflow(), 0u);
  EXPECT_EQ(popOverflow(), 1u);
  EXPECT_EQ(isOverflow(), 0u);
  // A non-saturating member leaves the flag alone.
  setOverflow();
  // 32767 + 1 wraps to -32768. The flag was raised beforehand to prove that a wrapping operation
  // does not clear it, and the repeat below starts from a cleared flag to prove that it does not
  // raise it.
  EXPECT_EQ(s16_add_s16_s16(32767, 1), -32768);
  EXPECT_EQ(isOverflow(), 1u);
  clearOverflow();
  EXPECT_EQ(s16_add_s16_s16(32767, 1), -32768);
  EXPECT_EQ(isOverflow(), 0u);
}

TEST(FixedBasic, BoundedCopies) {
  char src[10] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
  char dst[4] = {};
  // The return value is the number of bytes copied, the smaller of the destination size and the
  // source count: min(4, 10) = 4.
  EXPECT_EQ(memscpy(dst, sizeof dst, src, sizeof src), 4u);
  EXPECT_EQ(std::memcmp(dst, "0123", 4), 0);
  char big[16] = {};
  EXPECT_EQ(memscpy(big, sizeof big, src, 3), 3u);
  EXPECT_EQ(big[2], '2');
  // The byte after the three copied ones keeps its initial zero, so the copy neither pads nor runs
  // on.
  EXPECT_EQ(big[3], 0);
  // A zero-sized destination copies nothing, and a null pointer is accepted in that case.
  EXPECT_EQ(memscpy(nullptr, 0, src, sizeof src), 0u);
  // Bytes 0 to 7 move to positions 2 to 9 of the same buffer. A plain forward copy would repeat
  // "01" throughout, whereas the result must be "01" followed by the original "01234567". This
  // check comes last because it changes src.
  EXPECT_EQ(memsmove(src + 2, 8, src, 10), 8u);  // overlapping
  EXPECT_EQ(std::memcmp(src, "0101234567", 10), 0);
}

TEST(FixedBasic, PackingAndExtraction) {
  const i32 c = s32_complex_s16_s16(-2, 0x1234);
  // -2 is 0xFFFE in the low half and must not sign-extend into the imaginary half above it.
  EXPECT_EQ(static_cast<u32>(c), 0x1234FFFEu);
  EXPECT_EQ(s16_real_s32(c), -2);
  EXPECT_EQ(s16_extract_s32_l(c), -2);
  EXPECT_EQ(u16_extract_s32_l(c), 0xFFFE);
  EXPECT_EQ(s16_imag_s32(c), 0x1234);
  EXPECT_EQ(s16_extract_s32_h(c), 0x1234);
  const i64 w = s64_complex_s32_s32(-3, INT32_MIN);
  EXPECT_EQ(static_cast<u64>(w), 0x80000000FFFFFFFDull);
  EXPECT_EQ(s32_real_s64(w), -3);
  EXPECT_EQ(s32_extract_s64_l(w), -3);
  EXPECT_EQ(u32_extract_s64_l(w), 0xFFFFFFFDu);
  EXPECT_EQ(s32_imag_s64(w), INT32_MIN);
  EXPECT_EQ(s16_extract_s64_l(0x12345678ABCDLL), static_cast<i16>(0xABCD));
  // The "h" extraction of a 64-bit value takes bits 16 to 31, not the top of the word. The
  // rounding form below adds 0x8000 first, and since the low half 0xABCD is above that, 0x5678
  // becomes 0x5679.
  EXPECT_EQ(s16_extract_s64_h(0x12345678ABCDLL), 0x5678);
  EXPECT_EQ(s16_extract_s64_h_rnd(0x12345678ABCDLL), 0x5679);
}

TEST(FixedBasic, ExtractDepositSaturate) {
  for (i64 x : kEdge64) {
    bool f = false;
    const i128 v = clamp(x, kMin32, kMax32, f);
    EXPECT_OP(s32_saturate_s64(x), v, f, ops(x));
    // This reuses the flag computed for the 32-bit saturation above. If x does not fit in 32 bits,
    // the result is the high half of the saturated word, 0x7FFF or -0x8000; otherwise it is simply
    // x >> 16.
    EXPECT_OP(s16_extract_s64_h_sat(x), f ? (x > 0 ? 0x7FFF : -0x8000) : wrap(floor_div(x, 65536), 16), f,
              ops(x));
  }
  for (i32 x : kEdge32) {
    bool f = false;
    EXPECT_OP(s16_saturate_s32(x), clamp(x, kMin16, kMax16, f), f, ops(x));
    f = false;
    // Rounding can overflow even though x itself fits: 0x7FFF8000 rounds to 32768, which saturates
    // to 32767, while 0x7FFF7FFF gives 32767 without raising the flag.
    EXPECT_OP(s16_round_s32_sat(x), clamp(floor_div(i128{x} + 0x8000, 65536), kMin16, kMax16, f), f,
              ops(x));
  }
  for (i16 x : kEdge16) {
    EXPECT_OP(s32_deposit_s16_l(x), x, false, ops(x));
    EXPECT_OP(s32_deposit_s16_h(x), i128{x} * 65536, false, ops(x));
  }
}

TEST(FixedBasic, AddSubNegAbs) {
  for (i16 a : kEdge16) {
    for (i16 b : kEdge16) {
      bool f = false;
      EXPECT_OP(s16_add_s16_s16_sat(a, b), clamp(i128{a} + b, kMin16, kMax16, f), f, ops(a, b));
      f = false;
      EXPECT_OP(s16_sub_s16_s16_sat(a, b), clamp(i128{a} - b, kMin16, kMax16, f), f, ops(a, b));
      EXPECT_OP(s16_add_s16_s16(a, b), wrap(i128{a} + b, 16), false, ops(a, b));
      EXPECT_OP(s16_sub_s16_s16(a, b), wrap(i128{a} - b, 16), false, ops(a, b));
      EXPECT_OP(s16_min_s16_s16(a, b), std::min(a, b), false, ops(a, b));
      EXPECT_OP(s16_max_s16_s16(a, b), std::max(a, b), false, ops(a, b));
      EXPECT_OP(s16_and_s16_s16(a, b), static_cast<i16>(a & b), false, ops(a, b));
    }
    bool f = false;
    EXPECT_OP(s16_neg_s16_sat(a), clamp(-i128{a}, kMin16, kMax16, f), f, ops(a));
    f = false;
    // Only -32768 saturates here, since its magnitude 32768 exceeds the limit of 32767 that
    // applies despite the unsigned return type.
    EXPECT_OP(u16_abs_s16_sat(a), clamp(a < 0 ? -i128{a} : a, 0, kMax16, f), f, ops(a));
    // The bitwise complement equals -a - 1, so it stays in range for every input, including
    // -32768, which gives 32767.
    EXPECT_OP(s16_complement_s16(a), -i128{a} - 1, false, ops(a));
  }
  for (i32 a : kEdge32) {
    for (i32 b : kEdge32) {
      bool f = false;
      EXPECT_OP(s32_add_s32_s32_sat(a, b), clamp(i128{a} + b, kMin32, kMax32, f), f, ops(a, b));
      f = false;
      EXPECT_OP(s32_sub_s32_s32_sat(a, b), clamp(i128{a} - b, kMin32, kMax32, f), f, ops(a, b));
      EXPECT_OP(s32_add_s32_s32(a, b), wrap(i128{a} + b, 32), false, ops(a, b));
      EXPECT_OP(s32_sub_s32_s32(a, b), wrap(i128{a} - b, 32), false, ops(a, b));
      EXPECT_OP(s64_add_s32_s32(a, b), i128{a} + b, false, ops(a, b));
      // The second operand is reinterpreted as unsigned, so -1 counts as 4294967295. A sign
      // extension by mistake would show up as a difference of 2^32.
      EXPECT_OP(s64_add_s32_u32(a, static_cast<u32>(b)), i128{a} + static_cast<u32>(b), false, ops(a, b));
      EXPECT_OP(s64_add_s64_s32(0x100000000LL, b), i128{0x100000000LL} + b, false, ops(a, b));
      EXPECT_OP(s32_min_s32_s32(a, b), std::min(a, b), false, ops(a, b));
      EXPECT_OP(s32_max_s32_s32(a, b), std::max(a, b), false, ops(a, b));
      EXPECT_OP(s32_and_s32_s32(a, b), a & b, false, ops(a, b));
      EXPECT_OP(changed(a, b), a != b ? 1 : 0, false, ops(a, b));
    }
    bool f = false;
    EXPECT_OP(s32_neg_s32_sat(a), clamp(-i128{a}, kMin32, kMax32, f), f, ops(a));
    f = false;
    EXPECT_OP(u32_abs_s32_sat(a), clamp(a < 0 ? -i128{a} : a, 0, kMax32, f), f, ops(a));
  }
  // The operands are picked so that the sum lands exactly on the 64-bit maximum and the difference
  // below exactly on the minimum, the furthest these non-saturating forms can go without wrapping.
  EXPECT_OP(s64_add_s64_s64(i64{1} << 62, (i64{1} << 62) - 1), (i128{1} << 63) - 1, false, "");
  EXPECT_OP(s64_sub_s64_s64(-(i64{1} << 62), i64{1} << 62), -(i128{1} << 63), false, "");
  EXPECT_EQ(change_if_valid(7, 9), 9u);
  // 0xFFFFFFFF as the new value means "keep the old one"; the line above shows any ordinary value
  // replacing it.
  EXPECT_EQ(change_if_valid(7, 0xFFFFFFFFu), 7u);
  // Edge cases.
  EXPECT_OP(s16_add_s16_s16_sat(32767, 1), 32767, true, "");
  EXPECT_OP(s32_sub_s32_s32_sat(INT32_MIN, 1), INT32_MIN, true, "");
  EXPECT_OP(u16_abs_s16_sat(-32768), 32767, true, "");
}

TEST(FixedBasic, ModWrapOneStep) {
  for (u32 m : {1u, 7u, 160u, 1000u, 0x40000000u, 0x80000000u}) {
    for (i128 x : {-i128{m}, -i128{m} + 1, i128{-1}, i128{0}, i128{1}, i128{m} - 1, i128{m}, i128{m} + 1,
                   2 * i128{m} - 1}) {
      // A single correction by m is enough only for -m <= x < 2m, so values from 2m up are
      // skipped, as are those that do not fit the signed argument. With m = 160, -160 maps to 0
      // and 319 to 159.
      if (x < kMin32 || x > kMax32 || x >= 2 * i128{m}) continue;
      i128 r = x % m;
      if (r < 0) r += m;
      EXPECT_OP(s32_modwrap_s32_u32(static_cast<i32>(x), m), wrap(r, 32), false, ops(static_cast<long long>(x), m));
    }
  }
}

TEST(FixedBasic, ComplexAddAverageConjugate) {
  std::vector<i64> words;
  for (i32 re : kEdge32)
    for (i32 im : {0, 1, -1, 0x7FFFFFFF, INT32_MIN, 3, -0x12345678}) words.push_back(s64_complex_s32_s32(re, im));
  for (i64 a : words) {
    for (i64 b : words) {
      const i128 ar = re_of(a), ai = im_of(a), br = re_of(b), bi = im_of(b);
      auto pack = [](i128 re, i128 im) {
        // Both halves pass through u32, since a negative real part would otherwise sign-extend and
        // overwrite the imaginary word.
        return static_cast<i128>(static_cast<i64>((static_cast<u64>(static_cast<u32>(static_cast<i64>(im))) << 32) |
                                                  static_cast<u32>(static_cast<i64>(re))));
      };
      // Each half wraps on its own. A carry out of the real part must not reach the imaginary
      // part, as it would with a plain 64-bit addition.
      EXPECT_OP(s64_complex_add_s64_s64(a, b), pack(wrap(ar + br, 32), wrap(ai + bi, 32)), false, ops(a, b));
      EXPECT_OP(s64_complex_sub_s64_s64(a, b), pack(wrap(ar - br, 32), wrap(ai - bi, 32)), false, ops(a, b));
      // The sum needs 33 bits, but its half fits in 32 again, so no clamp or flag is involved.
      EXPECT_OP(s64_complex_average_s64_s64(a, b),
                pack(round_half_even_half(ar + br), round_half_even_half(ai + bi)), false, ops(a, b));
      bool f = false;
      // Halving a difference can still overflow because of the rounding: 2147483647 -
      // (-2147483648) = 4294967295, half of which is 2147483647.5 and rounds to the even
      // 2147483648. One flag covers both halves.
      const i128 nr = clamp(round_half_even_half(ar - br), kMin32, kMax32, f);
      const i128 ni = clamp(round_half_even_half(ai - bi), kMin32, kMax32, f);
      EXPECT_OP(s64_complex_neg_average_s64_s64_sat(a, b), pack(nr, ni), f, ops(a, b));
    }
    bool f = false;
    // Only an imaginary part of -2^31 saturates; the real part passes through unchanged.
    const i128 ci = clamp(-im_of(a), kMin32, kMax32, f);
    EXPECT_OP(s64_complex_conjugate_sat_s64(a),
              static_cast<i64>(s64_complex_s32_s32(static_cast<i32>(re_of(a)), static_cast<i32>(ci))), f, ops(a));
  }
  bool f = false;
  EXPECT_EQ(flagged([] { return s32_complex_conjugate_sat_s32(s32_complex_s16_s16(5, -32768)); }, f),
            s32_complex_s16_s16(5, 32767));
  EXPECT_TRUE(f);
  EXPECT_EQ(flagged([] { return s32_complex_conjugate_sat_s32(s32_complex_s16_s16(-5, 7)); }, f),
            s32_complex_s16_s16(-5, -7));
  EXPECT_FALSE(f);
  // Edge cases: 1.5 rounds to 2, 0.5 to 0.
  EXPECT_EQ(s32_real_s64(s64_complex_average_s64_s64(1, 2)), 2);
  EXPECT_EQ(s32_real_s64(s64_complex_average_s64_s64(1, 0)), 0);
}

TEST(FixedBasic, Multiplies) {
  for (i16 a : kEdge16) {
    for (i16 b : kEdge16) {
      EXPECT_OP(s32_mult_s16_s16(a, b), i128{a} * b, false, ops(a, b));
      EXPECT_OP(s32_mult_s16_u16(a, static_cast<u16>(b)), i128{a} * static_cast<u16>(b), false, ops(a, b));
      EXPECT_OP(u32_mult_u16_u16(static_cast<u16>(a), static_cast<u16>(b)),
                i128{static_cast<u16>(a)} * static_cast<u16>(b), false, ops(a, b));
      bool f = false;
      // The doubled product exceeds the range for one pair only: 2 * 32768 * 32768 is exactly
      // 2^31, one above the maximum.
      EXPECT_OP(s32_mult_s16_s16_shift_sat(a, b), clamp(2 * i128{a} * b, kMin32, kMax32, f), f, ops(a, b));
      f = false;
      EXPECT_OP(s16_mult_s16_s16_shift_sat(a, b), clamp(floor_div(i128{a} * b, 32768), kMin16, kMax16, f), f,
                ops(a, b));
      const i32 va = s32_complex_s16_s16(a, b), vb = s32_complex_s16_s16(b, -3);
      // Lanes are multiplied pairwise without doubling, a * b into the low word and b * -3 into
      // the high word, so even -32768 squared fits.
      EXPECT_OP(v64_vmpyh_v32_v32_sat(va, vb),
                static_cast<i64>(s64_complex_s32_s32(i32{a} * b, i32{b} * -3)), false, ops(a, b));
      for (int n : kShifts) {
        // Counts up to 30 keep the largest product, just under 2^32 for two unsigned operands,
        // below 2^62 after the shift, so no saturation is expected. The lower limit keeps pow2
        // within its range.
        if (n < -70 || n > 30) continue;
        const i128 p = i128{a} * b;
        // Right shifts round down, so a negative product shifted by 64 gives -1 rather than 0.
        const i128 e = n > 0 ? p * pow2(n) : floor_div(p, pow2(-n));
        EXPECT_OP(s64_mult_s16_s16_shift(a, b, static_cast<i16>(n)), e, false, ops(a, b, n));
        const i128 pu = i128{a} * static_cast<u16>(b);
        EXPECT_OP(s64_mult_s16_u16_shift(a, static_cast<u16>(b), static_cast<i16>(n)),
                  n > 0 ? pu * pow2(n) : floor_div(pu, pow2(-n)), false, ops(a, b, n));
        const i128 puu = i128{static_cast<u16>(a)} * static_cast<u16>(b);
        EXPECT_OP(s64_mult_u16_u16_shift(static_cast<u16>(a), static_cast<u16>(b), static_cast<i16>(n)),
                  n > 0 ? puu * pow2(n) : floor_div(puu, pow2(-n)), false, ops(a, b, n));
      }
    }
  }
  for (i32 x : kEdge32) {
    for (i16 y : kEdge16) {
      bool f = false;
      const i128 m = ref_M(x, y, f);
      EXPECT_OP(s32_mult_s32_s16_rnd_sat(x, y), m, f, ops(x, y));
      f = false;
      const i128 xl = static_cast<u32>(x) & 0xFFFF;
      EXPECT_OP(s32_mls_s32_s16_sat(x, y), clamp(i128{x >> 16} * y + floor_div(xl * y, 32768), kMin32, kMax32, f),
                f, ops(x, y));
      EXPECT_OP(s64_mult_s32_s16(x, y), i128{x} * y, false, ops(x, y));
      EXPECT_OP(s64_mult_u32_s16(static_cast<u32>(x), y), i128{static_cast<u32>(x)} * y, false, ops(x, y));
      EXPECT_OP(s64_mult_s32_u16(x, static_cast<u16>(y)), i128{x} * static_cast<u16>(y), false, ops(x, y));
      for (int n : {-40, -16, -1, 0, 1, 16, 17, 31, 32}) {
        const i128 p = i128{x} * y;
        // The functions return the product scaled by 2^(n - 16), so n = 16 gives the plain
        // product. At n = 32 the largest magnitudes still stay below 2^63.
        const int e = n - 16;
        EXPECT_OP(s64_mult_s32_s16_shift(x, y, static_cast<i16>(n)), e > 0 ? p * pow2(e) : floor_div(p, pow2(-e)),
                  false, ops(x, y, n));
        const i128 pu = i128{x} * static_cast<u16>(y);
        EXPECT_OP(s64_mult_s32_u16_shift(x, static_cast<u16>(y), static_cast<i16>(n)),
                  e > 0 ? pu * pow2(e) : floor_div(pu, pow2(-e)), false, ops(x, y, n));
        const i128 pv = i128{static_cast<u32>(x)} * y;
        EXPECT_OP(s64_mult_u32_s16_shift(static_cast<u32>(x), y, static_cast<i16>(n)),
                  e > 0 ? pv * pow2(e) : floor_div(pv, pow2(-e)), false, ops(x, y, n));
      }
    }
    for (i32 y : kEdge32) {
      // The product is at most 2^62, so its rounded upper word is at most 2^30 and saturation
      // cannot occur, not even for INT32_MIN squared.
      EXPECT_OP(s32_mult_s32_s32_rnd_sat(x, y), floor_div(i128{x} * y + pow2(31), pow2(32)), false, ops(x, y));
      EXPECT_OP(s64_mult_s32_s32(x, y), i128{x} * y, false, ops(x, y));
      EXPECT_OP(s64_mult_s32_u32(x, static_cast<u32>(y)), i128{x} * static_cast<u32>(y), false, ops(x, y));
      EXPECT_OP(u64_mult_u32_u32(static_cast<u32>(x), static_cast<u32>(y)),
                i128{static_cast<u32>(x)} * static_cast<u32>(y), false, ops(x, y));
      // The high halves keep their sign while the low halves are unsigned. For the unsigned second
      // operand, yuh is its high half without a sign.
      const i128 xh = x >> 16, xl = static_cast<u32>(x) & 0xFFFF;
      const i128 yh = y >> 16, yl = static_cast<u32>(y) & 0xFFFF;
      const i128 yuh = static_cast<u32>(y) >> 16;
      for (int n : {-20, -1, 0, 1, 16}) {  // the low-precision sums stay within 64 bits
        const i128 p = i128{x} * y;
        // Here the scale is 2^(n - 32), so n = 0 yields the upper word of the product.
        const int e = n - 32;
        EXPECT_OP(s64_mult_s32_s32_shift(x, y, static_cast<i16>(n)), e > 0 ? p * pow2(e) : floor_div(p, pow2(-e)),
                  false, ops(x, y, n));
        const i128 pu = i128{x} * static_cast<u32>(y);
        EXPECT_OP(s64_mult_s32_u32_shift(x, static_cast<u32>(y), static_cast<i16>(n)),
                  e > 0 ? pu * pow2(e) : floor_div(pu, pow2(-e)), false, ops(x, y, n));
        // Low-precision products: high-by-high plus the shifted cross terms over 2^16.
        auto lp = [n](i128 h, i128 m) {
          const i128 sh = n > 0 ? h * pow2(n) : floor_div(h, pow2(-n));
          // A left shift is applied before the division by 2^16, so that low bits move up instead
          // of being lost: m = 0x8000 with n = 1 gives 1, where dividing first would give 0. Both
          // terms are floored separately and the low-by-low product is left out, so the sum may
          // fall short of the exact product.
          const i128 sm = n > 0 ? floor_div(m * pow2(n), pow2(16)) : floor_div(m, pow2(16 - n));
          return wrap(sh + sm, 64);
        };
        EXPECT_OP(s64_mult_lp_s32_s32_shift(x, y, static_cast<i16>(n)), lp(xh * yh, xl * yh + xh * yl), false,
                  ops(x, y, n));
        EXPECT_OP(s64_mult_lp_s32_u32_shift(x, static_cast<u32>(y), static_cast<i16>(n)),
                  lp(xh * yuh, xl * yuh + xh * yl), false, ops(x, y, n));
      }
    }
  }
  // Edge cases.
  EXPECT_OP(s32_mult_s16_s16_shift_sat(-32768, -32768), 0x7FFFFFFF, true, "");
}

TEST(FixedBasic, MultiplyAccumulate) {
  for (i32 acc : kEdge32) {
    for (i16 a : kEdge16) {
      for (i16 b : {i16{0}, i16{1}, i16{-1}, i16{32767}, i16{-32768}, i16{12345}}) {
        bool f = false;
        // The product is added undoubled here, whereas the subtracting form below uses twice the
        // product.
        const i128 mac = clamp(i128{acc} + i128{a} * b, kMin32, kMax32, f);
        EXPECT_OP(s32_mac_s32_s16_s16_sat(acc, a, b), mac, f, ops(acc, a, b));
        // The rounded form works on the accumulator after it has been saturated, and either stage
        // can raise the flag. Starting f2 from f keeps the first stage's result: an accumulator of
        // 0x7FFFFFFF with a zero product only saturates when rounded.
        bool f2 = f;
        EXPECT_OP(s16_mac_s32_s16_s16_sat_rnd(acc, a, b),
                  clamp(floor_div(mac + 0x8000, 65536), kMin16, kMax16, f2), f2, ops(acc, a, b));
        f = false;
        const i128 msu = clamp(i128{acc} - 2 * i128{a} * b, kMin32, kMax32, f);
        EXPECT_OP(s32_msu_s32_s16_s16_sat(acc, a, b), msu, f, ops(acc, a, b));
        f2 = f;
        EXPECT_OP(s16_msu_s32_s16_s16_sat_rnd(acc, a, b),
                  clamp(floor_div(msu + 0x8000, 65536), kMin16, kMax16, f2), f2, ops(acc, a, b));
        EXPECT_OP(s64_mac_s64_s16_s16_s1(acc, a, b), i128{acc} + 2 * i128{a} * b, false, ops(acc, a, b));
        for (int n : kShifts) {
          const i128 p = i128{a} * b;
          // Capping the counts keeps the reference inside 128 bits without changing the outcome. A
          // non-zero product times 2^80 is already far outside the clamp range, and any product
          // divided by 2^100 is 0 or -1.
          const i128 s = n > 0 ? (p == 0 ? 0 : p * pow2(std::min(n, 80))) : floor_div(p, pow2(std::min(-n, 100)));
          f = false;
          // The accumulator is passed as 64 bits, but the result saturates to the 32-bit range.
          EXPECT_OP(s64_mac_s64_s16_s16_shift_sat(acc, a, b, static_cast<i16>(n)),
                    clamp(i128{acc} + s, kMin32, kMax32, f), f, ops(acc, a, b) + std::to_string(n));
          // Up to 30 places the shifted product stays within 2^60, so the unsaturated form is
          // exact when compared in 64 bits.
          if (n <= 30) {
            EXPECT_OP(s64_mac_s64_s16_s16_shift(acc, a, b, static_cast<i16>(n)), i128{acc} + s, false,
                      ops(acc, a, b) + std::to_string(n));
          }
        }
      }
    }
    for (i32 a : kEdge32) {
      for (i32 b : {0, 1, -1, 0x7FFFFFFF, INT32_MIN, 0x40000000, -0x12345678}) {
        bool f = false;
        // Only the final sum is clamped, not the scaled product. With both factors INT32_MIN the
        // product term is 2^31, and an accumulator of -1 brings it to 2147483647 with no flag.
        EXPECT_OP(s32_mac_s32_s32_s1_sat(acc, a, b),
                  clamp(i128{acc} + floor_div(i128{a} * b, pow2(31)), kMin32, kMax32, f), f, ops(acc, a, b));
        f = false;
        EXPECT_OP(s32_mac_s32_s32_s1_rnd_sat(acc, a, b),
                  clamp(i128{acc} + floor_div(i128{a} * b + pow2(30), pow2(31)), kMin32, kMax32, f), f,
                  ops(acc, a, b));
        EXPECT_OP(s64_mac_s32_s32(acc, a, b), i128{acc} + i128{a} * b, false, ops(acc, a, b));
      }
      for (u32 n : {0u, 1u, 15u, 31u, 32u, 33u, 40u, 0xFFFFFFFFu}) {
        // Counts above 31 add nothing at all, not even -1 for a negative operand, unlike an
        // arithmetic shift by 31. The conditional also keeps counts such as 0xFFFFFFFF away from
        // pow2.
        EXPECT_OP(s32_accu_asr_s32_imm5(acc, a, n), n > 31 ? i128{acc} : wrap(acc + floor_div(a, pow2(n)), 32), false,
                  ops(acc, a, n));
        bool f = false;
        if (n <= 31) {
          // For 0 to 31 places both the shift and the addition wrap modulo 2^32 and the flag stays
          // down.
          EXPECT_OP(s32_accu_asl_s32_imm5(acc, a, n), wrap(acc + wrap(i128{a} * pow2(n), 32), 32), false,
                    ops(acc, a, n));
        } else {
          // From 32 places on, the shifted operand is replaced by the limit of its sign and the
          // addition saturates. Replacing it does not raise the flag; only an overflowing sum
          // does, so 5 plus a shifted -1 gives INT32_MIN + 5 with a clear flag.
          const i128 shifted = a > 0 ? kMax32 : a < 0 ? kMin32 : 0;
          EXPECT_OP(s32_accu_asl_s32_imm5(acc, a, n), clamp(acc + shifted, kMin32, kMax32, f), f, ops(acc, a, n));
        }
      }
    }
  }
  // Saturated results where both factors are -32768 (2 * 32768^2 = 2^31 exactly).
  EXPECT_OP(s32_msu_s32_s16_s16_sat(5, -32768, -32768), i128{5} - pow2(31), false, "");
  EXPECT_OP(s32_msu_s32_s16_s16_sat(-5, -32768, -32768), INT32_MIN, true, "");
  EXPECT_OP(s32_msu_s32_s16_s16_sat(0, -32768, -32768), INT32_MIN, false, "");
  // A zero shifted by 32 or more is zero.
  EXPECT_OP(s32_accu_asl_s32_imm5(5, 0, 32), 5, false, "");
  EXPECT_OP(s32_accu_asl_s32_imm5(5, 1, 32), 0x7FFFFFFF, true, "");
  EXPECT_OP(s32_accu_asl_s32_imm5(5, -1, 40), INT32_MIN + 5, false, "");
  EXPECT_OP(s32_accu_asr_s32_imm5(5, -8, 40), 5, false, "");
}

TEST(FixedBasic, LaneAccumulates) {
  const std::vector<i64> vs = {0, -1, static_cast<i64>(0x8000800080008000ull), 0x7FFF7FFF7FFF7FFFLL,
                               static_cast<i64>(0x0001FFFF80007FFFull), 0x123456789ABCDEF0LL};
  for (i64 a : vs) {
    for (i64 b : vs) {
      i128 s4 = 0;
      // Four products of up to 2^30 can add up to 2^32, which is why the accumulator must be 64
      // bits wide.
      for (int i = 0; i < 4; ++i) s4 += lane_of(a, i) * lane_of(b, i);
      EXPECT_OP(s64_vrmpyhacc_v64_v64(1000, a, b), 1000 + s4, false, ops(a, b));
      // Each 32-bit word of a is multiplied by the even halfword of the matching word of b (lanes
      // 0 and 2); the form below uses the odd ones (lanes 1 and 3).
      EXPECT_OP(s64_vrmpywehacc_v64_v64(-7, a, b), -7 + re_of(a) * lane_of(b, 0) + im_of(a) * lane_of(b, 2), false,
                ops(a, b));
      EXPECT_OP(s64_vrmpywohacc_v64_v64(-7, a, b), -7 + re_of(a) * lane_of(b, 1) + im_of(a) * lane_of(b, 3), false,
                ops(a, b));
      bool fa = false, fs = false;
      i64 add = 0, sub = 0;
      // Lanes are packed from 3 down to 0, so lane 0 ends up in the low bits. Each lane is clamped
      // by itself, while a single flag reports a saturation in any of them.
      for (int i = 3; i >= 0; --i) {
        add = static_cast<i64>((static_cast<u64>(add) << 16) |
                               static_cast<u16>(static_cast<i16>(clamp(lane_of(a, i) + lane_of(b, i), kMin16, kMax16, fa))));
        sub = static_cast<i64>((static_cast<u64>(sub) << 16) |
                               static_cast<u16>(static_cast<i16>(clamp(lane_of(a, i) - lane_of(b, i), kMin16, kMax16, fs))));
      }
      EXPECT_OP(v64_vaddh_v64_v64_sat(a, b), add, fa, ops(a, b));
      EXPECT_OP(v64_vsubh_v64_v64_sat(a, b), sub, fs, ops(a, b));
    }
    for (int n : {-3, 0, 1, 5, 15}) {
      const i64 r = v64_vasrh_v64(a, static_cast<i16>(n));
      // Every lane must match the scalar shift, including the negative count, which shifts left
      // within the lane and does not spill into its neighbour.
      for (int i = 0; i < 4; ++i) EXPECT_EQ(lane_of(r, i), s16_shr_s16(static_cast<i16>(lane_of(a, i)), n));
    }
  }
  // Only the low halfword of the argument is replicated; its high half 0x1234 is ignored.
  EXPECT_EQ(static_cast<u64>(v64_vsplath_s32(0x1234ABCD)), 0xABCDABCDABCDABCDull);
}

TEST(FixedBasic, ComplexMultiplies) {
  for (i32 a : kEdge32) {
    for (i32 b : kEdge32) {
      // 16-bit complex product, each half (2p + 0x8000) >> 16, saturated.
      const i128 ar = static_cast<i16>(a), ai = a >> 16, br = static_cast<i16>(b), bi = b >> 16;
      bool f = false;
      // The two products are combined exactly, and only the rounded result is clamped, so an
      // intermediate sum beyond 32 bits does not count as a saturation by itself.
      const i128 re = clamp(floor_div(2 * (ar * br - ai * bi) + 0x8000, 65536), kMin16, kMax16, f);
      const i128 im = clamp(floor_div(2 * (ai * br + ar * bi) + 0x8000, 65536), kMin16, kMax16, f);
      EXPECT_OP(s32_complex_mult_rnd_sat_s32_s32(a, b),
                s32_complex_s16_s16(static_cast<i16>(re), static_cast<i16>(im)), f, ops(a, b));
    }
  }
  // 64x32 complex product: the composition of the 32x16 multiplies, and close to the exact
  // product / 2^15.
  for (i32 are : kEdge32) {
    for (i32 aim : {0, 1, -1, 0x7FFFFFFF, INT32_MIN, 0x12345678, -0x40000000}) {
      for (i32 w : {s32_complex_s16_s16(32767, 0), s32_complex_s16_s16(0, -32767), s32_complex_s16_s16(-23170, 23170),
                    s32_complex_s16_s16(-32768, -32768), s32_complex_s16_s16(12539, -30273),
                    s32_complex_s16_s16(-32768, 5)}) {
        const i16 br = static_cast<i16>(w), bi = static_cast<i16>(w >> 16);
        bool f = false;
        // One flag gathers the saturations of all steps, so it may be up even when the final sums
        // are in range. The real part is formed by adding a product with the negated imaginary
        // input, and that negation saturates for INT32_MIN.
        const i128 t1 = ref_M(are, br, f), t2 = ref_M(aim, br, f);
        const i128 neg = clamp(-i128{aim}, kMin32, kMax32, f);
        const i128 t3 = ref_M(static_cast<i32>(neg), bi, f);
        // This one product is kept at its true value of 2^31 and does not raise the flag, where
        // ref_M would return 2^31 - 1 and raise it. A negative t2 can then bring the sum back into
        // range: t2 = -1 gives 2147483647 with no overflow.
        const i128 t4 = (are == INT32_MIN && bi == -32768) ? pow2(31) : ref_M(are, bi, f);
        const i128 re = clamp(t1 + t3, kMin32, kMax32, f), im = clamp(t2 + t4, kMin32, kMax32, f);
        const i64 a = s64_complex_s32_s32(are, aim);
        EXPECT_OP(s64_complex_mult_rnd_sat_s64_s32(a, w),
                  static_cast<i64>(s64_complex_s32_s32(static_cast<i32>(re), static_cast<i32>(im))), f,
                  ops(are, aim, w));
        // A saturated result may lie far from the exact product, so closeness is checked only
        // without saturation. Each part adds two products rounded to within 0.5, which stays
        // inside the tolerance of 2.
        if (!f) {
          const i64 r = s64_complex_mult_rnd_sat_s64_s32(a, w);
          const double er = (double(are) * br - double(aim) * bi) / 32768.0;
          const double ei = (double(aim) * br + double(are) * bi) / 32768.0;
          EXPECT_NEAR(s32_real_s64(r), er, 2.0) << ops(are, aim, w);
          EXPECT_NEAR(s32_imag_s64(r), ei, 2.0) << ops(are, aim, w);
        }
      }
    }
  }
  // -2^31 times -1.0 in the imaginary product counts as +2^31 exactly.
  bool f = false;
  // Here t1 is 0 and t3 is -5, so the real part is unremarkable, and the flag comes from the final
  // imaginary sum 0 + 2^31 alone.
  const i64 r = flagged([] { return s64_complex_mult_rnd_sat_s64_s32(s64_complex_s32_s32(INT32_MIN, -5),
                                                                      s32_complex_s16_s16(0, -32768)); }, f);
  EXPECT_EQ(s32_imag_s64(r), 0x7FFFFFFF - 0);  // t2 = 0 >= 0 gives the saturated value
  EXPECT_TRUE(f);
}

// Shift references: exact value (floor for right shifts), clamped; left shifts of more than
// width - 2 places always saturate a non-zero value.
i128 ref_shl_sat(i128 x, int n, int bits, bool& f) {
  const i128 lo = -pow2(bits - 1), hi = pow2(bits - 1) - 1;
  // Zero never saturates, whatever the count, so it has to leave before the limit on n is tested.
  if (x == 0 || n == 0) return x;
  if (n < 0) return floor_div(x, pow2(std::min(-n, 100)));
  // The flag goes up even where the exact value would fit: -1 shifted left by 15 in 16 bits is
  // exactly -32768, yet it counts as saturated. The early return also keeps large counts away from
  // pow2.
  if (n > bits - 2) {
    f = true;
    return x > 0 ? hi : lo;
  }
  return clamp(x * pow2(n), lo, hi, f);
}
i128 ref_shl_rnd_sat(i128 x, int n, int bits, bool& f) {
  // Half of the divisor is added before the floor, so ties go upwards: 5 shifted by -1 gives 3,
  // and -7 shifted by -2 gives floor(-5 / 4) = -2. For very large right shifts a negative value
  // becomes 0, not -1 as with the plain shift. Left shifts need no rounding.
  if (n < 0) return floor_div(x + pow2(std::min(-n, 100) - 1), pow2(std::min(-n, 100)));
  return ref_shl_sat(x, n, bits, f);
}

TEST(FixedBasic, Shifts) {
  for (i16 x : kEdge16) {
    for (int n : kShifts) {
      const i16 s = static_cast<i16>(n);
      bool f = false;
      EXPECT_OP(s16_shl_s16_sat(x, s), ref_shl_sat(x, n, 16, f), f, ops(x, n));
      f = false;
      // A right shift is checked as a left shift by -n. The reference negates as int, so -32768
      // becomes a left shift by 32768, which saturates any non-zero value.
      EXPECT_OP(s16_shr_s16_sat(x, s), ref_shl_sat(x, -n, 16, f), f, ops(x, n));
      f = false;
      EXPECT_OP(s16_shl_s16_sat_rnd(x, s), ref_shl_rnd_sat(x, n, 16, f), f, ops(x, n));
      // The non-saturating forms are checked only for counts within the operand width, where they
      // wrap to the left and round down to the right.
      if (n >= -15 && n <= 15) {
        EXPECT_OP(s16_shl_s16(x, s), n >= 0 ? wrap(i128{x} * pow2(n), 16) : floor_div(x, pow2(-n)), false, ops(x, n));
        EXPECT_OP(s16_shr_s16(x, s), n <= 0 ? wrap(i128{x} * pow2(-n), 16) : floor_div(x, pow2(n)), false, ops(x, n));
      }
    }
  }
  for (i32 x : kEdge32) {
    for (int n : kShifts) {
      const i16 s = static_cast<i16>(n);
      bool f = false;
      EXPECT_OP(s32_shl_s32_sat(x, s), ref_shl_sat(x, n, 32, f), f, ops(x, n));
      f = false;
      EXPECT_OP(s32_shr_s32_sat(x, s), ref_shl_sat(x, -n, 32, f), f, ops(x, n));
      f = false;
      const i128 rnd = ref_shl_rnd_sat(x, n, 32, f);
      EXPECT_OP(s32_shl_s32_rnd_sat(x, s), rnd, f, ops(x, n));
      // L_shift_r returns the same value as the rounding shift but raises the flag one bit
      // earlier, as soon as another doubling would overflow: 0x40000000 with n = 0 is returned
      // unchanged with the flag up. The test n >= 31 comes first so that pow2 is not called with a
      // huge count.
      if (n >= 0 && x != 0 && (n >= 31 || i128{x} * pow2(n + 1) > kMax32 || i128{x} * pow2(n + 1) < kMin32)) f = true;
      EXPECT_OP(L_shift_r(x, s), rnd, f, ops(x, n));
      if (n >= -31 && n <= 31) {
        EXPECT_OP(s32_shl_s32(x, s), n >= 0 ? wrap(i128{x} * pow2(n), 32) : floor_div(x, pow2(-n)), false, ops(x, n));
        EXPECT_OP(s32_shr_s32(x, s), n <= 0 ? wrap(i128{x} * pow2(-n), 32) : floor_div(x, pow2(n)), false, ops(x, n));
      }
    }
  }
  for (i64 x : kEdge64) {
    for (int n : {-63, -40, -1, 0, 1, 31, 63}) {
      EXPECT_OP(s64_shl_s64(x, static_cast<i16>(n)), n > 0 ? wrap(i128{x} * pow2(n), 64) : floor_div(x, pow2(-n)),
                false, ops(x, n));
    }
  }
  // Edge cases.
  EXPECT_OP(s32_shl_s32_rnd_sat(5, -1), 3, false, "");
  EXPECT_OP(s32_shl_s32_rnd_sat(-7, -2), -2, false, "");
  EXPECT_OP(s32_shl_s32_rnd_sat(0x12345, -40), 0, false, "");
  EXPECT_OP(L_shift_r(0x40000000, 0), 0x40000000, true, "");
  EXPECT_OP(s32_shl_s32_rnd_sat(0x40000000, 0), 0x40000000, false, "");
}

TEST(FixedBasic, CountsAndNormalisation) {
  // Counts the run of bits equal to bit from the top down, so a word made up entirely of that bit
  // gives the full width.
  auto lead = [](u64 v, int bits, int bit) {
    int c = 0;
    for (int i = bits - 1; i >= 0 && static_cast<int>((v >> i) & 1) == bit; --i) ++c;
    return c;
  };
  for (i32 x : kEdge32) {
    const u32 u = static_cast<u32>(x);
    EXPECT_EQ(s32_cl0_s32(u), lead(u, 32, 0));
    EXPECT_EQ(s32_cl1_s32(u), lead(u, 32, 1));
    // Doubling count into [2^30, 2^31) or [-2^31, -2^30).
    int n = 0;
    // Zero can be doubled forever, so it is defined to give 0. For -1 the count is 31, because
    // -2^31 still fits, while a positive value stops in the range from 2^30 up.
    if (x != 0) {
      i128 v = x;
      while (v * 2 <= kMax32 && v * 2 >= kMin32) {
        v *= 2;
        ++n;
      }
    }
    EXPECT_EQ(s16_norm_s32(x), n) << x;
  }
  for (i16 x : kEdge16) {
    int n = 0;
    if (x != 0) {
      i128 v = x;
      while (v * 2 <= kMax16 && v * 2 >= kMin16) {
        v *= 2;
        ++n;
      }
    }
    EXPECT_EQ(s16_norm_s16(x), n) << x;
  }
  for (i64 x : kEdge64) {
    EXPECT_EQ(s32_cl0_s64(static_cast<u64>(x)), lead(static_cast<u64>(x), 64, 0));
    EXPECT_EQ(s32_cl1_s64(static_cast<u64>(x)), lead(static_cast<u64>(x), 64, 1));
    // Double while within [-0x7FFFFFFF, 0x7FFFFFFE], then halve while beyond s32.
    int n = 0;
    if (x != 0) {
      i128 v = x;
      // The first loop runs one step past its range, and the second takes back what does not fit.
      // 0x40000000 doubles to 2^31 and is halved again, giving 0, whereas -0x40000000 doubles to
      // -2^31, which fits, giving 1. Inputs wider than 32 bits skip the first loop and end with a
      // negative count.
      while (v >= -0x7FFFFFFF && v <= 0x7FFFFFFE) {
        v *= 2;
        ++n;
      }
      while (v > kMax32 || v < kMin32) {
        v = floor_div(v, 2);
        --n;
      }
    }
    EXPECT_EQ(s16_norm_s64(x), n) << static_cast<long long>(x);
  }
  for (i32 x : kEdge32) {
    for (i32 n : {-5, 0, 1, 5, 16, 31, 32, 33, 40, 64, 65, 1000, 0x7FFFFFFF}) {
      u32 e = 0;
      // Counts above 64 behave like 64, since by then all 32 result bits come from the sign
      // extension. A count below 1 leaves the loop unentered, and the result is 0.
      const i32 steps = std::min(n, 64);
      for (i32 i = 0; i < std::min(steps, 32); ++i) {
        // With n = 10, bit 0 of x lands in bit 9, hence 0x200. With n = 40, the low eight result
        // bits are copies of the sign, and bit 31 takes bit 8 of x.
        const int src = steps - 1 - i;  // bit of the sign-extended x that lands in bit i
        const u32 bit = src >= 32 ? (x < 0 ? 1u : 0u) : ((static_cast<u32>(x) >> src) & 1u);
        e |= bit << i;
      }
      EXPECT_EQ(s32_bitrev_s32(static_cast<u32>(x), n), n < 1 ? 0u : e) << x << " " << n;
    }
  }
  EXPECT_EQ(s32_cl1_s32(0xFFFFFFFFu), 32);
  EXPECT_EQ(s32_cl0_s32(0), 32);
  EXPECT_EQ(s16_norm_s32(-1), 31);
  EXPECT_EQ(s16_norm_s16(-1), 15);
  EXPECT_EQ(s16_norm_s64(0x40000000), 0);
  EXPECT_EQ(s16_norm_s64(-0x40000000), 1);
  EXPECT_EQ(s32_bitrev_s32(0x1, 10), 0x200u);
}

TEST(FixedBasic, InlineAndExportedAgree) {
  // The library calls the inline forms; the exported ones must be the same functions.
  for (i32 x : kEdge32) {
    for (i16 y : kEdge16) {
      bool f1 = false, f2 = false;
      // Both calls go through flagged, which clears the shared flag first, so their order of
      // evaluation inside the macro does not matter, and the two flags can be compared afterwards.
      EXPECT_EQ(flagged([&] { return kv::fx::s32_mult_s32_s16_rnd_sat(x, y); }, f1),
                flagged([&] { return s32_mult_s32_s16_rnd_sat(x, y); }, f2));
      EXPECT_EQ(f1, f2);
      // The 16-bit edge values double as shift counts here, and only the results are compared, not
      // the flags.
      EXPECT_EQ(kv::fx::s32_shl_s32_sat(x, y), s32_shl_s32_sat(x, y));
    }
  }
}

}  // namespace
