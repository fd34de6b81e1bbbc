// The 22-band mel bank is compiled three times: as band runs with weights (the GMM float front
// end and the network front end) and per bin (the fixed-point core in Q15, the network front
// end in float). The tables that hold the same values must agree exactly, and each per-bin
// falling weight must be the weight its band gives that bin.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>

#include "core/signal/frontend_kernels.h"
#include "gmm/frontend/mfcc_tables.h"
#include "nn/frontend/mfcc.h"

namespace {

constexpr int kBands = 22;
constexpr int kBins = 256;
constexpr int kWeights = 480;

bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(MelBankTables, BandRunsAndWeightsAgree) {
  int offset = 0;
  for (int b = 0; b < kBands; ++b) {
    EXPECT_EQ(MelFBIndex_f[b][0], mel_filter_start_v2p1[b]) << b;
    EXPECT_EQ(MelFBIndex_f[b][1], mel_filter_start_v2p1[b] + mel_filter_len_v2p1[b] - 1) << b;
    EXPECT_EQ(mel_filter_offset_v2p1[b], offset) << b;
    offset += mel_filter_len_v2p1[b];
  }
  EXPECT_EQ(offset, kWeights);
  for (int i = 0; i < kWeights; ++i) EXPECT_TRUE(same_bits(U32_RAW_MelFBCoef[i], mel_filter_v2p1[i])) << i;
}

TEST(MelBankTables, PerBinFormsAgree) {
  // The fixed table truncates to Q15 and is one higher at these bins.
  const std::set<int> plus_one = {103, 161, 197, 203, 209, 249};
  for (int k = 0; k < kBins; ++k) {
    EXPECT_EQ(aMelIndex[k], filter_bank_indices_v2p1[k]) << k;
    const int q15 = static_cast<int>(std::floor(32768.0 * mel_weights_v2p1[k])) + (plus_one.count(k) ? 1 : 0);
    EXPECT_EQ(aMelWeightL16Q15[k], q15) << k;
  }
  EXPECT_EQ(aMelIndex[0], -2);
  EXPECT_EQ(aMelWeightL16Q15[0], 0);
}

TEST(MelBankTables, PerBinWeightIsItsBandsFallingWeight) {
  int falling = 0;
  for (int b = 0; b < kBands; ++b) {
    for (int i = 0; i < mel_filter_len_v2p1[b]; ++i) {
      const int k = mel_filter_start_v2p1[b] + i;
      if (k >= kBins || filter_bank_indices_v2p1[k] != b) continue;
      EXPECT_TRUE(same_bits(mel_filter_v2p1[mel_filter_offset_v2p1[b] + i], mel_weights_v2p1[k])) << b << " " << k;
      ++falling;
    }
  }
  EXPECT_GT(falling, kBins / 2);  // every bin past band 0's rising edge is on one falling edge
}

}  // namespace
