// Helpers shared by the files of stage 1.
#pragma once

#include <android/log.h>

#include "neural/zad_stage1/zad_stage1.h"

namespace zad_stage1 {

inline constexpr u32 kOk = ZAD_STAGE1_SUCCESS, kFail = ZAD_STAGE1_FAILURE, kBad = ZAD_STAGE1_BAD_ARGUMENT;
inline constexpr const char* kTag = "ZAD_XS";

// The slot a load record gives this id, or -1.
int loaded_slot(const ZadStage1Instance* s, u32 id);
// The checked-id rule: the slot of a loaded id (logs "invalid model id" and gives -1 otherwise).
int checked_slot(const ZadStage1Instance* s, u32 id);
inline bool initialised(const ZadStage1Instance* s, int slot) { return s->data[slot].init.model_id != ZAD_STAGE1_FREE_ID; }
inline bool generation6(const ZadStage1Instance* s, int slot) { return s->data[slot].init.generation == 6; }

// The generation module of a slot.
u32 module_set(ZadStage1Instance* s, int slot, u32 channel, u32 id, void* record, u32 size);

// Ids handled in the model file.
u32 load_model(ZadStage1Instance* s, void* record, u32 size);
u32 unload_model(ZadStage1Instance* s, void* record);
u32 mem_info_model(ZadStage1Instance* s, void* record, u32 size);
u32 data_mem_req_model(ZadStage1Instance* s, void* record, u32 size);
u32 init_model(ZadStage1Instance* s, void* record, u32 size);
u32 create_instances(ZadStage1Instance* s, int slot);
u32 reset_model(ZadStage1Instance* s, int slot);
// Reads the engine's ports of every initialised model into its tensor batches.
u32 rebuild_tensor_batches(ZadStage1Instance* s);

// Result collection (get PARAM_ID_ZAD_STAGE1_RESULT) into the result memory `record`.
u32 collect_results(ZadStage1Instance* s, void* record, u32 size);

// Runtime memory of a model: size (S + W of the model description) and layout.
struct RuntimeShape {
  u32 generation;
  u64 n, C, Lb, D, Lp;  // Lp: the generation-5 window in use
};
u64 runtime_size(const RuntimeShape& shape);
// Lays the regions out from `base` (pointers set when `commit`); the bytes used.
u64 lay_out_runtime(ZadStage1Instance* s, int slot, const RuntimeShape& shape, u8* base, bool commit);

}  // namespace zad_stage1
