// Fixed-point approximations against double-precision libm: exact values at the edge cases,
// and errors within the bounds of the polynomials and Newton steps elsewhere.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "core/fixed/fixed_approx.h"
#include "core/fixed/overflow.h"

namespace {

// Value of v in format q: v * 2^(q - 31).
double val(double v, int q) { return std::ldexp(v, q - 31); }
// The inverse of val: 1.0 in format 15 is 65536, and format 31 holds plain integers. A larger
// format means more range and fewer fraction bits.
double to_fmt(double x, int q) { return std::ldexp(x, 31 - q); }

// Positive s32 inputs spread geometrically over the whole range, plus the powers of two
// and their neighbours.
std::vector<i32> positive_inputs() {
  std::vector<i32> xs;
  // Steps of 1.37 % place about the same number of inputs in each octave. Near 1 truncation
  // repeats values, which does no harm.
  for (double x = 1; x < 2147483647.0; x *= 1.0137) xs.push_back(static_cast<i32>(x));
  for (int b = 0; b < 31; ++b) {
    // The neighbours of a power of two are where normalisation changes its shift. For b = 0 the
    // lower neighbour is 0 and is dropped, as the logarithm and reciprocal have no finite value
    // there.
    const i64 p = i64{1} << b;
    for (i64 d : {-1, 0, 1})
      if (p + d > 0 && p + d <= INT32_MAX) xs.push_back(static_cast<i32>(p + d));
  }
  xs.push_back(INT32_MAX);
  return xs;
}

struct Flagged {
  i32 v;
  bool flag;
};
template <typename F>
Flagged run(F f) {
  // The flag persists across calls, so it is cleared first; the returned flag then describes f
  // alone.
  clearOverflow();
  const i32 v = f();
  return {v, isOverflow() != 0};
}

TEST(FixedApprox, EdgeCases) {
  // The input is 2.0 in format 15. The true root is 92681.9 in the same format, and 92683 is the
  // polynomial's own value, so a change of coefficients would show here.
  EXPECT_EQ(sqrt_compute(4 * 32768, 15, 15), 92683);
  EXPECT_EQ(sqrt_compute(0, 15, 15), 0);
  EXPECT_EQ(sqrt_compute(-5, 15, 15), 0);
  EXPECT_EQ(sqrt_compute_Nth(0, 15, 15), 0);
  // Format 41 reads v as v * 2^10 and format 36 divides the result by 2^5, so the two scales
  // cancel and plain integer roots remain.
  for (i32 v : {1, 4, 9, 100, 10000}) EXPECT_EQ(sqrt_compute(v, 41, 36), std::lround(std::sqrt(v))) << v;
  // 128 in format 24 is 1.0, whose logarithm is 0. The last argument turns log2 into the wanted
  // base: 11356 / 16384 is about 0.6931, the natural logarithm of 2.
  EXPECT_EQ(log_compute(128, 24, 20, 11356), 0);
  EXPECT_EQ(log_compute(128000, 24, 20, 11356), 14145);
  EXPECT_EQ(log_compute(256, 24, 20, 11356), 1419);
  // Zero and negative inputs have no logarithm and give the lowest value.
  EXPECT_EQ(log_compute(0, 24, 20, 11356), INT32_MIN);
  EXPECT_EQ(log_compute(-1, 24, 20, 11356), INT32_MIN);
  EXPECT_EQ(exp_compute(0, 15, 8, 11819), 1 << 23);
  // 1 << 16 is 1.0 in format 15, and the factor 8192 stands for 1.0, so the result is 2^1, stored
  // as 1 << 24 in format 8.
  EXPECT_EQ(exp_compute(1 << 16, 15, 8, 8192), 1 << 24);
  // 2^30 is far above the 256 that format 8 can hold, so the result saturates and raises the flag.
  const Flagged big = run([] { return exp_compute(30 << 16, 15, 8, 8192); });
  EXPECT_EQ(big.v, INT32_MAX);
  EXPECT_TRUE(big.flag);
  // The result is 2^30 / sqrt(x). For x = 2^30 that is 32768, returned one unit low. Zero and
  // negative inputs give the largest value, 0x3FFFFFFF.
  EXPECT_EQ(inv_sqrt_65(1 << 30), 32767);
  EXPECT_EQ(inv_sqrt_65(1 << 29), 46340);
  EXPECT_EQ(inv_sqrt_65(1), (1 << 30) - (1 << 15));
  EXPECT_EQ(inv_sqrt_65(0), 0x3FFFFFFF);
  EXPECT_EQ(inv_sqrt_65(-9), 0x3FFFFFFF);
  u16 e = 99;
  EXPECT_EQ(s32_div_s32_s32_normalized(1, 3, &e), 10922);
  EXPECT_EQ(e, 0);
  // Division by zero gives a mantissa of 65535 with exponent 15 and the dividend's sign, outside
  // the 0x7FFF limit of ordinary results.
  EXPECT_EQ(s32_div_s32_s32_normalized(1, 0, &e), 65535);
  EXPECT_EQ(e, 15);
  EXPECT_EQ(s32_div_s32_s32_normalized(-1, 0, &e), -65535);
  EXPECT_EQ(s32_div_s32_s32_normalized(0, 7, &e), 0);
  EXPECT_EQ(e, 0);
  EXPECT_EQ(divide_int32(7, 2), 3);
  EXPECT_EQ(divide_int32(-7, 2), -3);
  EXPECT_EQ(divide_int32(1, 2), 0);
  // 100 / 7 is 14.2857, and format 20 has 11 fraction bits, so the result is 29257. A zero divisor
  // saturates by the dividend's sign, and 1 / 1 lands one unit below 2048.
  EXPECT_EQ(audio_divide_sp(100, 7, 20), 29257);
  EXPECT_EQ(audio_divide_sp(7, -2, 28), -28);
  EXPECT_EQ(audio_divide_sp(5, 0, 20), INT32_MAX);
  EXPECT_EQ(audio_divide_sp(-5, 0, 20), INT32_MIN);
  EXPECT_EQ(audio_divide_sp(1, 1, 20), 2047);
  // The low word is the mantissa and the high word a signed exponent, with value mantissa *
  // 2^(exponent - 30). Here that is about 0.9976 * 2^-30, within the error of the interpolation.
  const u64 inv = dsplib_approx_invert(1 << 30);
  EXPECT_EQ(static_cast<u32>(inv), 32690u << 16);
  EXPECT_EQ(static_cast<i32>(inv >> 32), -31);
  // A pattern of all ones marks a result that does not exist. dsplib_approx_divide returns it for
  // a negative divisor as well, so its callers must handle signs themselves.
  EXPECT_EQ(dsplib_approx_invert(0), ~u64{0});
  EXPECT_EQ(dsplib_approx_divide(3, 0), ~u64{0});
  EXPECT_EQ(dsplib_approx_divide(3, -2), ~u64{0});
  EXPECT_EQ(divide_dp(5, 0, 0), 0);
}

TEST(FixedApprox, DivisionEdgeRules) {
  // s32_div_s32_s32_sat by zero: 1.0 for formats 1..15, 0 above, 0x7FFF0000 below.
  EXPECT_EQ(s32_div_s32_s32_sat(5, 0, 1), 1 << 30);
  EXPECT_EQ(s32_div_s32_s32_sat(5, 0, 15), 1 << 16);
  EXPECT_EQ(s32_div_s32_s32_sat(5, 0, 16), 0);
  EXPECT_EQ(s32_div_s32_s32_sat(5, 0, 0), 0x7FFF0000);
  EXPECT_EQ(s32_div_s32_s32_sat(0, 0, 0), 0);
  // Division by zero follows different rules here: 0 / 0 is 0, while a non-zero dividend gives -1.
  EXPECT_EQ(divide_int32_qx(0, 0, 3), 0);
  EXPECT_EQ(divide_int32_qx(5, 0, 3), -1);
  EXPECT_EQ(divide_int32_qx(1, 1000, -20), 0);
  const Flagged sat = run([] { return divide_int32_qx(1 << 20, 1, 20); });
  EXPECT_EQ(sat.v, INT32_MAX);
  EXPECT_TRUE(sat.flag);
  // For divide_qx and divide_int32_qx the last argument counts fraction bits, unlike the formats
  // of val: -1.0 with 10 fraction bits is -1024. With 31 bits, 1.0 no longer fits and becomes
  // INT32_MAX.
  EXPECT_EQ(divide_qx(-9, 9, 10), -1024);
  EXPECT_EQ(divide_qx(9, 9, 31), INT32_MAX);
  EXPECT_EQ(divide_qx(0, 9, 3), 0);
  EXPECT_EQ(s16_div_s16_s16_sat(0, 5), 0);
  // 1.0 cannot be stored in Q15, so equal operands give 32767, while 32766 / 32767 truncates to
  // 32766.
  EXPECT_EQ(s16_div_s16_s16_sat(5, 5), 32767);
  EXPECT_EQ(s16_div_s16_s16_sat(1, 3), 10922);
  EXPECT_EQ(s16_div_s16_s16_sat(32766, 32767), 32766);
}

TEST(FixedApprox, RestoringDivisionsAreExact) {
  const std::vector<i32> vals = {1, 2, 3, 7, 10, 255, 1000, 46341, 65535, 123456789, 0x3FFFFFFF, 0x40000000, INT32_MAX};
  for (i32 a : vals) {
    for (i32 b : vals) {
      for (int sa : {1, -1}) {
        for (int sb : {1, -1}) {
          const i64 x = i64{a} * sa, y = i64{b} * sb;
          EXPECT_EQ(divide_int32(static_cast<i32>(x), static_cast<i32>(y)), x / y) << x << "/" << y;
          for (int q : {-3, 0, 1, 8, 15, 24, 30, 31}) {
            // The expected value is built from magnitudes in 128 bits, so shifting by up to 31
            // cannot overflow, and the sign is applied last. This gives truncation toward zero for
            // both signs.
            __extension__ __int128 exact = (static_cast<__int128>(x < 0 ? -x : x) << (q < 0 ? 0 : q));
            exact /= (y < 0 ? -y : y);
            if (q < 0) exact >>= -q;
            // Saturation acts on the magnitude, so a negative overflow becomes -INT32_MAX and not
            // INT32_MIN.
            const bool over = exact > INT32_MAX;
            const i64 mag = over ? INT32_MAX : static_cast<i64>(exact);
            const i64 expect = ((x < 0) != (y < 0)) ? -mag : mag;
            const Flagged r = run([&] { return divide_int32_qx(static_cast<i32>(x), static_cast<i32>(y), q); });
            EXPECT_EQ(r.v, expect) << x << "/" << y << " q" << q;
            EXPECT_EQ(r.flag, over) << x << "/" << y << " q" << q;
            // Equal magnitudes are left out for divide_qx; DivisionEdgeRules has cases for them.
            if (a != b) {
              EXPECT_EQ(divide_qx(static_cast<i32>(x), static_cast<i32>(y), q), expect);
            }
          }
        }
      }
      // Both operands must fit 16 bits and the quotient must not exceed 1.0, the range in which a
      // Q15 result makes sense.
      if (a <= b && a < 32768 && b < 32768) {
        EXPECT_EQ(s16_div_s16_s16_sat(static_cast<i16>(a), static_cast<i16>(b)),
                  a == b ? 32767 : (i64{a} << 15) / b);
      }
      // Q15 mantissa and exponent: m = floor(a16 * 2^15 / b16) of the normalised operands.
      u16 e = 0;
      const i32 m = s32_div_s32_s32_normalized(a, b, &e);
      EXPECT_GE(m, 0x2000);
      EXPECT_LE(m, 0x7FFF);
      // The exponent is stored unsigned but read as signed 16 bits, since small quotients need
      // negative ones. 1 / 3 is 10922 with exponent 0, or 10922 / 32768. The mantissa is at least
      // 8192, so one lost unit costs at most 1 / 8192 of the value.
      const double q = std::ldexp(m, static_cast<i16>(e) - 15);
      EXPECT_NEAR(q / (double(a) / b), 1.0, 1.0 / 4096) << a << "/" << b;
      EXPECT_EQ(s32_div_s32_s32_normalized(-a, b, &e), -m);
    }
  }
}

TEST(FixedApprox, SquareRootsAgainstLibm) {
  const int formats[][2] = {{15, 15}, {41, 36}, {0, 0}, {31, 16}, {20, 10}, {-4, 2}, {30, 31}};
  double worst = 0, worst_nth = 0;
  for (const auto& f : formats) {
    for (i32 x : positive_inputs()) {
      const double ref = to_fmt(std::sqrt(val(x, f[0])), f[1]);
      if (ref > 2147483000.0 || ref < 64) continue;  // saturating or too few bits to compare
      const double r = sqrt_compute(x, f[0], f[1]), rn = sqrt_compute_Nth(x, f[0], f[1]);
      // One output unit is forgiven before the error is made relative, so rounding of small
      // results is not charged to the polynomial.
      worst = std::max(worst, (std::fabs(r - ref) - 1) / ref);  // beyond the last unit
      worst_nth = std::max(worst_nth, (std::fabs(rn - ref) - 1) / ref);
    }
  }
  // The cubic's relative error on the mantissa range stays within 0.22 %, the quartic's
  // within 0.07 %.
  EXPECT_LT(worst, 0.0022);
  EXPECT_LT(worst_nth, 0.0007);
  // The quartic must also beat the cubic, not just stay within its own limit.
  EXPECT_LT(worst_nth, worst);
}

TEST(FixedApprox, LogarithmAgainstLibm) {
  const int formats[][2] = {{24, 20}, {31, 26}, {0, 16}, {10, 20}, {40, 24}};
  for (const auto& f : formats) {
    double worst = 0;
    for (i32 x : positive_inputs()) {
      const double ref = std::log(val(x, f[0]));
      const double r = val(log_compute(x, f[0], f[1], 11356), f[1]);
      // The error is absolute because the logarithm passes through zero at 1.0, where a relative
      // error would have no meaning.
      worst = std::max(worst, std::fabs(r - ref));
    }
    // The cubic's 1.9e-3 in log2 (1.3e-3 in ln) with the Q15 mantissa rounding of the Horner
    // steps, plus two units of the output.
    EXPECT_LT(worst, 1.8e-3 + val(2, f[1])) << f[0] << " " << f[1];
  }
  // Inputs in [0.5, 1) have exponent -1, whose normalised form -2^31 is exact: no saturation.
  for (const auto& c : {std::array<i32, 3>{64, 24, -1420}, {127, 24, -16}, {0x60000000, 0, -589}}) {
    // 64 in format 24 is 0.5, whose natural logarithm times 2^11 is -1419.6, giving -1420.
    const Flagged r = run([&] { return log_compute(c[0], c[1], 20, 11356); });
    EXPECT_EQ(r.v, c[2]) << c[0];
    EXPECT_FALSE(r.flag) << c[0];
  }
  // log2 itself with factor 1.0 in Q14.
  EXPECT_NEAR(val(log_compute(1 << 20, 31, 26, 16384), 26), 20.0, 2e-3);
}

TEST(FixedApprox, ExponentialAgainstLibm) {
  const int formats[][2] = {{15, 8}, {15, 15}, {20, 24}, {25, 31}};
  for (const auto& f : formats) {
    double worst = 0;
    for (double x = -12; x <= 12; x += 0.01953125) {
      const i32 xi = static_cast<i32>(std::lround(to_fmt(x, f[0])));
      // The reference uses the rounded input, so quantising x does not count as an error of the
      // function.
      const double ref = std::exp(val(xi, f[0]));
      const double ref_fmt = to_fmt(ref, f[1]);
      // Format 8 ends at 256, so exponents above about 5.55 must saturate exactly.
      if (ref_fmt > 2147483000.0) {
        EXPECT_EQ(exp_compute(xi, f[0], f[1], 11819), INT32_MAX);
        continue;
      }
      // Below 4096 one unit would be more than 2e-4 of the value and would hide the error being
      // measured.
      if (ref_fmt < 4096) continue;
      const double r = exp_compute(xi, f[0], f[1], 11819);
      worst = std::max(worst, std::fabs(r - ref_fmt) / ref_fmt);
    }
    // Q13 factor (log2 e to 1.5e-5) times |x| <= 12, and the cubic for 2^f.
    EXPECT_LT(worst, 2e-4 * 12 + 1e-3) << f[0] << " " << f[1];
  }
  // Inputs with few integer bits: small negative values keep their fraction (i = -1 with
  // more than 31 fractional bits).
  for (int qin : {0, 4}) {
    // Format 0 covers [-1, 1), so the range stops just short of both ends; format 3 has ample room
    // for results up to about 2.72.
    for (double x = -0.999; x < 0.999; x += 0.0131) {
      const i32 xi = static_cast<i32>(std::lround(to_fmt(x, qin)));
      const double ref = std::exp(val(xi, qin));
      EXPECT_NEAR(val(exp_compute(xi, qin, 3, 11819), 3) / ref, 1.0, 2e-3) << qin << " " << x;
    }
  }
  // Mantissa/exponent form: 2^f in Q29 with the integer part stored separately.
  for (double x = -20; x <= 20; x += 0.37) {
    const i32 xi = static_cast<i32>(std::lround(to_fmt(x, 20)));
    u16 e = 0;
    // The mantissa lies in [1, 2) in Q29, so the exponent is the floor of x: -0.5 becomes about
    // 1.414 with exponent -1, stored in a u16 and read back as signed.
    const i32 p = exp_compute_variable_q(xi, 20, &e, 8192);  // 2^x
    EXPECT_GE(p, 1 << 29);
    EXPECT_LT(p, 1 << 30);
    const double got = std::ldexp(p, static_cast<i16>(e) - 29);
    EXPECT_NEAR(got / std::exp2(val(xi, 20)), 1.0, 1e-3) << x;
  }
}

TEST(FixedApprox, InverseSquareRootAgainstLibm) {
  double worst = 0;
  for (i32 x : positive_inputs()) {
    const double ref = std::ldexp(1.0, 30) / std::sqrt(double(x));
    worst = std::max(worst, std::fabs(inv_sqrt_65(x) - ref) / ref);
  }
  EXPECT_LT(worst, 4e-4);  // chords of 1/sqrt between table points 1/16 apart: h^2/8 * 3/4
}

TEST(FixedApprox, ReciprocalsAndNewtonDivisions) {
  double w_inv = 0, w_newton = 0, w_div = 0, w_sp = 0, w_dp = 0, w_sat = 0;
  const std::vector<i32> xs = positive_inputs();
  for (i32 x : xs) {
    const u64 inv = dsplib_approx_invert(x);
    const double r = std::ldexp(double(static_cast<i32>(static_cast<u32>(inv))), static_cast<i32>(inv >> 32) - 30);
    w_inv = std::max(w_inv, std::fabs(r * x - 1));
    const u64 ni = dsplib_newtons_invert(x);
    const double y = std::ldexp(double(static_cast<i32>(static_cast<u32>(ni))), static_cast<i32>(ni >> 32) - 45);
    // Multiplying the estimate by x should give 1, so the distance from 1 is the relative error
    // directly.
    w_newton = std::max(w_newton, std::fabs(y * x - 1));
  }
  // Steps of 7 and 11 thin out the pairs of inputs while keeping small, large and widely differing
  // magnitudes.
  for (size_t i = 0; i < xs.size(); i += 7) {
    for (size_t j = 0; j < xs.size(); j += 11) {
      const i32 a = xs[i], b = xs[j];
      const double exact = double(a) / b;
      const u64 d = dsplib_approx_divide(a, b);
      const double q = std::ldexp(double(static_cast<i32>(static_cast<u32>(d))), static_cast<i32>(d >> 32));
      w_div = std::max(w_div, std::fabs(q / exact - 1));
      // Formats chosen so that the quotient lands in a well-resolved range.
      const int qf = std::clamp(static_cast<int>(std::floor(std::log2(exact))) + 2, -60, 60);
      // With that format the quotient lies between 2^29 and 2^30. For 10 / 3 the format is 3 and
      // the reference about 8.9e8, so rounding of the last unit is negligible.
      const double ref_sp = to_fmt(exact, qf);
      if (std::fabs(ref_sp) > 4096 && std::fabs(ref_sp) < 2.1e9) {
        w_sp = std::max(w_sp, std::fabs(audio_divide_sp(a, b, qf) - ref_sp) / std::fabs(ref_sp));
        // A negated operand must mirror the result, so the reference is added instead of
        // subtracted.
        w_sp = std::max(w_sp, std::fabs(audio_divide_sp(-a, b, qf) + ref_sp) / std::fabs(ref_sp));
        w_sat = std::max(w_sat, std::fabs(s32_div_s32_s32_sat(a, b, qf) - ref_sp) / std::fabs(ref_sp));
        w_sat = std::max(w_sat, std::fabs(s32_div_s32_s32_sat(a, -b, qf) + ref_sp) / std::fabs(ref_sp));
      }
      const int qd = -(static_cast<int>(std::floor(std::log2(exact))) + 29) + 28;  // result near 2^28
      // The result of divide_dp is scaled by 2^(qd + 29). For 10 / 3, qd is -2 and the reference
      // about 4.5e8.
      const double ref_dp = std::ldexp(exact, qd + 29);
      // The common factor of 1000 pushes larger operands beyond 32 bits and leaves the quotient as
      // it was.
      const double got_dp = divide_dp(i64{a} * 1000, i64{b} * 1000, qd);
      w_dp = std::max(w_dp, std::fabs(got_dp - ref_dp) / ref_dp);
      EXPECT_NEAR(divide_dp(-i64{a} * 1000, i64{b} * 1000, qd), -got_dp, 2 + ref_dp * 1e-6);
      EXPECT_NEAR(divide_dp(i64{a} * 1000, -i64{b} * 1000, qd), -got_dp, 2 + ref_dp * 1e-6);
    }
  }
  EXPECT_LT(w_inv, 2.5e-3);    // linear interpolation of 1/m between nine points
  EXPECT_LT(w_newton, 2e-4);   // Q15 after four Newton steps
  EXPECT_LT(w_div, 4e-3);
  EXPECT_LT(w_sp, 1e-6);
  EXPECT_LT(w_dp, 1e-6);
  EXPECT_LT(w_sat, 3.0 / 8192);  // truncated 14-bit dividend, 15-bit divisor and quotient
  // Large 64-bit operands of divide_dp.
  const i64 big = i64{1} << 50;
  // The quotient is 1/3 at scale 2^30; the operands are far beyond 32 bits, and 3 * 2^50 still
  // fits a signed 64-bit word.
  EXPECT_NEAR(divide_dp(big, 3 * big, 1), std::ldexp(1.0 / 3, 30), 4.0);
  const Flagged over = run([&] { return divide_dp(big, 1, 0); });
  EXPECT_EQ(over.v, INT32_MAX);
  EXPECT_TRUE(over.flag);
}

}  // namespace
