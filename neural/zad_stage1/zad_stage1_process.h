// The per-frame path of stage 1: PCM blocks through gain, filter and front end, each frame fed
// to the detector of every initialised model on every channel; then the results: the
// per-channel result step, the keyword and channel choice, the bounder runs and the report.
#pragma once

#include <stddef.h>

#include "kenvar/kenvar_export.h"
#include "kenvar/kenvar_types.h"
#include "neural/nri_util/nri_util.h"
#include "neural/zad_stage1/zad_stage1.h"
#include "neural/zad_stage1/zad_xs_records.h"

extern "C" {

// Samples per channel, then one pointer per channel. zad_stage1_process advances the pointers
// of the record it reads from by the samples it consumed.
typedef struct ZadStage1PcmBufferType {
  u32 samples;
  u32 reserved;
  i16* channel[ZAD_STAGE1_MAX_CHANNELS];
} ZadStage1PcmBufferType;

// A whole block: 0 frames processed without detection, 2 no detector produced an output,
// 3 a detection, 1 failure, 4 bad argument (also without channel memory, scratch or engine).
// With the gain or filter switch on the output record receives the conditioned samples (the
// same record for an in-place call) and the front end reads them.
KENVAR_EXPORT u32 zad_stage1_process(void* instance, ZadStage1PcmBufferType* output, ZadStage1PcmBufferType* input,
                                     u32 output_bytes, u32 input_bytes);

// One detector step over the 40 energies already in the detector's first input: 0, 2 (no
// output yet), 3 (a detection), 1 failure, 7 input bytes other than 160.
KENVAR_EXPORT u32 zad6xs_network_process(NriUtilityTable* nri, u32 id, ZadXsNetworkState* state,
                                         ZadXsModelParams* params, NriExecRecord* exec, u32 bytes);
KENVAR_EXPORT u32 zad5xs_network_process(NriUtilityTable* nri, u32 id, ZadXsNetworkState* state,
                                         ZadXsModelParams* params, NriExecRecord* exec, u32 bytes);

// The bounder over one channel's window, newest frame first: 0, or 1 when an execution fails.
KENVAR_EXPORT u32 zad6xs_bounder_process(NriUtilityTable* nri, u32 id, NriExecRecord* exec, ZadXsModelParams* params,
                                         void* window);
KENVAR_EXPORT u32 zad5xs_bounder_process(NriUtilityTable* nri, u32 id, NriExecRecord* exec, ZadXsModelParams* params,
                                         void* window);

// The detected keyword (*keyword) and its channel, or -1 when no keyword is detected. Per
// keyword the channel of the highest best score wins (a later channel on a tie); the last
// keyword detected on its winning channel is chosen.
KENVAR_EXPORT i32 zad_get_best_channel(ZadXsResultRecord* const* results, i32 keywords, u32 channels, i32* keyword);

// Writes one entry per initialised model with a detected keyword into the result memory; 0.
KENVAR_EXPORT u32 pdkxs_get_result_report(void* instance, ZadStage1ResultType* result);

}  // extern "C"

static_assert(sizeof(ZadStage1PcmBufferType) == 80 && offsetof(ZadStage1PcmBufferType, channel) == 8,
              "ZadStage1PcmBufferType layout");
