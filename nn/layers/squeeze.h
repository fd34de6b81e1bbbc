// Squeeze (126) and Unsqueeze (127): axes of length 1 dropped or inserted by a bit mask; the output
// shares the input's data when it has none of its own.
#pragma once

#include "kenvar/kenvar_export.h"
#include "nn/engine/nn_v2p1.h"

extern "C" {

typedef struct AxesLayer_V2P1 {  // Squeeze and Unsqueeze
  Layer_V2P1 layer;
  u32 axes_flags;
  u32 reserved;
} AxesLayer_V2P1;

static_assert(sizeof(AxesLayer_V2P1) == 104, "AxesLayer_V2P1 size");
static_assert(offsetof(AxesLayer_V2P1, axes_flags) == 96, "AxesLayer_V2P1 layout");

KENVAR_EXPORT void* squeeze_new_v2p1(void* buffer, u64* size, u32 flags, u32 axes_flags);
KENVAR_EXPORT void* unsqueeze_new_v2p1(void* buffer, u64* size, u32 flags, u32 axes_flags);
KENVAR_EXPORT i32 squeeze_init_v2p1(Layer_V2P1* layer);
KENVAR_EXPORT i32 unsqueeze_init_v2p1(Layer_V2P1* layer);
KENVAR_EXPORT i32 squeeze_forward_v2p1(Layer_V2P1* layer);
KENVAR_EXPORT i32 unsqueeze_forward_v2p1(Layer_V2P1* layer);

// Loaders: the loader table's entries for types 126, 127.
KENVAR_EXPORT Layer_V2P1* squeeze_load_v2p1(u8** cursor, LayerInfo_V2P1* info);
KENVAR_EXPORT Layer_V2P1* unsqueeze_load_v2p1(u8** cursor, LayerInfo_V2P1* info);

}  // extern "C"
