// DNN speaker verifier: a network on the float inference engine maps two seconds of normalised
// audio to a 128-value embedding; enrollment sums embeddings into a user vector, verification
// scores a cosine against it, normalised by a cohort of 1024 imposter embeddings, and maps the
// score to a level 0-99 through a threshold table built from the cohort. All state lives in the
// caller's model buffer (the instance is the address of Uv inside it).
#pragma once

#include <stddef.h>

#include "kenvar/kenvar_export.h"
#include "kenvar/kenvar_types.h"
#include "neural/nri_util/nri_interfaces.h"

extern "C" {

#define DNNUV_START_CODE 0x20565520u  // " UV "
#define DNNUV_STATE_OFFSET 16u
#define DNNUV_STATE_SIZE 525840u
#define DNNUV_NETWORK_OFFSET (DNNUV_STATE_OFFSET + DNNUV_STATE_SIZE)  // 525856
#define DNNUV_FOOTER " UV_MODE"
#define DNNUV_FOOTER_SIZE 8u
#define DNNUV_MIN_MODEL_SIZE (DNNUV_NETWORK_OFFSET + DNNUV_FOOTER_SIZE)  // 525864
#define DNNUV_DIM 128
#define DNNUV_COHORT 1024
#define DNNUV_LEVELS 100
#define DNNUV_WINDOW 32000
#define DNNUV_MAX_SAMPLES 48000
#define DNNUV_MEMORY_SIZE (2u * sizeof(NriTensorInfo))  // 144

// Results.
#define DNNUV_OK 0u
#define DNNUV_ENGINE_FAILURE 1u
#define DNNUV_BAD_ID 2u
#define DNNUV_NULL_ARGUMENT 3u
#define DNNUV_BAD_SIZE 4u
#define DNNUV_BAD_MODEL 5u

// Process modes.
#define DNNUV_MODE_ENROLL 11u
#define DNNUV_MODE_VERIFY 12u

// Set ids.
#define DNNUV_SET_SCRATCH 3
#define DNNUV_SET_LEVEL 5
#define DNNUV_SET_TABLE 6
#define DNNUV_SET_UNSUPPORTED 7
#define DNNUV_SET_RESET 8
#define DNNUV_SET_RELEASE 10
#define DNNUV_SET_RAW_SCALE 13
#define DNNUV_SET_RAW_OFFSET 14
#define DNNUV_SET_MARGIN 15

// Get ids.
#define DNNUV_GET_VERSION 0u
#define DNNUV_GET_ENGINE_SCRATCH 3u
#define DNNUV_GET_SCRATCH 4u
#define DNNUV_GET_LEVEL 5u
#define DNNUV_GET_TABLE 6u
#define DNNUV_GET_RAW_MODE 7u
#define DNNUV_GET_RESULT 9u
#define DNNUV_GET_RAW_SCALE 13u
#define DNNUV_GET_RAW_OFFSET 14u
#define DNNUV_GET_MARGIN 15u
#define DNNUV_GET_AUX_TENSOR 16u

// The verifier state at model offset 16.
typedef struct Uv {
  u32 size;          // DNNUV_STATE_SIZE
  u32 scratch_size;  // engine scratch appended after the model (0: installed with set 3)
  u32 threshold_level;
  float table[DNNUV_LEVELS];
  u32 utterance_word;  // cleared at init and reset
  float user[DNNUV_DIM];
  float cohort[DNNUV_COHORT][DNNUV_DIM];
  u8 unused[512];
  u8 raw_mode;
  u8 pad[3];
  float raw_scale;
  float raw_offset;
  float margin;
  // Runtime slots, rewritten by every init.
  void* handle;
  NriTensorInfo* aux;
  NriTensorInfo* input;
  NriTensorInfo* output;
  NriInterfaceTable intf;
} Uv;

// {u32 rate; u32 buffer size; u8* model buffer}.
typedef struct DnnuvModelRecord {
  u32 sample_rate;
  u32 buffer_size;
  u8* buffer;
} DnnuvModelRecord;

// Set id 3 and get ids 3 and 4.
typedef struct DnnuvScratchRecord {
  u32 reserved;
  u32 size;
  u64 pointer;
} DnnuvScratchRecord;

// Get id 9.
typedef struct DnnuvResult {
  u32 reserved;
  u32 decision;
  float score;
  i32 level;
} DnnuvResult;

// Get id 16.
typedef struct DnnuvAuxRequest {
  u32 reserved0;
  u32 reserved1;
  u8* destination;
  i32 count;
  u32 reserved2;
} DnnuvAuxRequest;

// Memory needs: id 2, out (16 bytes: words 1-3 become {0, 144, 0}), 16, 1, in {u32 rate...}, 16.
KENVAR_EXPORT u32 dnnuv_v1_get_req(u8 id, void* out, i32 out_size, i32 version, const void* in, i32 in_size);
// Initialises on record->buffer (model plus optional appended scratch) with the two tensor
// records in `memory`; *instance becomes the address of Uv.
KENVAR_EXPORT u32 dnnuv_v1_init(void** instance, i32 id, const DnnuvModelRecord* record, void* memory, u32 memory_size);
KENVAR_EXPORT u32 dnnuv_v1_set(void* instance, i32 id, void* data, u32 size);
KENVAR_EXPORT u32 dnnuv_v1_get(void* instance, u32 id, void* out, u32 size, u32* written);
// One utterance of 16-bit samples: mode 11 adds its embedding to the user vector, 12 only
// computes it (read with get id 9).
KENVAR_EXPORT u32 dnnuv_v1_process(void* instance, u32 reserved0, const i16* samples, u32 reserved1, u32 byte_count,
                                   u32 reserved2, u32 mode);
// sum(ab) / sqrt(sum(a^2) sum(b^2)) over 128 values, sums in double; 0 when a norm is 0.
KENVAR_EXPORT float dnnuv_v1_cosine_similarity(const float* a, const float* b);
// Sorts values[first..last] in descending order.
KENVAR_EXPORT void dnnuv_v1_quick_sort(float* values, i32 first, i32 last);

}  // extern "C"

static_assert(sizeof(Uv) == DNNUV_STATE_SIZE, "Uv size");
static_assert(offsetof(Uv, scratch_size) == 4 && offsetof(Uv, threshold_level) == 8 && offsetof(Uv, table) == 12,
              "Uv layout");
static_assert(offsetof(Uv, utterance_word) == 412 && offsetof(Uv, user) == 416 && offsetof(Uv, cohort) == 928,
              "Uv layout");
static_assert(offsetof(Uv, unused) == 525216 && offsetof(Uv, raw_mode) == 525728 && offsetof(Uv, raw_scale) == 525732,
              "Uv layout");
static_assert(offsetof(Uv, raw_offset) == 525736 && offsetof(Uv, margin) == 525740 && offsetof(Uv, handle) == 525744,
              "Uv layout");
static_assert(offsetof(Uv, aux) == 525752 && offsetof(Uv, input) == 525760 && offsetof(Uv, output) == 525768,
              "Uv layout");
static_assert(offsetof(Uv, intf) == 525776, "Uv layout");
static_assert(sizeof(DnnuvModelRecord) == 16 && offsetof(DnnuvModelRecord, buffer) == 8, "DnnuvModelRecord layout");
static_assert(sizeof(DnnuvScratchRecord) == 16 && offsetof(DnnuvScratchRecord, pointer) == 8,
              "DnnuvScratchRecord layout");
static_assert(sizeof(DnnuvResult) == 16 && offsetof(DnnuvResult, decision) == 4 && offsetof(DnnuvResult, score) == 8 &&
                  offsetof(DnnuvResult, level) == 12,
              "DnnuvResult layout");
static_assert(sizeof(DnnuvAuxRequest) == 24 && offsetof(DnnuvAuxRequest, destination) == 8 &&
                  offsetof(DnnuvAuxRequest, count) == 16,
              "DnnuvAuxRequest layout");
