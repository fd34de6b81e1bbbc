// MAP adaptation: mean updates, posteriors, write-back and the recording run, against sums in
// double.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "enroll/adapt/GmmAdapt.h"
#include "enroll/features/RudirEredazFeatureExtraction.h"
#include "tests/support/gmm_frontend_fixtures.h"

namespace {

// G Gaussians of D dimensions, every mean `mean`, inverse variance 1 and constant 0.
KenvarTrainedUserModel gmm(int G, int D, float mean = 0.0f) {
  KenvarTrainedUserModel m;
  for (int g = 0; g < G; ++g) {
    m.weights.push_back(0.0f);
    m.means.push_back(zeb::vector<float>(D, mean));
    m.invvars.push_back(zeb::vector<float>(D, 1.0f));
  }
  return m;
}

std::vector<std::vector<short>> frames(int n, int D, unsigned seed) {
  std::vector<std::vector<short>> f(n, std::vector<short>(D));
  unsigned s = seed;
  for (auto& row : f)
    for (short& v : row) {
      // The seeded generator repeats the same values on each run. They lie in -4096 to 4095, which
      // is -2 to just under 2 after division by 2048.
      s = s * 1103515245u + 12345u;
      v = static_cast<short>(static_cast<int>((s >> 16) % 8192) - 4096);
    }
  return f;
}

TEST(GmmAdaptUpdate, MapMovesTheMeanByRelevance) {
  // r = 0 replaces the mean by the frames' mean; r = gamma = 10 goes halfway.
  struct Case {
    float r;
    // The share of the old mean that remains is r / (r + gamma): 0 / 10 = 0 and 10 / 20 = 0.5.
    double weightOfOld;
  } cases[] = {{0.0f, 0.0}, {10.0f, 0.5}};
  const int D = 5;
  for (const Case& c : cases) {
    KenvarTrainedUserModel m = gmm(1, D, 0.75f);
    GmmAdapt a;
    a.setR(c.r);
    a.init(m);
    auto f = frames(10, D, 11);
    std::vector<double> avg(D, 0.0);
    for (auto& row : f) {
      a.accumulate(row.data());
      // Frames are fixed point with 2048 steps per unit, and 10 is the number of frames.
      for (int d = 0; d < D; ++d) avg[d] += row[d] / 2048.0 / 10.0;
    }
    // A lone Gaussian takes the whole of each frame, so its occupancy equals the frame count.
    EXPECT_FLOAT_EQ(a.accus[0].getGamma(), 10.0f);
    a.updateModel(1.0f);
    KenvarTrainedUserModel out;
    a.getTrainedUserModel(out);
    ASSERT_EQ(out.means.size(), 1u);
    for (int d = 0; d < D; ++d)
      EXPECT_NEAR(out.means[0][d], c.weightOfOld * 0.75 + (1 - c.weightOfOld) * avg[d], 1e-5) << c.r << " " << d;
    // Only the means move; the inverse variance is written out as it came in.
    EXPECT_EQ(out.invvars[0][0], 1.0f);
  }
}

TEST(GmmAdaptUpdate, NegativeStepFollowsTheWhitenedDeviation) {
  KenvarTrainedUserModel m = gmm(1, 3);
  GmmAdapt a;
  a.init(m);
  short x[3] = {4096, 0, -2048};  // 2.0, 0, -1.0
  a.accumulate(x);
  a.accumulate(x);
  // A negative step scales the average deviation instead of blending means. Dimension 0 sums to
  // 4.0 over occupancy 2, and 2.0 * -0.001 = -0.002, which moves the mean away from the data.
  a.updateModel(-0.001f);
  EXPECT_NEAR(a.means[0][0], -0.002, 1e-9);
  EXPECT_NEAR(a.means[0][1], 0.0, 1e-12);
  EXPECT_NEAR(a.means[0][2], 0.001, 1e-9);
}

TEST(GmmAdaptUpdate, EmptyOccupancyKeepsTheMean) {
  for (float step : {1.0f, -0.001f}) {
    KenvarTrainedUserModel m = gmm(2, 2, 0.25f);
    GmmAdapt a;
    a.init(m);
    // Nothing was accumulated, so dividing by the occupancy would be 0 / 0 and turn the means into
    // NaN for either sign of the step.
    a.updateModel(step);
    EXPECT_EQ(a.means[1][1], 0.25f);
  }
}

TEST(GmmAdaptPosteriors, SoftmaxIsTakenRelativeToTheBestScore) {
  KenvarTrainedUserModel m = gmm(3, 2);
  // A lower score is better, and the posterior falls as exp(-score / 2). Here the squared distance
  // is 2 * 15 * 15 * 100 = 45000, far beyond what a float can represent after exp.
  m.means[1][0] = m.means[1][1] = 15.0f;
  m.invvars[1][0] = m.invvars[1][1] = 100.0f;
  m.means[2][0] = -15.0f;
  m.invvars[2][0] = 100.0f;
  GmmAdapt a;
  a.init(m);
  float x[2] = {0.0f, 0.0f}, post[3];
  a.calcScoreAll(x, post);
  EXPECT_EQ(post[0], 1.0f);
  EXPECT_EQ(post[1], 0.0f);
  EXPECT_EQ(post[2], 0.0f);
  // All far: exp of the raw scores would be 0 everywhere.
  for (float& w : a.weights) w = 3000.0f;
  a.calcScoreAll(x, post);
  // exp(-1500) underflows to 0 even in double. Subtracting the best score first gives Gaussian 0
  // exp(0) = 1.
  EXPECT_NEAR(post[0], 1.0, 1e-6);
  EXPECT_NEAR(double(post[0]) + post[1] + post[2], 1.0, 1e-6);
  // Two equal best scores share the frame.
  a.means[1][0] = a.means[1][1] = 0.0f;
  // The edited means and weights are read directly, without another init. Both Gaussians now score
  // 3000, whatever their variances, because their distance to x is 0.
  a.calcScoreAll(x, post);
  EXPECT_FLOAT_EQ(post[0], 0.5f);
  EXPECT_FLOAT_EQ(post[1], 0.5f);
}

TEST(GmmAdaptUpdate, DenormalOccupancyStaysFinite) {
  // Gaussian 1 is e^-92 (about 1e-40, a denormal) as likely as Gaussian 0: its reciprocal
  // occupancy overflows.
  KenvarTrainedUserModel m = gmm(2, 1, 0.0f);
  // Half of 184 is the 92 in the exponent.
  m.weights[1] = 184.0f;
  m.means[1][0] = 0.125f;
  GmmAdapt a;
  a.init(m);
  short x[1] = {1024};
  a.accumulate(x);
  const float g1 = a.accus[1].getGamma();
  // This also fails if the build flushes denormals to zero, in which case the overflow below could
  // not be reproduced.
  ASSERT_GT(g1, 0.0f);
  ASSERT_LT(g1, 1.2e-38f);
  // The reciprocal is about 1e40, above the largest float of about 3.4e38.
  ASSERT_TRUE(std::isinf(1.0f / g1));
  a.updateModel(1.0f);
  EXPECT_TRUE(std::isfinite(a.means[1][0]));
  // Such a small occupancy is treated like none, so the old mean stays.
  EXPECT_EQ(a.means[1][0], 0.125f);
  // setR is not called, and the mean still lands on the frame's value of 1024 / 2048 = 0.5, so the
  // default gives the old mean no weight.
  EXPECT_NEAR(a.means[0][0], 0.5, 1e-6);
}

TEST(GaussAccuTest, AccumulatesAndDivides) {
  GaussAccu acc;
  acc.init(3);
  float x[3] = {1.0f, -2.0f, 0.5f}, mean[3] = {0.5f, 0.0f, 0.0f}, iv[3] = {2.0f, 1.0f, 4.0f};
  acc.accumulate(x, 0.5f, mean, iv);
  acc.accumulate(x, 0.25f, mean, iv);
  EXPECT_FLOAT_EQ(acc.getGamma(), 0.75f);
  // Each term is occupancy * (x - mean) * inverse variance: 0.75 * -2 * 1 = -1.5.
  EXPECT_FLOAT_EQ(acc.getSums()[1], -1.5f);
  EXPECT_FLOAT_EQ(acc.squares[0], 0.75f);
  float out[3] = {7.0f, 7.0f, 7.0f};
  acc.getSumsWhitenDivideBy(out, 3, 1e-11f);
  // A divisor as small as 1e-11 leaves the output untouched, so callers must fill it beforehand.
  EXPECT_EQ(out[0], 7.0f);
  acc.getSumsWhitenDivideBy(out, 2, 0.75f);
  EXPECT_FLOAT_EQ(out[0], 1.0f);  // (0.5 x 2 x 0.75) / 0.75
  EXPECT_FLOAT_EQ(out[1], -2.0f);
  EXPECT_EQ(out[2], 7.0f);  // n = 2
  float* block = acc.block;
  acc.reinit(3);  // same dimension: the block is reused and zeroed, the occupancy kept
  EXPECT_EQ(acc.block, block);
  EXPECT_EQ(acc.getSums()[1], 0.0f);
  EXPECT_FLOAT_EQ(acc.getGamma(), 0.75f);
  // After reinit the sums are zero but the occupancy is still 0.75, so a new pass needs this call
  // as well or its averages come out too small.
  acc.clearAccus();
  EXPECT_EQ(acc.getGamma(), 0.0f);
}

TEST(GmmAdaptSave, WritesRoundedClampedRowsOfFour) {
  // Rows are 40 wide, 39 rounded up to a multiple of four, which leaves one padding cell in each.
  const int D = 39, G = 2, P = 40, base = 1, rows = 4;
  KenvarTrainedUserModel m = gmm(G, D);
  // The constant is scaled by 16, means by 2048 and inverse variances by 128. Rounding goes to the
  // nearest integer, so -1.6 becomes -2 and not -1.
  m.weights[0] = 0.1f;     // 1.6 -> 2
  m.weights[1] = -0.1f;
  m.means[0][0] = -1.25f;  // -2560 exactly
  // 100 * 2048 = 204800 does not fit in 16 bits and is held at 32767.
  m.means[1][38] = 100.0f; // clamped
  m.invvars[1][5] = 0.3f;  // 38.4 -> 38
  GmmAdapt a;
  a.init(m);
  EXPECT_EQ(a.saveModel(), 1u);  // no target
  // The filler 77 marks cells that the save must not touch.
  std::vector<i32> c(rows, 77);
  std::vector<i16> mu(rows * P, 77), iv(rows * P, 77);
  GmmWriteBackTarget t{c.data(), mu.data(), iv.data(), rows};
  a.setSaveTarget(&t, 3);  // rows 3 and 4: does not fit
  EXPECT_EQ(a.saveModel(), 1u);
  // The range is checked before writing: row 3 exists, yet it stays untouched because row 4 does
  // not.
  EXPECT_EQ(c[3], 77);
  a.setSaveTarget(&t, base);
  ASSERT_EQ(a.saveModel(), 0u);
  // Gaussian g goes to row base + g, so row 0 belongs to other data and is kept.
  EXPECT_EQ(c[0], 77);
  EXPECT_EQ(c[1], 2);
  EXPECT_EQ(c[2], -2);
  EXPECT_EQ(mu[1 * P + 0], -2560);
  EXPECT_EQ(mu[2 * P + 38], 32767);
  EXPECT_EQ(mu[1 * P + 39], 77);  // the row's padding
  EXPECT_EQ(iv[2 * P + 5], 38);
  EXPECT_EQ(iv[1 * P + 0], 128);
  EXPECT_EQ(mu[0], 77);
}

TEST(RunAdaptation, FeedsEveryMvaFrameToBothAdapters) {
  const std::vector<i16> pcm = gmmtest::chirp_with_noise(70 * 160, 6000, 400);
  KenvarUserRecording rec(pcm.data(), static_cast<u32>(pcm.size()));
  RudirEredazFeatureExtraction fx;
  ASSERT_EQ(fx.Init(), 0);
  const KenvarAudioFeatureBuffer ref = fx.ExtractionFeatures(rec, 1);
  const u32 n = ref.getNumFrames();
  // At least 31 frames leave two or more for the run without the drain, which loses 29.
  ASSERT_GE(n, 31u);
  std::vector<double> sums(39, 0.0);
  // With mean 0, inverse variance 1 and a single Gaussian, the accumulated sums are the plain sums
  // of the frames, so they can be compared directly.
  for (u32 f = 0; f < n; ++f)
    for (int d = 0; d < 39; ++d) sums[d] += ref.features[f][d] / 2048.0;
  for (bool drain : {true, false}) {
    KenvarTrainedUserModel one = gmm(1, 39), wide = gmm(1, 40);
    GmmAdapt first, second;
    first.init(one);
    second.init(wide);
    xmo::runAdaptation(first, second, rec, drain);
    // Without the drain the normaliser keeps its last 29 frames.
    EXPECT_FLOAT_EQ(first.accus[0].getGamma(), float(drain ? n : n - 29)) << drain;
    EXPECT_EQ(second.accus[0].getGamma(), 0.0f);  // D above 39: not fed
    if (drain) {
      // The tolerance grows with the sum, because float error does: a sum of 500 may be off by
      // 0.501. The reference covers all n frames, so it fits only the drained run.
      for (int d = 0; d < 39; ++d) EXPECT_NEAR(first.accus[0].getSums()[d], sums[d], 1e-3 * (1 + std::fabs(sums[d])));
    }
  }
}

}  // namespace
