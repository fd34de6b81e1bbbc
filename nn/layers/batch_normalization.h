// BatchNormalization (114): the per-channel affine y = x * scale[c] + bias[c].
#pragma once

#include "kenvar/kenvar_export.h"
#include "nn/engine/nn_v2p1.h"

extern "C" {

// BatchNormalization (114): per-channel scale and bias (second and third inputs).
typedef struct BatchNormalization_V2P1 {
  Layer_V2P1 layer;
  Tensor_V2P1* scale;
  Tensor_V2P1* bias;
} BatchNormalization_V2P1;

static_assert(sizeof(BatchNormalization_V2P1) == 112, "BatchNormalization_V2P1 size");
static_assert(offsetof(BatchNormalization_V2P1, scale) == 96, "BatchNormalization_V2P1 layout");
static_assert(offsetof(BatchNormalization_V2P1, bias) == 104, "BatchNormalization_V2P1 layout");

// Builder (size query with a null buffer or a short *size).
KENVAR_EXPORT void* batchnormalize_new_v2p1(void* buffer, u64* size, u32 flags);
// 0 done, 1 refused (the shapes do not fit the tensors).
KENVAR_EXPORT i32 batchnormalize_forward_v2p1(Layer_V2P1* layer);

// Loader: the loader table's entry for type 114.
KENVAR_EXPORT Layer_V2P1* batchnormalize_load_v2p1(u8** cursor, LayerInfo_V2P1* info);

}  // extern "C"
