// User keyword model training: the status table of both operations, the registration-result
// table, peak normalisation, the abnormal-score check and the adapted means against a
// double-precision reference over the augmented frames.
#include "enroll/training/user_training.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "EndPointDetection.h"
#include "KenvarAudioFeatureBuffer.h"
#include "KenvarSoundModel.h"
#include "ParamParser.h"
#include "enroll/features/RudirEredazFeatureExtraction.h"
#include "enroll/plan/noise_plan.h"
#include "support/gmm_engine_fixture.h"
#include "support/gmm_model_builder.h"
#include "support/model_builder.h"

namespace {

// Drops the parameter singleton before and after a test, so a value set in one test, such as the
// abnormal-score ratio, can't reach the next. Declare it first in the test body, so that it is
// destroyed last.
struct StoreGuard {
  StoreGuard() { ParamParserSingleton::destroyInstance(); }
  ~StoreGuard() { ParamParserSingleton::destroyInstance(); }
};

// Keeps the serialized bytes next to the model parsed from them. Members are destroyed in reverse
// order, so the bytes outlive the model even if it still points into them. Tests check rc before
// they use the model.
struct Loaded {
  explicit Loaded(std::vector<u8> b) : bytes(std::move(b)) { rc = m.readFrom(bytes.data(), static_cast<u32>(bytes.size())); }
  std::vector<u8> bytes;
  KenvarSoundModel m;
  u32 rc;
};

// A frame here is 160 samples, so 120 frames make 19200 samples. Different seeds give the tests
// recordings that are not copies of each other.
KenvarUserRecording speech(u32 frames, u32 seed) {
  const std::vector<i16> pcm = kvtest::speech_like_pcm(160 * frames, seed);
  return KenvarUserRecording(pcm.data(), static_cast<u32>(pcm.size()));
}
KenvarUserRecording silence(u32 frames) {
  const std::vector<i16> pcm(160 * frames, 0);
  return KenvarUserRecording(pcm.data(), static_cast<u32>(pcm.size()));
}

// The constant-score model: "hello there" fires on loud input, its pair (user 0) verifies at
// 4.0 whatever the means (inverse variances 0), so its scores survive training.
std::vector<u8> constant_model() {
  kvtest::ConstantScoreRecipe r;
  r.users = 1;
  return kvtest::constant_score_model(r);
}

// What one training call returned: its status, and the two vectors it appends to, with one level
// and one score per recording when training gets as far as scoring.
struct Training {
  u32 rc;
  zeb::vector<short> levels;
  zeb::vector<float> scores;
};

// Runs one training call with empty output vectors and a recording count equal to the list. The
// names are copied into strings because the call takes writable char pointers, while a null name
// is still passed on as null so that the argument checks can be tested. The purpose is a plain
// number so that a value outside the enum can be passed too.
Training train(KenvarSoundModel& in, KenvarSoundModel& out, const char* keyword, const char* user,
               const std::vector<KenvarUserRecording>& recs, unsigned skip = 0, u32 purpose = 0) {
  std::string k = keyword ? keyword : "", u = user ? user : "";
  zeb::vector<KenvarUserRecording> list;
  for (const auto& r : recs) list.push_back(r);
  Training t;
  t.rc = xmo::createUserKeywordModel(in, keyword ? k.data() : nullptr, user ? u.data() : nullptr, list, out, t.levels,
                                     t.scores, 0, skip, static_cast<unsigned>(list.size()), nullptr,
                                     static_cast<xmo::kenvar_noise_mix_purpose>(purpose), zeb::vector<float>());
  return t;
}

// The flag selects the activation column. Of the codes listed, 15 alone depends on it: it becomes
// 7 for a registration but 0, success, for an activation. Codes without a mapping of their own,
// such as 3, 14 and 20, collapse to 1.
TEST(UserTraining, RegistrationResultTable) {
  struct Case {
    u32 code, registration, activation;
  };
  const Case cases[] = {{0, 0, 0},  {2, 6, 6},  {7, 2, 2},  {8, 2, 2},  {9, 23, 23}, {11, 13, 13}, {12, 3, 3},
                        {13, 4, 4}, {15, 7, 0}, {16, 5, 5}, {17, 19, 19}, {18, 8, 8}, {19, 8, 8},   {1, 1, 1},
                        {3, 1, 1},  {14, 1, 1}, {20, 1, 1}};
  for (const Case& c : cases) {
    EXPECT_EQ(xmo::registrationStatus(c.code, false), c.registration) << c.code;
    EXPECT_EQ(xmo::registrationStatus(c.code, true), c.activation) << c.code;
  }
}

// Each sample is multiplied by 32768 and divided by four times the largest magnitude, so the peak
// lands on 8192: 100 x 32768 / 400 = 8192. A peak of -32768 has a magnitude that does not fit in
// 16 bits, and an all-zero recording has no peak to divide by, so both have a case.
TEST(UserTraining, PeakNormalisation) {
  struct Case {
    std::vector<i16> in, want;
  };
  const Case cases[] = {
      {{100, -50, 25, 0}, {8192, -4096, 2048, 0}},
      {{-32768, 16384, 3}, {-8192, 4096, 0}},
      {{0, 0}, {0, 0}},
      {{7, -3}, {8192, -3510}},  // -3 x 32768 / 28 = -3510.86, toward zero
  };
  for (const Case& c : cases) {
    const KenvarUserRecording r(c.in.data(), static_cast<u32>(c.in.size()));
    const KenvarUserRecording n = xmo::peakNormalised(r);
    EXPECT_EQ(std::vector<i16>(n.samples.get(), n.samples.get() + n.numSamples), c.want);
    EXPECT_EQ(std::vector<i16>(r.samples.get(), r.samples.get() + r.numSamples), c.in);  // not changed
  }
}

TEST(UserTraining, Statuses) {
  StoreGuard g;
  Loaded c(constant_model());
  ASSERT_EQ(c.rc, 0u);
  kvtest::ModelBuilder b;
  b.keyword("hello there");
  b.keyword("wake up").user_defined();
  Loaded udk(b.build());
  ASSERT_EQ(udk.rc, 0u);
  const std::vector<KenvarUserRecording> three = {speech(120, 3), speech(120, 4), speech(120, 5)};
  // The silent recording sits in the middle, so its score must appear at index 1 without shifting
  // the scores of its neighbours.
  const std::vector<KenvarUserRecording> abnormal = {speech(120, 3), silence(120), speech(120, 5)};
  const std::vector<KenvarUserRecording> single = {speech(120, 3)};
  struct Case {
    const char* name;
    KenvarSoundModel* in;
    const char* keyword;
    const char* user;
    const std::vector<KenvarUserRecording>* recs;
    unsigned skip;
    u32 purpose;
    u32 want;
  };
  const std::vector<KenvarUserRecording> none;
  // Status 22 means that the number of abnormal scores has reached a limit, which is a truncated
  // share of all scores. With three recordings the limit is 1, so one silent recording is enough.
  // With a single one the limit is 0, which even zero abnormal scores reach. A nonzero skip turns
  // the same recordings into a success.
  const Case cases[] = {
      {"null keyword", &c.m, nullptr, "user 0", &three, 0, 0, 2},
      {"null user", &c.m, "hello there", nullptr, &three, 0, 0, 2},
      {"no recordings", &c.m, "hello there", "user 0", &none, 0, 0, 2},
      {"unknown keyword", &c.m, "good night", "user 0", &three, 0, 0, 3},
      {"user-defined keyword", &udk.m, "wake up", "alice", &three, 0, 0, 20},
      {"active pair trained again", &c.m, "hello there", "user 0", &three, 0, 0, 0},
      {"one of three abnormal", &c.m, "hello there", "user 0", &abnormal, 0, 0, 22},
      {"one of three abnormal, skipped", &c.m, "hello there", "user 0", &abnormal, 1, 0, 0},
      {"a single recording", &c.m, "hello there", "user 0", &single, 0, 0, 22},
      {"unknown purpose", &c.m, "hello there", "user 0", &three, 0, 2, 1},
      {"a new user is registered", &udk.m, "hello there", "alice", &three, 1, 0, 0},
  };
  // Both input models serve several rows, so training must leave its input alone and put the new
  // user and means into the fresh output model.
  for (const Case& k : cases) {
    KenvarSoundModel out;
    const Training t = train(*k.in, out, k.keyword, k.user, *k.recs, k.skip, k.purpose);
    EXPECT_EQ(t.rc, k.want) << k.name;
    if (k.want == 20) {
      // The refusal of a user-defined keyword must come without the user having been registered in
      // the output.
      EXPECT_LT(out.findUserIdByName("alice"), 0) << k.name;
    }
    // Status 22 is a verdict on the scores, not an abort: the output model still holds the active
    // pair and both vectors are filled, just as on success.
    if (k.want == 0 || k.want == 22) {
      EXPECT_EQ(t.levels.size(), k.recs->size()) << k.name;
      ASSERT_EQ(t.scores.size(), k.recs->size()) << k.name;
      EXPECT_GE(out.findActiveUserId(0, static_cast<u16>(out.findUserIdByName(k.user))), 0) << k.name;
    }
    // Limited to the constant-score model, because the other model's scores do depend on the
    // trained means and have no fixed value to compare with.
    if (k.recs == &three && k.want == 0 && k.in == &c.m) {
      for (u32 i = 0; i < 3; ++i) EXPECT_EQ(t.scores[i], 4.0f) << k.name;
    }
    if (k.recs == &abnormal) {
      EXPECT_EQ(t.scores[1], -1e10f) << k.name;  // silence: the core processes no frame
      EXPECT_EQ(t.scores[0], 4.0f) << k.name;
    }
  }
}

TEST(UserTraining, OutputVectorsAreAppendedAndCounted) {
  StoreGuard g;
  Loaded c(constant_model());
  // Two abnormal scores already held: N = 2 + 2, limit 2, A = 2 + 0.
  zeb::vector<short> levels;
  zeb::vector<float> scores;
  levels.push_back(5);
  levels.push_back(6);
  scores.push_back(-600.0f);
  scores.push_back(-501.0f);
  zeb::vector<KenvarUserRecording> list;
  list.push_back(speech(120, 3));
  list.push_back(speech(120, 4));
  char keyword[] = "hello there", user[] = "user 0";
  KenvarSoundModel out;
  // The count argument covers the two new recordings only; the scores already held enter the check
  // through the vector. Two abnormal scores out of four reach the limit of 2, hence 22, although
  // both new scores are normal.
  EXPECT_EQ(xmo::createUserKeywordModel(c.m, keyword, user, list, out, levels, scores, 0, 0, 2, nullptr,
                                        xmo::KENVAR_NOISE_MIX_PREDEFINED_KEYWORD, zeb::vector<float>()),
            22u);
  ASSERT_EQ(scores.size(), 4u);
  // Old entries stay in front and new ones follow, so index 2 is the first new level. A score of
  // 4.0 maps to level 99 here.
  EXPECT_EQ(levels[0], 5);
  EXPECT_EQ(levels[2], 99);
  EXPECT_EQ(scores[3], 4.0f);
  // The ratio from the store: 0.9 x 4 = 3.6, limit 3.
  ParamParserSingleton::getInstance()->setFloat("xmo_zad_abnormal_user_score_ratio_threshold", 0.9f);
  // Drops the two scores appended by the first call, so N is 4 again. The same two abnormal scores
  // now stay below the limit of 3 and the call succeeds.
  scores.resize(2);
  EXPECT_EQ(xmo::createUserKeywordModel(c.m, keyword, user, list, out, levels, scores, 0, 0, 2, nullptr,
                                        xmo::KENVAR_NOISE_MIX_PREDEFINED_KEYWORD, zeb::vector<float>()),
            0u);
}

// A model whose user GMMs have real inverse variances: "hello there" with 4 user Gaussians.
std::vector<u8> gaussian_model() {
  kvtest::ModelBuilder b;
  b.keyword("hello there").states(3);
  b.user_gaussians(4);
  return b.build();
}

// Occupancy-weighted means of every mode-1 frame of the copies under the GMM's posteriors.
std::vector<std::vector<double>> weighted_means(const KenvarTrainedUserModel& gmm,
                                                const zeb::vector<KenvarUserRecording>& copies, double* frames) {
  const u32 G = gmm.weights.size(), D = gmm.means[0].size();
  std::vector<std::vector<double>> sums(G, std::vector<double>(D, 0.0));
  std::vector<double> occ(G, 0.0);
  *frames = 0;
  for (u32 c = 0; c < copies.size(); ++c) {
    // A new extractor for each copy keeps any state of one recording out of the features of the
    // next.
    RudirEredazFeatureExtraction fx;
    fx.Init();
    const KenvarAudioFeatureBuffer buf = fx.ExtractionFeatures(copies[c], 1);
    fx.Release();
    for (u32 f = 0; f < buf.getNumFrames(); ++f) {
      std::vector<double> x(D), s(G);
      // Features are fixed-point numbers with 2048 steps per unit, while the model's means are on
      // the unit scale.
      for (u32 d = 0; d < D; ++d) x[d] = buf.features[f][d] / 2048.0;
      double best = -1e300;
      for (u32 g = 0; g < G; ++g) {
        double m = 0;
        for (u32 d = 0; d < D; ++d) m += (x[d] - gmm.means[g][d]) * (x[d] - gmm.means[g][d]) * gmm.invvars[g][d];
        // The stored weight is added to the squared distance before the factor -0.5, so it acts as
        // a cost on a -2 log scale: a larger value makes the Gaussian less likely.
        s[g] = -0.5 * (gmm.weights[g] + m);
        best = std::max(best, s[g]);
      }
      double total = 0;
      // Subtracting the best score makes the largest term exp(0) = 1, so the total can't underflow
      // to zero. Scores of -1000 and -1001 would both give 0 directly; relative to the best they
      // give 1 and 0.368, which are posteriors of 0.731 and 0.269.
      for (u32 g = 0; g < G; ++g) total += (s[g] = std::exp(s[g] - best));
      for (u32 g = 0; g < G; ++g) {
        occ[g] += s[g] / total;
        for (u32 d = 0; d < D; ++d) sums[g][d] += s[g] / total * x[d];
      }
      *frames += 1;
    }
  }
  for (u32 g = 0; g < G; ++g) {
    // A Gaussian that no frame occupies keeps its old mean; dividing would give 0 / 0.
    if (occ[g] <= 0) {
      for (u32 d = 0; d < D; ++d) sums[g][d] = gmm.means[g][d];
    } else {
      for (u32 d = 0; d < D; ++d) sums[g][d] /= occ[g];
    }
  }
  return sums;
}

TEST(UserTraining, MeansAreTheWeightedMeansOfTheAugmentedFrames) {
  StoreGuard g;
  Loaded l(gaussian_model());
  ASSERT_EQ(l.rc, 0u);
  char keyword[] = "hello there", user[] = "alice";
  // The pair as registration makes it: both GMMs start from the keyword's background model.
  KenvarSoundModel ref;
  // Registration is done on a copy, so that the loaded model still lacks the user and the training
  // call below has to register it itself. The user must exist before the pair can be made.
  ASSERT_EQ(ref.assignFrom(l.m), 0u);
  ASSERT_EQ(ref.registerNewUser(user), 0u);
  ASSERT_EQ(ref.registerNewActiveUserModel(keyword, user), 0u);
  KenvarTrainedUserModel before, beforeSecond;
  ASSERT_EQ(ref.getTrainedUserData(keyword, user, before, beforeSecond), 0u);

  zeb::vector<KenvarUserRecording> recs;
  recs.push_back(speech(150, 11));
  zeb::vector<KenvarUserRecording> copies;
  // The noise arguments match those of the training call below. The reference holds only if both
  // calls produce the same copies, so a change to one must be made to the other.
  xmo::mixNoise(xmo::KENVAR_NOISE_MIX_PREDEFINED_KEYWORD, recs, copies, 0, 1, nullptr, zeb::vector<float>());
  ASSERT_GT(copies.size(), 1u);
  double frames = 0;
  const auto want = weighted_means(before, copies, &frames);
  ASSERT_GT(frames, 100.0);

  KenvarSoundModel out;
  zeb::vector<short> levels;
  zeb::vector<float> scores;
  // One recording: limit 0, so 22, and the trained model is kept.
  EXPECT_EQ(xmo::createUserKeywordModel(l.m, keyword, user, recs, out, levels, scores, 0, 0, 1, nullptr,
                                        xmo::KENVAR_NOISE_MIX_PREDEFINED_KEYWORD, zeb::vector<float>()),
            22u);
  KenvarTrainedUserModel after, afterSecond;
  ASSERT_EQ(out.getTrainedUserData(keyword, user, after, afterSecond), 0u);
  ASSERT_EQ(after.means.size(), before.means.size());
  int moved = 0;
  for (u32 gi = 0; gi < after.means.size(); ++gi) {
    for (u32 d = 0; d < after.means[gi].size(); ++d) {
      // The tolerance is one fixed-point step plus 0.1 % of the value, to cover rounding and
      // single precision: a mean of 2.0 may be off by about 0.0025.
      EXPECT_NEAR(after.means[gi][d], want[gi][d], 1.0 / 2048 + 1e-3 * std::fabs(want[gi][d])) << gi << " " << d;
      // Counts the coordinates that moved by more than two fixed-point steps. Without this, a
      // training that changed nothing could pass if the reference happened to lie close to the
      // starting means.
      moved += std::fabs(after.means[gi][d] - before.means[gi][d]) > 2.0 / 2048 ? 1 : 0;
    }
    EXPECT_EQ(after.weights[gi], before.weights[gi]);
    EXPECT_EQ(after.invvars[gi][0], before.invvars[gi][0]);
  }
  EXPECT_GT(moved, 0);
  // The second GMM moves only slightly, away from the frames.
  for (u32 gi = 0; gi < afterSecond.means.size(); ++gi)
    for (u32 d = 0; d < afterSecond.means[gi].size(); ++d)
      EXPECT_NEAR(afterSecond.means[gi][d], beforeSecond.means[gi][d], 0.05) << gi << " " << d;
}

TEST(UserTraining, UserDefinedKeywordVariant) {
  StoreGuard g;
  Loaded c(constant_model());
  ASSERT_EQ(c.rc, 0u);
  std::unique_ptr<endpoint_detector_param_type> defaults(EndPointDetection::createDefaultEpdParamsForBatch());
  kenvar_epd_params strict;
  static_assert(sizeof strict == sizeof *defaults);
  // The public settings and the detector's own are separate types, so the defaults are copied as
  // bytes, with the size check above as the guard. Only the SNR threshold is then changed, to a
  // level the recording can't reach.
  std::memcpy(&strict, defaults.get(), sizeof strict);
  strict.snrThresholds = 1000.0f;
  // Speech between two pauses.
  std::vector<i16> pcm(160 * 60, 0);
  // With 60 silent frames on each side, the 100-frame burst gives a recording of 220 frames, or
  // 35200 samples, in which the endpoint detector can find both a start and an end.
  const std::vector<i16> burst = kvtest::speech_like_pcm(160 * 100, 7);
  pcm.insert(pcm.end(), burst.begin(), burst.end());
  pcm.resize(pcm.size() + 160 * 60, 0);
  const KenvarUserRecording spoken(pcm.data(), static_cast<u32>(pcm.size()));
  struct Case {
    const char* name;
    std::vector<KenvarUserRecording> recs;
    kenvar_epd_params* epd;
    u32 want;
    short score;
  };
  // Two recordings succeed because their copies give at least five scores, which lifts the limit
  // to 1 or more with none abnormal. One recording without speech fails the whole list with 14,
  // even beside a good one; speech that is found but too weak gives 15 instead.
  const Case cases[] = {
      // One recording and its few copies: fewer than five scores, limit trunc(0.2 N) = 0.
      {"one recording", {spoken}, nullptr, 22, -1},
      {"two recordings", {spoken, spoken}, nullptr, 0, 99},
      {"no speech", {spoken, silence(200)}, nullptr, 14, -1},
      {"speech only below the SNR threshold", {spoken}, &strict, 15, -1},
      {"no recordings", {}, nullptr, 2, 0},
  };
  for (const Case& k : cases) {
    zeb::vector<KenvarUserRecording> list;
    for (const auto& r : k.recs) list.push_back(r);
    char keyword[] = "hello there", user[] = "user 0";
    KenvarSoundModel out;
    // Preset to -1 to show whether the call writes it: statuses 22, 14 and 15 leave it alone,
    // while an empty list sets it to 0.
    short score = -1;
    EXPECT_EQ(xmo::createUserKeywordModelForUserDefinedKeyword(c.m, keyword, user, k.epd, list, nullptr, out, score),
              k.want)
        << k.name;
    EXPECT_EQ(score, k.score) << k.name;
    if (k.want == 0) {
      // The table of the pair holds the statistics of the 4.0 scores: its last level is 4.0.
      zeb::vector<float> row;
      ASSERT_EQ(out.getUserThresholds(0, row), 0u);
      EXPECT_EQ(row[99], 4.0f) << k.name;
    }
  }
}

}  // namespace
