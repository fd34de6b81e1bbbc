// Quantize (115): floats to 8- or 16-bit integers, the whole tensor or, streaming, `step` new
// columns per call.
#pragma once

#include "kenvar/kenvar_export.h"
#include "nn/engine/nn_v2p1.h"

extern "C" {

typedef struct Quantize_V2P1 {
  Layer_V2P1 layer;
  i32 zero_point;
  i32 scale;
  i32 parameter;  // written by the builder, read by nothing
  i32 step;       // new columns per streaming call
  i32 clamp_min;
  i32 clamp_max;
} Quantize_V2P1;

static_assert(sizeof(Quantize_V2P1) == 120, "Quantize_V2P1 size");
static_assert(offsetof(Quantize_V2P1, zero_point) == 96, "Quantize_V2P1 layout");
static_assert(offsetof(Quantize_V2P1, scale) == 100, "Quantize_V2P1 layout");
static_assert(offsetof(Quantize_V2P1, parameter) == 104, "Quantize_V2P1 layout");
static_assert(offsetof(Quantize_V2P1, step) == 108, "Quantize_V2P1 layout");
static_assert(offsetof(Quantize_V2P1, clamp_min) == 112, "Quantize_V2P1 layout");
static_assert(offsetof(Quantize_V2P1, clamp_max) == 116, "Quantize_V2P1 layout");

KENVAR_EXPORT void* quantize_new_v2p1(void* buffer, u64* size, u32 flags, i32 zero_point, i32 scale, i32 parameter,
                                      i32 step, i32 clamp_min, i32 clamp_max);
KENVAR_EXPORT i32 quantize_forward_v2p1(Layer_V2P1* layer);

// Loader: the loader table's entry for type 115.
KENVAR_EXPORT Layer_V2P1* quantize_load_v2p1(u8** cursor, LayerInfo_V2P1* info);

}  // extern "C"
