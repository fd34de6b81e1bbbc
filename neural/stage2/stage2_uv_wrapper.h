// Stage-2 wrapper: recognises the verifier of a second-stage model from its first two words and
// forwards a common set of parameter identifiers, records and processing modes to it, with its
// results translated (0 success, 1 verifier failure, 2 bad argument or unsupported, 3 null
// pointer, 4 wrong size, 5 unknown kind or bad model). The instance is the caller's memory: a
// 32-byte header, then the verifier's memory.
#pragma once

#include <stddef.h>

#include "Stage2UVCore.h"
#include "kenvar/kenvar_export.h"
#include "kenvar/kenvar_types.h"

extern "C" {

#define STAGE2_UV_OK 0u
#define STAGE2_UV_FAILURE 1u
#define STAGE2_UV_BAD_ARGUMENT 2u
#define STAGE2_UV_NULL 3u
#define STAGE2_UV_BAD_SIZE 4u
#define STAGE2_UV_BAD_MODEL 5u

#define STAGE2_UV_KIND_UNKNOWN 0u
#define STAGE2_UV_KIND_ZAZARIDIRU2 1u
#define STAGE2_UV_KIND_DNN 2u

#define STAGE2_UV_HEADER_SIZE 32u
#define STAGE2_UV_RATE 16000u

// Process modes.
#define STAGE2_UV_LAST_BUFFER 14u
#define STAGE2_UV_MORE_BUFFERS 15u

// Set ids.
#define STAGE2_UV_SET_SCRATCH 3
#define STAGE2_UV_SET_SCORE_PARAMS 6
#define STAGE2_UV_SET_THRESHOLD 7
#define STAGE2_UV_SET_TABLE 9
#define STAGE2_UV_SET_FIRST_STAGE 10
#define STAGE2_UV_SET_RESET 11
#define STAGE2_UV_SET_RELEASE 13

// Get ids.
#define STAGE2_UV_GET_VERSION 0u
#define STAGE2_UV_GET_ENGINE_SCRATCH 3u
#define STAGE2_UV_GET_CARRIED_SCRATCH 4u
#define STAGE2_UV_GET_KIND 5u
#define STAGE2_UV_GET_THRESHOLD 7u
#define STAGE2_UV_GET_SCORE_MODE 8u
#define STAGE2_UV_GET_TABLE 9u
#define STAGE2_UV_GET_RESULT 12u
#define STAGE2_UV_GET_AUX_TENSOR 16u

// {u32 rate, 16000; u32 model size; u8* model}.
typedef struct Stage2UvModel {
  u32 sample_rate;
  u32 size;
  u8* model;
} Stage2UvModel;

// Filled by get_req.
typedef struct Stage2UvMemory {
  u32 reserved;
  u32 memory_size;  // for stage2_uv_wrapper_init
  u32 state_size;
  u32 workspace_size;
  u32 scratch_size;
} Stage2UvMemory;

// Set and get id 7.
typedef struct Stage2UvThreshold {
  u32 reserved0;
  u32 reserved1;
  i32 threshold;
  u32 spoof_enable;
  float spoof_threshold;
} Stage2UvThreshold;

// Set id 6.
typedef struct Stage2UvScoreParams {
  u8 reserved[32];
  float speaker_weight;
  float first_stage_weight;
  float offset;
  float scale;
  float raw_scale;
  float raw_offset;
  float margin;
} Stage2UvScoreParams;

// The header at the start of the caller's memory.
typedef struct Stage2UvInstance {
  u32 kind;
  Stage2UvModel model;
  void* verifier;
} Stage2UvInstance;

// The kind of a model from its first two words (0 unknown).
u32 stage2_uv_model_kind(const u8* model, u32 size);

KENVAR_EXPORT u32 stage2_uv_wrapper_get_req(u8 id, Stage2UvMemory* out, u32 out_size, u32 version,
                                            const Stage2UvModel* model, u32 model_size);
KENVAR_EXPORT u32 stage2_uv_wrapper_init(void** instance, u32 id, const Stage2UvModel* model, void* memory,
                                         u32 memory_size);
KENVAR_EXPORT u32 stage2_uv_wrapper_set(void* instance, i32 id, void* data, u32 size);
KENVAR_EXPORT u32 stage2_uv_wrapper_get(void* instance, u32 id, void* out, u32 size, u32* written);
KENVAR_EXPORT u32 stage2_uv_wrapper_process(void* instance, u32 reserved0, i16* samples, u32 reserved1,
                                            u32 byte_count, u32 reserved2, u32 mode);

}  // extern "C"

static_assert(sizeof(Stage2UvModel) == 16 && offsetof(Stage2UvModel, model) == 8, "Stage2UvModel layout");
static_assert(sizeof(Stage2UvMemory) == 20 && offsetof(Stage2UvMemory, scratch_size) == 16, "Stage2UvMemory layout");
static_assert(sizeof(Stage2UvThreshold) == 20 && offsetof(Stage2UvThreshold, threshold) == 8 &&
                  offsetof(Stage2UvThreshold, spoof_threshold) == 16,
              "Stage2UvThreshold layout");
static_assert(sizeof(Stage2UvScoreParams) == 60 && offsetof(Stage2UvScoreParams, speaker_weight) == 32 &&
                  offsetof(Stage2UvScoreParams, raw_scale) == 48 && offsetof(Stage2UvScoreParams, margin) == 56,
              "Stage2UvScoreParams layout");
static_assert(sizeof(Stage2UvInstance) == STAGE2_UV_HEADER_SIZE && offsetof(Stage2UvInstance, model) == 8 &&
                  offsetof(Stage2UvInstance, verifier) == 24,
              "Stage2UvInstance layout");
