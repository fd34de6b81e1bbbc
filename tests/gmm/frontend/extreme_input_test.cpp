// Extreme inputs through every module of the front end (full-scale noise and square waves,
// constant rails, random full-range feature frames and c0 tracks, any row number): results
// stay in their documented sets and, under the sanitizers, no arithmetic leaves its type.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <random>
#include <vector>

#include "gmm/frontend/epd.h"
#include "gmm/frontend/feature_norm.h"
#include "support/gmm_frontend_fixtures.h"

namespace {

using gmmtest::kBlock;

// Returns 60 blocks, twelve in a row of each kind, so a front end fed with them in order also
// meets the jumps from one kind to the next. The fixed seed makes each run repeat the same noise.
std::vector<std::vector<i16>> hostile_blocks() {
  std::mt19937 rng(99);
  std::uniform_int_distribution<int> any(-32768, 32767);
  std::vector<std::vector<i16>> out;
  for (int kind = 0; kind < 5; ++kind)
    for (int b = 0; b < 12; ++b) {
      std::vector<i16> x(kBlock);
      for (int n = 0; n < kBlock; ++n) {
        switch (kind) {
          case 0: x[n] = static_cast<i16>(any(rng)); break;
          // The sign flips on every sample, the largest step two neighbouring samples can make.
          case 1: x[n] = static_cast<i16>(n % 2 ? 32767 : -32768); break;
          case 2: x[n] = 32767; break;
          case 3: x[n] = -32768; break;
          // A slower square wave: eight samples low, then eight high.
          default: x[n] = static_cast<i16>((n / 8) % 2 ? 32767 : -32768); break;
        }
      }
      out.push_back(x);
    }
  return out;
}

// Each pairing of delta and length gets new front ends, which then keep their state across all the
// blocks. A push may answer 0, with a feature row, or 2, without one.
TEST(ExtremeInput, FrontEndsStayInRange) {
  const auto blocks = hostile_blocks();
  for (u8 delta : {1, 0})
    for (i16 length : {480, 320}) {
      gmmtest::FixedFrontEnd fe(8192, delta, length);
      gmmtest::FloatFrontEnd fef(delta, length);
      ASSERT_EQ(fe.init_result, 0u);
      ASSERT_EQ(fef.init_result, 0u);
      for (const auto& b : blocks) {
        i16* f = nullptr;
        float* g = nullptr;
        const u32 r = fe.push(b.data(), &f);
        EXPECT_TRUE(r == 0 || r == 2);
        const u32 rf = fef.push(b.data(), &g);
        EXPECT_TRUE(rf == 0 || rf == 2);
        // The row pointer is read only after a 0. Finiteness is checked on the float row alone,
        // since integers cannot hold NaN or infinity.
        if (rf == 0) {
          for (int k = 0; k < fef.params.features; ++k) EXPECT_TRUE(std::isfinite(g[k]));
        }
      }
    }
  // Any row number, and a one-sample block.
  gmmtest::FixedFrontEnd fe(0);
  // The limits matter because INT_MIN has no i32 negation and INT_MAX no successor, so careless
  // row arithmetic would overflow.
  for (i32 row : {INT_MIN, INT_MIN + 1, -1, 0, 6, 7, INT_MAX})
    EXPECT_EQ(FeatureExtraction_compute_delta(&fe.state, row, 13, 26), 0u);
  gmmtest::FloatFrontEnd fef;
  for (i32 row : {INT_MIN, INT_MAX}) EXPECT_EQ(FeatureExtraction_compute_delta_f(&fef.state, row, 0, 13), 0u);
  gmmtest::FixedFrontEnd tiny(0, 1, 480, 1);
  // No result is checked here: this loop is for the sanitizers.
  for (const auto& b : blocks) {
    i16* f = nullptr;
    tiny.push(b.data(), &f);
  }
}

TEST(ExtremeInput, NormalisersAndDetectorsTakeAnyValues) {
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> any(-32768, 32767);
  // Divided by 2^31 for the float build, these give 0, about 0.00024, 1 and 2. The last two are
  // exact because the conversion to float rounds them up to a power of two.
  for (u32 decay : {0u, 1u << 19, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
    _MultipleFeatureNormalizerDataType n{};
    ASSERT_EQ(MultipleFeatureNormalizer_init(&n, &decay), 0u);
    // Elements of u64 give the float normaliser's raw storage 8-byte alignment.
    std::vector<u64> block(MultipleFeatureNormalizer_get_size_f() / 8);
    auto* nf = reinterpret_cast<_MultipleFeatureNormalizerDataType_f*>(block.data());
    const float decay_f = decay / 2147483648.0f;
    ASSERT_EQ(MultipleFeatureNormalizer_init_f(nf, &decay_f), 0u);
    _EpdDataType epd{};
    // The negative offset travels through an unsigned parameter as 62775, the same 16 bits.
    Epd_init(&epd, 1250, static_cast<u16>(-2761));
    for (int t = 0; t < 120; ++t) {
      i16 f[39];
      float g[39];
      for (int k = 0; k < 39; ++k) {
        // Each column keeps its pick for ten frames. Column 12, which feeds the detector, is at
        // 32767 for frames 0 to 9, at -32768 for 10 to 19 and random for 20 to 39, then starts
        // over.
        const int pick = (t / 10 + k) % 4;
        f[k] = static_cast<i16>(pick == 0 ? 32767 : pick == 1 ? -32768 : any(rng));
        g[k] = f[k];
      }
      u16 out = 0;
      const u32 e = Epd_process(&epd, f[12], &out);
      EXPECT_TRUE(e == 0 || e == 2);
      ASSERT_EQ(MultipleFeatureNormalizer_put(&n, f), 0u);
      ASSERT_EQ(MultipleFeatureNormalizer_put_f(nf, g), 0u);
      // Both normalisers have been fed the same number of rows, so the fixed one's answer decides
      // for the two of them.
      if (MultipleFeatureNormalizer_available(&n) != 0) continue;
      i16* y = nullptr;
      float* z = nullptr;
      EXPECT_EQ(MultipleFeatureNormalizer_get(&n, 1, &y), 0u);
      EXPECT_EQ(MultipleFeatureNormalizer_get(&n, 0, &y), 0u);
      EXPECT_EQ(MultipleFeatureNormalizer_get_f(nf, 1, &z), 0u);
      EXPECT_EQ(MultipleFeatureNormalizer_get_f(nf, 0, &z), 0u);
      // One pop for each put from here on keeps the backlog level.
      EXPECT_EQ(MultpleFeatureNormalizer_pop(&n), 0u);
      EXPECT_EQ(MultpleFeatureNormalizer_pop_f(nf), 0u);
    }
  }
}

}  // namespace
