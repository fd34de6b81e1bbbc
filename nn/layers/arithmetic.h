// Element-wise float layers: Add, Sub, Mul, Div and Pow of two broadcast inputs, the per-channel
// affine BatchNormalization, and InputNorm, which subtracts a per-row mean (incrementally on the
// newest column when the layer streams).
#pragma once

#include "nn/engine/nn_v2p1.h"

extern "C" {

// Add (116), Sub (136), Mul (128), Div (118), Pow (137): the second input's tensor after the header.
typedef struct BinaryOp_V2P1 {
  Layer_V2P1 layer;
  Tensor_V2P1* input;
} BinaryOp_V2P1;

// BatchNormalization (114): per-channel scale and bias (second and third inputs).
typedef struct BatchNormalization_V2P1 {
  Layer_V2P1 layer;
  Tensor_V2P1* scale;
  Tensor_V2P1* bias;
} BatchNormalization_V2P1;

// InputNorm (106): one mean per row (second input).
typedef struct InputNorm_V2P1 {
  Layer_V2P1 layer;
  Tensor_V2P1* mean;
} InputNorm_V2P1;

static_assert(sizeof(BinaryOp_V2P1) == 104, "BinaryOp_V2P1 size");
static_assert(offsetof(BinaryOp_V2P1, input) == 96, "BinaryOp_V2P1 layout");
static_assert(sizeof(BatchNormalization_V2P1) == 112, "BatchNormalization_V2P1 size");
static_assert(offsetof(BatchNormalization_V2P1, scale) == 96, "BatchNormalization_V2P1 layout");
static_assert(offsetof(BatchNormalization_V2P1, bias) == 104, "BatchNormalization_V2P1 layout");
static_assert(sizeof(InputNorm_V2P1) == 104, "InputNorm_V2P1 size");
static_assert(offsetof(InputNorm_V2P1, mean) == 96, "InputNorm_V2P1 layout");

// Builders (size query with a null buffer or a short *size).
KENVAR_EXPORT void* binary_new_v2p1(void* buffer, u64* size, u32 flags, u32 type, u32 reserved);
KENVAR_EXPORT void* add_new_v2p1(void* buffer, u64* size, u32 flags);
KENVAR_EXPORT void* sub_new_v2p1(void* buffer, u64* size, u32 flags);
KENVAR_EXPORT void* mul_new_v2p1(void* buffer, u64* size, u32 flags);
KENVAR_EXPORT void* div_new_v2p1(void* buffer, u64* size, u32 flags);
KENVAR_EXPORT void* pow_new_v2p1(void* buffer, u64* size, u32 flags);
KENVAR_EXPORT void* batchnormalize_new_v2p1(void* buffer, u64* size, u32 flags);
KENVAR_EXPORT void* inputnormalize_new_v2p1(void* buffer, u64* size, u32 flags);

// The two-input loader body: the default body with the given functions; `input` = the second
// input's tensor. Null with fewer than two inputs.
KENVAR_EXPORT Layer_V2P1* binary_load_v2p1(u8** cursor, LayerInfo_V2P1* info, LayerFunc_V2P1 init,
                                           LayerFunc_V2P1 forward);

// Forwards (0 done, 1 refused: the shapes do not fit the tensors).
KENVAR_EXPORT i32 add_forward_v2p1(Layer_V2P1* layer);
KENVAR_EXPORT i32 add_scalar_forward_v2p1(Layer_V2P1* layer);
KENVAR_EXPORT i32 add_broadcasting_forward_v2p1(Layer_V2P1* layer);
KENVAR_EXPORT i32 sub_forward_v2p1(Layer_V2P1* layer);
KENVAR_EXPORT i32 mul_forward_v2p1(Layer_V2P1* layer);
KENVAR_EXPORT i32 div_broadcasting_forward_v2p1(Layer_V2P1* layer);
KENVAR_EXPORT i32 pow_forward_v2p1(Layer_V2P1* layer);
KENVAR_EXPORT i32 batchnormalize_forward_v2p1(Layer_V2P1* layer);
KENVAR_EXPORT i32 inputnormalize_forward_v2p1(Layer_V2P1* layer);

}  // extern "C"
