// MatMul (117): the float GEMM, or batched with broadcasting, plus an optional bias. The record has
// the two-input layout (two_input.h).
#pragma once

#include "kenvar/kenvar_export.h"
#include "nn/engine/nn_v2p1.h"

extern "C" {

// MatMul (117): B (second input); an optional third input is the bias.
typedef struct MatMul_V2P1 {
  Layer_V2P1 layer;
  Tensor_V2P1* input;
} MatMul_V2P1;

static_assert(sizeof(MatMul_V2P1) == 104, "MatMul_V2P1 size");
static_assert(offsetof(MatMul_V2P1, input) == 96, "MatMul_V2P1 layout");

KENVAR_EXPORT void* matmul_new_v2p1(void* buffer, u64* size, u32 flags);
KENVAR_EXPORT i32 matmul_init_v2p1(Layer_V2P1* layer);
// Forwards: 0 done, 1 refused (the shapes do not fit the tensors).
KENVAR_EXPORT i32 matmul_forward_v2p1(Layer_V2P1* layer);
KENVAR_EXPORT i32 matmul_broadcasting_forward_v2p1(Layer_V2P1* layer);

// Loader: the loader table's entry for type 117.
KENVAR_EXPORT Layer_V2P1* matmul_load_v2p1(u8** cursor, LayerInfo_V2P1* info);

}  // extern "C"
