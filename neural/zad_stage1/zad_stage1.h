// Stage 1 of the neural keyword detector: one instance in host memory serving up to 8 models on
// up to 9 channels, driven by parameter ids. It never allocates.
#pragma once

#include <stddef.h>

#include "kenvar/kenvar_export.h"
#include "kenvar/kenvar_types.h"
#include "neural/nri_util/nri_util.h"
#include "neural/zad_frontend/zad_feature.h"
#include "neural/zad_frontend/zad_pcm_conditioning.h"
#include "neural/zad_model/zad_model_parser.h"
#include "neural/zad_stage1/zad_xs_records.h"
#include "zad/zad_xs_wrapper.h"

extern "C" {

#define PARAM_ID_ZAD_STAGE1_VERSION 1u
#define PARAM_ID_ZAD_STAGE1_FEATURE_MACS 2u
#define PARAM_ID_ZAD_STAGE1_LOAD 3u
#define PARAM_ID_ZAD_STAGE1_NUM_KEYWORDS 4u
#define PARAM_ID_ZAD_STAGE1_SCRATCH_PARAM 5u
#define PARAM_ID_ZAD_STAGE1_SUSPEND_MODEL 6u
#define PARAM_ID_ZAD_STAGE1_THRESHOLD 7u
#define PARAM_ID_ZAD_STAGE1_RESET 8u
#define PARAM_ID_ZAD_STAGE1_CREATE_INSTANCES 9u
#define PARAM_ID_ZAD_STAGE1_RESULT 10u
#define PARAM_ID_ZAD_STAGE1_NRI_UTIL 11u
#define PARAM_ID_ZAD_STAGE1_MIN_DETECT_FRAMES 12u
#define PARAM_ID_ZAD_STAGE1_RESULT_MEM 13u
#define PARAM_ID_ZAD_STAGE1_STATIC_MEM 14u
#define PARAM_ID_ZAD_STAGE1_MEM_INFO_MODEL 15u
#define PARAM_ID_ZAD_STAGE1_DATA_MEM_REQ_MODEL 16u
#define PARAM_ID_ZAD_STAGE1_DATA_MEM 17u
#define PARAM_ID_ZAD_STAGE1_LOAD_MODEL 18u
#define PARAM_ID_ZAD_STAGE1_UNLOAD_MODEL 19u
#define PARAM_ID_ZAD_STAGE1_INIT_MODEL 20u
#define PARAM_ID_ZAD_STAGE1_RESET_MODEL 21u
#define PARAM_ID_ZAD_STAGE1_GAIN 100u
#define PARAM_ID_ZAD_STAGE1_HPF 200u

#define ZAD_STAGE1_SUCCESS 0u
#define ZAD_STAGE1_FAILURE 1u
#define ZAD_STAGE1_NEED_MORE 2u
#define ZAD_STAGE1_DETECTED 3u
#define ZAD_STAGE1_BAD_ARGUMENT 4u

#define ZAD_STAGE1_MAX_MODELS 8u
#define ZAD_STAGE1_MAX_CHANNELS 9u
#define ZAD_STAGE1_MAX_PORTS 4u
#define ZAD_STAGE1_INSTANCE_SIZE 3448u
#define ZAD_STAGE1_MIN_SCRATCH 4096u
#define ZAD_STAGE1_CHANNEL_BYTES 1136u
#define ZAD_STAGE1_FREE_ID 0xFFFFFFFFu

// Engine instance ids of a model.
#define ZAD_STAGE1_DETECTOR_INSTANCE(model_id, channel) (((model_id) & 0x3FFFFFFu) | ((u32)(channel) << 27))
#define ZAD_STAGE1_BOUNDER_INSTANCE(model_id) (((model_id) & 0x3FFFFFFu) | 0x4000000u)

// Inputs and outputs of one engine instance and their execute entries.
typedef struct ZadTensorBatch {
  u32 input_count;
  u32 reserved0;
  u64 input_size[ZAD_STAGE1_MAX_PORTS];
  u32 output_count;
  u32 reserved1;
  u64 output_size[ZAD_STAGE1_MAX_PORTS];
  NriExecEntry inputs[ZAD_STAGE1_MAX_PORTS];
  NriExecEntry outputs[ZAD_STAGE1_MAX_PORTS];
} ZadTensorBatch;

typedef struct ZadStage1LoadRecord {
  u32 model_id;  // ZAD_STAGE1_FREE_ID when free
  u32 reserved;
} ZadStage1LoadRecord;

typedef struct ZadStage1InitRecord {
  u32 model_id;  // ZAD_STAGE1_FREE_ID until initialised
  u32 generation;
  u32 detector_size;
  u32 bounder_size;
  u32 runtime_size;
  i8 detector_value;
  i8 bounder_value;
  u8* detector_image;
  u8* bounder_image;
  u8* runtime;
} ZadStage1InitRecord;

typedef struct ZadStage1ModelSlot {
  ZadStage1LoadRecord* load;
  ZadXsNetworkState** states;   // per channel
  ZadXsModelParams* params;
  ZadXsResultRecord** results;  // per channel
  NriExecRecord** exec;         // per channel, the detector's
  NriExecRecord* bounder_exec;
  ZadModelParserTable* parser;
  ZadTensorBatch* bounder_batch;
  ZadTensorBatch** detector_batches;  // per channel
  ZadStage1InitRecord* init;
} ZadStage1ModelSlot;

// What a slot's pointers lead to inside the instance.
typedef struct ZadStage1SlotData {
  ZadStage1LoadRecord load;
  ZadModelParserTable parser;
  ZadStage1InitRecord init;
} ZadStage1SlotData;

typedef struct ZadStage1Instance {
  u32 num_models;
  u32 num_channels;
  ZadGainParams gain;
  ZadHpfParams hpf;
  ZadBiquadState biquad_state[ZAD_STAGE1_MAX_CHANNELS];
  u32 scratch_size;
  void* scratch;
  Zad_feature** channels;
  ZadStage1ModelSlot* slots;
  void* feature_work;
  NriUtilityTable* nri;
  ZadStage1ModelSlot slot[ZAD_STAGE1_MAX_MODELS];
  ZadStage1SlotData data[ZAD_STAGE1_MAX_MODELS];
  // What the setters were given (checked before use).
  u32 channel_memory_size;
  u32 result_capacity;  // entries the result memory holds
  ZadStage1ResultType* result_memory;
} ZadStage1Instance;

// Records of the ids.
typedef struct ZadStage1MemInfoModel {  // PARAM_ID_ZAD_STAGE1_MEM_INFO_MODEL
  u32 model_id;
  u32 detector_offset;
  u32 bounder_offset;
  u32 detector_size;
  u32 bounder_size;
  u32 reserved0;
  u32 model_size;
  u32 reserved1;
  const u8* model;
} ZadStage1MemInfoModel;

typedef struct ZadStage1DataMemReqModel {  // PARAM_ID_ZAD_STAGE1_DATA_MEM_REQ_MODEL
  u32 model_id;
  u32 runtime_size;
  u32 detector_size;
  u32 bounder_size;
  u8* detector_image;
  u8* bounder_image;
} ZadStage1DataMemReqModel;

typedef struct ZadStage1DataMemQuery {  // PARAM_ID_ZAD_STAGE1_DATA_MEM get
  u32 sample_rate;
  u32 reserved;
  u32 channels;
  u32 size;
} ZadStage1DataMemQuery;

// id 14 with record size 12: the instance size; else 4.
KENVAR_EXPORT u32 zad_stage1_get_req(u32 id, u32* size, u32 record_size);
// Takes `memory` as the instance and sets the defaults; 4 for null memory or size 0 (or a size
// below the instance size).
KENVAR_EXPORT u32 zad_stage1_init(void** instance, void* unused0, void* unused1, void* memory, u32 size);
KENVAR_EXPORT u32 zad_stage1_set(void* instance, u32 id, void* record, u32 size);
KENVAR_EXPORT u32 zad_stage1_get(void* instance, u32 id, void* record, u32 size, u32* written);

// The model id when a load record holds it, else 0xFFFFFFFF.
KENVAR_EXPORT u32 zad_model_id_validation(u32 id, const ZadStage1ModelSlot* slots);

// Host side: static memory, the instance and the engine utility.
KENVAR_EXPORT u32 zad_xs_stage1_wrapper_init(ZadXsWrapperInstance* wrapper);
KENVAR_EXPORT u32 zad_xs_stage1_wrapper_set(ZadXsWrapperInstance* wrapper, u32 id, void* record, u32 size);
KENVAR_EXPORT u32 zad_xs_stage1_wrapper_get(ZadXsWrapperInstance* wrapper, u32 id, void* record, u32 size,
                                            u32* written);
KENVAR_EXPORT u32 zad_xs_stage1_wrapper_nri_deinit(NriUtilityTable** nri);

}  // extern "C"

static_assert(sizeof(ZadTensorBatch) == 272 && offsetof(ZadTensorBatch, output_count) == 40 &&
                  offsetof(ZadTensorBatch, inputs) == 80 && offsetof(ZadTensorBatch, outputs) == 176,
              "ZadTensorBatch layout");
static_assert(sizeof(ZadStage1InitRecord) == 48 && offsetof(ZadStage1InitRecord, detector_value) == 20 &&
                  offsetof(ZadStage1InitRecord, detector_image) == 24 && offsetof(ZadStage1InitRecord, runtime) == 40,
              "ZadStage1InitRecord layout");
static_assert(sizeof(ZadStage1ModelSlot) == 80, "ZadStage1ModelSlot size");
static_assert(sizeof(ZadStage1SlotData) == 184, "ZadStage1SlotData size");
static_assert(sizeof(ZadStage1Instance) <= ZAD_STAGE1_INSTANCE_SIZE, "instance fits the reported size");
static_assert(offsetof(ZadStage1Instance, gain) == 8 && offsetof(ZadStage1Instance, hpf) == 32 &&
                  offsetof(ZadStage1Instance, biquad_state) == 132 && offsetof(ZadStage1Instance, scratch_size) == 420 &&
                  offsetof(ZadStage1Instance, scratch) == 424 && offsetof(ZadStage1Instance, nri) == 456 &&
                  offsetof(ZadStage1Instance, slot) == 464 && offsetof(ZadStage1Instance, data) == 1104,
              "ZadStage1Instance layout");
static_assert(sizeof(ZadStage1MemInfoModel) == 40 && offsetof(ZadStage1MemInfoModel, model_size) == 24 &&
                  offsetof(ZadStage1MemInfoModel, model) == 32,
              "ZadStage1MemInfoModel layout");
static_assert(sizeof(ZadStage1DataMemReqModel) == 32 && offsetof(ZadStage1DataMemReqModel, detector_image) == 16,
              "ZadStage1DataMemReqModel layout");
static_assert(sizeof(ZadStage1DataMemQuery) == 16, "ZadStage1DataMemQuery layout");
