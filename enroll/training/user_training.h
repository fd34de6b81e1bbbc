// User keyword model training: a user and the keyword/user pair are registered in a copy of a
// keyword model, the pair's user GMM and second GMM are adapted on the augmented copies of the
// user's recordings, and the recordings are scored with the new model.
//
//   KenvarSoundModel out;
//   zeb::vector<short> levels;
//   zeb::vector<float> userScores;
//   u32 rc = xmo::createUserKeywordModel(in, keyword, user, recordings, out, levels, userScores,
//                                        0, 0, recordings.size(), nullptr,
//                                        xmo::KENVAR_NOISE_MIX_PREDEFINED_KEYWORD, snrs);
//
// Statuses: 0; 1 a purpose other than 0 or 1 (or another registration result); 2 null keyword
// or user, no recordings or no model; 3 unknown keyword; 20 a user-defined keyword; 6 model not
// version 5; the registration results as translated below; 22 too many abnormal user scores.
// `out` holds the trained (or partly trained) model whatever the status.
//
// Abnormal scores: with N scores (those the vector held before included) and limit =
// trunc(ratio x N), the answer is 22 when at least `limit` scores are below -500, unless the
// check is skipped. A single recording gives limit 0 and so 22 whatever its score: the check
// asks for at least two recordings.
//
// With the default plan of purpose 0 the user GMM is trained on the noisy copies only, and the
// copies of a recording longer than the 5-second noise clips are empty: such a recording adds
// nothing to the training.
#pragma once

#include "EndPointDetection.h"
#include "KenvarSoundModel.h"
#include "KenvarUserRecording.h"
#include "ada_params.h"
#include "enroll/plan/noise_plan.h"
#include "kenvarsoundmodel2vendor.h"
#include "zeb/zeb_vector.h"
#include "kenvar/kenvar_export.h"
#include "kenvar/kenvar_types.h"

namespace xmo {

// levels and userScores are appended to, not cleared.
KENVAR_EXPORT u32 createUserKeywordModel(KenvarSoundModel& in, char* keyword, char* user,
                                         zeb::vector<KenvarUserRecording>& recordings, KenvarSoundModel& out,
                                         zeb::vector<short>& levels, zeb::vector<float>& userScores,
                                         unsigned normaliseRecordings, unsigned skipAbnormalCheck,
                                         unsigned augmentCount, ada_params* ada, kenvar_noise_mix_purpose purpose,
                                         zeb::vector<float> snrs);
// Each recording cut to its best speech segment above the SNR threshold (by keyword level, the
// first of equal ones), then trained as a user-defined keyword, its user threshold table filled
// and the matching score taken over the whole recordings. 14 a recording without speech, 15
// one without a segment above the threshold; then the statuses of the training and the table.
// A null epd gives the batch defaults.
KENVAR_EXPORT u32 createUserKeywordModelForUserDefinedKeyword(KenvarSoundModel& model, char* keyword, char* user,
                                                              kenvar_epd_params* epd,
                                                              zeb::vector<KenvarUserRecording>& recordings,
                                                              ada_params* ada, KenvarSoundModel& out,
                                                              short& matchingScore);

// Status of a registration result (activation: `activation` true, where 15 is success).
u32 registrationStatus(u32 code, bool activation);
// A deep copy whose peak is 8192 (x * 32768 / (4 peak), truncated); silence is copied as is.
KenvarUserRecording peakNormalised(const KenvarUserRecording& recording);

}  // namespace xmo
