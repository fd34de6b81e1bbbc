// Keyword builder end to end: three jittered recordings of one unit sequence become a keyword
// that a keyword-only detection run finds in a fourth recording, where the word ends, and not in
// a different sequence; a user is then enrolled on it; the same inputs give the same model bytes.

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "UserDefinedKeywordCreator.h"
#include "enroll/runs/user_keyword_runs.h"
#include "enroll/training/user_training.h"
#include "enroll/udk/udk_test_helpers.h"
#include "enroll/udk_builder/udk_sound_fixture.h"
#include "tbx/tbx_model.h"

namespace {

const std::vector<int> kWord = {1, 3, 2, 4};

struct Take {
  std::vector<int> durations;
  std::vector<short> pcm;
  int wordEnd;  // last frame of the word
};

Take take(const std::vector<int>& units, u32 seed) {
  Take t;
  t.durations = udk_sound::jittered(units.size(), 20, 4, seed);
  t.pcm = udk_sound::sequencePcm(units, t.durations, 30, 500 + seed);
  t.wordEnd = 30 + std::accumulate(t.durations.begin(), t.durations.end(), 0) - 1;
  return t;
}

struct Built {
  Built() : blob(kvtest::udk_write(udk_sound::fittedModel())) {
    for (u32 r = 0; r < 3; ++r) takes.push_back(take(kWord, 10 + r));
    kenvar_language_model_type rec{blob.data(), static_cast<u32>(blob.size())};
    if (!c.init(&rec, -5.0f, 1.0f, 12.0f)) return;
    status = c.createUserDefinedKeyword(udk_sound::recordings({takes[0].pcm, takes[1].pcm, takes[2].pcm}), model, name,
                                        nullptr, zeb::vector<float>(), nullptr);
  }
  std::vector<u8> bytes() const {
    std::vector<u8> out(model.getBinaryModelSize());
    model.writeTo(out.data());
    return out;
  }
  std::vector<u8> blob;
  std::vector<Take> takes;
  UserDefinedKeywordCreator c;
  KenvarSoundModel model;
  char name[12] = "hello there";
  u32 status = 99;
};

struct Detection {
  u32 status;
  short level;
  float score;
  int end;
};

Detection detect(Built& b, const std::vector<short>& pcm) {
  Detection r{0, 0, 0.0f, 0};
  short length = 0;
  r.status = xmo::runsUserKeywordDetection(xmo::KENVAR_RUN_KEYWORD, b.model, udk_sound::recording(pcm), b.name, nullptr,
                                           &r.level, &r.score, &r.end, &length, 0);
  return r;
}

TEST(KeywordBuilderEndToEnd, BuiltKeywordDetectsItsWordOnly) {
  udk_test::ParamsGuard guard;
  Built b;
  ASSERT_EQ(b.status, 0u);
  ASSERT_EQ(b.model.getNumKeywords(), 1);
  EXPECT_EQ(b.model.findKeywordIdByName("hello there"), 0);
  // The keyword: the word's units, at least one state per unit, framed silence removed.
  const _TBX_KeywordModelTypeV5& km = b.model.model->v5.keyword_model;
  EXPECT_GE(static_cast<u16>(km.keyword_model_number_states_per_keywords[0]), kWord.size());
  zeb::vector<float> t;
  ASSERT_EQ(b.model.getKeywordThresholds(0, t), 0u);
  EXPECT_LT(t[0], t[69]);
  EXPECT_LT(t[69], t[99]);
  EXPECT_GT(t[99], 0.0f);

  const Take fourth = take(kWord, 13);
  const Detection hit = detect(b, fourth.pcm);
  ASSERT_EQ(hit.status, 0u);
  EXPECT_GE(hit.level, 69);
  EXPECT_GT(hit.score, t[69]);
  EXPECT_NEAR(hit.end, fourth.wordEnd, 8);

  for (const std::vector<int>& other : {std::vector<int>{4, 2, 3, 1}, std::vector<int>{5, 1, 5, 2}}) {
    const Detection miss = detect(b, take(other, 20).pcm);
    ASSERT_EQ(miss.status, 0u);
    EXPECT_LT(miss.level, 69) << other[0];
    EXPECT_LT(miss.score, t[69]) << other[0];
  }
}

TEST(KeywordBuilderEndToEnd, UserIsEnrolledOnTheBuiltKeyword) {
  udk_test::ParamsGuard guard;
  Built b;
  ASSERT_EQ(b.status, 0u);
  char user[] = "wake up";
  zeb::vector<KenvarUserRecording> enroll = udk_sound::recordings({take(kWord, 30).pcm, take(kWord, 31).pcm, take(kWord, 32).pcm});
  KenvarSoundModel out;
  short matching = 0;
  ASSERT_EQ(xmo::createUserKeywordModelForUserDefinedKeyword(b.model, b.name, user, nullptr, enroll, nullptr, out, matching), 0u);
  ASSERT_EQ(out.getNumUsers(), 1);
  const i32 active = out.findActiveUserId(0, 0);
  ASSERT_GE(active, 0);
  zeb::vector<float> row;
  ASSERT_EQ(out.getUserThresholds(active, row), 0u);
  bool nonZero = false;
  for (float v : row) nonZero = nonZero || v != 0.0f;
  EXPECT_TRUE(nonZero);
  EXPECT_GT(matching, 0);
  // The user run over a further take of the word reports a user score.
  short level = 0, length = 0;
  float score = 0.0f;
  int end = 0;
  ASSERT_EQ(xmo::runsUserKeywordDetection(xmo::KENVAR_RUN_KEYWORD_USER, out, udk_sound::recording(take(kWord, 33).pcm), b.name,
                                          user, &level, &score, &end, &length, 0),
            0u);
  EXPECT_GT(score, -512.0f);
}

TEST(KeywordBuilderEndToEnd, SameInputsGiveTheSameModel) {
  udk_test::ParamsGuard guard;
  Built a, b;
  ASSERT_EQ(a.status, 0u);
  ASSERT_EQ(b.status, 0u);
  EXPECT_EQ(a.bytes(), b.bytes());
  // The mock of the same recordings has the keyword's shape without adaptation.
  KenvarSoundModel mock;
  ASSERT_EQ(a.c.createMockUserDefinedKeyword(udk_sound::recordings({a.takes[0].pcm, a.takes[1].pcm, a.takes[2].pcm}), mock,
                                             a.name, nullptr),
            0u);
  EXPECT_EQ(mock.getBinaryModelSize(), a.model.getBinaryModelSize());
}

}  // namespace
