// A neural keyword model run over a whole recording through a detection core: frame by frame
// until the first detection, or in the core's EER mode over the whole recording at once.
//
//   float score; short confidence, length; int end;
//   u32 rc = xmo::runZadXs(&model, recording, 0, 1, 1, 30, &score, &confidence, &end, &length);
//
// Outputs are written only for a result: score (Q20 as float), confidence index, end frame and
// length (end - start + 1), frames counted without the zero-frame padding. Statuses: 2 a bad
// model, an empty recording or a null output; the core's initialisation status; 2 or 1 from the
// threshold record; 1 a stage-1 processing failure (or no memory); otherwise the status of the
// last result request. Frame mode with fewer than 160 samples answers 0 and writes nothing.
#pragma once

#include "KenvarUserRecording.h"
#include "kenvarsoundmodel2vendor.h"
#include "kenvar/kenvar_export.h"
#include "kenvar/kenvar_types.h"

namespace xmo {

KENVAR_EXPORT u32 runZadXs(const kenvar_model_type* model, const KenvarUserRecording& recording,
                           unsigned keywordThreshold, unsigned eerMode, unsigned runZeroFrames,
                           unsigned zeroFrameCount, float* score, short* confidence, int* endFrame, short* length);

}  // namespace xmo
