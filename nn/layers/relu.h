// Relu (102): max(x, +0.0) element-wise (NaN stays NaN).
#pragma once

#include "kenvar/kenvar_export.h"
#include "nn/engine/nn_v2p1.h"

extern "C" {

KENVAR_EXPORT void* relu_new_v2p1(void* buffer, u64* size, u32 flags);
KENVAR_EXPORT i32 relu_forward_v2p1(Layer_V2P1* layer);

// Loader: the loader table's entry for type 102.
KENVAR_EXPORT Layer_V2P1* relu_load_v2p1(u8** cursor, LayerInfo_V2P1* info);

}  // extern "C"
