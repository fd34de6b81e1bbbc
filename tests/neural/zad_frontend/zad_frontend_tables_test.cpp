/*
 * Checks the constant tables of the front end against formulas evaluated in double precision and
 * against listed values. The start, length and offset tables together address one flat weight
 * array: the weight of bin k in band b sits at offset[b] + k - start[b]. The layout is therefore
 * checked for gaps first, and the weights are then read through it and compared with the triangles
 * between the mel edges.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "neural/zad_frontend/zad_feature.h"

namespace {

// Band edges of the 40 triangular bands, recomputed in double precision.
std::vector<double> mel_edges() {
  const auto mel = [](double f) { return 2595.0 * std::log10(1.0 + f / 700.0); };
  std::vector<double> e(42);
  for (int j = 0; j <= 41; ++j) e[j] = 700.0 * (std::pow(10.0, j * mel(8000.0) / 41.0 / 2595.0) - 1.0);
  return e;
}

// Periodic means the divisor is 480, not 479: the peak falls exactly on index 240, and the closing
// zero is left out.
TEST(ZadFrontendTables, HannWindowIsThePeriodicQ13Window) {
  for (int i = 0; i < 480; ++i)
    EXPECT_EQ(zad_hann_window[i], std::lround(8192.0 * (0.5 - 0.5 * std::cos(2.0 * M_PI * i / 480.0)))) << i;
  EXPECT_EQ(zad_hann_window[240], 8192);
  EXPECT_EQ(zad_hann_window[0], 0);
}

TEST(ZadFrontendTables, BandLayoutIsContiguousAndFollowsTheEdges) {
  struct Band {
    int start, len, offset;
  };
  const Band listed[40] = {{1, 2, 0},      {2, 3, 2},      {3, 4, 5},      {5, 4, 9},      {7, 3, 13},
                           {9, 4, 16},     {10, 5, 20},    {13, 4, 25},    {15, 5, 29},    {17, 5, 34},
                           {20, 5, 39},    {22, 6, 44},    {25, 6, 50},    {28, 6, 56},    {31, 7, 62},
                           {34, 8, 69},    {38, 8, 77},    {42, 8, 85},    {46, 9, 93},    {50, 10, 102},
                           {55, 10, 112},  {60, 10, 122},  {65, 11, 132},  {70, 12, 143},  {76, 13, 155},
                           {82, 14, 168},  {89, 14, 182},  {96, 15, 196},  {103, 17, 211}, {111, 18, 228},
                           {120, 18, 246}, {129, 19, 264}, {138, 21, 283}, {148, 23, 304}, {159, 24, 327},
                           {171, 25, 351}, {183, 27, 376}, {196, 28, 403}, {210, 30, 431}, {224, 32, 461}};
  for (int b = 0; b < 40; ++b) {
    EXPECT_EQ(zad_mel_filter_start_40[b], listed[b].start) << b;
    EXPECT_EQ(zad_mel_filter_len_40[b], listed[b].len) << b;
    EXPECT_EQ(zad_mel_filter_offset_40[b], listed[b].offset) << b;
  }
  // Each band's weights follow the previous band's.
  for (int b = 1; b < 40; ++b)
    EXPECT_EQ(zad_mel_filter_offset_40[b], zad_mel_filter_offset_40[b - 1] + zad_mel_filter_len_40[b - 1]) << b;
  // The last band starts at 461 and has 32 weights, so 493 are in use and one zero entry follows
  // them.
  EXPECT_EQ(zad_mel_filter_offset_40[39] + zad_mel_filter_len_40[39], 493);
  EXPECT_EQ(zad_mel_filter_40[493], 0);
  EXPECT_EQ(zad_feature_estimate_macs(), 1070100u);
}

TEST(ZadFrontendTables, WeightsAreTheFlooredTrianglesWithTheListedCheckValues) {
  const int* w = zad_mel_filter_40;
  // Band 0 peaks near 44.37 Hz, so bin 1 at 31.25 Hz weighs 0.7042, which is 23076 after scaling
  // by 32768 and flooring.
  EXPECT_EQ(std::vector<int>(w, w + 2), (std::vector<int>{23076, 20180}));
  EXPECT_EQ(std::vector<int>(w + 2, w + 5), (std::vector<int>{12587, 31338, 10931}));
  EXPECT_EQ(std::vector<int>(w + 461, w + 464), (std::vector<int>{426, 2525, 4625}));
  EXPECT_EQ(std::vector<int>(w + 491, w + 493), (std::vector<int>{3948, 1974}));

  const std::vector<double> e = mel_edges();
  std::vector<int> per_bin(256, 0);
  std::vector<int> bands_at_bin(256, 0);
  for (int b = 0; b < 40; ++b) {
    for (int j = 0; j < zad_mel_filter_len_40[b]; ++j) {
      const int k = zad_mel_filter_start_40[b] + j;
      const double f = 31.25 * k;
      ASSERT_GT(f, e[b]);
      ASSERT_LT(f, b == 39 ? 8000.0 : e[b + 2]);
      const double x = f <= e[b + 1] ? (f - e[b]) / (e[b + 1] - e[b]) : (e[b + 2] - f) / (e[b + 2] - e[b + 1]);
      // The tolerance of one covers values so close to an integer that rounding in the double
      // computation can change the floor.
      EXPECT_NEAR(w[zad_mel_filter_offset_40[b] + j], std::floor(32768.0 * x), 1.0) << b << " " << k;
      per_bin[k] += w[zad_mel_filter_offset_40[b] + j];
      ++bands_at_bin[k];
    }
  }
  // Neighbouring halves share every bin between the first and last band peaks: 32767 each.
  for (int k = 0; k < 256; ++k)
    if (bands_at_bin[k] == 2) {
      EXPECT_NEAR(per_bin[k], 32767, 1) << k;
    }
}

}  // namespace
