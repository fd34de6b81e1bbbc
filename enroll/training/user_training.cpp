// User keyword model training, predefined and user-defined keywords.
#include "enroll/training/user_training.h"

#include <memory>

#include "ParamParser.h"
#include "enroll/adapt/GmmAdapt.h"
#include "enroll/runs/user_keyword_runs.h"
#include "enroll/scores/user_scores.h"
#include "model/edit/tbx_register.h"
#include "tbx/tbx_model.h"

namespace xmo {
namespace {

// Trains a user's GMM pair for a keyword inside a copy of the keyword model. The main path copies
// the input into the output, registers the user and the pair there, mixes noise into the
// recordings, adapts both GMMs on the mixed copies, stores them back and only then scores with the
// result. The user-defined path first cuts every recording to one speech segment, runs the same
// training on those segments, and fills the user threshold table from the scores it gets back. A
// non-zero status from any step ends the call at once, and the output keeps whatever had been
// written by then.
constexpr float kAbnormalScore = -500.0f;

// Registration and activation results of the model edits, as training statuses.
struct CodeStatus {
  u32 code, status;
};
// A code that is not listed here falls through to status 1 in registrationStatus: 16 gives 5,
// while 5 gives 1.
constexpr CodeStatus kRegistrationStatus[] = {
    {0, 0}, {2, 6}, {7, 2}, {8, 2}, {9, 23}, {11, 13}, {12, 3}, {13, 4},
    {15, 7}, {16, 5}, {17, 19}, {18, 8}, {19, 8},
};

// 0, 2 without a model, 6 for another version.
u32 model_check(const KenvarSoundModel& m) {
  if (m.model == nullptr) return 2;
  return isInvalidModelVersion(m.model) ? 6 : 0;
}

u32 register_pair(KenvarSoundModel& out, const char* keyword, const char* user) {
  // A user the model already knows is not registered again; only the keyword/user pair is
  // activated for them.
  if (out.findUserIdByName(user) < 0) {
    if (const u32 rc = model_check(out)) return rc;
    if (const u32 rc = registrationStatus(tbx_model_register_user_v5(out.model, user), false)) return rc;
  }
  // For a user who was already present this is the only model check, as the one above is skipped
  // along with the registration.
  if (const u32 rc = model_check(out)) return rc;
  return registrationStatus(tbx_model_register_active_user_v5(out.model, keyword, user), true);
}

void score_all(KenvarSoundModel& model, const zeb::vector<KenvarUserRecording>& list, char* keyword, char* user,
               zeb::vector<short>& levels, zeb::vector<float>& userScores) {
  // Level and score restart at 0 for each recording, so nothing carries over from the one before,
  // and one entry is appended to both lists per recording.
  for (u32 i = 0; i < list.size(); ++i) {
    short level = 0;
    float score = 0.0f;
    int end = 0;
    runsUserKeywordDetection(KENVAR_RUN_KEYWORD_USER, model, list[i], keyword, user, &level, &score, &end);
    levels.push_back(level);
    userScores.push_back(score);
  }
}

}  // namespace

u32 registrationStatus(u32 code, bool activation) {
  // Tested before the table, which maps 15 to 7: that answer is meant for user registration, not
  // for activation.
  if (activation && code == 15) return 0;
  for (const CodeStatus& c : kRegistrationStatus) {
    if (c.code == code) return c.status;
  }
  return 1;
}

KenvarUserRecording peakNormalised(const KenvarUserRecording& recording) {
  KenvarUserRecording copy = recording.clone();
  short* x = copy.samples.get();
  i32 peak = 0;
  for (u32 i = 0; i < copy.numSamples; ++i) {
    // Widened to 32 bits before the sign change, so a sample of -32768 counts as 32768.
    const i32 a = x[i] < 0 ? -static_cast<i32>(x[i]) : x[i];
    if (a > peak) peak = a;
  }
  // A peak of 0 would be the divisor below.
  if (peak == 0) return copy;
  // The product is at most 32768 x 32768 = 2^30 in magnitude and fits i32. With peak 100, a sample
  // of -50 becomes -1638400 / 400 = -4096.
  for (u32 i = 0; i < copy.numSamples; ++i) x[i] = static_cast<short>(static_cast<i32>(x[i]) * 32768 / (4 * peak));
  return copy;
}

u32 createUserKeywordModel(KenvarSoundModel& in, char* keyword, char* user,
                           zeb::vector<KenvarUserRecording>& recordings, KenvarSoundModel& out,
                           zeb::vector<short>& levels, zeb::vector<float>& userScores, unsigned normaliseRecordings,
                           unsigned skipAbnormalCheck, unsigned augmentCount, ada_params* ada,
                           kenvar_noise_mix_purpose purpose, zeb::vector<float> snrs) {
  if (keyword == nullptr || user == nullptr || recordings.size() == 0) return 2;
  if (out.assignFrom(in) != 0) return 2;
  const i32 k = out.findKeywordIdByName(keyword);
  if (k < 0) return 3;
  if (out.isUserDefinedKeyword(k)) return 20;
  // Registration comes before the pair's GMMs are fetched and stored by name below.
  if (const u32 rc = register_pair(out, keyword, user)) return rc;

  zeb::vector<KenvarUserRecording> clean;
  for (u32 i = 0; i < recordings.size(); ++i)
    clean.push_back(normaliseRecordings != 0 ? peakNormalised(recordings[i]) : recordings[i]);

  const ParamParser* store = ParamParserSingleton::getInstance();
  const float tauZad = store->getFloat("xmo_tau_for_zad", 0.0f);
  const float tauUdk = store->getFloat("xmo_tau_for_udk", 0.0f);
  zeb::vector<KenvarUserRecording> mixed;
  mixNoise(purpose, clean, mixed, normaliseRecordings, augmentCount, ada, snrs);

  KenvarTrainedUserModel userModel, secondModel;
  out.getTrainedUserData(keyword, user, userModel, secondModel);
  // Tested after registration, so with another purpose the output already holds the pair, but its
  // GMMs are not adapted.
  if (purpose != KENVAR_NOISE_MIX_PREDEFINED_KEYWORD && purpose != KENVAR_NOISE_MIX_USER_DEFINED_KEYWORD) return 1;
  {
    GmmAdapt userAdapter, secondAdapter;
    userAdapter.setR(purpose == KENVAR_NOISE_MIX_USER_DEFINED_KEYWORD ? tauUdk : tauZad);
    userAdapter.init(userModel);
    secondAdapter.setR(tauZad);
    secondAdapter.init(secondModel);
    // One pass feeds both adapters; the models are updated only after the last recording has been
    // accumulated.
    for (u32 i = 0; i < mixed.size(); ++i) runAdaptation(userAdapter, secondAdapter, mixed[i], true);
    userAdapter.updateModel(1.0f);
    secondAdapter.updateModel(-0.001f);
    userAdapter.getTrainedUserModel(userModel);
    secondAdapter.getTrainedUserModel(secondModel);
  }
  // Stored before scoring, because score_all runs detection on the output model.
  out.setTrainedUserData(keyword, user, userModel, secondModel);

  score_all(out, clean, keyword, user, levels, userScores);
  if (purpose == KENVAR_NOISE_MIX_USER_DEFINED_KEYWORD) score_all(out, mixed, keyword, user, levels, userScores);

  const float ratio = store->getFloat(purpose == KENVAR_NOISE_MIX_USER_DEFINED_KEYWORD
                                          ? "xmo_udk_abnormal_user_score_ratio_threshold"
                                          : "xmo_zad_abnormal_user_score_ratio_threshold",
                                      purpose == KENVAR_NOISE_MIX_USER_DEFINED_KEYWORD ? 0.2f : 0.5f);
  const u64 n = userScores.size();
  // Truncated towards zero: 3 scores at ratio 0.5 give 1, so a single abnormal score is enough for
  // status 22; 6 scores need 3.
  const i64 limit = static_cast<i64>(ratio * static_cast<float>(n));
  i64 abnormal = 0;
  for (u64 i = 0; i < n; ++i) abnormal += userScores[i] < kAbnormalScore ? 1 : 0;
  return abnormal >= limit && skipAbnormalCheck == 0 ? 22 : 0;
}

u32 createUserKeywordModelForUserDefinedKeyword(KenvarSoundModel& model, char* keyword, char* user,
                                                kenvar_epd_params* epd, zeb::vector<KenvarUserRecording>& recordings,
                                                ada_params* ada, KenvarSoundModel& out, short& matchingScore) {
  // An empty list does not return here. It passes the loop untouched and gets status 2 from
  // createUserKeywordModel.
  if (recordings.size() == 0) matchingScore = 0;
  std::unique_ptr<endpoint_detector_param_type> params(EndPointDetection::createEpdParamsForBatch(epd));
  if (!params) return 2;
  const int guard = ParamParserSingleton::getInstance()->getInt32("xmo_zad_num_guard_frames_for_user_verification", 30);

  zeb::vector<KenvarUserRecording> selected;
  for (u32 r = 0; r < recordings.size(); ++r) {
    const zeb::vector<KenvarUserRecordingSegment> segments =
        KenvarUserRecordingSpliter::split(recordings[r], params.get(), guard);
    if (segments.size() == 0) return 14;
    i64 chosen = -1;
    short best = 0;
    for (u32 s = 0; s < segments.size(); ++s) {
      // Written as a negated comparison so that a NaN ratio is rejected too, as is one equal to
      // the threshold.
      if (!(segments[s].snr > params->snrThresholds)) continue;
      short level = 0;
      runsUserKeywordDetection(KENVAR_RUN_KEYWORD, model, segments[s].recording, keyword, user, &level);
      // The first segment above the threshold is taken whatever its level, even 0 or less. Levels
      // 40, 55, 55 choose the second.
      if (chosen < 0 || level > best) {
        chosen = s;
        best = level;
      }
    }
    if (chosen < 0) return 15;
    selected.push_back(segments[static_cast<u32>(chosen)].recording);
  }

  zeb::vector<short> levels;
  zeb::vector<float> userScores;
  const u32 count = selected.size();
  if (const u32 rc = createUserKeywordModel(model, keyword, user, selected, out, levels, userScores, 0, 0, count, ada,
                                            KENVAR_NOISE_MIX_USER_DEFINED_KEYWORD, zeb::vector<float>())) {
    return rc;
  }
  if (const u32 rc = fillLinearUserScoreV5ForUserDefinedKeyword(out, keyword, user, userScores)) return rc;
  short score = 0;
  getUserMatchingScore(out, keyword, user, recordings, 0, count, score);
  // Reached only after the training and the table succeeded; earlier failures leave the caller's
  // value alone, except for the 0 set for an empty list.
  matchingScore = score;
  return 0;
}

}  // namespace xmo
