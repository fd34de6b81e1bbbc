// UserDefinedKeywordCreator: the keyword's threshold table from detection scores, the
// piecewise-linear table through three levels, and re-tuning from one more recording.

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "UserDefinedKeywordCreator.h"
#include "enroll/runs/user_keyword_runs.h"

namespace {

// Levels of the three table points; the table needs at least kLevels levels.
constexpr unsigned kLevel0 = 0, kLevel1 = 69, kLevel2 = 99, kLevels = 100;

// The operating level's threshold: half the mean enrolled score, less the spread term, and never
// below the lowest level's, so the table rises with the level (A stays below C, as 0.38 M is at
// most 0.76 C). Other speech keeps the keyword's score under about half the enrolled mean.
float operatingThreshold(float A, float C, float g, float sd) { return std::max(A, 0.5f * C - g * sd); }

}  // namespace

float UserDefinedKeywordCreator::keywordOnlyScore(const KenvarSoundModel& model, const KenvarUserRecording& recording,
                                                  char* keyword) {
  short level = 0, length = 0;
  float score = -1.0f;
  int end = 0;
  xmo::runsUserKeywordDetection(xmo::KENVAR_RUN_KEYWORD, model, recording, keyword, nullptr, &level, &score,
                                &end, &length, 0);
  return score > -1.0f ? score : 0.0f;
}

u32 UserDefinedKeywordCreator::writeThresholds(KenvarSoundModel& model, const zeb::vector<float>& scores) {
  if (scores.empty()) return 18;
  u64 P = 0;
  float sumP = 0.0f, mn = 1e10f;
  for (float s : scores) {
    if (s > 0.0f) {
      ++P;
      sumP += s;
      mn = std::min(mn, s);
    }
  }
  if (P == 0) return 18;
  const float mP = sumP / static_cast<float>(P);
  const float cut = 2.0f * mP - mn;
  u64 Q = 0;
  float sum = 0.0f, sum2 = 0.0f;
  for (float s : scores) {
    if (s > 0.0f && s < cut) {
      ++Q;
      sum += s;
      sum2 += s * s;
    }
  }
  if (Q == 0) return 18;
  const float mu = sum / static_cast<float>(Q);
  float sd = std::sqrt(sum2 / static_cast<float>(Q) - mu * mu);
  // Equal scores can leave a variance just below 0: no spread.
  if (std::isnan(sd)) sd = 0.0f;
  const float M = mn + mu;
  const float A = 0.38f * M - 3.5f * std::max(sd, 0.03f);
  const float C = mu;
  const float B = operatingThreshold(A, C, alpha * sScale, sd);
  return writeThresholds(model, A, B, C, kLevel0, kLevel1, kLevel2);
}

u32 UserDefinedKeywordCreator::writeThresholds(KenvarSoundModel& model, float a, float b, float c, unsigned i0,
                                               unsigned i1, unsigned i2) {
  return writeTable(model, target_, a, b, c, i0, i1, i2);
}

u32 UserDefinedKeywordCreator::writeTable(KenvarSoundModel& model, int keyword, float a, float b, float c,
                                          unsigned i0, unsigned i1, unsigned i2) {
  const unsigned levels = model.getNumKeywordThresholds();
  if (!(i0 < i1 && i1 < i2 && i2 < levels)) return 2;
  zeb::vector<float> table;
  table.resize(levels);
  for (unsigned k = 0; k < i1 - i0; ++k) {
    table[i0 + k] = a + (b - a) / static_cast<float>(i1 - i0) * static_cast<float>(k);
  }
  for (unsigned k = 0; k < i2 - i1; ++k) {
    table[i1 + k] = b + (c - b) / static_cast<float>(i2 - i1) * static_cast<float>(k);
  }
  table[i2] = c;
  return model.setKeywordThresholds(keyword, table);
}

u32 UserDefinedKeywordCreator::tuneThresholds(KenvarSoundModel& model, char* keyword, const KenvarUserRecording& recording) {
  readThresholdKeys();
  const i32 k = model.findKeywordIdByName(keyword);
  if (k < 0) return 3;
  if (!model.isUserDefinedKeyword(k)) return 2;
  if (model.getNumKeywordThresholds() < kLevels) return 2;
  zeb::vector<float> T;
  if (model.getKeywordThresholds(k, T) != 0 || T.size() < kLevels) return 2;
  const float g = alpha * sScale;
  if (g == 0.0f) return 0;
  // The spread and lowest enrolled score behind the table: B = C / 2 - g sd, A = x - 7 sd.
  const float spread = std::max(0.0f, (0.5f * T[kLevel2] - T[kLevel1]) / g);
  const float x = T[kLevel0] + 7.0f * spread;
  const float y = keywordOnlyScore(model, recording, keyword);
  if (y < x) {
    const float w = tuningWeight;
    const float C = w * y + (1.0f - w) * T[kLevel2];
    const float sd = std::sqrt((1.0f - w) * spread * spread + w * (y - C) * (y - C));
    const float A = (x + y) / 2.0f - 7.0f * sd;
    const float B = operatingThreshold(A, C, g, sd);
    std::printf("%f %f %f\n", static_cast<double>(A), static_cast<double>(B), static_cast<double>(C));
    writeTable(model, k, A, B, C, kLevel0, kLevel1, kLevel2);
  }
  return 0;
}
