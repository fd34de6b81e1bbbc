// User threshold tables of an active keyword/user pair and the user matching score.
//
// fillLinearUserScoreV5 (predefined keywords): 100 thresholds, a ramp from the keyword's seed
// mean M to T1 = M + spread x coef over [0, first), a ramp from T1 to the lowest real user score
// over [first, second), that score at 99. fillLinearUserScoreV5ForUserDefinedKeyword: Lu
// thresholds from the statistics of the positive user scores. Break points outside
// 0 < first < second < table length give the defaults (60/99, 69/99); when those do not fit a
// user-defined table (Lu below 100) the answer is 2. A model with Lu other than 100 gets the
// predefined table cut to Lu, or padded with its last value.
//
//   xmo::fillLinearUserScoreV5(model, keyword, user, userScores);    // 0; 2 no such pair
//   short score = 0;
//   xmo::getUserMatchingScore(model, keyword, user, recordings, 0, 3, score);
#pragma once

#include "KenvarSoundModel.h"
#include "KenvarUserRecording.h"
#include "zeb/zeb_vector.h"
#include "kenvar/kenvar_export.h"
#include "kenvar/kenvar_types.h"

namespace xmo {

// 0, or 2 when the keyword, the user or the pair cannot be resolved. The store's status is not
// examined.
KENVAR_EXPORT u32 fillLinearUserScoreV5(KenvarSoundModel& model, char* keyword, char* user,
                                        zeb::vector<float>& userScores);
// 2 as above (or break points that do not fit); otherwise the store's status.
KENVAR_EXPORT u32 fillLinearUserScoreV5ForUserDefinedKeyword(KenvarSoundModel& model, char* keyword, char* user,
                                                             zeb::vector<float>& userScores);
// table[i] = (b - a) (i - from) / (to - from) + a for from <= i < to (indices inside the table).
KENVAR_EXPORT zeb::vector<float>& fillUserScores(zeb::vector<float>& table, int from, int to, float a, float b);
// The mean positive user level over the matching-score copies of the recordings (0 when none is
// positive; unchanged when there is no copy), logged as "MATCHING_SCORE: %d\n". Always 0.
KENVAR_EXPORT u32 getUserMatchingScore(KenvarSoundModel& model, char* keyword, char* user,
                                       zeb::vector<KenvarUserRecording>& recordings, unsigned normaliseRecordings,
                                       unsigned augmentCount, short& matchingScore);

// Active index of the named pair, or -1 when the keyword, the user or the pair is unknown or
// the model is not version 5; the keyword index in *keywordIndex.
i32 resolveUserPair(const KenvarSoundModel& model, const char* keyword, const char* user, i32* keywordIndex);
// The two tables before they are stored: 0, or 2 for break points that do not fit.
u32 predefinedUserThresholds(float seedMean, float seedSpread, const zeb::vector<float>& userScores, float* table100);
u32 userDefinedUserThresholds(const zeb::vector<float>& userScores, zeb::vector<float>& table);
// Mean of the positive levels, summed in 32 bits and truncated; 0 when none is positive.
short averagePositiveLevel(const short* levels, u32 count);

}  // namespace xmo
