// ConstantFill (144): an output of the given or the input-provided shape filled with one value.
#pragma once

#include "kenvar/kenvar_export.h"
#include "nn/engine/nn_v2p1.h"

extern "C" {

typedef struct ConstantFill_V2P1 {
  Layer_V2P1 layer;
  i32 dtype;
  float value;
  u32 shape_from_input;
  u32 reserved;
  Int32List_V2P1* shape;  // the list at +120, set by the loader
} ConstantFill_V2P1;

static_assert(sizeof(ConstantFill_V2P1) == 120, "ConstantFill_V2P1 size");
static_assert(offsetof(ConstantFill_V2P1, dtype) == 96, "ConstantFill_V2P1 layout");
static_assert(offsetof(ConstantFill_V2P1, value) == 100, "ConstantFill_V2P1 layout");
static_assert(offsetof(ConstantFill_V2P1, shape_from_input) == 104, "ConstantFill_V2P1 layout");
static_assert(offsetof(ConstantFill_V2P1, shape) == 112, "ConstantFill_V2P1 layout");

KENVAR_EXPORT void* constantfill_new_v2p1(void* buffer, u64* size, u32 flags, int dtype, uint32_t shape_from_input,
                                          const int32_t* shape_list, float value);
KENVAR_EXPORT i32 constantfill_init_v2p1(Layer_V2P1* layer);
KENVAR_EXPORT i32 constantfill_forward_v2p1(Layer_V2P1* layer);

// Loader: the loader table's entry for type 144.
KENVAR_EXPORT Layer_V2P1* constantfill_load_v2p1(u8** cursor, LayerInfo_V2P1* info);

}  // extern "C"
