// User threshold tables against double-precision references, the break-point fallbacks, pair
// resolution, the ramp helper and the matching score.
#include "enroll/scores/user_scores.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "KenvarSoundModel.h"
#include "ParamParser.h"
#include "platform/log_capture.h"
#include "support/gmm_engine_fixture.h"
#include "support/gmm_model_builder.h"
#include "support/model_builder.h"

namespace {

// The parameter store is a process-wide singleton. Destroying it on entry and on exit keeps values
// set by one test out of the next, so a test that sets nothing runs on the defaults. A guard
// nested inside another would clear the outer one's settings when it ends.
struct StoreGuard {
  StoreGuard() { ParamParserSingleton::destroyInstance(); }
  ~StoreGuard() { ParamParserSingleton::destroyInstance(); }
  ParamParser* store() { return ParamParserSingleton::getInstance(); }
};

// The load status is kept instead of asserted, because a constructor cannot use ASSERT; the test
// checks rc itself.
struct Loaded {
  explicit Loaded(std::vector<u8> b) : bytes(std::move(b)) { rc = m.readFrom(bytes.data(), static_cast<u32>(bytes.size())); }
  std::vector<u8> bytes;
  KenvarSoundModel m;
  u32 rc;
};

zeb::vector<float> scores(std::initializer_list<float> v) {
  zeb::vector<float> out;
  for (float x : v) out.push_back(x);
  return out;
}

// Seed mean 10, spread 5 for "hello there"; users alice (active) and bob (not active).
std::vector<u8> seeded_model() {
  kvtest::ModelBuilder b;
  // Seed values carry 20 fraction bits, so 10 << 20 stands for 10.0. Alice with "hello there"
  // becomes pair 0 and bob with "wake up" pair 1.
  b.keyword("hello there").seed(10 << 20, 5 << 20);
  b.keyword("wake up");
  b.user("alice").active("hello there");
  b.user("bob").active("wake up");
  return b.build();
}

// The table is read back from the model, so the values have been through the store's rounding and
// must be compared with q6() of the reference.
std::vector<double> stored_row(const KenvarSoundModel& m, int pair) {
  zeb::vector<float> row;
  m.getUserThresholds(pair, row);
  return std::vector<double>(row.data(), row.data() + row.size());
}

// Q6 of the store: rounded and clamped to 16 bits.
double q6(double v) { return std::clamp(std::round(v * 64.0), -32768.0, 32767.0) / 64.0; }

// Predefined table in double: ramps M..T1 over [0, first), T1..lowest over [first, second).
std::vector<double> predefined_reference(double mean, double spread, double coef, int first, int second,
                                         double lowest) {
  std::vector<double> t(100, 0.0);
  // With mean 10, spread 5 and factor 2 this is 20, reached at index first. Entry 30 of a 60-step
  // ramp is then 10 + 10 * 30 / 60 = 15. When second is below 99, the entries from second to 98
  // stay 0.
  const double t1 = mean + spread * coef;
  for (int i = 0; i < first; ++i) t[i] = mean + (t1 - mean) * i / first;
  for (int j = 0; j < second - first; ++j) t[first + j] = t1 + (lowest - t1) * j / (second - first);
  t[99] = lowest;
  return t;
}

TEST(UserScores, PredefinedTableFromTheSeed) {
  StoreGuard g;
  Loaded l(seeded_model());
  ASSERT_EQ(l.rc, 0u);
  char keyword[] = "hello there", user[] = "alice";
  // The lowest score used is 8: -512 and -600 count as no score and must not pull the end of the
  // table down.
  zeb::vector<float> s = scores({-512.0f, 12.5f, 8.0f, -600.0f});
  ASSERT_EQ(xmo::fillLinearUserScoreV5(l.m, keyword, user, s), 0u);
  // The store is empty here, so factor 2 and break points 60 and 99 are the defaults being tested.
  const std::vector<double> want = predefined_reference(10, 5, 2, 60, 99, 8.0);
  // Two entries worked out by hand check the reference itself before the stored row is measured
  // against it.
  EXPECT_DOUBLE_EQ(want[30], 15.0);
  EXPECT_NEAR(want[98], 20.0 + (8.0 - 20.0) * 38.0 / 39.0, 1e-12);
  const std::vector<double> row = stored_row(l.m, 0);
  ASSERT_EQ(row.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_DOUBLE_EQ(row[i], q6(want[i])) << i;

  // Before the store: the no-score tail ramps to 1e20.
  float table[100];
  ASSERT_EQ(xmo::predefinedUserThresholds(10.0f, 5.0f, scores({-512.0f, -512.0f}), table), 0u);
  EXPECT_EQ(table[99], 1e20f);
  // The first step of the tail is about 2.6e18, where neighbouring floats are some 2.7e11 apart,
  // hence the wide tolerance.
  EXPECT_NEAR(table[61], 20.0 + (1e20 - 20.0) / 39.0, 1e13);
  EXPECT_FLOAT_EQ(table[59], 10.0f + 10.0f * 59.0f / 60.0f);
  zeb::vector<float> none = scores({-512.0f});
  ASSERT_EQ(xmo::fillLinearUserScoreV5(l.m, keyword, user, none), 0u);
  const std::vector<double> clamped = stored_row(l.m, 0);
  // 1e20 does not fit the 16-bit store and is clamped to 32767 / 64, about 511.98. The start of
  // the same ramp, at entry 60, is still exactly 20.
  EXPECT_DOUBLE_EQ(clamped[99], 32767.0 / 64.0);
  EXPECT_DOUBLE_EQ(clamped[60], 20.0);
}

TEST(UserScores, BreakPointsOutsideTheTableFallBack) {
  struct Case {
    const char* name;
    int first, second;
    int want_first, want_second;
  };
  // The points are used only when 0 < first < second < 100. One bad point replaces both: 50 with
  // 100 gives 60 and 99, not 50 and 99.
  const Case cases[] = {
      {"first 0", 0, 99, 60, 99},         {"first above second", 70, 50, 60, 99},
      {"second past the table", 50, 100, 60, 99}, {"equal", 40, 40, 60, 99},
      {"inside", 50, 90, 50, 90},
  };
  for (const Case& c : cases) {
    // A guard inside the loop gives each row an empty store, so the points of the previous row
    // cannot carry over.
    StoreGuard g;
    g.store()->setInt32("xmo_first_user_score_point", c.first);
    g.store()->setInt32("xmo_second_user_score_point", c.second);
    g.store()->setFloat("xmo_user_score_coef_of_sigma", 1.0f);
    float table[100];
    ASSERT_EQ(xmo::predefinedUserThresholds(10.0f, 5.0f, scores({8.0f}), table), 0u) << c.name;
    const std::vector<double> want = predefined_reference(10, 5, 1, c.want_first, c.want_second, 8.0);
    for (int i = 0; i < 100; ++i) EXPECT_NEAR(table[i], want[i], 1e-5) << c.name << " " << i;
  }
  // A user-defined table shorter than 100 does not hold the defaults 69/99, but fitting points.
  StoreGuard g;
  zeb::vector<float> t;
  t.resize(80);
  // The default second point, 99, lies past the end of an 80-entry table, so the call answers 2
  // instead of writing there.
  EXPECT_EQ(xmo::userDefinedUserThresholds(scores({10.0f}), t), 2u);
  g.store()->setInt32("xmo_first_user_score_point_udk_user_threshold", 30);
  g.store()->setInt32("xmo_second_user_score_point_udk_user_threshold", 60);
  EXPECT_EQ(xmo::userDefinedUserThresholds(scores({10.0f}), t), 0u);
  // The entry at the second point holds the mean, which is 10 for a single score of 10. Entries
  // after it are not written and keep the 0 from resize.
  EXPECT_FLOAT_EQ(t[60], 10.0f);
  EXPECT_EQ(t[61], 0.0f);
}

// User-defined table in double from the statistics it should arrive at.
std::vector<double> udk_reference(double mu, double sigma, double m, int L) {
  // The minimum is capped at 5 and the spread raised to at least 1.5 here, while t1 uses both as
  // they are. For mean 11, spread 1 and minimum 10, t0 is about -1.407 and t1 about 2.418.
  const double t0 = 0.5 * 0.74285716 * (std::min(m, 5.0) + mu) - 4.9 * std::max(sigma, 1.5);
  const double t1 = 0.5 * (0.03 + 0.97 / 4.6) * (m + mu) - 0.03 * 3.7 * sigma;
  std::vector<double> t(L, 0.0);
  // The loops use the default points 69 and 99 directly, so L must be at least 100.
  for (int i = 0; i < 69; ++i) t[i] = t0 + i * (t1 - t0) / 69;
  for (int j = 0; j < 30; ++j) t[69 + j] = t1 + j * (mu - t1) / 30;
  t[99] = mu;
  return t;
}

TEST(UserScores, UserDefinedTableFromScoreStatistics) {
  StoreGuard g;
  // Zero and negative scores are left out of the statistics. The spread divides by the count: 10
  // and 12 give mean 11 and spread 1. With no positive score the minimum keeps its start value of
  // 1e10.
  struct Case {
    const char* name;
    std::initializer_list<float> s;
    double mu, sigma, m;
  };
  // {10, 12, 14}: first pass mean 12, min 10, so the second keeps those below 14.
  const Case cases[] = {
      {"second pass", {10, 12, 14, -512, 0}, 11, 1, 10},
      {"no positive score", {-512, -3, 0}, 0, 0, 1e10},
      {"one score", {7}, 7, 0, 7},
  };
  for (const Case& c : cases) {
    zeb::vector<float> t;
    t.resize(100);
    ASSERT_EQ(xmo::userDefinedUserThresholds(scores(c.s), t), 0u) << c.name;
    const std::vector<double> want = udk_reference(c.mu, c.sigma, c.m, 100);
    // The tolerance grows with the value, because the case without positive scores reaches 1.2e9,
    // where neighbouring floats are 128 apart.
    for (int i = 0; i < 100; ++i) EXPECT_NEAR(t[i], want[i], 1e-5 * std::max(1.0, std::fabs(want[i]))) << c.name << i;
  }
  zeb::vector<float> t;
  t.resize(100);
  xmo::userDefinedUserThresholds(scores({-512}), t);
  // With mean and spread 0 and the minimum capped at 5, this is 0.5 * 0.74285716 * 5 - 4.9 * 1.5.
  // Entry 69 uses the uncapped 1e10, which explains its size.
  EXPECT_NEAR(t[0], -5.4929, 1e-4);
  EXPECT_NEAR(t[69], 1.2043e9, 1e5);
  EXPECT_EQ(t[99], 0.0f);

  Loaded l(seeded_model());
  char keyword[] = "hello there", user[] = "alice";
  zeb::vector<float> none = scores({-512});
  ASSERT_EQ(xmo::fillLinearUserScoreV5ForUserDefinedKeyword(l.m, keyword, user, none), 0u);
  const std::vector<double> row = stored_row(l.m, 0);
  // -5.4929 * 64 is about -351.5 and rounds to -352, so the stored value is -5.5.
  EXPECT_DOUBLE_EQ(row[0], q6(-5.4929));
  EXPECT_DOUBLE_EQ(row[69], 32767.0 / 64.0);  // clamped
  EXPECT_EQ(row[99], 0.0);
}

TEST(UserScores, UnresolvedPairs) {
  StoreGuard g;
  Loaded l(seeded_model());
  struct Case {
    const char* keyword;
    const char* user;
  };
  // Bob exists but is active only for "wake up", so an inactive pair gets the same answer, 2, as
  // an unknown name or a null keyword.
  const Case cases[] = {{"nothing", "alice"}, {"hello there", "nobody"}, {"hello there", "bob"}, {nullptr, "alice"}};
  for (const Case& c : cases) {
    std::string k = c.keyword ? c.keyword : "", u = c.user;
    // One valid score is given, so the status can only come from the pair.
    zeb::vector<float> s = scores({10});
    char* kp = c.keyword ? k.data() : nullptr;
    EXPECT_EQ(xmo::fillLinearUserScoreV5(l.m, kp, u.data(), s), 2u) << k << "/" << u;
    EXPECT_EQ(xmo::fillLinearUserScoreV5ForUserDefinedKeyword(l.m, kp, u.data(), s), 2u) << k << "/" << u;
  }
  EXPECT_EQ(xmo::resolveUserPair(l.m, "wake up", "bob", nullptr), 1);
}

TEST(UserScores, RampHelper) {
  zeb::vector<float> t;
  t.resize(8);
  for (u32 i = 0; i < 8; ++i) t[i] = -1;
  // The end index is exclusive and the step is (3 - 1) / (6 - 2) = 0.5. Entry 5 gets 2.5, and the
  // end value 3 itself is not written.
  zeb::vector<float>& same = xmo::fillUserScores(t, 2, 6, 1.0f, 3.0f);
  EXPECT_EQ(&same, &t);
  const std::vector<float> want = {-1, -1, 1, 1.5f, 2, 2.5f, -1, -1};
  EXPECT_EQ(std::vector<float>(t.data(), t.data() + 8), want);
  xmo::fillUserScores(t, 6, 6, 9.0f, 9.0f);  // empty range
  // The ramp is still counted from -2 with step 1, so entry 0 gets 2 and entry 1 gets 3. Starting
  // again at index 0 would give 0 and 1.
  xmo::fillUserScores(t, -2, 2, 0.0f, 4.0f);  // only the indices inside the table
  EXPECT_EQ(std::vector<float>(t.data(), t.data() + 8), (std::vector<float>{2, 3, 1, 1.5f, 2, 2.5f, -1, -1}));
  xmo::fillUserScores(t, 6, 20, 0.0f, 14.0f);
  EXPECT_EQ(t[7], 1.0f);
}

TEST(UserScores, MatchingScore) {
  struct Case {
    std::vector<short> levels;
    short want;
  };
  // Only levels above 0 enter the sum and the count: (50 + 70) / 2 is 60. The division truncates,
  // so 1 and 2 give 1, and with no positive level the answer is 0 rather than a division by zero.
  const Case cases[] = {{{0, 50, 70, 0}, 60}, {{0, 0}, 0}, {{1, 2}, 1}, {{-5, 9}, 9}, {{}, 0}};
  for (const Case& c : cases)
    EXPECT_EQ(xmo::averagePositiveLevel(c.levels.data(), static_cast<u32>(c.levels.size())), c.want);

  // Every copy of the constant-score model's recordings verifies at level 99.
  StoreGuard g;
  kvtest::ConstantScoreRecipe r;
  r.users = 1;
  Loaded l(kvtest::constant_score_model(r));
  ASSERT_EQ(l.rc, 0u);
  zeb::vector<KenvarUserRecording> recs;
  for (u32 seed : {3u, 4u}) {
    const std::vector<i16> pcm = kvtest::speech_like_pcm(160 * 100, seed);
    recs.push_back(KenvarUserRecording(pcm.data(), static_cast<u32>(pcm.size())));
  }
  char keyword[] = "hello there", user[] = "user 0";
  platform_log::startCapture();
  // Lines captured earlier are dropped, so the last entry checked below comes from this call.
  platform_log::clearCaptured();
  short score = -1;
  EXPECT_EQ(xmo::getUserMatchingScore(l.m, keyword, user, recs, 0, 2, score), 0u);
  EXPECT_EQ(score, 99);
  const auto& log = platform_log::captured();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().text, "MATCHING_SCORE: 99\n");
  EXPECT_EQ(log.back().priority, 6);
  EXPECT_EQ(log.back().tag, "JNILOG");

  // No copy: the caller's value stays, 0 is logged.
  zeb::vector<KenvarUserRecording> empty;
  // 42 is a value the call would not produce here, so finding it afterwards proves that score was
  // not written although the status is 0.
  score = 42;
  platform_log::clearCaptured();
  EXPECT_EQ(xmo::getUserMatchingScore(l.m, keyword, user, empty, 0, 0, score), 0u);
  EXPECT_EQ(score, 42);
  ASSERT_FALSE(platform_log::captured().empty());
  EXPECT_EQ(platform_log::captured().back().text, "MATCHING_SCORE: 0\n");
  platform_log::stopCapture();
}

}  // namespace
