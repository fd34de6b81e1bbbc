// Concat (130): float inputs joined along one axis.
#pragma once

#include "kenvar/kenvar_export.h"
#include "nn/engine/nn_v2p1.h"

extern "C" {

// Concat (130): the axis, then two working lists of 5 entries per input (strides, and 8-byte
// read-position slots) that the forward rewrites; 136 + 60 n bytes rounded up to 8.
typedef struct Concat_V2P1 {
  Layer_V2P1 layer;
  i32 axis;
  i32 reserved;
  Int32List_V2P1* data;     // count 5 n, then 5 n slots of 8 bytes (8-aligned only for even n)
  Int32List_V2P1* strides;  // count 5 n, then 5 n values; at record + 120
} Concat_V2P1;

static_assert(sizeof(Concat_V2P1) == 120, "Concat_V2P1 fixed part");
static_assert(offsetof(Concat_V2P1, axis) == 96, "Concat_V2P1 layout");
static_assert(offsetof(Concat_V2P1, data) == 104, "Concat_V2P1 layout");
static_assert(offsetof(Concat_V2P1, strides) == 112, "Concat_V2P1 layout");

KENVAR_EXPORT void* concat_new_v2p1(void* buffer, u64* size, u32 flags, i32 axis, i32 n_inputs);
KENVAR_EXPORT i32 concat_init_v2p1(Layer_V2P1* layer);
// 0 done, 1 refused (the shapes do not fit the tensors).
KENVAR_EXPORT i32 concat_forward_v2p1(Layer_V2P1* layer);

// Loader: the loader table's entry for type 130.
KENVAR_EXPORT Layer_V2P1* concat_load_v2p1(u8** cursor, LayerInfo_V2P1* info);

}  // extern "C"
