// Recording consistency: trimmed statistics, masked distances and the seed scores, read from the
// logged score lines.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "enroll/consistency/RecordingConsistencyCheck.h"
#include "platform/log_capture.h"

namespace {

// Runs RecordingConsistencyCheck on synthetic feature recordings and compares its answers with
// masks, statistics and scores worked out by hand. Rows of shorts become feature buffers, run()
// hands them to check() while the log is captured, and the scores are parsed back from the logged
// text because check() itself returns just a count or -1. The last tests also call
// compute_statistics and the distance helpers directly. The capture outlives a single call, so
// run() clears it before check() to keep scores of different runs apart.
KenvarAudioFeatureBuffer buffer(const std::vector<std::vector<short>>& rows) {
  zeb::vector<zeb::vector<short>> f;
  for (const auto& r : rows) {
    zeb::vector<short> v;
    v.assign(r.data(), r.data() + r.size());
    f.push_back(v);
  }
  return KenvarAudioFeatureBuffer(f);
}

// n frames of 39 values from a seed.
std::vector<std::vector<short>> frames(int n, unsigned seed) {
  std::vector<std::vector<short>> f(n, std::vector<short>(39));
  unsigned s = seed;
  for (auto& row : f)
    for (short& v : row) {
      // Unsigned arithmetic wraps, so a seed gives the same rows on each run. The upper 16 bits
      // modulo 4000, less 1500, lie in -1500..2499, which leaves room for the scaling done by the
      // tests: 2499 * 3 + 700 = 8197 still fits a short.
      s = s * 1664525u + 1013904223u;
      v = static_cast<short>(static_cast<int>((s >> 16) % 4000) - 1500);
    }
  return f;
}

struct Scored {
  int result;
  std::vector<std::pair<int, double>> scores;  // (index, score) from the log lines
};

Scored run(const std::vector<KenvarAudioFeatureBuffer>& recs, int lo, int hi, float threshold, int seeds) {
  zeb::vector<KenvarAudioFeatureBuffer> v;
  v.resize(recs.size());  // zero-filled slots are empty buffers
  for (size_t i = 0; i < recs.size(); ++i) v[i] = recs[i];
  platform_log::startCapture();
  platform_log::clearCaptured();
  RecordingConsistencyCheck c;
  Scored s{c.check(v, lo, hi, threshold, seeds), {}};
  for (const auto& e : platform_log::captured()) {
    EXPECT_EQ(e.priority, 6);
    EXPECT_EQ(e.tag, "JNILOG");
    int index = -1;
    char score[64] = {};
    // The score is read as a word and converted by strtod, so a logged "nan" arrives as NaN. The
    // width 63 leaves one byte of score for the terminator. Lines of another form are skipped, but
    // their priority and tag have been checked already.
    if (std::sscanf(e.text.c_str(), "var_score for index %d: %63s", &index, score) == 2) {
      s.scores.emplace_back(index, std::strtod(score, nullptr));
    }
  }
  platform_log::stopCapture();
  return s;
}

TEST(RecordingConsistency, MaskCoversCepstraAndDeltas) {
  RecordingConsistencyCheck c;
  for (int d = 0; d < 39; ++d) EXPECT_EQ(c.mask[d], (d <= 11 || (d >= 13 && d <= 25)) ? 1 : 0) << d;
}

TEST(RecordingConsistency, IdenticalAndMaskedOnlyDifferencesScoreZero) {
  const auto a = frames(50, 1);
  auto b = a;
  for (auto& row : b) {
    // Dimension 12 and dimensions 26 to 38 have mask 0, so even large changes there must leave the
    // score at zero.
    row[12] = static_cast<short>(row[12] * 3 + 700);
    for (int d = 26; d < 39; ++d) row[d] = static_cast<short>(-row[d] / 2 + 100);
  }
  for (const auto& second : {a, b}) {
    const Scored s = run({buffer(a), buffer(second)}, 0, 90, 0.001f, 1);
    EXPECT_EQ(s.result, 1);
    ASSERT_EQ(s.scores.size(), 1u);
    EXPECT_EQ(s.scores[0].first, 1);
    EXPECT_NEAR(s.scores[0].second, 0.0, 1e-6);
  }
  // A difference in a masked-in dimension does count.
  auto c = a;
  for (auto& row : c) row[3] = static_cast<short>(row[3] / 4 + 900);
  const Scored s = run({buffer(a), buffer(c)}, 0, 90, 0.001f, 1);
  EXPECT_EQ(s.result, 0);
  ASSERT_EQ(s.scores.size(), 1u);
  EXPECT_GT(s.scores[0].second, 0.001);
}

TEST(RecordingConsistency, SeedCounts) {
  const auto a = buffer(frames(40, 2)), b = buffer(frames(40, 3)), c = buffer(frames(40, 4));
  // The threshold of 1e9 lets ordinary scores pass, so the result depends on the seed count alone:
  // with three recordings, one seed leaves indices 1 and 2 to score and two seeds leave index 2.
  // The -1 rows are refused before anything is scored, which is why their list of indices is
  // empty.
  struct Case {
    std::vector<KenvarAudioFeatureBuffer> recs;
    int seeds;
    int result;
    std::vector<int> scored;
  } cases[] = {
      {{a}, 1, 0, {}},
      {{a, b, c}, 1, 2, {1, 2}},
      {{a, b, c}, 2, 1, {2}},
      {{a, b}, 2, 0, {}},
      {{a, b, c}, 3, -1, {}},
      {{a, b, c}, 0, -1, {}},
      {{}, 1, -1, {}},
      {{KenvarAudioFeatureBuffer(), a}, 1, -1, {}},
      {{buffer(std::vector<std::vector<short>>(5, std::vector<short>(40, 1))), a}, 1, -1, {}},
  };
  for (const Case& k : cases) {
    const Scored s = run(k.recs, 0, 90, 1e9f, k.seeds);
    EXPECT_EQ(s.result, k.result) << k.recs.size() << " recordings, seeds " << k.seeds;
    ASSERT_EQ(s.scores.size(), k.scored.size());
    for (size_t i = 0; i < k.scored.size(); ++i) EXPECT_EQ(s.scores[i].first, k.scored[i]);
  }
}

TEST(RecordingConsistency, EmptyTrimmedRangeIsNotCounted) {
  const auto a = frames(30, 5);
  // The second recording has one frame, and trunc(0.9 x 1) = 0 leaves no value after trimming. Its
  // score is NaN, which is logged but compares false even against 1e30.
  const Scored s = run({buffer(a), buffer({a[0]})}, 0, 90, 1e30f, 1);
  EXPECT_EQ(s.result, 0);
  ASSERT_EQ(s.scores.size(), 1u);
  EXPECT_TRUE(std::isnan(s.scores[0].second));
}

TEST(RecordingConsistency, HandComputedTwoDimensionExample) {
  // A: dim 0 {3, 1, 2}, dim 1 {10, 20, 30}; B: dim 0 {2, 4, 6}, dim 1 {10, 20, 60}.
  const auto A = buffer({{3, 10}, {1, 20}, {2, 30}});
  const auto B = buffer({{2, 10}, {4, 20}, {6, 60}});
  RecordingConsistencyCheck c;
  zeb::vector<float> mean(2, 0.0f), var(2, 0.0f), median(2, 0.0f), ratio(2, 0.0f);
  ASSERT_EQ(c.compute_statistics(B, mean, var, median, ratio, 0, 100), 0);
  EXPECT_FLOAT_EQ(mean[0], 4.0f);
  // The variance divides by the number of values, not by one less: (4 + 0 + 4) / 3 for {2, 4, 6}.
  EXPECT_NEAR(var[0], 8.0 / 3.0, 1e-5);
  EXPECT_FLOAT_EQ(median[1], 20.0f);
  EXPECT_NEAR(var[1], 1400.0 / 3.0, 1e-3);
  EXPECT_NEAR(ratio[1], 30.0 / std::sqrt(1400.0 / 3.0), 1e-5);
  // Trimmed to the two lowest values of each dimension (hi = trunc(0.7 x 3) = 2).
  ASSERT_EQ(c.compute_statistics(B, mean, var, median, ratio, 0, 70), 0);
  // Dimension 1 keeps {10, 20}, so the mean is 15 and the variance 25. The vectors still held the
  // first call's results, so this also shows that they are overwritten, not added to.
  EXPECT_FLOAT_EQ(mean[1], 15.0f);
  EXPECT_FLOAT_EQ(var[1], 25.0f);

  const double ma[2] = {2, 20}, va[2] = {2.0 / 3, 200.0 / 3}, meda[2] = {2, 20};
  const double mb[2] = {4, 30}, vb[2] = {8.0 / 3, 1400.0 / 3}, medb[2] = {4, 20};
  auto corr = [](const double* x, const double* y) {
    // No mean is subtracted: this is the cosine of the angle between the two vectors.
    return (x[0] * y[0] + x[1] * y[1]) / std::sqrt((x[0] * x[0] + x[1] * x[1]) * (y[0] * y[0] + y[1] * y[1]));
  };
  double ratioDiff = 0;
  for (int d = 0; d < 2; ++d) {
    const double e = ma[d] / std::sqrt(va[d]) - mb[d] / std::sqrt(vb[d]);
    ratioDiff += e * e;
  }
  // Nearly all of the distance comes from the ratio of dimension 1, 2.449 against 1.389. The sum
  // is about 1.1305, a quarter of it 0.2826, and the logged score is its square, about 0.0799.
  const double dist = 0.25 * (ratioDiff + (1 - corr(ma, mb)) + (1 - corr(va, vb)) + (1 - corr(meda, medb)));
  const Scored s = run({A, B}, 0, 100, 10.0f, 1);
  ASSERT_EQ(s.scores.size(), 1u);
  EXPECT_NEAR(s.scores[0].second, dist * dist, 1e-5);
  EXPECT_EQ(s.result, 1);
  EXPECT_EQ(run({A, B}, 0, 100, static_cast<float>(dist * dist * 0.99), 1).result, 0);
}

TEST(RecordingConsistency, DistanceHelpers) {
  RecordingConsistencyCheck c;
  zeb::vector<float> a(39, 1.0f), b(39, 3.0f), empty;
  EXPECT_FLOAT_EQ(c.difference_2norm(a, b), 25 * 4.0f);  // 25 masked dimensions
  EXPECT_EQ(c.difference_2norm(a, empty), 0.0f);
  EXPECT_FLOAT_EQ(c.correlation(a, b), 1.0f);
  b[0] = -3.0f;
  // The masked sum is 24 * 3 - 3 = 69 over sqrt(25 * 225) = 75, which is 23 / 25.
  EXPECT_NEAR(c.correlation(a, b), 23.0 / 25.0, 1e-6);
}

}  // namespace
