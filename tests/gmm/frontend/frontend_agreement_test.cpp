// The fixed and float front ends on one signal (a chirp in noise, inside the fixed build's
// range): the raw features are proportional with the scale the two builds' arithmetic implies,
// and after each build's own normaliser they agree dimension by dimension. A table, index or
// scaling fault in either build shows as a dimension that drifts apart.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "core/fixed/overflow.h"
#include "gmm/frontend/feature_norm.h"
#include "support/gmm_frontend_fixtures.h"

namespace {

using gmmtest::kBlock;
constexpr int kDims = 39;

struct Comparison {
  // Centred sums for the regression slope of fixed on float features.
  std::vector<double> sf = std::vector<double>(kDims), sg = std::vector<double>(kDims),
                      sfg = std::vector<double>(kDims), sgg = std::vector<double>(kDims);
  int raw = 0;
  // Squared differences of the normalised features (fixed in Q11).
  std::vector<double> mva = std::vector<double>(kDims), mra = std::vector<double>(kDims);
  int normalised = 0;

  double slope(int k) const {
    const double cov = sfg[k] - sf[k] * sg[k] / raw, var = sgg[k] - sg[k] * sg[k] / raw;
    return cov / var;
  }
  double rms(const std::vector<double>& v, int k) const { return std::sqrt(v[k] / normalised); }
};

Comparison run(const std::vector<i16>& x) {
  gmmtest::FixedFrontEnd fe;
  gmmtest::FloatFrontEnd fef;
  _MultipleFeatureNormalizerDataType n{};
  std::vector<u64> block(MultipleFeatureNormalizer_get_size_f() / 8);
  auto* nf = reinterpret_cast<_MultipleFeatureNormalizerDataType_f*>(block.data());
  const u32 decay = 1u << 19;  // 2^-12 in Q31: the trackers relax by a 4096th of their value a frame
  const float decay_f = 1.0f / 4096;
  EXPECT_EQ(MultipleFeatureNormalizer_init(&n, &decay), 0u);
  EXPECT_EQ(MultipleFeatureNormalizer_init_f(nf, &decay_f), 0u);
  Comparison c;
  for (size_t b = 0; b + kBlock <= x.size(); b += kBlock) {
    i16* f = nullptr;
    float* g = nullptr;
    const u32 r = fe.push(&x[b], &f);
    EXPECT_EQ(fef.push(&x[b], &g), r);
    if (b == 0) clearOverflow();  // the start gate's energy saturates on any audible block
    if (r != 0) continue;
    for (int k = 0; k < kDims; ++k) {
      c.sf[k] += f[k];
      c.sg[k] += g[k];
      c.sfg[k] += f[k] * double(g[k]);
      c.sgg[k] += g[k] * double(g[k]);
    }
    ++c.raw;
    EXPECT_EQ(MultipleFeatureNormalizer_put(&n, f), 0u);
    EXPECT_EQ(MultipleFeatureNormalizer_put_f(nf, g), 0u);
    if (MultipleFeatureNormalizer_available(&n) != 0) continue;
    for (u32 mode : {1u, 0u}) {
      i16* y = nullptr;
      float* z = nullptr;
      EXPECT_EQ(MultipleFeatureNormalizer_get(&n, mode, &y), 0u);
      EXPECT_EQ(MultipleFeatureNormalizer_get_f(nf, mode, &z), 0u);
      std::vector<double>& sum = mode == 1 ? c.mva : c.mra;
      for (int k = 0; k < kDims; ++k) sum[k] += (y[k] / 2048.0 - z[k]) * (y[k] / 2048.0 - z[k]);
    }
    MultpleFeatureNormalizer_pop(&n);
    MultpleFeatureNormalizer_pop_f(nf);
    ++c.normalised;
  }
  return c;
}

TEST(FrontEndAgreement, FixedAndFloatFeaturesAgree) {
  const std::vector<i16> x = gmmtest::chirp_with_noise(200 * kBlock, 2500, 1500);
  const Comparison c = run(x);
  EXPECT_EQ(isOverflow(), 0u) << "the signal must stay inside the fixed build's range";
  ASSERT_GT(c.normalised, 150);
  // Cepstra: Q8 of the natural-log DCT against twice the base-10 one; c0: 4 sqrt(2/22) x 2^8 / 2^5
  // of the natural-log sum against 4 sqrt(2/22) of the base-10 one.
  const double ceps = 256 * std::numbers::ln10 / 2, c0 = 9880.0 / 8192 * 64 * std::numbers::ln10 / (4 * 0.30151135);
  for (int k = 0; k < kDims; ++k) {
    SCOPED_TRACE(k);
    const double scale = k % 13 == 12 ? c0 : ceps;
    EXPECT_NEAR(c.slope(k), scale, (k < 13 ? 0.02 : 0.05) * scale);  // differences are noisier
    // Normalised, in units of the dimension's spread. The fixed mean/variance statistics of c0
    // (a large mean over a small spread) lose most to the truncated mean; the delta-deltas of c0
    // sit near the standard-deviation floors, which the two builds place apart.
    const double mva_bound = k == 12 ? 0.6 : k == 38 ? 0.25 : 0.1;
    EXPECT_LT(c.rms(c.mva, k), mva_bound);
    EXPECT_LT(c.rms(c.mra, k), 0.06);
  }
}

}  // namespace
