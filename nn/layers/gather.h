// Gather (141): blocks of the input along one axis picked by an index tensor (indices outside the
// axis are skipped).
#pragma once

#include "kenvar/kenvar_export.h"
#include "nn/engine/nn_v2p1.h"

extern "C" {

typedef struct Gather_V2P1 {
  Layer_V2P1 layer;
  i32 axis;
  i32 reserved;
} Gather_V2P1;

static_assert(sizeof(Gather_V2P1) == 104, "Gather_V2P1 size");
static_assert(offsetof(Gather_V2P1, axis) == 96, "Gather_V2P1 layout");

KENVAR_EXPORT void* gather_new_v2p1(void* buffer, u64* size, u32 flags, i32 axis);
KENVAR_EXPORT i32 gather_init_v2p1(Layer_V2P1* layer);
KENVAR_EXPORT i32 gather_forward_v2p1(Layer_V2P1* layer);

// Loader: the loader table's entry for type 141.
KENVAR_EXPORT Layer_V2P1* gather_load_v2p1(u8** cursor, LayerInfo_V2P1* info);

}  // extern "C"
