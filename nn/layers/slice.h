// Slice (124): the box [starts, ends) of the input over the listed axes (negative positions count
// from the end).
#pragma once

#include "kenvar/kenvar_export.h"
#include "nn/engine/nn_v2p1.h"

extern "C" {

typedef struct Slice_V2P1 {
  Layer_V2P1 layer;
  i32 start_pos[MAX_NDIM];
  i32 end_pos[MAX_NDIM];
  Int32List_V2P1* axes;
  Int32List_V2P1* starts;
  Int32List_V2P1* ends;
} Slice_V2P1;

static_assert(sizeof(Slice_V2P1) == 160, "Slice_V2P1 size");
static_assert(offsetof(Slice_V2P1, start_pos) == 96, "Slice_V2P1 layout");
static_assert(offsetof(Slice_V2P1, end_pos) == 116, "Slice_V2P1 layout");
static_assert(offsetof(Slice_V2P1, axes) == 136, "Slice_V2P1 layout");
static_assert(offsetof(Slice_V2P1, starts) == 144, "Slice_V2P1 layout");
static_assert(offsetof(Slice_V2P1, ends) == 152, "Slice_V2P1 layout");

KENVAR_EXPORT void* slice_new_v2p1(void* buffer, u64* size, u32 flags, const int32_t* axes, const int32_t* starts,
                                   const int32_t* ends);
KENVAR_EXPORT i32 slice_init_v2p1(Layer_V2P1* layer);
KENVAR_EXPORT i32 slice_forward_v2p1(Layer_V2P1* layer);

// Loader: the loader table's entry for type 124.
KENVAR_EXPORT Layer_V2P1* slice_load_v2p1(u8** cursor, LayerInfo_V2P1* info);

}  // extern "C"
