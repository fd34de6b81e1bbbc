// Detection runs over a whole recording: one keyword of a version-5 model (mode 0), or one
// active keyword/user pair of it (mode 1), through a detection core that holds only that entry
// enabled. The best keyword (user) level and score over the recording's detections come back,
// with the frame where the keyword ends and its length.
//
//   short level = 0;
//   float score = 0;
//   int end = 0;
//   u32 rc = xmo::runsUserKeywordDetection(xmo::KENVAR_RUN_KEYWORD_USER, model, recording,
//                                           keyword, user, &level, &score, &end);
//
// Statuses: 0 success; 1 the core did not initialise (or no memory) or gave no report while
// flushing; 2 null keyword, level or score, or an unknown mode; 3 unknown keyword; 4 unknown
// user; 7 model not version 5 or the pair not active. Without any detection the keyword score
// is -1.0 (end frame: the first frame) and the user score -512.0.
#pragma once

#include "KenvarSoundModel.h"
#include "KenvarUserRecording.h"
#include "kenvarsoundmodel2vendor.h"
#include "kenvar/kenvar_export.h"
#include "kenvar/kenvar_run_mode.h"
#include "kenvar/kenvar_types.h"

namespace xmo {

// The end frame of a keyword that the engine reports `delay` (non-zero) frames after frame f:
// f itself for an unknown delay (0xFFFFFFFF) or one reaching before the recording.
constexpr int delayedKeywordEnd(u32 frame, u32 delay) {
  return (delay == 0xFFFFFFFFu || frame < delay) ? static_cast<int>(frame) : static_cast<int>(frame - delay);
}

// `user` is read in mode 1 only; `endFrame` and `length` may be null. keywordEndFlag is the
// core's keyword-end mask.
KENVAR_EXPORT u32 runsUserKeywordDetection(kenvar_running_mode_type mode, const KenvarSoundModel& model,
                                           const KenvarUserRecording& recording, char* keyword, char* user,
                                           short* level, float* score, int* endFrame, short* length,
                                           unsigned char keywordEndFlag);
// The model from the record's bytes (one that does not decode holds no keyword: 3) and a copy
// of the recording.
KENVAR_EXPORT u32 runsUserKeywordDetection(kenvar_running_mode_type mode, kenvar_model_type* model,
                                           kenvar_user_recording* recording, char* keyword, char* user,
                                           short* level);
KENVAR_EXPORT u32 runsUserKeywordDetection(kenvar_running_mode_type mode, const KenvarSoundModel& model,
                                           const KenvarUserRecording& recording, char* keyword, char* user,
                                           short* level, float* score, int* endFrame);
KENVAR_EXPORT u32 runsUserKeywordDetection(kenvar_running_mode_type mode, const KenvarSoundModel& model,
                                           const KenvarUserRecording& recording, char* keyword, char* user,
                                           short* level);

}  // namespace xmo
