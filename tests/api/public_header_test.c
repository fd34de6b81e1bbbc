/* Compiled as C: the public header must be valid C11, and its functions callable from C. */
#include <stddef.h>
#include <string.h>

#include "kenvarsoundmodel2vendor.h"

/* Sizes of the public records as a C compiler lays them out, in a fixed order. */
void kenvar_c_record_sizes(size_t* out) {
  out[0] = sizeof(kenvar_model_type);
  out[1] = sizeof(kenvar_user_recording);
  out[2] = sizeof(kenvar_epd_params);
  out[3] = sizeof(kenvar_sound_model_info);
  out[4] = sizeof(kenvar_sound_model_header);
  out[5] = sizeof(kenvar_event_payload);
  out[6] = sizeof(kenvar_detection_event);
  out[7] = sizeof(qualityCheckResult_t);
  out[8] = sizeof(segmentedRecordingStats_t);
  out[9] = sizeof(xmo_parsed_info);
  out[10] = sizeof(xmo_vad_result);
  out[11] = offsetof(kenvar_detection_event, levels);
  out[12] = offsetof(kenvar_sound_model_header, model_indicator);
}

/* querySoundModel from C over a caller's buffer. */
u32 kenvar_c_query(u8* data, u32 size, kenvar_sound_model_info* info) {
  kenvar_model_type model;
  model.data = data;
  model.size = size;
  return querySoundModel(&model, info);
}

/* Statuses of calls with null arguments, in a fixed order. */
void kenvar_c_null_argument_statuses(u32* out) {
  kenvar_model_type empty = {NULL, 0};
  kenvar_sound_model_info info;
  u32 size = 0;
  memset(&info, 0, sizeof info);
  out[0] = querySoundModel(NULL, &info);
  out[1] = querySoundModel(&empty, &info);
  out[2] = loadConfParams(NULL, 0);
  out[3] = releaseSoundModelHeader(NULL);
  out[4] = parseDetectionEventData(NULL, NULL, NULL);
  out[5] = getBinaryModelSize(NULL, &size);
  out[6] = getMergedModelSize(0, NULL, &size);
  out[7] = deleteFromModel(&empty, NULL, NULL, &empty);
}
