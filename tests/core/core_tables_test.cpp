// Every shipped constant table of the fixed-point core, recomputed from its rule
// (core/signal/gen_tables.py generates them by the same rules).
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "core/signal/fft_32x16.h"
#include "core/fixed/fixed_approx.h"
#include "core/signal/frontend_kernels.h"

namespace {

// Each test recomputes a table in double precision and compares it entry by entry, so the way of
// rounding, floor or truncation, is part of the rule. Literal values beside the formulas catch a
// mistake that the formula and the table might share. Twiddle entries hold two signed 16-bit
// numbers in one word, the real part in the low half and the imaginary part in the high half, and
// the helpers here unpack and scale them.
i32 re_of(i32 w) { return static_cast<i16>(static_cast<u16>(static_cast<u32>(w))); }
i32 im_of(i32 w) { return w >> 16; }
// The cast drops the fraction towards zero. The clamp turns 1.0, which scales to 32768, into
// 32767, and -1.0 into -32767.
int q15_trunc(double v) { return std::max(-32767, std::min(32767, static_cast<int>(32768.0 * v))); }

TEST(CoreTables, ApproximationTables) {
  for (int i = 0; i < 65; ++i) {
    // Entry i is 1/sqrt(i/16) in Q15, so 64 gives 0.5 or 16384. At 16 the exact 32768 does not fit
    // 16 bits, and below 16 the result would exceed 1, so 0 is stored.
    const int expect = i < 16 ? 0 : i == 16 ? 32767 : static_cast<int>(std::floor(32768 * std::sqrt(16.0 / i) + 0.5));
    EXPECT_EQ(inv_sqrt_table_65[i], expect) << i;
  }
  EXPECT_EQ(inv_sqrt_table_65[64], 16384);
  for (int n = 0; n < 31; ++n) {
    // Each odd n shares its entries with the next even one: 5 and 6 both give 5 here and 13 in
    // exp_r.
    EXPECT_EQ(exp_l[n], n == 0 ? -1 : (n % 2 ? n : n - 1)) << n;
    EXPECT_EQ(exp_r[n], n == 0 ? 16 : 15 - (n - 1) / 2) << n;
  }
  const int inv[9] = {32690, 29066, 26171, 23798, 21820, 20145, 18709, 17463, 16373};
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(invTable[i], inv[i]);
    // The entries lie slightly below the exact reciprocal: 32690 against 32768 for i = 0.
    const double exact = 32768.0 / (1 + i / 8.0);
    EXPECT_LT(invTable[i], exact);
    EXPECT_GT(invTable[i], exact - 100);
  }
}

TEST(CoreTables, FftTwiddles) {
  for (int g = 0; g < 1024; ++g) {
    int r = 0;
    // Reverses the ten bits of g, as the groups are stored in bit-reversed order. Group 2 becomes
    // 256, so phi is pi/8 and the second entry is -12539, -30273, as checked below.
    for (int b = 0, v = g; b < 10; ++b, v >>= 1) r = (r << 1) | (v & 1);
    const double phi = 2 * std::numbers::pi * r / 4096;
    // e^(-2i phi), -i e^(-i phi), -i e^(-3i phi)
    const double parts[3][2] = {{std::cos(2 * phi), -std::sin(2 * phi)},
                                {-std::sin(phi), -std::cos(phi)},
                                {-std::sin(3 * phi), -std::cos(3 * phi)}};
    for (int e = 0; e < 3; ++e) {
      const i32 w = KenvarLib_Wt1[3 * g + e];
      EXPECT_EQ(re_of(w), q15_trunc(parts[e][0])) << g << " " << e;
      EXPECT_EQ(im_of(w), q15_trunc(parts[e][1])) << g << " " << e;
    }
  }
  // Orientation rows.
  EXPECT_EQ(KenvarLib_Wt1[3 * 512 + 0], static_cast<i32>((static_cast<u32>(-100) << 16) | 32767u));
  EXPECT_EQ(re_of(KenvarLib_Wt1[3 * 2 + 1]), -12539);
  EXPECT_EQ(im_of(KenvarLib_Wt1[3 * 2 + 1]), -30273);
  for (int k = 1; k <= 128; ++k) {
    EXPECT_EQ(re_of(KenvarLib_Wt2[k - 1]), static_cast<int>(32767 * std::sin(2 * std::numbers::pi * k / 512))) << k;
    EXPECT_EQ(im_of(KenvarLib_Wt2[k - 1]), static_cast<int>(32767 * std::cos(2 * std::numbers::pi * k / 512))) << k;
  }
}

TEST(CoreTables, MelBank) {
  auto mel = [](double f) { return 2595 * std::log10(1 + f / 700); };
  const double d = mel(8000) / 23;
  // Bin 0 is outside the loop because the rule would give index -1 and weight 32768, which does
  // not fit 16 bits.
  EXPECT_EQ(aMelIndex[0], -2);
  EXPECT_EQ(aMelWeightL16Q15[0], 0);
  int adjusted = 0;
  for (int k = 1; k < 256; ++k) {
    const double m = mel(k * 31.25);
    const int b = static_cast<int>(std::floor(m / d)) - 1;
    // For k = 1, m / d is about 0.399, so b is -1 and the weight is the remaining 0.601 in Q15,
    // 19705.
    const int w = static_cast<int>(std::floor(32768 * ((b + 2) * d - m) / d));
    EXPECT_EQ(aMelIndex[k], b) << k;
    // These six weights are one above the floored value. Naming the bins keeps the comparison
    // exact for the others.
    const bool plus_one = k == 103 || k == 161 || k == 197 || k == 203 || k == 209 || k == 249;
    EXPECT_EQ(aMelWeightL16Q15[k], w + (plus_one ? 1 : 0)) << k;
    adjusted += plus_one;
    EXPECT_GE(aMelIndex[k], k <= 2 ? -1 : 0);
    EXPECT_LE(aMelIndex[k], 21);
  }
  EXPECT_EQ(adjusted, 6);
  // The filter bank reads each index's bins as one run: the index never falls and never skips.
  for (int k = 2; k < 256; ++k) {
    EXPECT_GE(aMelIndex[k], aMelIndex[k - 1]) << k;
    EXPECT_LE(aMelIndex[k], aMelIndex[k - 1] + 1) << k;
  }
  EXPECT_EQ(aMelIndex[1], -1);
  EXPECT_EQ(aMelIndex[2], -1);
  EXPECT_EQ(aMelIndex[3], 0);
  EXPECT_EQ(aMelWeightL16Q15[1], 19705);
  const int listed[][2] = {{103, 9150}, {161, 26526}, {197, 5692}, {203, 30391}, {209, 22534}, {249, 7616}};
  for (const auto& l : listed) EXPECT_EQ(aMelWeightL16Q15[l[0]], l[1]);
}

TEST(CoreTables, DctAndLifter) {
  // The cosine uses i + 1, so the constant term has no row.
  for (int i = 0; i < 12; ++i)
    for (int j = 0; j < 22; ++j)
      EXPECT_EQ(aDctTableL16Q15[i][j],
                static_cast<int>(32768 * std::sqrt(2.0 / 22) * std::cos(std::numbers::pi * (i + 1) * (j + 0.5) / 22)))
          << i << " " << j;
  const int lifter[12] = {5254, 8394, 11406, 14227, 16800, 19073, 20999, 22540, 23663, 24346, 24576, 24346};
  for (int i = 0; i < 12; ++i) {
    // The peak is at i = 10, where the sine is 1: 2048 x 12 = 24576.
    EXPECT_EQ(aCepsWindowL16Q11[i], static_cast<int>(std::floor(2048 * (1 + 11 * std::sin(std::numbers::pi * (i + 1) / 22)))));
    EXPECT_EQ(aCepsWindowL16Q11[i], lifter[i]);
  }
}

}  // namespace
