/*
 * Checks four integer kernels (complex magnitude, dot product, in-place element-wise product and
 * rounding to 8 bits) against values worked out in wider arithmetic or by hand. A positive shift
 * moves right and floors, unless the kernel adds a rounding term; a negative one moves left. The
 * first three tests also check the shared giOverflow, which tells that a result was clamped to 32
 * bits, so they call clearOverflow before the calls they judge. The magnitude test is
 * value-parameterised and repeats for each parameter supplied; the others run once.
 */
#include "neural/zad_frontend/zad_vector_kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core/fixed/fixed_approx.h"
#include "core/fixed/overflow.h"
#include "tests/core/kernel_path_param.h"

namespace {

constexpr i32 kMax = std::numeric_limits<i32>::max();
constexpr i32 kMin = std::numeric_limits<i32>::min();

class ZadMagnitude : public KernelPathTest {};
KV_INSTANTIATE_KERNEL_PATHS(ZadMagnitude);

TEST_P(ZadMagnitude, IsTheRootOfTheShiftedPowerOnEveryLaneAndTail) {
  // 21 pairs (lane blocks and a tail) and 300 pairs (a 256-bin block and a tail); powers from
  // 0 to past 2^31.
  for (const u32 n : {21u, 300u}) {
    std::vector<i32> in;
    for (u32 i = 0; i < n; ++i) {
      // After the shift by 8, re reaches 19103 * 3 = 57309, whose square is past 2^31, while the
      // input itself stays below 2^24.
      const i32 re = (static_cast<i32>(i % 40) * 977 - 19000) * 256 * static_cast<i32>(i % 3 + 1);
      const i32 im = static_cast<i32>(i % 5 - 2) * 12345 * 64 + static_cast<i32>(i);
      in.push_back(re);
      in.push_back(im);
    }
    // 46341 squared is 2147488281, the first square above the 32-bit maximum; 46340 squared still
    // fits.
    in[10] = 46341 * 256;  // re alone reaches 2^31: saturates
    in[11] = 0;
    std::vector<i32> out(n);
    clearOverflow();
    zad_complex_vector_mag_i(out.data(), in.data(), n);
    EXPECT_EQ(giOverflow, 1u);
    for (u32 i = 0; i < n; ++i) {
      // Both parts lose 8 bits before squaring, and the sum is formed in 64 bits so that the clamp
      // sees the true power.
      const i64 re = in[2 * i] >> 8, im = in[2 * i + 1] >> 8;
      const i64 p = std::min<i64>(re * re + im * im, kMax);
      ASSERT_EQ(out[i], sqrt_compute(static_cast<i32>(p), 41, 36)) << n << " " << i;
      ASSERT_NEAR(out[i], std::sqrt(static_cast<double>(p)), 0.01 * std::sqrt(static_cast<double>(p)) + 1) << i;
    }
    // In place over the pairs.
    std::vector<i32> inplace = in;
    zad_complex_vector_mag_i(inplace.data(), inplace.data(), n);
    EXPECT_EQ(std::vector<i32>(inplace.begin(), inplace.begin() + n), out) << n;
  }
  // Small powers raise no flag.
  const std::vector<i32> quiet = {1000, -2000, 300, 4, -70000, 123};
  std::vector<i32> out(3);
  clearOverflow();
  zad_complex_vector_mag_i(out.data(), quiet.data(), 3);
  EXPECT_EQ(giOverflow, 0u);
  // -70000 >> 8 floors -273.4 to -274, so the power is 75076; 123 >> 8 is 0 and adds nothing.
  EXPECT_EQ(out[2], sqrt_compute(((-70000 >> 8) * (-70000 >> 8)), 41, 36));
}

TEST(ZadVectorKernels, DotShiftsBothWaysAndSaturates) {
  struct Case {
    std::vector<i32> a, b;
    i32 shift;
    i32 want;
    bool flags;
  };
  // Two kMax squares sum to just under 2^63, so the total fits 64 bits before the shift. Counts of
  // 70 and -80 are wider than a 64-bit shift allows and must still give 0 and saturation.
  const Case cases[] = {
      {{1, 2, 3}, {4, 5, 6}, 0, 32, false},
      {{1, 2, 3}, {4, 5, 6}, 2, 8, false},
      {{-1, -2, -3}, {4, 5, 6}, 3, -4, false},  // arithmetic: floor(-32 / 8)
      {{-1}, {33}, 2, -9, false},
      {{7}, {3}, -4, 336, false},
      {{kMax, kMax}, {kMax, kMax}, 31, kMax, true},
      {{kMax}, {kMax}, 32, (i64{kMax} * kMax) >> 32, false},
      {{kMin}, {kMax}, 0, kMin, true},
      {{1}, {1}, -31, kMax, true},
      {{-1}, {1}, -31, kMin, false},  // -2^31 fits
      {{1}, {1}, -80, kMax, true},
      {{5}, {5}, 70, 0, false},
      {{}, {}, 0, 0, false},
  };
  for (const Case& c : cases) {
    clearOverflow();
    EXPECT_EQ(zad_vector_dot_i(c.a.data(), c.b.data(), c.shift, static_cast<u32>(c.a.size())), c.want) << c.shift;
    EXPECT_EQ(giOverflow, c.flags ? 1u : 0u) << c.shift;
  }
}

TEST(ZadVectorKernels, ElementwiseProductShiftsAndSaturatesEachValue) {
  std::vector<i32> a = {3, -3, 1 << 20, -(1 << 20), 100, kMin};
  const std::vector<i32> b = {5, 5, 1 << 11, 1 << 11, -7, -1};
  clearOverflow();
  zad_vector_mul_vector_inplace_i(a.data(), b.data(), 1, 6);
  // kMin * -1 is 2^31, which needs a product wider than 32 bits; halved, it is 2^30. -15 >> 1
  // floors to -8.
  EXPECT_EQ(a, (std::vector<i32>{7, -8, 1 << 30, -(1 << 30), -350, 1 << 30}));
  EXPECT_EQ(giOverflow, 0u);
  std::vector<i32> c = {3, 1 << 16, -(1 << 16)};
  const std::vector<i32> d = {3, 1 << 15, 1 << 15};
  zad_vector_mul_vector_inplace_i(c.data(), d.data(), -2, 3);
  EXPECT_EQ(c, (std::vector<i32>{36, kMax, kMin}));
  EXPECT_EQ(giOverflow, 1u);
}

TEST(ZadVectorKernels, QuantizeRoundsOffsetsAndClamps) {
  struct Case {
    i32 in, offset, scale, shift, low, high;
    int want;
  };
  // The order is multiply, add half the divisor, shift, saturate, add the offset, clamp. For 10
  // that is (30 + 2) >> 2 = 8, and for -10 it is (-30 + 2) >> 2 = -7.
  const Case cases[] = {
      {10, 0, 3, 2, -127, 127, 8},      // 30 / 4 = 7.5 rounds up
      {9, 0, 3, 2, -127, 127, 7},       // 27 / 4 = 6.75
      {-10, 0, 3, 2, -127, 127, -7},    // -7.5 rounds up to -7
      {-11, 0, 3, 2, -127, 127, -8},    // -8.25
      {5, 0, 7, 0, -127, 127, 35},      // no rounding term
      {5, 0, 3, -2, -127, 127, 60},     // left shift
      {100, 10, 1, 0, -127, 127, 110},  // offset after scaling
      {200, 0, 1, 0, -127, 127, 127},
      {-200, 0, 1, 0, -127, 127, -127},
      {-200, 0, 1, 0, -128, 127, -128},
      {50, -20, 1, 0, 0, 40, 30},
      {kMax, 0, kMax, 0, -5, 5, 5},     // saturates to 32 bits first
      {kMax, -2000000000, kMax, 1, -100, 127, 127},
      {3 << 20, 0, 1, 20, -127, 127, 3},
  };
  for (const Case& c : cases) {
    // No case wants 99, so a kernel that wrote nothing would fail.
    i8 out = 99;
    zad_vector_quantize_s8(&out, &c.in, c.offset, c.scale, c.shift, c.low, c.high, 1);
    EXPECT_EQ(out, c.want) << c.in << " * " << c.scale << " >> " << c.shift;
  }
  // A vector call is the same as element-wise calls.
  const std::vector<i32> in = {1000, -1000, 77, 0, 123456};
  std::vector<i8> out(5);
  zad_vector_quantize_s8(out.data(), in.data(), 3, 5, 6, -127, 127, 5);
  // 1000 * 5 / 64 = 78.1 rounds to 78, and the offset makes it 81; 123456 comes to 9648 and is
  // clamped.
  EXPECT_EQ(out, (std::vector<i8>{81, -75, 9, 3, 127}));
}

}  // namespace
