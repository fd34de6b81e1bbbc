// MaxOut (104): the larger of channel c and channel c + C/2, over the last three axes.
#pragma once

#include "kenvar/kenvar_export.h"
#include "nn/engine/nn_v2p1.h"

extern "C" {

KENVAR_EXPORT void* maxout_new_v2p1(void* buffer, u64* size, u32 flags);
KENVAR_EXPORT i32 maxout_init_v2p1(Layer_V2P1* layer);
KENVAR_EXPORT i32 maxout_forward_v2p1(Layer_V2P1* layer);

// Loader: the loader table's entry for type 104.
KENVAR_EXPORT Layer_V2P1* maxout_load_v2p1(u8** cursor, LayerInfo_V2P1* info);

}  // extern "C"
