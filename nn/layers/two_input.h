// The two-input record: a layer header and the second input's tensor after it. The arithmetic
// layers use it, and Reshape, MatMul and InputNorm share its layout.
#pragma once

#include "kenvar/kenvar_export.h"
#include "nn/engine/nn_v2p1.h"

extern "C" {

// Add (116), Sub (136), Mul (128), Div (118), Pow (137): the second input's tensor after the header.
typedef struct BinaryOp_V2P1 {
  Layer_V2P1 layer;
  Tensor_V2P1* input;
} BinaryOp_V2P1;

static_assert(sizeof(BinaryOp_V2P1) == 104, "BinaryOp_V2P1 size");
static_assert(offsetof(BinaryOp_V2P1, input) == 96, "BinaryOp_V2P1 layout");

// Builder (size query with a null buffer or a short *size).
KENVAR_EXPORT void* binary_new_v2p1(void* buffer, u64* size, u32 flags, u32 type, u32 reserved);

// The two-input loader body: the default body with the given functions; `input` = the second
// input's tensor. Null with fewer than two inputs.
KENVAR_EXPORT Layer_V2P1* binary_load_v2p1(u8** cursor, LayerInfo_V2P1* info, LayerFunc_V2P1 init,
                                           LayerFunc_V2P1 forward);

}  // extern "C"
