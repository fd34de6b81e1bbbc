// Shape (125): the input's dims as the output's values (4- or 8-byte integers).
#pragma once

#include "kenvar/kenvar_export.h"
#include "nn/engine/nn_v2p1.h"

extern "C" {

KENVAR_EXPORT void* shape_new_v2p1(void* buffer, u64* size, u32 flags);
KENVAR_EXPORT i32 shape_init_v2p1(Layer_V2P1* layer);
KENVAR_EXPORT i32 shape_forward_v2p1(Layer_V2P1* layer);

// Loader: the loader table's entry for type 125.
KENVAR_EXPORT Layer_V2P1* shape_load_v2p1(u8** cursor, LayerInfo_V2P1* info);

}  // extern "C"
