// NoOp (120) and Constant (119): nothing computed, the call counted.
#pragma once

#include "kenvar/kenvar_export.h"
#include "nn/engine/nn_v2p1.h"

extern "C" {

KENVAR_EXPORT void* no_op_new_v2p1(void* buffer, u64* size, u32 flags);
KENVAR_EXPORT i32 no_op_forward_v2p1(Layer_V2P1* layer);

// Loader: the loader table's entry for types 119 and 120.
KENVAR_EXPORT Layer_V2P1* no_op_load_v2p1(u8** cursor, LayerInfo_V2P1* info);

}  // extern "C"
