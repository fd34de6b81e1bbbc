// Reshape (107): new dims from a shape tensor, sharing the input's data or copying it. The record
// has the two-input layout (two_input.h).
#pragma once

#include "kenvar/kenvar_export.h"
#include "nn/engine/nn_v2p1.h"

extern "C" {

// Reshape (107): the shape tensor (second input; its values are the new dims).
typedef struct Reshape_V2P1 {
  Layer_V2P1 layer;
  Tensor_V2P1* shape;
} Reshape_V2P1;

static_assert(sizeof(Reshape_V2P1) == 104, "Reshape_V2P1 size");
static_assert(offsetof(Reshape_V2P1, shape) == 96, "Reshape_V2P1 layout");

KENVAR_EXPORT void* reshape_new_v2p1(void* buffer, u64* size, u32 flags);
KENVAR_EXPORT i32 reshape_init_v2p1(Layer_V2P1* layer);
// 0 done, 1 refused (the shapes do not fit the tensors).
KENVAR_EXPORT i32 reshape_forward_v2p1(Layer_V2P1* layer);

// Loader: the loader table's entry for type 107.
KENVAR_EXPORT Layer_V2P1* reshape_load_v2p1(u8** cursor, LayerInfo_V2P1* info);

}  // extern "C"
