// InputNorm (106): subtracts a per-row mean, incrementally on the newest column when the layer
// streams. Its record has the two-input layout (two_input.h).
#pragma once

#include "kenvar/kenvar_export.h"
#include "nn/engine/nn_v2p1.h"

extern "C" {

// InputNorm (106): one mean per row (second input).
typedef struct InputNorm_V2P1 {
  Layer_V2P1 layer;
  Tensor_V2P1* mean;
} InputNorm_V2P1;

static_assert(sizeof(InputNorm_V2P1) == 104, "InputNorm_V2P1 size");
static_assert(offsetof(InputNorm_V2P1, mean) == 96, "InputNorm_V2P1 layout");

// Builder (size query with a null buffer or a short *size).
KENVAR_EXPORT void* inputnormalize_new_v2p1(void* buffer, u64* size, u32 flags);
// 0 done, 1 refused (the shapes do not fit the tensors).
KENVAR_EXPORT i32 inputnormalize_forward_v2p1(Layer_V2P1* layer);

// Loader: the loader table's entry for type 106.
KENVAR_EXPORT Layer_V2P1* inputnormalize_load_v2p1(u8** cursor, LayerInfo_V2P1* info);

}  // extern "C"
