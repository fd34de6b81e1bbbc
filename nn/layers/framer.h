// Framer (123): assembles frames of its input into a window, shifting it on; streaming, a ring of
// frame slots.
//
// Every copy stays inside both tensors; an init whose output shape cannot be formed answers 1.
#pragma once

#include "kenvar/kenvar_export.h"
#include "nn/engine/nn_v2p1.h"

extern "C" {

typedef struct Framer_V2P1 {
  Layer_V2P1 layer;
  u32 num_frames;
  u32 shift;
  u32 transposed;
  i32 fill;  // next frame slot
  i64 reserved;
} Framer_V2P1;

static_assert(sizeof(Framer_V2P1) == 120, "Framer_V2P1 size");
static_assert(offsetof(Framer_V2P1, num_frames) == 96, "Framer_V2P1 layout");
static_assert(offsetof(Framer_V2P1, shift) == 100, "Framer_V2P1 layout");
static_assert(offsetof(Framer_V2P1, transposed) == 104, "Framer_V2P1 layout");
static_assert(offsetof(Framer_V2P1, fill) == 108, "Framer_V2P1 layout");

KENVAR_EXPORT void* framer_new_v2p1(void* buffer, u64* size, u32 flags, u32 num_frames, u32 shift, u32 transposed);
KENVAR_EXPORT i32 framer_init_v2p1(Layer_V2P1* layer);
KENVAR_EXPORT i32 framer_forward_v2p1(Layer_V2P1* layer);
KENVAR_EXPORT i32 framer_incremental_forward_v2p1(Layer_V2P1* layer);

// Loader: the loader table's entry for type 123.
KENVAR_EXPORT Layer_V2P1* framer_load_v2p1(u8** cursor, LayerInfo_V2P1* info);

}  // extern "C"
