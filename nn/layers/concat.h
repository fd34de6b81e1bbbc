// Layers that rearrange or combine float tensors: Reshape (new dims from a shape tensor, sharing
// or copying the data), MatMul (the float GEMM, or batched with broadcasting, plus an optional
// bias) and Concat (inputs joined along one axis).
#pragma once

#include "nn/engine/nn_v2p1.h"

extern "C" {

// Reshape (107): the shape tensor (second input; its values are the new dims).
typedef struct Reshape_V2P1 {
  Layer_V2P1 layer;
  Tensor_V2P1* shape;
} Reshape_V2P1;

// MatMul (117): B (second input); an optional third input is the bias.
typedef struct MatMul_V2P1 {
  Layer_V2P1 layer;
  Tensor_V2P1* input;
} MatMul_V2P1;

// Concat (130): the axis, then two working lists of 5 entries per input (strides, and 8-byte
// read-position slots) that the forward rewrites; 136 + 60 n bytes rounded up to 8.
typedef struct Concat_V2P1 {
  Layer_V2P1 layer;
  i32 axis;
  i32 reserved;
  Int32List_V2P1* data;     // count 5 n, then 5 n slots of 8 bytes (8-aligned only for even n)
  Int32List_V2P1* strides;  // count 5 n, then 5 n values; at record + 120
} Concat_V2P1;

// Both have the layout of the two-input record: one tensor slot at 96.
static_assert(sizeof(Reshape_V2P1) == 104, "Reshape_V2P1 size");
static_assert(offsetof(Reshape_V2P1, shape) == 96, "Reshape_V2P1 layout");
static_assert(sizeof(MatMul_V2P1) == 104, "MatMul_V2P1 size");
static_assert(offsetof(MatMul_V2P1, input) == 96, "MatMul_V2P1 layout");
static_assert(sizeof(Concat_V2P1) == 120, "Concat_V2P1 fixed part");
static_assert(offsetof(Concat_V2P1, axis) == 96, "Concat_V2P1 layout");
static_assert(offsetof(Concat_V2P1, data) == 104, "Concat_V2P1 layout");
static_assert(offsetof(Concat_V2P1, strides) == 112, "Concat_V2P1 layout");

KENVAR_EXPORT void* reshape_new_v2p1(void* buffer, u64* size, u32 flags);
KENVAR_EXPORT void* matmul_new_v2p1(void* buffer, u64* size, u32 flags);
KENVAR_EXPORT void* concat_new_v2p1(void* buffer, u64* size, u32 flags, i32 axis, i32 n_inputs);

KENVAR_EXPORT i32 reshape_init_v2p1(Layer_V2P1* layer);
KENVAR_EXPORT i32 matmul_init_v2p1(Layer_V2P1* layer);
KENVAR_EXPORT i32 concat_init_v2p1(Layer_V2P1* layer);

// Forwards: 0 done, 1 refused (the shapes do not fit the tensors).
KENVAR_EXPORT i32 reshape_forward_v2p1(Layer_V2P1* layer);
KENVAR_EXPORT i32 matmul_forward_v2p1(Layer_V2P1* layer);
KENVAR_EXPORT i32 matmul_broadcasting_forward_v2p1(Layer_V2P1* layer);
KENVAR_EXPORT i32 concat_forward_v2p1(Layer_V2P1* layer);

}  // extern "C"
