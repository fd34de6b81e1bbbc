// BinaryQuantize (147): packs float activations into one or two bit planes.
#pragma once

#include <stdint.h>

#include "kenvar/kenvar_export.h"
#include "nn/engine/nn_v2p1.h"

#define MAX_BITSIZE 2

extern "C" {

// BinaryQuantize (147).
typedef struct BinaryQuantize_V2P1 {
  Layer_V2P1 layer;
  i32 bitsize;    // 1 or 2
  i32 lead;       // L: leading dims addressed by output strides (set by init)
  i32 row_elems;  // elements per row (set by init)
  i32 rows;       // row count (set by init)
} BinaryQuantize_V2P1;

static_assert(sizeof(BinaryQuantize_V2P1) == 112, "BinaryQuantize_V2P1 size");
static_assert(offsetof(BinaryQuantize_V2P1, bitsize) == 96, "BinaryQuantize_V2P1 layout");
static_assert(offsetof(BinaryQuantize_V2P1, lead) == 100, "BinaryQuantize_V2P1 layout");
static_assert(offsetof(BinaryQuantize_V2P1, row_elems) == 104, "BinaryQuantize_V2P1 layout");
static_assert(offsetof(BinaryQuantize_V2P1, rows) == 108, "BinaryQuantize_V2P1 layout");

// Builder (size query with a null buffer or a short *size).
KENVAR_EXPORT void* binaryquantize_new(void* buffer, u64* size, u32 flags, i32 bitsize);

// Init and forward: 0 done, 1 refused (shapes that the walk would leave, L = 0).
KENVAR_EXPORT i32 binaryquantize_init(Layer_V2P1* layer);
KENVAR_EXPORT i32 binaryquantize_forward(Layer_V2P1* layer);

// Packing, element j of each group of 8 at bit j: 1 bit set when x >= t (with t == 0 full groups
// test the sign bit); 2 bits by the thresholds t[0] <= t[1] <= t[2].
KENVAR_EXPORT void quantize_1bit(const float* x, i32 n, u8* out, float t);
KENVAR_EXPORT void quantize_2bit(const float* x, const void* unused, i32 n, const float t[3], u8* high, u8* low);

// Loader: the loader table's entry for type 147.
KENVAR_EXPORT Layer_V2P1* binaryquantize_load_v2p1(u8** cursor, LayerInfo_V2P1* info);

}  // extern "C"
