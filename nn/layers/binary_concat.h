// BinaryConcat (155): binary tensors joined along one axis.
#pragma once

#include <stdint.h>

#include "kenvar/kenvar_export.h"
#include "nn/engine/nn_v2p1.h"

extern "C" {

// BinaryConcat (155).
typedef struct BinaryConcat_V2P1 {
  Layer_V2P1 layer;
  i32 axis;
  i32 reserved;
} BinaryConcat_V2P1;

static_assert(sizeof(BinaryConcat_V2P1) == 104, "BinaryConcat_V2P1 size");
static_assert(offsetof(BinaryConcat_V2P1, axis) == 96, "BinaryConcat_V2P1 layout");

// Builder (size query with a null buffer or a short *size).
KENVAR_EXPORT void* binaryconcat_new_v2p1(void* buffer, u64* size, u32 flags, i32 axis);

// Init and forward: 0 done, 1 refused (shapes that the walk would leave).
KENVAR_EXPORT i32 binaryconcat_init_v2p1(Layer_V2P1* layer);
KENVAR_EXPORT i32 binaryconcat_forward_v2p1(Layer_V2P1* layer);

// Loader: the loader table's entry for type 155.
KENVAR_EXPORT Layer_V2P1* binaryconcat_load_v2p1(u8** cursor, LayerInfo_V2P1* info);

}  // extern "C"
