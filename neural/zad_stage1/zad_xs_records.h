// Records of a model loaded into stage 1: its parameters, per-channel network states and result
// records, the threshold record and the result memory.
#pragma once

#include <stddef.h>

#include "kenvar/kenvar_types.h"

extern "C" {

#define ZAD_XS_MAX_KEYWORDS 8
#define ZAD_XS_SCORE_FLOOR (-1000000000)
#define ZAD_XS_NO_FRAME 0xFFFFFFFFu
#define ZAD_XS_DEFAULT_THRESHOLD_INDEX 75

// The first 80 bytes of a model's runtime memory.
typedef struct ZadXsModelParams {
  u32 generation;
  i32 num_keywords;
  u32 suspended;
  u32 reserved0;
  i32* threshold_index;  // per keyword, 0 to 100
  i32* threshold_score;  // per keyword
  i32* control_points;   // 3 per keyword
  i32 bnd_len_framer;
  i32 zad_len_framer;  // generation 5: the detector window in use (160 when the model gives 0)
  i32 bnd_offset;
  i32 bnd_dim_input;
  i32* bnd_inv_scale;  // per keyword
  u32 min_detect_frames;
  u32 reserved1[3];
} ZadXsModelParams;

// One per model and channel.
typedef struct ZadXsNetworkState {
  u32* detection_frame;  // per keyword
  i32* best_score;
  i32* current_score;
  void* bounder_window;  // generation 6: Lb x D i32; generation 5: per keyword Lp x D i8
  u64 frame_counter;
} ZadXsNetworkState;

// One per model and channel: per-keyword arrays.
typedef struct ZadXsResultRecord {
  u32* detected;
  u32* start_frame;
  u32* end_frame;
  u32* unused3;
  i32* threshold_index;
  i32* threshold_score;
  i32* current_index;
  i32* current_score;
  i32* best_index;
  i32* best_score;
  u32* unused10;
} ZadXsResultRecord;

typedef struct ZadStage1ThresholdParamType {
  u32 model_id;
  u32 keyword_index[ZAD_XS_MAX_KEYWORDS];
  u32 threshold_index[ZAD_XS_MAX_KEYWORDS];
} ZadStage1ThresholdParamType;

typedef struct ZadStage1ResultEntry {
  u32 model_id;
  u32 keyword_index;
  u32 channel;
  i32 best_score;
  u32 best_index;
  u32 start_frame;
  u32 end_frame;
  u32 reserved;
} ZadStage1ResultEntry;

// The result memory: this header, then the entries from byte 16.
typedef struct ZadStage1ResultType {
  u32 count;
  u32 reserved;
  ZadStage1ResultEntry* entries;
} ZadStage1ResultType;

}  // extern "C"

static_assert(sizeof(ZadXsModelParams) == 80, "ZadXsModelParams size");
static_assert(offsetof(ZadXsModelParams, threshold_index) == 16 && offsetof(ZadXsModelParams, control_points) == 32 &&
                  offsetof(ZadXsModelParams, bnd_len_framer) == 40 && offsetof(ZadXsModelParams, bnd_dim_input) == 52 &&
                  offsetof(ZadXsModelParams, bnd_inv_scale) == 56 &&
                  offsetof(ZadXsModelParams, min_detect_frames) == 64,
              "ZadXsModelParams layout");
static_assert(sizeof(ZadXsNetworkState) == 40 && offsetof(ZadXsNetworkState, frame_counter) == 32,
              "ZadXsNetworkState layout");
static_assert(sizeof(ZadXsResultRecord) == 88 && offsetof(ZadXsResultRecord, best_score) == 72,
              "ZadXsResultRecord layout");
static_assert(sizeof(ZadStage1ThresholdParamType) == 68 && offsetof(ZadStage1ThresholdParamType, threshold_index) == 36,
              "ZadStage1ThresholdParamType layout");
static_assert(sizeof(ZadStage1ResultEntry) == 32 && offsetof(ZadStage1ResultEntry, best_index) == 16 &&
                  offsetof(ZadStage1ResultEntry, end_frame) == 24,
              "ZadStage1ResultEntry layout");
static_assert(sizeof(ZadStage1ResultType) == 16 && offsetof(ZadStage1ResultType, entries) == 8,
              "ZadStage1ResultType layout");
