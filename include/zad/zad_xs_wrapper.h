// Records a host of the neural detector's stage 1 keeps: the wrapper instance (engine utility,
// stage-1 instance, its static memory), the model initialisation record and the memory record.
#pragma once

#include <stddef.h>

#include "kenvar/kenvar_types.h"

struct NriUtilityTable;

extern "C" {

typedef struct ZadXsWrapperInstance {
  struct NriUtilityTable* nri;
  void* zad_stage1_lib_ptr;
  void* static_memory;
} ZadXsWrapperInstance;

typedef struct ZadStage1InitModel {  // PARAM_ID_ZAD_STAGE1_INIT_MODEL
  u32 model_id;
  u32 detector_size;
  u32 bounder_size;
  u32 runtime_size;
  i8 detector_value;
  i8 bounder_value;
  u8* detector_image;
  u8* bounder_image;
  u8* runtime;
} ZadStage1InitModel;

typedef struct ZadStage1MemParam {  // PARAM_ID_ZAD_STAGE1_SCRATCH_PARAM, PARAM_ID_ZAD_STAGE1_DATA_MEM set
  u32 size;
  u32 reserved;
  void* data;
} ZadStage1MemParam;

}  // extern "C"

static_assert(sizeof(ZadXsWrapperInstance) == 24, "ZadXsWrapperInstance layout");
static_assert(sizeof(ZadStage1InitModel) == 48 && offsetof(ZadStage1InitModel, detector_value) == 16 &&
                  offsetof(ZadStage1InitModel, bounder_value) == 17 && offsetof(ZadStage1InitModel, runtime) == 40,
              "ZadStage1InitModel layout");
static_assert(sizeof(ZadStage1MemParam) == 16 && offsetof(ZadStage1MemParam, data) == 8, "ZadStage1MemParam layout");
