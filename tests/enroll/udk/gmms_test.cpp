// GMM state scorer of the user-defined-keyword language model: scores against a double
// reference, the score cache, MAP adaptation and the inner-product export.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "Gmms.h"
#include "enroll/udk/udk_test_helpers.h"
#include "support/udk_lm_writer.h"

namespace {

using kvtest::UdkGaussian;
using kvtest::UdkGmmSet;

// Draws one value per dimension from [-spread, spread). The generator is passed by reference, so
// successive calls give different frames.
std::vector<float> randomFrame(std::mt19937& rng, float spread = 3.0f) {
  std::uniform_real_distribution<float> u(-spread, spread);
  std::vector<float> x(kvtest::kUdkDim);
  for (float& v : x) v = u(rng);
  return x;
}

zeb::vector<float> toZeb(const std::vector<float>& x) {
  zeb::vector<float> z;
  z.assign(x.data(), x.data() + x.size());
  return z;
}

// States: 3 Gaussians, none, one with a dimension of inverse variance 0 and a far mean there,
// 2 Gaussians, 1 Gaussian.
UdkGmmSet mixedSet(unsigned seed) {
  // Starts from five states of three Gaussians each and trims them, so one set covers the empty
  // state, the single Gaussian and the ignored dimension.
  UdkGmmSet set = kvtest::udk_random_set(5, 3, seed);
  set.states[1].clear();
  set.states[2].resize(1);
  set.states[2][0].ivar[5] = 0.0f;
  // With a difference near 1e6, even a tiny non-zero weight in this dimension would swamp the
  // score, so a scorer that does not ignore it is easy to spot.
  set.states[2][0].mean[5] = 1e6f;
  set.states[3].resize(2);
  set.states[4].resize(1);
  return set;
}

// Compares each state's best Gaussian log-likelihood with a double-precision reference over
// several random models and frames.
TEST(UdkGmms, ScoresMatchDoubleReference) {
  for (unsigned seed = 1; seed <= 5; ++seed) {
    const UdkGmmSet set = mixedSet(seed);
    udk_test::Aligned blob(kvtest::udk_write_gmm_set(set));
    Gmms g;
    // init returns the position just after the section it read. The blob holds nothing else, so
    // that is its end.
    ASSERT_EQ(g.init(blob.data(), blob.end()), blob.end());
    EXPECT_EQ(g.dim(), 39);
    EXPECT_EQ(g.numStates(), 5);
    std::mt19937 rng(seed);
    for (int rep = 0; rep < 10; ++rep) {
      std::vector<float> x = randomFrame(rng);
      // Needed for each new frame, because getScore would otherwise return the values of the
      // previous one.
      g.clearCache();
      for (int s = 0; s < 5; ++s) {
        const double ref = udk_test::referenceStateScore(set.states[static_cast<size_t>(s)], x);
        const float got = g.computeScore(s, x.data());
        // A state without Gaussians has no likelihood to maximise and keeps the floor value
        // exactly.
        if (s == 1) {
          EXPECT_EQ(got, -1e10f);
        } else {
          EXPECT_NEAR(got, ref, 1e-5 * std::fabs(ref) + 1e-3) << "state " << s;
        }
        // The cached route has to give the same bits as the direct one, so this is an exact
        // comparison.
        EXPECT_EQ(g.getScore(s, x.data()), got);
      }
    }
  }
}

TEST(UdkGmms, CacheHoldsUntilClearedAndRecomputesTheMarker) {
  UdkGmmSet set = mixedSet(3);
  // State 4: log-likelihood -0.5 (2e10 - x0^2) (a negative inverse variance), exactly -1e10 at
  // x0 = 0 and above it elsewhere.
  UdkGaussian marker;
  // With one dimension of weight -1 and the rest 0, the score is easy to work out: x0 = 1000 gives
  // -0.5 * (2e10 - 1e6) = -9.9995e9.
  marker.gconst = 2e10f;
  marker.ivar.assign(kvtest::kUdkDim, 0.0f);
  marker.ivar[0] = -1.0f;
  set.states[4] = {marker};
  udk_test::Aligned blob(kvtest::udk_write_gmm_set(set));
  Gmms g;
  ASSERT_NE(g.init(blob.data()), nullptr);
  std::mt19937 rng(4);
  std::vector<float> a = randomFrame(rng), b = randomFrame(rng);
  g.clearCache();
  const float first = g.getScore(0, a.data());
  EXPECT_EQ(first, g.computeScore(0, a.data()));
  EXPECT_EQ(g.getScore(0, b.data()), first);  // cached: the frame is not read again
  g.clearCache();
  EXPECT_EQ(g.getScore(0, b.data()), g.computeScore(0, b.data()));
  // Shows that the two frames really score differently. Without that, the cache check above would
  // pass even if the frame were read again.
  EXPECT_NE(g.computeScore(0, b.data()), first);

  std::vector<float> zero(kvtest::kUdkDim, 0.0f), far(kvtest::kUdkDim, 0.0f);
  far[0] = 1000.0f;
  g.clearCache();
  EXPECT_EQ(g.getScore(4, zero.data()), -1e10f);
  // A stored -1e10 means "not computed": the next call scores the new frame.
  EXPECT_EQ(g.getScore(4, far.data()), -0.5f * (2e10f - 1e6f));
  EXPECT_GT(g.getScore(4, far.data()), -1e10f);
}

// Checks that the posteriors of a state's Gaussians are their likelihoods divided by the sum.
TEST(UdkGmms, PosteriorsMatchReference) {
  const UdkGmmSet set = kvtest::udk_random_set(2, 3, 21);
  udk_test::Aligned blob(kvtest::udk_write_gmm_set(set));
  Gmms g;
  ASSERT_NE(g.init(blob.data()), nullptr);
  std::mt19937 rng(2);
  for (int rep = 0; rep < 5; ++rep) {
    // Frames near state 1, so that its Gaussians share the mass.
    std::vector<float> x = set.states[1][0].mean;
    std::uniform_real_distribution<float> u(-0.3f, 0.3f);
    for (float& v : x) v += u(rng);
    zeb::vector<float> post;
    // The output vector is sized to the state's three Gaussians before the call.
    post.resize(3);
    g.computeGaussianPosteriors(1, toZeb(x), post);
    double l[3], top = -1e300, sum = 0.0;
    // Collects the log-likelihoods and their maximum. Subtracting the maximum before exp keeps the
    // largest term at 1, where the raw values could all underflow to 0.
    for (int i = 0; i < 3; ++i) top = std::max(top, l[i] = udk_test::referenceLogLikelihood(set.states[1][static_cast<size_t>(i)], x));
    for (double& v : l) sum += (v = std::exp(v - top));
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(post[static_cast<unsigned long>(i)], l[i] / sum, 1e-4);
  }
}

// Follows one adaptation round: accumulate frames, update the means, clear, then accumulate with
// an explicit weight. States that received no frames must keep their means bit for bit.
TEST(UdkGmms, MapMovesAdaptedMeansOnly) {
  UdkGmmSet set = kvtest::udk_random_set(4, 1, 31);
  set.states[3] = kvtest::udk_random_set(2, 2, 32).states[1];  // two Gaussians
  const UdkGmmSet before = set;
  udk_test::Aligned blob(kvtest::udk_write_gmm_set(set));
  Gmms g;
  ASSERT_NE(g.init(blob.data()), nullptr);
  EXPECT_EQ(g.relevance(), 12.0f);
  // Prepares the accumulators, so it comes before the first accumulateFeature call.
  g.initAdaptation();
  std::mt19937 rng(5);
  const std::vector<float> x = randomFrame(rng);
  std::vector<float> near3 = set.states[3][0].mean;
  for (float& v : near3) v += 0.2f;
  g.accumulateFeature(1, toZeb(x));
  g.accumulateFeature(-1, toZeb(x));  // nothing
  g.accumulateFeature(3, toZeb(near3));
  zeb::vector<float> post;
  post.resize(2);
  // Taken before updateModel, since the update moves the means and the posteriors would no longer
  // match those used for accumulation.
  g.computeGaussianPosteriors(3, toZeb(near3), post);
  EXPECT_EQ(g.updateModel(), 1.0f);
  for (int d = 0; d < kvtest::kUdkDim; ++d) {
    const size_t k = static_cast<size_t>(d);
    // The old mean counts as 12 frames and the new frame as one. An old mean of 0 and a frame
    // value of 1.3 give 1.3 / 13 = 0.1.
    EXPECT_NEAR(g.mean(g.firstGaussian(1))[d], (12.0 * before.states[1][0].mean[k] + x[k]) / 13.0, 1e-5);
    EXPECT_EQ(g.mean(g.firstGaussian(2))[d], before.states[2][0].mean[k]);  // no frames
    EXPECT_EQ(g.mean(g.firstGaussian(0))[d], before.states[0][0].mean[k]);
    for (int i = 0; i < 2; ++i) {
      const double p = post[static_cast<unsigned long>(i)];
      // With two Gaussians the frame is shared by posterior, so p takes the place of the count of
      // one, and the two shares together make one frame.
      const double want = (12.0 * before.states[3][static_cast<size_t>(i)].mean[k] + p * near3[k]) / (12.0 + p);
      EXPECT_NEAR(g.mean(g.firstGaussian(3) + i)[d], want, 1e-4);
    }
  }
  // Cleared accumulators adapt nothing more.
  g.clearAccus();
  const float kept = g.mean(g.firstGaussian(1))[0];
  g.updateModel();
  EXPECT_EQ(g.mean(g.firstGaussian(1))[0], kept);
  // accumulateToGaussian: weight w on the state's first Gaussian.
  g.accumulateToGaussian(2, toZeb(x), 2.0f);
  g.updateModel();
  // State 2 has not moved so far, so its original mean is still the prior. Weight 2 gives a
  // divisor of 12 + 2 = 14.
  EXPECT_NEAR(g.mean(g.firstGaussian(2))[0], (12.0 * before.states[2][0].mean[0] + 2.0 * x[0]) / 14.0, 1e-5);
}

// Each Gaussian can be written as a dot product with the squares of the frame, the frame itself
// and 1. The exported rows must reproduce the log-likelihood that way.
TEST(UdkGmms, ExportedRowsGiveTheLogLikelihood) {
  UdkGmmSet set = mixedSet(41);
  UdkGaussian broken = set.states[4][0];
  broken.gconst = std::numeric_limits<float>::quiet_NaN();
  // Appended as state 5, after the five states of the mixed set, so the other indices stay valid.
  set.states.push_back({broken});
  udk_test::Aligned blob(kvtest::udk_write_gmm_set(set));
  Gmms g;
  ASSERT_NE(g.init(blob.data()), nullptr);
  // A row has 39 + 39 + 1 = 79 values and state 3 has two Gaussians, hence 158. The empty state
  // exports nothing.
  EXPECT_EQ(g.getWeightSize(3), 158);
  EXPECT_EQ(g.getWeightSize(1), 0);
  std::mt19937 rng(6);
  for (int s : {0, 2, 3}) {
    const auto& gs = set.states[static_cast<size_t>(s)];
    std::vector<float> w(static_cast<size_t>(g.getWeightSize(s)));
    g.getWeight(s, w.data());
    for (int rep = 0; rep < 4; ++rep) {
      const std::vector<float> x = randomFrame(rng);
      for (size_t i = 0; i < gs.size(); ++i) {
        const float* row = w.data() + i * 79;
        double dot = row[78];
        // Expanding -0.5 ivar (x - mean)^2 gives a square, a linear and a constant term. For ivar
        // 2 and mean 3 that is -x^2 + 6x - 9. The square factors come first in the row, the linear
        // ones start at 39, and the constant is at 78.
        for (size_t d = 0; d < 39; ++d) dot += static_cast<double>(row[d]) * x[d] * x[d] + static_cast<double>(row[39 + d]) * x[d];
        const double ref = udk_test::referenceLogLikelihood(gs[i], x);
        EXPECT_NEAR(dot, ref, 1e-4 * std::fabs(ref) + 1e-2) << "state " << s << " gaussian " << i;
      }
    }
  }
  std::vector<float> w(79);
  g.getWeight(5, w.data());
  EXPECT_EQ(w[78], 0.0f);  // NaN constant stored as 0
}

}  // namespace

namespace {

// Scoring two states side by side caches exactly what computeScore gives, whatever their
// Gaussian counts.
TEST(UdkGmms, PairScoringCachesTheSameScores) {
  // The Gaussian counts of states 1 to 6 become 2, 2, 1, 1, 0 and 3.
  UdkGmmSet set = kvtest::udk_random_set(7, 2, 51);
  set.states[3].resize(1);
  set.states[4].resize(1);
  set.states[5].clear();
  set.states[6] = kvtest::udk_random_set(2, 3, 52).states[1];
  udk_test::Aligned blob(kvtest::udk_write_gmm_set(set));
  Gmms g;
  ASSERT_NE(g.init(blob.data()), nullptr);
  std::mt19937 rng(7);
  // Covers equal counts, unequal counts in both orders, and a state without Gaussians next to one
  // with three.
  const std::pair<int, int> pairs[] = {{1, 2}, {3, 4}, {1, 3}, {5, 6}, {6, 2}};
  for (int rep = 0; rep < 4; ++rep) {
    std::vector<float> x = randomFrame(rng);
    for (auto [a, b] : pairs) {
      g.clearCache();
      EXPECT_FALSE(g.cached(a));
      g.cachePair(a, b, x.data());
      // A different frame is passed on purpose: if cachePair had not stored a score, getScore
      // would compute one from this frame and the comparison would fail.
      std::vector<float> other = randomFrame(rng);
      // Cached values come back whatever the frame.
      EXPECT_EQ(g.getScore(a, other.data()), g.computeScore(a, x.data())) << a;
      EXPECT_EQ(g.getScore(b, other.data()), g.computeScore(b, x.data())) << b;
    }
  }
}

}  // namespace
