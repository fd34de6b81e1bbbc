// HardTanh (113) and Clip (138): the input clamped to [min, max] (NaN stays NaN), the whole tensor
// or, streaming, its newest column.
#pragma once

#include "kenvar/kenvar_export.h"
#include "nn/engine/nn_v2p1.h"

extern "C" {

typedef struct HardTanh_V2P1 {
  Layer_V2P1 layer;
  i32 min_val;
  i32 max_val;
} HardTanh_V2P1;

typedef struct Clip_V2P1 {
  Layer_V2P1 layer;
  float min_val;
  float max_val;
} Clip_V2P1;

static_assert(sizeof(HardTanh_V2P1) == 104, "HardTanh_V2P1 size");
static_assert(offsetof(HardTanh_V2P1, min_val) == 96, "HardTanh_V2P1 layout");
static_assert(offsetof(HardTanh_V2P1, max_val) == 100, "HardTanh_V2P1 layout");
static_assert(sizeof(Clip_V2P1) == 104, "Clip_V2P1 size");
static_assert(offsetof(Clip_V2P1, min_val) == 96, "Clip_V2P1 layout");
static_assert(offsetof(Clip_V2P1, max_val) == 100, "Clip_V2P1 layout");

KENVAR_EXPORT void* hardtanh_new_v2p1(void* buffer, u64* size, u32 flags, int min_val, int max_val);
KENVAR_EXPORT void* clip_new_v2p1(void* buffer, u64* size, u32 flags, float min_val, float max_val);
KENVAR_EXPORT i32 hardtanh_forward_v2p1(Layer_V2P1* layer);
KENVAR_EXPORT i32 clip_forward_v2p1(Layer_V2P1* layer);

// Loaders: the loader table's entries for types 113, 138.
KENVAR_EXPORT Layer_V2P1* hardtanh_load_v2p1(u8** cursor, LayerInfo_V2P1* info);
KENVAR_EXPORT Layer_V2P1* clip_load_v2p1(u8** cursor, LayerInfo_V2P1* info);

}  // extern "C"
