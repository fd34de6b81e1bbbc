// User-defined-keyword enrollment end to end on synthesised speech: the keyword "open the window"
// built from three recordings of one voice with the trained language model, that voice enrolled
// on it, then detection and verification over held-out takes, distractor phrases and three
// impostor voices. Also the invariants of the trained background model and language model.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

#include "LanguageModelParser.h"
#include "ParamParser.h"
#include "UserDefinedKeywordCreator.h"
#include "enroll/runs/user_keyword_runs.h"
#include "enroll/training/user_training.h"
#include "enroll/udk_compose/udk_ubm.h"
#include "support/udk_speech_takes.h"
#include "tbx/tbx_model.h"

namespace {

constexpr int kDim = 39;
// Column of each 39-wide table row that the background model leaves out: both its mean and its
// inverse variance are stored as zero.
constexpr int kSkipped = 12;
constexpr short kAccept = 69;
constexpr float kNoScore = -512.0f;  // a user run's score when the pair never scored

// Copies the bytes instead of casting, because the offset need not be aligned. When fewer than
// four bytes remain it returns 0 rather than reading past the end: with 16 bytes, offset 12 is
// read but offset 13 gives 0.
i32 at32(const std::vector<u8>& b, size_t off) {
  i32 v = 0;
  if (off + 4 <= b.size()) std::memcpy(&v, b.data() + off, 4);
  return v;
}

using Take = kvtest::SpeechTake;

Take take(const std::string& file, u32 seed) {
  return kvtest::speech_take(std::string(KENVAR_UDK_E2E_DATA) + "/" + file + ".raw", seed);
}

// Builds the file stem that take() turns into a path. Voice en_us_m3, kWord and 150, 45, 90 give
// "en_us_m3_open_the_window_s150_p45_a90", and a noisy clip adds "_noisy".
std::string clip(const char* voice, const char* text, int speed, int pitch, int amp, bool noisy = false) {
  return std::string(voice) + "_" + text + "_s" + std::to_string(speed) + "_p" + std::to_string(pitch) + "_a" +
         std::to_string(amp) + (noisy ? "_noisy" : "");
}

const char* const kWord = "open_the_window";
std::vector<std::string> enrollClips(const char* voice) {
  return {clip(voice, kWord, 150, 45, 90), clip(voice, kWord, 165, 55, 110), clip(voice, kWord, 175, 50, 100)};
}
// None of these speed, pitch and amplitude triples occurs in enrollClips, so no evaluated clip was
// also used for enrollment. Only the last clip can be the noisy variant.
std::vector<std::string> heldOut(const char* voice, bool noisyLast) {
  return {clip(voice, kWord, 140, 60, 120), clip(voice, kWord, 170, 40, 80), clip(voice, kWord, 155, 52, 105),
          clip(voice, kWord, 160, 48, 95, noisyLast)};
}
const char* const kTarget = "en_us_m3";
const char* const kImpostors[] = {"en_gb_f2", "en_us_f4", "en_us_m7"};

zeb::vector<KenvarUserRecording> recordings(const std::vector<std::string>& files, u32 seed) {
  zeb::vector<KenvarUserRecording> out;
  for (size_t i = 0; i < files.size(); ++i) {
    // Consecutive files get consecutive seeds. The bases 1, 11, 50 and 70 used here are far enough
    // apart that keyword, enrollment, held-out and distractor takes never share a seed.
    const Take t = take(files[i], seed + static_cast<u32>(i));
    out.push_back(KenvarUserRecording(t.pcm.data(), static_cast<u32>(t.pcm.size())));
  }
  return out;
}

// Clears the parameter store around a test.
struct ParamsGuard {
  ParamsGuard() { ParamParserSingleton::destroyInstance(); }
  ~ParamsGuard() { ParamParserSingleton::destroyInstance(); }
};

// The keyword built from `keywordVoice`'s three takes, then `userVoice` enrolled on it.
struct Enrolled {
  // A constructor cannot use gtest's fatal assertions, so failure is reported through the two
  // status fields. Both start at 99 and keep that value when their step is not reached; userStatus
  // is 0 only if the keyword was built first, which is why some tests check userStatus alone.
  Enrolled(const char* keywordVoice, const char* userVoice) : blob(kvtest::read_file(KENVAR_UDK_LM_PATH)) {
    UserDefinedKeywordCreator creator;
    kenvar_language_model_type lm{blob.data(), static_cast<u32>(blob.size())};
    if (!creator.init(&lm, -5.0f, 1.0f, 12.0f)) return;
    keywordStatus = creator.createUserDefinedKeyword(recordings(enrollClips(keywordVoice), 1), keyword, name, nullptr,
                                                     zeb::vector<float>(), nullptr);
    if (keywordStatus != 0) return;
    // When both voices are the same, these are the same three files as for the keyword, but taken
    // with seeds 11 to 13 instead of 1 to 3.
    zeb::vector<KenvarUserRecording> enroll = recordings(enrollClips(userVoice), 11);
    userStatus = xmo::createUserKeywordModelForUserDefinedKeyword(keyword, name, user, nullptr, enroll, nullptr, pair,
                                                                   matching);
  }
  std::vector<u8> bytes(const KenvarSoundModel& m) const {
    std::vector<u8> out(m.getBinaryModelSize());
    m.writeTo(out.data());
    return out;
  }
  struct Run {
    u32 status;
    short level;
    float score;
    int end;
  };
  // Keyword mode runs against the keyword model alone, while the user mode needs the pair that
  // enrollment produced. The names passed are the ones used at enrollment. The result starts
  // zeroed, and callers check status before trusting the other fields.
  Run run(xmo::kenvar_running_mode_type mode, const Take& t) {
    Run r{0, 0, 0.0f, 0};
    short length = 0;
    const KenvarUserRecording rec(t.pcm.data(), static_cast<u32>(t.pcm.size()));
    r.status = xmo::runsUserKeywordDetection(mode, mode == xmo::KENVAR_RUN_KEYWORD ? keyword : pair, rec, name,
                                             user, &r.level, &r.score, &r.end, &length, 0);
    return r;
  }
  // User runs over takes: how many are accepted, and the scores of those that were scored.
  struct Tally {
    int accepted = 0;
    std::vector<double> scores;
    double mean() const {
      double sum = 0.0;
      for (double v : scores) sum += v;
      return scores.empty() ? 0.0 : sum / static_cast<double>(scores.size());
    }
  };
  // The seed depends only on the position in the list, so clip 2 of the target and clip 2 of an
  // impostor both use seed 52, and voices are compared under equal conditions.
  Tally users(const std::vector<std::string>& files) {
    Tally t;
    for (size_t i = 0; i < files.size(); ++i) {
      const Run r = run(xmo::KENVAR_RUN_KEYWORD_USER, take(files[i], 50 + static_cast<u32>(i)));
      EXPECT_EQ(r.status, 0u) << files[i];
      t.accepted += r.level >= kAccept ? 1 : 0;
      // A run left at kNoScore would drag the mean far down, so it is dropped here. The list can
      // therefore be shorter than the file list, or empty, in which case mean() returns 0; tests
      // that rely on the scores check for that first.
      if (r.score > kNoScore) t.scores.push_back(r.score);
    }
    return t;
  }

  std::vector<u8> blob;
  KenvarSoundModel keyword, pair;
  char name[16] = "open the window";
  char user[8] = "wake up";
  short matching = 0;
  u32 keywordStatus = 99, userStatus = 99;
};

TEST(UdkTrainedTables, BackgroundModelWeightsAndVariances) {
  double total = 0.0;
  for (int g = 0; g < 64; ++g) {
    double logDet = 0.0;
    for (int d = 0; d < kDim; ++d) {
      const i16 iv = ubm_inverse_variances[g * kDim + d];
      if (d == kSkipped) {
        EXPECT_EQ(iv, 0) << g;
        EXPECT_EQ(ubm_means[g * kDim + d], 0) << g;
        continue;
      }
      // Fatal, because a zero here would make the logarithm below infinite and spoil the weight of
      // this Gaussian.
      ASSERT_GT(iv, 0) << g << " " << d;
      // Inverse variances are stored times 128, so 128 means variance 1 and adds log(2 pi), about
      // 1.84.
      logDet += std::log(2.0 * std::numbers::pi / (iv / 128.0));
    }
    // The stored constant is 16 * (logDet - 2 ln w), so removing logDet recovers the mixture
    // weight. For w = 1/64 the remainder is 8.32, and exp(-4.16) gives 0.0156 again.
    const double w = std::exp(-0.5 * (ubm_weight_gconst[g] / 16.0 - logDet));
    EXPECT_GT(w, 0.0) << g;
    total += w;
  }
  // The weights of a mixture sum to one. The tolerance leaves room for integer storage: one step
  // of the stored constant changes a weight by a factor of exp(1/32), about 3%.
  EXPECT_NEAR(total, 1.0, 0.03);
}

TEST(UdkTrainedTables, LanguageModelFilePassesValidationAndNamesSilence) {
  const std::vector<u8> blob = kvtest::read_file(KENVAR_UDK_LM_PATH);
  ASSERT_GT(blob.size(), 16u);
  // Backing the bytes with u32 gives the parser a 4-byte aligned buffer. The word count rounds up,
  // so 17 bytes take 5 words, while validate() still gets the exact byte count.
  std::vector<u32> aligned((blob.size() + 3) / 4);
  std::memcpy(aligned.data(), blob.data(), blob.size());
  EXPECT_TRUE(LanguageModelParser::validate(reinterpret_cast<const u8*>(aligned.data()), blob.size()));
  // Set 1: state 0 empty, 64 units of two Gaussians, three silence states.
  const size_t set1 = 16;
  const i32 s1 = at32(blob, set1), g1 = at32(blob, set1 + 4);
  ASSERT_EQ(s1, 68);
  // A 12-byte set header is followed by one 4-byte entry per state and then by the Gaussian
  // counts. With 68 states, the count of state 0 is at 16 + 12 + 272 = 300 and that of state 1 at
  // 304.
  EXPECT_EQ(at32(blob, set1 + 12 + 4 * 68), 0);  // count of state 0
  for (int s = 1; s < s1; ++s) EXPECT_EQ(at32(blob, set1 + 12 + 4 * 68 + 4 * static_cast<size_t>(s)), 2) << s;
  // Set 2 follows: at least two states, state 1 (the filler) with a Gaussian.
  const size_t set2 = set1 + 12 + 8 * static_cast<size_t>(s1) + 4 * static_cast<size_t>(g1) * (1 + 2 * kDim);
  const i32 s2 = at32(blob, set2);
  ASSERT_GE(s2, 2);
  EXPECT_GE(at32(blob, set2 + 12 + 4 * static_cast<size_t>(s2) + 4), 1);
  const std::string text(blob.begin(), blob.end());
  // The terminator is part of the search, so a longer name that merely begins with one of these
  // does not match.
  for (const char* name : {"ST_sp_2_1", "ST_sp_3_1", "ST_sp_4_1"})
    EXPECT_NE(text.find(std::string(name) + '\0'), std::string::npos) << name;
}

class UdkEnrollmentEndToEnd : public ::testing::Test {
 protected:
  // Destroyed even when a fatal assertion ends the test early, so a parameter override cannot leak
  // into the next test.
  ParamsGuard guard;
};

TEST_F(UdkEnrollmentEndToEnd, KeywordAndPairAreBuilt) {
  Enrolled e(kTarget, kTarget);
  ASSERT_EQ(e.keywordStatus, 0u);
  ASSERT_EQ(e.userStatus, 0u);
  const _TBX_KeywordModelTypeV5& km = e.keyword.model->v5.keyword_model;
  EXPECT_GE(static_cast<u16>(km.keyword_model_number_states_per_keywords[0]), 10);
  const i32 active = e.pair.findActiveUserId(0, 0);
  ASSERT_GE(active, 0);
  zeb::vector<float> row;
  ASSERT_EQ(e.pair.getUserThresholds(active, row), 0u);
  bool nonZero = false;
  for (float v : row) nonZero = nonZero || v != 0.0f;
  EXPECT_TRUE(nonZero);
  EXPECT_GT(e.matching, 0);
}

TEST_F(UdkEnrollmentEndToEnd, KeywordRunsDetectTheKeywordWhereItEnds) {
  Enrolled e(kTarget, kTarget);
  ASSERT_EQ(e.keywordStatus, 0u);
  int hits = 0;
  const std::vector<std::string> held = heldOut(kTarget, true);
  for (size_t i = 0; i < held.size(); ++i) {
    const Take t = take(held[i], 50 + static_cast<u32>(i));
    const Enrolled::Run r = e.run(xmo::KENVAR_RUN_KEYWORD, t);
    ASSERT_EQ(r.status, 0u) << held[i];
    // A high level alone is not a hit: the reported end must also lie within 25 frames of the
    // take's last frame. For a last frame of 140, ends from 115 to 165 count.
    const bool hit = r.level >= kAccept && std::abs(r.end - t.lastFrame) <= 25;
    hits += hit ? 1 : 0;
  }
  EXPECT_GE(hits, 3);
  int false_hits = 0;
  const std::vector<std::string> others = {clip(kTarget, "hello_there", 160, 50, 100),
                                           clip(kTarget, "what_time_is_it", 150, 45, 110),
                                           clip(kTarget, "turn_on_the_lights", 170, 55, 90),
                                           clip(kTarget, "hello_there", 145, 58, 100)};
  for (size_t i = 0; i < others.size(); ++i) {
    const Enrolled::Run r = e.run(xmo::KENVAR_RUN_KEYWORD, take(others[i], 70 + static_cast<u32>(i)));
    ASSERT_EQ(r.status, 0u) << others[i];
    // Distractors have no correct end position, so the level alone makes a false hit.
    false_hits += r.level >= kAccept ? 1 : 0;
  }
  EXPECT_LE(false_hits, 1);
}

// The two distant impostors are rejected; the close one (same accent, male) scores below every
// clean target take.
TEST_F(UdkEnrollmentEndToEnd, UserRunsAcceptTheTargetAndRejectImpostors) {
  Enrolled e(kTarget, kTarget);
  ASSERT_EQ(e.userStatus, 0u);
  const Enrolled::Tally target = e.users(heldOut(kTarget, true));
  EXPECT_GE(target.accepted, 3);
  // Guards the min_element call below, which must not be dereferenced on an empty list.
  ASSERT_GE(target.scores.size(), 3u);
  EXPECT_LE(e.users(heldOut("en_gb_f2", false)).accepted, 1);
  EXPECT_LE(e.users(heldOut("en_us_f4", false)).accepted, 1);
  const Enrolled::Tally close = e.users(heldOut("en_us_m7", false));
  // The minimum covers whichever target takes were scored, including the noisy one. Impostor takes
  // without a score are absent from the list and need no comparison.
  for (double v : close.scores) EXPECT_LT(v, *std::min_element(target.scores.begin(), target.scores.end()));
}

TEST_F(UdkEnrollmentEndToEnd, EnrolledWithAnImpostorTheOutcomeReverses) {
  // The keyword still comes from the target's voice and only the enrolled user changes, so a
  // reversed outcome must come from the user model.
  Enrolled e(kTarget, "en_us_m7");
  ASSERT_EQ(e.userStatus, 0u);
  EXPECT_GE(e.users(heldOut("en_us_m7", false)).accepted, 3);
  EXPECT_LE(e.users(heldOut(kTarget, true)).accepted, 1);
}

// With MAP keeping the background means, target and impostor scores no longer separate.
TEST_F(UdkEnrollmentEndToEnd, WithoutAdaptationTheSeparationCollapses) {
  double gap[2] = {0.0, 0.0};
  for (const int frozen : {0, 1}) {
    ParamParserSingleton::destroyInstance();
    // Must be set before Enrolled is constructed, since enrollment happens in its constructor. In
    // MAP adaptation the data's share of a mean is n / (tau + n), so 300 frames against 1e9 move
    // it by about 3e-7 of the distance.
    if (frozen) ParamParserSingleton::getInstance()->setFloat("xmo_tau_for_udk", 1e9f);
    Enrolled e(kTarget, kTarget);
    ASSERT_EQ(e.userStatus, 0u);
    const Enrolled::Tally target = e.users(heldOut(kTarget, true));
    Enrolled::Tally impostors;
    for (const char* imp : kImpostors) {
      const Enrolled::Tally t = e.users(heldOut(imp, false));
      impostors.scores.insert(impostors.scores.end(), t.scores.begin(), t.scores.end());
    }
    ASSERT_FALSE(target.scores.empty());
    ASSERT_FALSE(impostors.scores.empty());
    gap[frozen] = target.mean() - impostors.mean();
  }
  EXPECT_GT(gap[0], 2.0);
  // The bound is relative and ignores sign: if the adapted gap is 5, the frozen gap must stay
  // within 0.5 of zero.
  EXPECT_LT(std::fabs(gap[1]), 0.1 * gap[0]) << gap[0] << " " << gap[1];
}

TEST_F(UdkEnrollmentEndToEnd, CreationTwiceGivesTheSameBytes) {
  // Both are built in one process, so state left behind by the first creation would show up as a
  // byte difference in the second.
  Enrolled a(kTarget, kTarget), b(kTarget, kTarget);
  ASSERT_EQ(a.userStatus, 0u);
  ASSERT_EQ(b.userStatus, 0u);
  EXPECT_EQ(a.bytes(a.keyword), b.bytes(b.keyword));
  EXPECT_EQ(a.bytes(a.pair), b.bytes(b.pair));
}

}  // namespace
