// User threshold tables and the user matching score.
#include "enroll/scores/user_scores.h"

#include <android/log.h>

#include <cmath>

#include "ParamParser.h"
#include "enroll/plan/noise_plan.h"
#include "enroll/runs/user_keyword_runs.h"
#include "tbx/tbx_model.h"

namespace xmo {
namespace {

// Turns user scores into threshold tables for a keyword/user pair, and detection levels into one
// matching score. Each fill function resolves the names to a pair, has a separate function compute
// the table without touching the model, and stores the result only if that succeeded. Both tables
// are two joined linear ramps whose break points and coefficients can be overridden in the
// parameter store. The matching score instead makes noise-mixed copies of the recordings, runs
// user detection on each and averages the positive levels.
constexpr u32 kPredefinedLength = 100;
constexpr float kNoScore = -512.0f;

// Break points from the store, the defaults when they do not fit 0 < first < second < length;
// false when the defaults do not fit either.
bool break_points(const char* firstKey, const char* secondKey, int firstDefault, int secondDefault, u32 length,
                  int* first, int* second) {
  const ParamParser* store = ParamParserSingleton::getInstance();
  *first = store->getInt32(firstKey, firstDefault);
  *second = store->getInt32(secondKey, secondDefault);
  // The second point must be a valid index, so 69/99 fits a table of 100 but not one of 99. The
  // stored points are judged as a pair: 60/50 discards both.
  const auto fits = [length](int a, int b) { return 0 < a && a < b && static_cast<i64>(b) < static_cast<i64>(length); };
  if (fits(*first, *second)) return true;
  *first = firstDefault;
  *second = secondDefault;
  return fits(*first, *second);
}

struct Moments {
  u32 n = 0;
  float mean = 0, sigma = 0;
};

// Mean and standard deviation of the positive scores (below `below` when bounded); a variance
// rounded below 0 is 0.
Moments moments(const zeb::vector<float>& scores, bool bounded, float below, float* minimum) {
  Moments m;
  float sum = 0, squares = 0;
  for (u32 i = 0; i < scores.size(); ++i) {
    const float s = scores[i];
    // Written as a negated comparison so that NaN is skipped as well.
    if (!(s > 0) || (bounded && !(s < below))) continue;
    ++m.n;
    sum += s;
    squares += s * s;
    // The minimum is only ever lowered, so the caller has to start it at a high value.
    if (minimum != nullptr && s < *minimum) *minimum = s;
  }
  if (m.n == 0) return m;
  m.mean = sum / static_cast<float>(m.n);
  // Mean of squares minus squared mean: scores 2 and 4 give 10 - 9 = 1, so sigma is 1.
  const float var = squares / static_cast<float>(m.n) - m.mean * m.mean;
  m.sigma = var > 0 ? std::sqrt(var) : 0.0f;
  return m;
}

}  // namespace

i32 resolveUserPair(const KenvarSoundModel& model, const char* keyword, const char* user, i32* keywordIndex) {
  const i32 k = model.findKeywordIdByName(keyword);
  const i32 u = model.findUserIdByName(user);
  // Set before the checks, so a caller also receives the negative index of an unknown keyword.
  if (keywordIndex != nullptr) *keywordIndex = k;
  if (k < 0 || u < 0) return -1;
  return model.findActiveUserId(static_cast<i16>(k), static_cast<u16>(u));
}

u32 predefinedUserThresholds(float seedMean, float seedSpread, const zeb::vector<float>& userScores, float* table) {
  float lowest = 1e20f;
  for (u32 i = 0; i < userScores.size(); ++i) {
    // Scores at or below -512 count as absent and must not become the lowest score.
    if (userScores[i] > kNoScore && userScores[i] < lowest) lowest = userScores[i];
  }
  int first = 0, second = 0;
  if (!break_points("xmo_first_user_score_point", "xmo_second_user_score_point", 60, 99, kPredefinedLength, &first,
                    &second)) {
    return 2;
  }
  const float coef = ParamParserSingleton::getInstance()->getFloat("xmo_user_score_coef_of_sigma", 2.0f);
  // With mean 10, spread 2 and the default factor 2, t1 is 14; at the default break point 60,
  // entry 30 is then 12.
  const float t1 = seedMean + seedSpread * coef;
  // The caller's array is uninitialised, so entries that neither ramp reaches need this zero.
  for (u32 i = 0; i < kPredefinedLength; ++i) table[i] = 0;
  for (int i = 0; i < first; ++i) table[i] = seedMean + (t1 - seedMean) * (static_cast<float>(i) / static_cast<float>(first));
  const int span = second - first;
  for (int j = 0; j < span; ++j)
    table[first + j] = t1 + (lowest - t1) * (static_cast<float>(j) / static_cast<float>(span));
  // The second ramp stops one step short of its target, so the end value is written separately.
  table[kPredefinedLength - 1] = lowest;
  return 0;
}

u32 userDefinedUserThresholds(const zeb::vector<float>& userScores, zeb::vector<float>& table) {
  int first = 0, second = 0;
  if (!break_points("xmo_first_user_score_point_udk_user_threshold", "xmo_second_user_score_point_udk_user_threshold",
                    69, 99, table.size(), &first, &second)) {
    return 2;
  }
  float m = 1e10f;
  Moments st = moments(userScores, false, 0, &m);
  if (st.n > 0) {
    // The bound mirrors the minimum about the mean to drop high outliers. Scores 4, 5, 6 and 13
    // have mean 7 and bound 10, so 13 goes and the mean becomes 5. A single score equals its own
    // bound and nothing is kept, in which case the first statistics stand.
    const Moments kept = moments(userScores, true, 2 * st.mean - m, nullptr);
    if (kept.n > 0) st = kept;
  }
  const ParamParser* store = ParamParserSingleton::getInstance();
  const float alpha = store->getFloat("xmo_udk_user_threshold_alphav", 0.03f);
  const float sScale = store->getFloat("xmo_udk_user_threshold_s_scale", 3.7f);
  const float nstScale = store->getFloat("xmo_udk_user_threshold_nst_scale", 4.6f);
  // The minimum is capped at 5 and sigma is at least 1.5, so even nearly equal scores put t0 at
  // least 7.35 below the first term. Scores 4, 5, 6 give about -4.01.
  const float t0 = 0.5f * 0.74285716f * (std::fmin(m, 5.0f) + st.mean) - 4.9f * std::fmax(st.sigma, 1.5f);
  // With the default parameters, scores 4, 5, 6 give about 0.99, so the table climbs from -4.01
  // through 0.99 to the mean 5.
  const float t1 = 0.5f * (alpha + (1 - alpha) / nstScale) * (m + st.mean) - alpha * sScale * st.sigma;
  for (u32 i = 0; i < table.size(); ++i) table[i] = 0;
  for (int i = 0; i < first; ++i) table[i] = t0 + static_cast<float>(i) * (t1 - t0) / static_cast<float>(first);
  const int span = second - first;
  for (int j = 0; j < span; ++j) table[first + j] = t1 + static_cast<float>(j) * (st.mean - t1) / static_cast<float>(span);
  // The index is in range because break_points accepts only a second point below the table size.
  table[second] = st.mean;
  return 0;
}

u32 fillLinearUserScoreV5(KenvarSoundModel& model, char* keyword, char* user, zeb::vector<float>& userScores) {
  i32 k = -1;
  const i32 pair = resolveUserPair(model, keyword, user, &k);
  if (pair < 0) return 2;
  _UserThresholdSeedTypeV5 seed{};
  model.getUserThresholdSeeds(k, &seed);
  // Seed words are fixed-point with 20 fractional bits: 5242880 is 5.0.
  const float mean = static_cast<float>(seed.words[TBX_SEED_MEAN_WORD].get()) / 1048576.0f;
  const float spread = static_cast<float>(seed.words[TBX_SEED_SPREAD_WORD].get()) / 1048576.0f;
  float table[kPredefinedLength];
  if (predefinedUserThresholds(mean, spread, userScores, table) != 0) return 2;
  // The model's row: the first Lu values, the last one repeated past 100.
  const u32 lu = model.getNumUserThresholds();
  zeb::vector<float> row;
  // The row has at least 100 values even for a smaller Lu; with Lu = 120, entries 100 to 119
  // repeat entry 99.
  row.resize(lu > kPredefinedLength ? lu : kPredefinedLength);
  for (u32 i = 0; i < row.size(); ++i) row[i] = table[i < kPredefinedLength ? i : kPredefinedLength - 1];
  model.setUserThresholds(pair, row);
  return 0;
}

u32 fillLinearUserScoreV5ForUserDefinedKeyword(KenvarSoundModel& model, char* keyword, char* user,
                                               zeb::vector<float>& userScores) {
  const i32 pair = resolveUserPair(model, keyword, user, nullptr);
  if (pair < 0) return 2;
  zeb::vector<float> table;
  table.resize(model.getNumUserThresholds());
  if (userDefinedUserThresholds(userScores, table) != 0) return 2;
  return model.setUserThresholds(pair, table);
}

zeb::vector<float>& fillUserScores(zeb::vector<float>& table, int from, int to, float a, float b) {
  // A negative start is clipped, but the slope still counts from it: from -2 to 2 with a = 0 and b
  // = 4 writes 2 and 3. An empty range never reaches the division.
  for (int i = from < 0 ? 0 : from; i < to && static_cast<u64>(i) < table.size(); ++i)
    table[static_cast<u32>(i)] =
        (b - a) * (static_cast<float>(i - from) / static_cast<float>(to - from)) + a;
  return table;
}

short averagePositiveLevel(const short* levels, u32 count) {
  i32 sum = 0, n = 0;
  for (u32 i = 0; i < count; ++i) {
    // Zero and negative levels do not dilute the mean: 5, 0 and 8 give 13 / 2 = 6.
    if (levels[i] > 0) {
      sum += levels[i];
      ++n;
    }
  }
  return n == 0 ? 0 : static_cast<short>(sum / n);
}

u32 getUserMatchingScore(KenvarSoundModel& model, char* keyword, char* user,
                         zeb::vector<KenvarUserRecording>& recordings, unsigned normaliseRecordings,
                         unsigned augmentCount, short& matchingScore) {
  zeb::vector<KenvarUserRecording> copies;
  mixNoise(KENVAR_NOISE_MIX_MATCHING_SCORE, recordings, copies, normaliseRecordings, augmentCount, nullptr,
           zeb::vector<float>());
  zeb::vector<short> levels;
  for (u32 i = 0; i < copies.size(); ++i) {
    // A failed run leaves this 0 in place, so that copy drops out of the average instead of ending
    // the scoring.
    short level = 0;
    runsUserKeywordDetection(KENVAR_RUN_KEYWORD_USER, model, copies[i], keyword, user, &level);
    levels.push_back(level);
  }
  if (copies.size() != 0) matchingScore = averagePositiveLevel(levels.data(), levels.size());
  __android_log_print(ANDROID_LOG_ERROR, "JNILOG", "MATCHING_SCORE: %d\n",
                      copies.size() != 0 ? static_cast<int>(matchingScore) : 0);
  return 0;
}

}  // namespace xmo
