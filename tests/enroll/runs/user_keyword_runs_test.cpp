// Detection runs over recordings: results on the keyword and off it, the pair's level byte, the
// statuses and their order, the end-delay rule and the C-record form.
#include "enroll/runs/user_keyword_runs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "KenvarSoundModel.h"
#include "RudirEredaz2Core.h"
#include "support/gmm_engine_fixture.h"
#include "support/gmm_model_builder.h"
#include "support/model_builder.h"

namespace {

using xmo::KENVAR_RUN_KEYWORD;
using xmo::KENVAR_RUN_KEYWORD_USER;

// bytes is declared before m, so it is built first and destroyed last, and the model never
// outlives the buffer it was read from. rc is set in the constructor body, once both exist; tests
// assert it is 0 before they use m.
struct Loaded {
  explicit Loaded(std::vector<u8> b) : bytes(std::move(b)) { rc = m.readFrom(bytes.data(), static_cast<u32>(bytes.size())); }
  std::vector<u8> bytes;
  KenvarSoundModel m;
  u32 rc;
};

// The starting values differ from the results the tests expect in the same fields, so an output
// that the run never wrote shows up as -7 or 99.
struct Result {
  u32 rc = 99;
  short level = -7;
  float score = -7.0f;
  int end = -7;
  short length = -7;
};

// The detection call takes writable char pointers, so the names are copied into local strings
// first. They live until the call returns.
Result run(xmo::kenvar_running_mode_type mode, const KenvarSoundModel& m, const KenvarUserRecording& r,
           const char* keyword, const char* user, unsigned char endFlag = 0) {
  std::string k = keyword, u = user;
  Result out;
  out.rc = xmo::runsUserKeywordDetection(mode, m, r, k.data(), u.data(), &out.level, &out.score, &out.end, &out.length,
                                         endFlag);
  return out;
}

// One frame is 160 samples, so 120 frames make 19200. The recording copies the samples, which is
// why the local vector may go out of scope. The same seed is used again where two runs must hear
// the same signal.
KenvarUserRecording speech(u32 frames, u32 seed = 3) {
  const std::vector<i16> pcm = kvtest::speech_like_pcm(160 * frames, seed);
  return KenvarUserRecording(pcm.data(), static_cast<u32>(pcm.size()));
}

// With the constant-score model the search fires from its fifth frame on, read on call 39
// (front-end and normaliser warm-up first), at confidence 0.5 and level 49 of keyword 0.
constexpr int kDecisionFrame = 39;

// Swapping the two scores puts the filler ahead of the keyword, which gives a model that loads
// normally and does not detect.
std::vector<u8> constant_model(bool fires, int users = 1) {
  kvtest::ConstantScoreRecipe r;
  r.users = users;
  if (!fires) std::swap(r.keyword_score, r.filler_score);
  return kvtest::constant_score_model(r);
}

// First frame on which a bare core over the model answers 0.
int first_processed_frame(std::vector<u8> bytes, const KenvarUserRecording& rec) {
  // One enable byte per slot, all set. The parameter struct below is value-initialised, so the
  // fields not named there are zero.
  std::vector<u8> enables(16, 1);
  RudirEredaz2Core core;
  RudirEredaz2Core::_tag_InitializeParameters p{};
  p.gain = 256;
  p.model = bytes.data();
  p.modelSize = static_cast<u32>(bytes.size());
  p.mode = 13;
  p.enables = enables.data();
  // A failed start answers -2 and a recording with no frame answered by 0 gives -1, so one check
  // for >= 0 in the caller covers both.
  if (core.initialize(p) != 0) return -2;
  // Each frame is copied into a writable buffer, because the core takes non-const channel pointers
  // and the recording must stay unchanged for the run that follows.
  std::vector<i16> frame(160);
  short* ch[1] = {frame.data()};
  // The integer division drops an incomplete last frame; 320 is the byte size of 160 samples of 16
  // bits.
  for (u32 f = 0; f < rec.numSamples / 160; ++f) {
    std::memcpy(frame.data(), rec.samples.get() + 160 * f, 320);
    if (core.processOneFrame(ch, 160) == 0) return static_cast<int>(f);
  }
  return -1;
}

TEST(UserKeywordRuns, KeywordAndUserOnTheKeyword) {
  Loaded l(constant_model(true));
  ASSERT_EQ(l.rc, 0u);
  const KenvarUserRecording rec = speech(120);
  const Result k = run(KENVAR_RUN_KEYWORD, l.m, rec, "hello there", "");
  EXPECT_EQ(k.rc, 0u);
  EXPECT_EQ(k.level, 49);
  EXPECT_EQ(k.score, 0.5f);
  EXPECT_EQ(k.end, kDecisionFrame);  // later detections score the same, not higher
  EXPECT_EQ(k.length, 5);
  // User GMM -(-64)/2, impostor -64/2 (Q4): 4.0 above the impostor, over every user threshold 0.
  const Result u = run(KENVAR_RUN_KEYWORD_USER, l.m, rec, "hello there", "user 0");
  EXPECT_EQ(u.rc, 0u);
  // The score 4.0 passes all 100 thresholds of the pair, so the level is the last index, 99.
  EXPECT_EQ(u.level, 99);
  EXPECT_EQ(u.score, 4.0f);
  EXPECT_EQ(u.end, kDecisionFrame);
  EXPECT_EQ(u.length, 5);
}

TEST(UserKeywordRuns, NoDetectionKeepsTheSentinels) {
  Loaded l(constant_model(false));
  ASSERT_EQ(l.rc, 0u);
  const KenvarUserRecording rec = speech(120);
  // Without a detection the end frame is the first one the core answers with 0. That index depends
  // on the warm-up, so it is measured with a bare core over the same bytes and recording.
  const int first = first_processed_frame(l.bytes, rec);
  ASSERT_GE(first, 0);
  const Result k = run(KENVAR_RUN_KEYWORD, l.m, rec, "hello there", "");
  EXPECT_EQ(k.rc, 0u);
  EXPECT_EQ(k.level, 0);
  EXPECT_EQ(k.score, -1.0f);
  EXPECT_EQ(k.end, first);
  EXPECT_EQ(k.length, 0);
  const Result u = run(KENVAR_RUN_KEYWORD_USER, l.m, rec, "hello there", "user 0");
  EXPECT_EQ(u.rc, 0u);
  EXPECT_EQ(u.level, 0);
  // The score of a run without detection depends on the mode: -1 for the keyword alone and -512
  // with a user.
  EXPECT_EQ(u.score, -512.0f);

  // Fewer than 160 samples: only the flush runs, nothing is scored.
  const std::vector<i16> pcm = kvtest::speech_like_pcm(159, 3);
  // 159 / 160 is 0 whole frames. The score then keeps -1e10, which tells this case apart from the
  // -1 of a run that did process frames.
  const Result s = run(KENVAR_RUN_KEYWORD, l.m, KenvarUserRecording(pcm.data(), 159), "hello there", "");
  EXPECT_EQ(s.rc, 0u);
  EXPECT_EQ(s.end, 0);
  EXPECT_EQ(s.length, 0);
  EXPECT_EQ(s.level, 0);
  EXPECT_EQ(s.score, -1e10f);
}

// Three keywords; pairs (user0: a, c) and (user1: b) are numbered user-major 0, 1, 2, so the
// level byte of (user1, b) is at 3 + 2 = 5. Each pair's thresholds pass up to its own level.
std::vector<i16> passing_up_to(int level) {
  // Level 11 makes entries 0 to 11 passable and leaves 88 at the top of the range. The level must
  // lie in 0..99, since it indexes the table directly.
  std::vector<i16> t(100, 32767);
  for (int j = 0; j <= level; ++j) t[j] = -32767;
  return t;
}

std::vector<u8> three_keyword_model() {
  kvtest::ModelBuilder b;
  // The keywords' own thresholds are all at -32767, so the different levels come from the users'
  // tables alone.
  for (const char* k : {"aa", "bb", "cc"})
    b.keyword(k).states(3).durations(1, 3).decision_lengths(3, 200).thresholds(std::vector<i16>(100, -32767));
  b.user("user 0").active("aa").active("cc").thresholds("aa", passing_up_to(11)).thresholds("cc", passing_up_to(22));
  b.user("user1").active("bb").thresholds("bb", passing_up_to(33));
  return b.build();
}

TEST(UserKeywordRuns, PairIndexAndLevelByte) {
  Loaded l(three_keyword_model());
  ASSERT_EQ(l.rc, 0u);
  // Only active pairs are counted. A full user by keyword grid would put (user1, bb) at 1 * 3 + 1
  // = 4 instead of 2.
  EXPECT_EQ(l.m.findActiveUserId(1, 1), 2);
  const KenvarUserRecording rec = speech(150, 5);
  struct Case {
    const char* keyword;
    const char* user;
    short level;
  };
  // The three levels differ, so reading a neighbouring byte fails: the keywords take bytes 0 to 2
  // and the pairs 3 to 5.
  const Case cases[] = {{"aa", "user 0", 11}, {"cc", "user 0", 22}, {"bb", "user1", 33}};
  for (const Case& c : cases) {
    const Result r = run(KENVAR_RUN_KEYWORD_USER, l.m, rec, c.keyword, c.user);
    EXPECT_EQ(r.rc, 0u) << c.keyword;
    EXPECT_EQ(r.level, c.level) << c.keyword;
  }
}

TEST(UserKeywordRuns, Statuses) {
  Loaded l(three_keyword_model());
  ASSERT_EQ(l.rc, 0u);
  const KenvarUserRecording rec = speech(20);
  struct Case {
    const char* name;
    u32 mode;
    const char* keyword;  // null: a null pointer
    const char* user;
    bool level, score;
    u32 want;
  };
  // Rows with two errors fix the order of the checks: an unknown keyword (3) is reported before an
  // unknown user (4) or mode (2). Status 7 means that both names exist but the pair is not active.
  const Case cases[] = {
      {"null keyword", 0, nullptr, "user 0", true, true, 2},
      {"null level", 1, "aa", "user 0", false, true, 2},
      {"null score", 0, "aa", "user 0", true, false, 2},
      {"unknown keyword before unknown user", 1, "zz", "nobody", true, true, 3},
      {"unknown keyword before unknown mode", 2, "zz", "user 0", true, true, 3},
      {"unknown mode", 2, "aa", "user 0", true, true, 2},
      {"unknown user", 1, "aa", "nobody", true, true, 4},
      {"inactive pair", 1, "aa", "user1", true, true, 7},
      {"mode 0 reads no user", 0, "aa", "nobody", true, true, 0},
      {"mode 0 null user", 0, "aa", nullptr, true, true, 0},
  };
  for (const Case& c : cases) {
    // A std::string cannot be built from a null pointer, so null rows get an empty string here and
    // the null itself is passed in the call below.
    std::string k = c.keyword ? c.keyword : "", u = c.user ? c.user : "";
    short level = 0;
    float score = 0;
    // The end frame and length pointers are null in all rows, and the rows that want 0 show that
    // both are optional.
    const u32 rc = xmo::runsUserKeywordDetection(static_cast<xmo::kenvar_running_mode_type>(c.mode), l.m, rec,
                                                 c.keyword ? k.data() : nullptr, c.user ? u.data() : nullptr,
                                                 c.level ? &level : nullptr, c.score ? &score : nullptr, nullptr,
                                                 nullptr, 0);
    EXPECT_EQ(rc, c.want) << c.name;
  }
}

TEST(UserKeywordRuns, RecordFormCopiesAndDecodes) {
  std::vector<u8> bytes = constant_model(true);
  std::vector<i16> pcm = kvtest::speech_like_pcm(160 * 120, 3);
  kenvar_model_type model{bytes.data(), static_cast<u32>(bytes.size())};
  kenvar_user_recording rec{pcm.data(), static_cast<u32>(pcm.size())};
  char keyword[] = "hello there", user[] = "user 0";
  short level = 0;
  EXPECT_EQ(xmo::runsUserKeywordDetection(KENVAR_RUN_KEYWORD, &model, &rec, keyword, user, &level), 0u);
  EXPECT_EQ(level, 49);
  EXPECT_EQ(xmo::runsUserKeywordDetection(KENVAR_RUN_KEYWORD_USER, &model, &rec, keyword, user, &level), 0u);
  EXPECT_EQ(level, 99);
  std::vector<u8> junk(64, 0x5A);
  kenvar_model_type bad{junk.data(), static_cast<u32>(junk.size())};
  // Bytes that do not decode give 3, the same status as an unknown keyword, and so do null records
  // in the next call.
  EXPECT_EQ(xmo::runsUserKeywordDetection(KENVAR_RUN_KEYWORD, &bad, &rec, keyword, user, &level), 3u);
  EXPECT_EQ(xmo::runsUserKeywordDetection(KENVAR_RUN_KEYWORD, nullptr, nullptr, keyword, user, &level), 3u);

  // The object forms without score or end frame agree.
  Loaded l(bytes);
  const KenvarUserRecording r(pcm.data(), static_cast<u32>(pcm.size()));
  float score = 0;
  int end = 0;
  EXPECT_EQ(xmo::runsUserKeywordDetection(KENVAR_RUN_KEYWORD, l.m, r, keyword, user, &level, &score, &end), 0u);
  EXPECT_EQ(score, 0.5f);
  EXPECT_EQ(end, kDecisionFrame);
  // The level is reset so that the 99 below must come from this call.
  level = 0;
  EXPECT_EQ(xmo::runsUserKeywordDetection(KENVAR_RUN_KEYWORD_USER, l.m, r, keyword, user, &level), 0u);
  EXPECT_EQ(level, 99);
}

}  // namespace

namespace {

TEST(UserKeywordRuns, EndDelayRule) {
  struct Case {
    u32 frame, delay;
    int want;
  };
  // The delay is subtracted only when it is not larger than the frame: 40 - 12 is 28, 12 - 12 is
  // 0, and frame 5 stays 5. Read as signed, 0xFFFFFFFF would be -1 and give 41, so the comparison
  // has to be unsigned.
  const Case cases[] = {{40, 12, 28}, {5, 12, 5}, {12, 12, 0}, {40, 0xFFFFFFFFu, 40}, {40, 1, 39}};
  for (const Case& c : cases) EXPECT_EQ(xmo::delayedKeywordEnd(c.frame, c.delay), c.want) << c.frame << " " << c.delay;
}

}  // namespace
