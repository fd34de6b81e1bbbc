// Keyword builder: init, silence framing, threshold tables (double-precision references of the
// table rule), re-tuning, mock keywords and the recording-length check.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "ParamParser.h"
#include "UserDefinedKeywordCreator.h"
#include "enroll/udk/udk_test_helpers.h"
#include "enroll/udk_builder/udk_sound_fixture.h"
#include "enroll/runs/user_keyword_runs.h"
#include "model/keyword/tbx_setters.h"

namespace {

struct Creator {
  explicit Creator(const kvtest::UdkLanguageModel& model) : blob(kvtest::udk_write(model)) {
    kenvar_language_model_type rec{blob.data(), static_cast<u32>(blob.size())};
    ok = c.init(&rec, -5.0f, 1.0f, 12.0f);
  }
  std::vector<u8> blob;
  UserDefinedKeywordCreator c;
  bool ok = false;
};

const kvtest::UdkLanguageModel& fitted() {
  static const kvtest::UdkLanguageModel lm = udk_sound::fittedModel();
  return lm;
}

std::vector<int> stdv(const zeb::vector<int>& v) { return std::vector<int>(v.begin(), v.end()); }

std::vector<short> word(const std::vector<int>& units, u32 seed) {
  return udk_sound::sequencePcm(units, udk_sound::jittered(units.size(), 20, 4, seed), 30, 500 + seed);
}

std::vector<int> longest(UserDefinedKeywordCreator& c, const std::vector<std::vector<short>>& pcms, bool framed) {
  zeb::vector<int> labels;
  if (framed) {
    c.getLongestStateSequenceWithSlience(udk_sound::recordings(pcms), labels);
  } else {
    c.getLongestStateSequence(udk_sound::recordings(pcms), labels);
  }
  return stdv(labels);
}

TEST(KeywordBuilder, InitRefusesWhatValidationRefuses) {
  udk_test::ParamsGuard guard;
  ParamParserSingleton::getInstance()->setFloat("xmo_udk_keyword_threshold_alphav", 0.05f);
  const kvtest::UdkLanguageModel lm = kvtest::udk_free_loop_model(3, 1, true, 4);
  Creator good(lm);
  EXPECT_TRUE(good.ok);
  EXPECT_EQ(good.c.alpha, 0.05f);
  EXPECT_EQ(good.c.sScale, 2.0f);
  EXPECT_EQ(good.c.nstScale, 9.0f);
  EXPECT_EQ(good.c.relevanceFactor, 12.0f);
  EXPECT_EQ(good.c.gmms1->relevance(), 12.0f);
  EXPECT_EQ(good.c.decoder->scorer(), good.c.gmms1);
  for (kvtest::UdkCorruption k : kvtest::udk_all_corruptions()) {
    std::vector<u8> blob = kvtest::udk_write(lm, k);
    kenvar_language_model_type rec{blob.data(), static_cast<u32>(blob.size())};
    UserDefinedKeywordCreator c;
    EXPECT_FALSE(c.init(&rec, -5.0f, 1.0f, 12.0f)) << kvtest::udk_corruption_name(k);
    // Refused: still safe to use and to initialise again.
    KenvarSoundModel m;
    char name[] = "hello";
    EXPECT_EQ(c.createMockUserDefinedKeyword(2, m, name, nullptr), 1u);
    kenvar_language_model_type ok{good.blob.data(), static_cast<u32>(good.blob.size())};
    EXPECT_TRUE(c.init(&ok, -5.0f, 1.0f, 12.0f));
  }
  UserDefinedKeywordCreator c;
  EXPECT_FALSE(c.init(nullptr, -5.0f, 1.0f, 12.0f));
}

TEST(KeywordBuilder, SilenceFramingTable) {
  udk_test::ParamsGuard guard;
  const std::vector<int> sil = {6, 7, 8};
  const std::vector<short> a = word({1, 3, 2, 4}, 1), b = word({4, 2, 3, 1}, 2);

  // The loop with the silence chain decodes both triplets already: none is added.
  Creator chained(fitted());
  ASSERT_TRUE(chained.ok);
  const std::vector<int> plain = longest(chained.c, {a}, false);
  ASSERT_GE(plain.size(), 10u);
  EXPECT_EQ(std::vector<int>(plain.begin(), plain.begin() + 3), sil);
  EXPECT_EQ(longest(chained.c, {a}, true), plain);
  EXPECT_EQ(chained.c.silenceIds[0], 6);
  EXPECT_EQ(chained.c.silenceIds[1], 7);
  EXPECT_EQ(chained.c.silenceIds[2], 8);

  // Equal lengths keep the first recording's sequence.
  const std::vector<int> pb = longest(chained.c, {b}, false);
  ASSERT_EQ(pb.size(), plain.size());
  ASSERT_NE(pb, plain);
  EXPECT_EQ(longest(chained.c, {a, b}, false), plain);
  EXPECT_EQ(longest(chained.c, {b, a}, false), pb);
  // A recording without frames never replaces.
  const std::vector<short> tiny(1000, 0);
  EXPECT_EQ(longest(chained.c, {tiny, a}, false), plain);
  EXPECT_TRUE(longest(chained.c, {tiny}, false).empty());

  // A loop without the chain (silence states still named): both triplets are added.
  kvtest::UdkLanguageModel open = fitted();
  open.fst = kvtest::udk_free_loop_fst(udk_sound::kUnits, false);
  open.fst.symbols = kvtest::udk_symbols(udk_sound::kUnits, true);
  Creator unchained(open);
  ASSERT_TRUE(unchained.ok);
  const std::vector<int> inner = longest(unchained.c, {a}, false);
  ASSERT_FALSE(inner.empty());
  std::vector<int> want = sil;
  want.insert(want.end(), inner.begin(), inner.end());
  want.insert(want.end(), sil.begin(), sil.end());
  EXPECT_EQ(longest(unchained.c, {a}, true), want);
  // Nothing decoded: only the two triplets.
  EXPECT_EQ(longest(unchained.c, {tiny}, true), (std::vector<int>{6, 7, 8, 6, 7, 8}));

  // Without a symbol named ST_sp_3_1 the framed sequence is empty.
  kvtest::UdkLanguageModel renamed = fitted();
  renamed.fst.symbols[7] = "ST_sp_3_x";
  Creator noSp3(renamed);
  ASSERT_TRUE(noSp3.ok);
  EXPECT_FALSE(longest(noSp3.c, {a}, false).empty());
  EXPECT_TRUE(longest(noSp3.c, {a}, true).empty());
  EXPECT_EQ(noSp3.c.silenceIds[1], -1);
}

// A composed keyword to hold threshold tables.
struct Composed {
  Composed() : cr(fitted()) {
    char name[] = "hello there";
    status = cr.c.createMockUserDefinedKeyword(2, model, name, nullptr);
  }
  Creator cr;
  KenvarSoundModel model;
  u32 status;
  std::vector<float> table() {
    zeb::vector<float> t;
    model.getKeywordThresholds(0, t);
    return std::vector<float>(t.begin(), t.end());
  }
};

// The piecewise-linear table in double, as stored (Q15, clamped).
std::vector<double> referenceTable(double a, double b, double c, int i0, int i1, int i2, int levels = 100) {
  std::vector<double> t(static_cast<size_t>(levels), 0.0);
  for (int k = 0; k < i1 - i0; ++k) t[static_cast<size_t>(i0 + k)] = a + (b - a) / (i1 - i0) * k;
  for (int k = 0; k < i2 - i1; ++k) t[static_cast<size_t>(i1 + k)] = b + (c - b) / (i2 - i1) * k;
  t[static_cast<size_t>(i2)] = c;
  for (double& v : t) v = std::max(-1.0, std::min(32767.0 / 32768.0, std::round(v * 32768.0) / 32768.0));
  return t;
}

void expectTable(const std::vector<float>& got, const std::vector<double>& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1.5 / 32768.0) << what << " level " << i;
}

// The table rises with the level, and level 69 lies between levels 0 and 99.
void expectRising(const std::vector<float>& t, const std::string& what) {
  ASSERT_EQ(t.size(), 100u) << what;
  for (size_t i = 1; i < t.size(); ++i) EXPECT_LE(t[i - 1], t[i]) << what << " level " << i;
  EXPECT_LE(t[0], t[69]) << what;
  EXPECT_LT(t[69], t[99]) << what;
}

TEST(KeywordBuilder, ThresholdTableFromScores) {
  udk_test::ParamsGuard guard;
  const double g = 0.02 * 2.0;
  // Scores / 100 (the table holds Q15 values), A and C of the lowest and highest level, level 69
  // at max(A, C / 2 - g sd).
  const struct {
    std::vector<float> scores;
    double A, C, sd;
    const char* what;
  } cases[] = {
      // P = 3, mP = 0.2, mn = 0.1, cut = 0.3, Q = 2 (0.1, 0.2), mu = 0.15, sd = 0.05, M = 0.25.
      {{-0.05f, 0.10f, 0.20f, 0.30f}, 0.38 * 0.25 - 3.5 * 0.05, 0.15, 0.05, "four scores"},
      // Two equal scores inside the cut: no spread, so A = 0.38 M - 3.5 x 0.03.
      {{0.1f, 0.1f, 0.3f}, 0.38 * 0.2 - 0.105, 0.1, 0.0, "equal scores"},
      // Close high scores: A = 0.38 x 1.6 - 0.105 lies above C / 2, so levels 0 to 69 stay at A.
      {{0.8f, 0.8f, 0.9f}, 0.38 * 1.6 - 0.105, 0.8, 0.0, "flat below 69"},
      // Scores as enrollment gives them (three clean takes, six noisy copies).
      {{0.2031f, 0.2244f, 0.2301f, 0.2150f, 0.2207f, 0.2260f, 0.2298f, 0.2120f, 0.2380f}, 0.0, 0.0, 0.0, "enrolled"},
  };
  for (const auto& k : cases) {
    Composed m;
    ASSERT_EQ(m.status, 0u);
    zeb::vector<float> scores;
    for (float v : k.scores) scores.push_back(v);
    ASSERT_EQ(m.cr.c.writeThresholds(m.model, scores), 0u) << k.what;
    double A = k.A, C = k.C, sd = k.sd;
    if (C == 0.0) {  // the rule's statistics in double, all scores inside the cut
      double sum = 0, sum2 = 0, mn = 1e10;
      for (float v : k.scores) sum += v, sum2 += double{v} * v, mn = std::min<double>(mn, v);
      C = sum / k.scores.size();
      sd = std::sqrt(sum2 / k.scores.size() - C * C);
      A = 0.38 * (mn + C) - 3.5 * std::max(sd, 0.03);
    }
    const double B = std::max(A, C / 2 - g * sd);
    expectTable(m.table(), referenceTable(A, B, C, 0, 69, 99), k.what);
    expectRising(m.table(), k.what);
  }
  // Level 69 of enrolled scores sits at half their mean, well above level 0.
  {
    Composed m;
    zeb::vector<float> scores;
    for (float v : cases[3].scores) scores.push_back(v);
    ASSERT_EQ(m.cr.c.writeThresholds(m.model, scores), 0u);
    const std::vector<float> t = m.table();
    EXPECT_NEAR(t[69], 0.5 * t[99], 0.002);
    EXPECT_GT(t[69], 1.5 * t[0]);
  }
  // No usable score: 18 and the table unchanged.
  const std::vector<std::vector<float>> unusable = {{}, {-0.5f, 0.0f, -1.0f}, {0.2f, 0.2f}};
  for (const auto& list : unusable) {
    Composed k;
    const std::vector<float> before = k.table();
    zeb::vector<float> scores;
    for (float v : list) scores.push_back(v);
    EXPECT_EQ(k.cr.c.writeThresholds(k.model, scores), 18u) << list.size();
    EXPECT_EQ(k.table(), before);
  }
}

TEST(KeywordBuilder, PiecewiseTableAtGivenLevels) {
  udk_test::ParamsGuard guard;
  Composed k;
  ASSERT_EQ(k.cr.c.writeThresholds(k.model, -0.5f, 0.25f, 0.75f, 10, 20, 30), 0u);
  expectTable(k.table(), referenceTable(-0.5, 0.25, 0.75, 10, 20, 30), "10 20 30");
  const std::vector<float> before = k.table();
  const unsigned bad[][3] = {{20, 10, 30}, {10, 10, 30}, {10, 30, 30}, {0, 69, 100}, {5, 4, 3}};
  for (const auto& b : bad) {
    EXPECT_EQ(k.cr.c.writeThresholds(k.model, 0.1f, 0.2f, 0.3f, b[0], b[1], b[2]), 2u) << b[0] << " " << b[1] << " " << b[2];
  }
  EXPECT_EQ(k.table(), before);
}

// Re-tuning with a recording the keyword does not detect (its score counts as 0).
TEST(KeywordBuilder, TuningLowersTheTableOnlyBelowX) {
  udk_test::ParamsGuard guard;
  const double g = 0.02 * 2.0, w = 0.0625;
  // x depends on the table only: with B = C / 2 - g sd and A = x - 7 sd, sd = (C / 2 - B) / g
  // (at least 0) and x = A + 7 sd; y below x lowers the table.
  const std::vector<short> quiet = udk_sound::sequencePcm({}, {}, 60, 7);
  char name[] = "hello there";
  struct Case {
    float t0, t69, t99;
    bool changes;
  } cases[] = {{-0.1f, 0.15f, 0.3f, false},  // sd 0, x = A < 0
               {-0.1f, 0.149f, 0.3f, true},  // sd 0.025, x = 0.075
               {0.05f, 0.1f, 0.22f, true},   // sd 0.25, x = 1.8
               {-0.3f, 0.2f, 0.5f, true}};   // sd 1.25, x = 8.45
  for (const Case& k : cases) {
    Composed m;
    ASSERT_EQ(m.cr.c.writeThresholds(m.model, k.t0, k.t69, k.t99, 0, 69, 99), 0u);
    ASSERT_EQ(m.model.setUserDefinedKeywords(0), 0u);
    const std::vector<float> T = m.table();
    const double spread = std::max(0.0, (T[99] / 2 - T[69]) / g), x = T[0] + 7 * spread;
    UserDefinedKeywordCreator tuner;  // no language model, as the re-tuning caller uses it
    testing::internal::CaptureStdout();
    const u32 st = tuner.tuneThresholds(m.model, name, udk_sound::recording(quiet));
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(st, 0u);
    ASSERT_EQ(x > 0.0, k.changes);
    if (!k.changes) {
      EXPECT_EQ(out, "");
      EXPECT_EQ(m.table(), T);
      continue;
    }
    // The keyword's own run over the recording: its score, 0 without a detection.
    short level = 0;
    float score = -1.0f;
    xmo::runsUserKeywordDetection(xmo::KENVAR_RUN_KEYWORD, m.model, udk_sound::recording(quiet), name, nullptr, &level, &score, nullptr, nullptr, 0);
    const double y = score > -1.0f ? score : 0.0;
    const double C = w * y + (1 - w) * T[99];
    const double sd = std::sqrt((1 - w) * spread * spread + w * (y - C) * (y - C));
    const double A = (x + y) / 2 - 7 * sd, B = std::max(A, C / 2 - g * sd);
    double pa = 0, pb = 0, pc = 0;
    ASSERT_EQ(std::sscanf(out.c_str(), "%lf %lf %lf\n", &pa, &pb, &pc), 3) << out;
    EXPECT_EQ(out.back(), '\n');
    EXPECT_NEAR(pa, A, 1e-5);
    EXPECT_NEAR(pb, B, 1e-5);
    EXPECT_NEAR(pc, C, 1e-5);
    expectTable(m.table(), referenceTable(A, B, C, 0, 69, 99), "tuned");
    // Tuning lowers every level and keeps the table rising.
    const std::vector<float> t = m.table();
    for (size_t i = 0; i < t.size(); ++i) EXPECT_LE(t[i], T[i]) << "level " << i;
    expectRising(t, "tuned");
  }
}

// Re-tuning reads back the spread the table was built with: from enrolled scores of spread sd,
// x = A + 7 sd, and a recording scoring below x lowers the table as documented.
TEST(KeywordBuilder, TuningInvertsTheTableFromScores) {
  udk_test::ParamsGuard guard;
  const double g = 0.02 * 2.0, w = 0.0625;
  const std::vector<float> enrolled = {0.30f, 0.34f, 0.37f, 0.32f, 0.35f};  // all below the cut
  double sum = 0, sum2 = 0, mn = 1e10;
  for (float v : enrolled) sum += v, sum2 += double{v} * v, mn = std::min<double>(mn, v);
  const double mu = sum / enrolled.size(), sd = std::sqrt(sum2 / enrolled.size() - mu * mu);
  const double A = 0.38 * (mn + mu) - 3.5 * std::max(sd, 0.03), x = A + 7 * sd;
  Composed m;
  zeb::vector<float> scores;
  for (float v : enrolled) scores.push_back(v);
  ASSERT_EQ(m.cr.c.writeThresholds(m.model, scores), 0u);
  ASSERT_EQ(m.model.setUserDefinedKeywords(0), 0u);
  const std::vector<float> T = m.table();
  char name[] = "hello there";
  const std::vector<short> quiet = udk_sound::sequencePcm({}, {}, 60, 7);
  short level = 0;
  float score = -1.0f;
  xmo::runsUserKeywordDetection(xmo::KENVAR_RUN_KEYWORD, m.model, udk_sound::recording(quiet), name, nullptr, &level, &score, nullptr, nullptr, 0);
  const double y = score > -1.0f ? score : 0.0;
  ASSERT_LT(y, x);
  UserDefinedKeywordCreator tuner;
  testing::internal::CaptureStdout();
  ASSERT_EQ(tuner.tuneThresholds(m.model, name, udk_sound::recording(quiet)), 0u);
  const std::string out = testing::internal::GetCapturedStdout();
  const double C = w * y + (1 - w) * mu, sdt = std::sqrt((1 - w) * sd * sd + w * (y - C) * (y - C));
  const double At = (x + y) / 2 - 7 * sdt, Bt = std::max(At, C / 2 - g * sdt);
  double pa = 0, pb = 0, pc = 0;
  ASSERT_EQ(std::sscanf(out.c_str(), "%lf %lf %lf\n", &pa, &pb, &pc), 3) << out;
  // The table holds Q15 values: the spread read back is off by at most 1 / 32768 / g.
  EXPECT_NEAR(pa, At, 2e-3);
  EXPECT_NEAR(pb, Bt, 2e-4);
  EXPECT_NEAR(pc, C, 1e-4);
  const std::vector<float> t = m.table();
  for (size_t i = 0; i < t.size(); ++i) EXPECT_LE(t[i], T[i]) << "level " << i;
  expectRising(t, "tuned");
}

TEST(KeywordBuilder, TuningRefusals) {
  udk_test::ParamsGuard guard;
  const std::vector<short> quiet = udk_sound::sequencePcm({}, {}, 60, 7);
  UserDefinedKeywordCreator tuner;
  char name[] = "hello there", other[] = "wake up";
  Composed m;
  EXPECT_EQ(tuner.tuneThresholds(m.model, other, udk_sound::recording(quiet)), 3u);
  EXPECT_EQ(tuner.tuneThresholds(m.model, name, udk_sound::recording(quiet)), 2u);  // not user-defined
  ASSERT_EQ(m.model.setUserDefinedKeywords(0), 0u);
  const u16 fewer = 50;
  ASSERT_EQ(tbx_model_set_value(m.model.model, TBX_ID_KEYWORD_SENSITIVITY_LEVELS, &fewer), 0u);
  EXPECT_EQ(tuner.tuneThresholds(m.model, name, udk_sound::recording(quiet)), 2u);
  // No spread term (g = a s = 0): no division; nothing changes.
  Composed z;
  ASSERT_EQ(z.model.setUserDefinedKeywords(0), 0u);
  ParamParserSingleton::getInstance()->setFloat("xmo_udk_keyword_threshold_alphav", 0.5f);
  ParamParserSingleton::getInstance()->setFloat("xmo_udk_keyword_threshold_s_scale", 0.0f);
  ASSERT_EQ(z.cr.c.writeThresholds(z.model, -0.1f, 0.1f, 0.9f, 0, 69, 99), 0u);
  const std::vector<float> before = z.table();
  testing::internal::CaptureStdout();
  EXPECT_EQ(tuner.tuneThresholds(z.model, name, udk_sound::recording(quiet)), 0u);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(z.table(), before);
}

TEST(KeywordBuilder, MockKeywordsOfAPhonemeCount) {
  udk_test::ParamsGuard guard;
  Creator cr(fitted());  // set 1: states 0 .. 8
  ASSERT_TRUE(cr.ok);
  char name[] = "hello";
  const struct {
    unsigned n;
    u32 status;
  } cases[] = {{1, 0}, {2, 0}, {3, 0}, {4, 1}, {0, 1}, {0x80000000u, 1}};
  for (const auto& k : cases) {
    KenvarSoundModel m;
    ASSERT_EQ(cr.c.createMockUserDefinedKeyword(k.n, m, name, nullptr), k.status) << k.n;
    if (k.status != 0) continue;
    const _TBX_KeywordModelTypeV5& km = m.model->v5.keyword_model;
    EXPECT_EQ(static_cast<u16>(km.keyword_model_number_states_per_keywords[0]), 3 * k.n);
    // Labels 0 .. 3n - 1 are all distinct: state i is physical state i.
    for (unsigned i = 0; i < 3 * k.n; ++i) EXPECT_EQ(static_cast<u16>(km.keyword_model_states_per_keywords[i].physical_state), i);
  }
}

// Recordings without a keyword state: the mock answers 3, the creation 1, and neither writes.
TEST(KeywordBuilder, NoKeywordStateIsRefused) {
  udk_test::ParamsGuard guard;
  kvtest::UdkLanguageModel open = fitted();
  open.fst = kvtest::udk_free_loop_fst(udk_sound::kUnits, false);
  open.fst.symbols = kvtest::udk_symbols(udk_sound::kUnits, true);
  Creator cr(open);
  ASSERT_TRUE(cr.ok);
  char name[] = "hello";
  const std::vector<short> tiny(2000, 0);  // no frame leaves the normaliser
  KenvarSoundModel m;
  EXPECT_EQ(cr.c.createMockUserDefinedKeyword(udk_sound::recordings({tiny, tiny}), m, name, nullptr), 3u);
  EXPECT_EQ(cr.c.createUserDefinedKeyword(udk_sound::recordings({tiny, tiny}), m, name, nullptr, zeb::vector<float>(),
                                          nullptr),
            1u);
  EXPECT_EQ(m.model->v5.configuration.configuration_number_keywords, 0);
  // A language model without the silence symbols frames nothing either.
  kvtest::UdkLanguageModel renamed = fitted();
  renamed.fst.symbols[6] = "sp";
  Creator noSil(renamed);
  ASSERT_TRUE(noSil.ok);
  const std::vector<short> a = word({1, 3, 2, 4}, 1);
  EXPECT_EQ(noSil.c.createMockUserDefinedKeyword(udk_sound::recordings({a}), m, name, nullptr), 3u);
  EXPECT_EQ(noSil.c.createUserDefinedKeyword(udk_sound::recordings({a}), m, name, nullptr, zeb::vector<float>(), nullptr), 1u);
}

TEST(KeywordBuilder, RecordingLengthRatios) {
  UserDefinedKeywordCreator c;
  const struct {
    std::vector<u32> lengths;
    u32 status;
  } cases[] = {{{1000, 1000, 1000}, 0}, {{1000, 1200, 800}, 0}, {{600, 1000}, 1},  {{601, 1000}, 0},
               {{1600, 1000}, 1},       {{1599, 1000}, 0},      {{1000, 1000, 1700}, 1}, {{1000}, 0}, {{}, 0}};
  for (const auto& k : cases) {
    zeb::vector<KenvarUserRecording> recs;
    for (u32 n : k.lengths) recs.push_back(KenvarUserRecording(nullptr, n));
    EXPECT_EQ(c.verifyMultipleUserRecordings(recs), k.status) << k.lengths.size() << " " << (k.lengths.empty() ? 0 : k.lengths[0]);
  }
}

}  // namespace
