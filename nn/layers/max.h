// Max (129): the element-wise maximum of its broadcast inputs.
#pragma once

#include "kenvar/kenvar_export.h"
#include "nn/engine/nn_v2p1.h"

extern "C" {

// Max: two working lists follow the pointers, the strides list (5 i32 per input) at 112 and,
// right after its last value (offset 120 + 20n for n inputs, so only 4-aligned when n is odd),
// the data list (5 pointer slots per input).
typedef struct MaxDataList_V2P1 {
  i32 count;  // read through memcpy: the list need not be 8-aligned
  i32 reserved;
  u8 entries[];  // count 8-byte slots, not necessarily 8-aligned in memory
} MaxDataList_V2P1;

typedef struct Max_V2P1 {
  Layer_V2P1 layer;
  MaxDataList_V2P1* data;
  Int32List_V2P1* strides;
} Max_V2P1;

static_assert(sizeof(Max_V2P1) == 112, "Max_V2P1 size");
static_assert(offsetof(Max_V2P1, data) == 96, "Max_V2P1 layout");
static_assert(offsetof(Max_V2P1, strides) == 104, "Max_V2P1 layout");
static_assert(sizeof(MaxDataList_V2P1) == 8, "MaxDataList_V2P1 size");

KENVAR_EXPORT void* max_new_v2p1(void* buffer, u64* size, u32 flags, int num_inputs);
KENVAR_EXPORT i32 max_forward_v2p1(Layer_V2P1* layer);

// Loader: the loader table's entry for type 129.
KENVAR_EXPORT Layer_V2P1* max_load_v2p1(u8** cursor, LayerInfo_V2P1* info);

}  // extern "C"
