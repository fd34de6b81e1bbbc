// Transpose (112): the input's axes permuted (reversed without a permutation); streaming, the
// newest rows only.
#pragma once

#include "kenvar/kenvar_export.h"
#include "nn/engine/nn_v2p1.h"

extern "C" {

typedef struct Transpose_V2P1 {
  Layer_V2P1 layer;
  i32 step_rows;
  i32 reserved;
  Int32List_V2P1* perm;  // the list at +112 when the input has at least the output's rank
} Transpose_V2P1;

static_assert(sizeof(Transpose_V2P1) == 112, "Transpose_V2P1 size");
static_assert(offsetof(Transpose_V2P1, step_rows) == 96, "Transpose_V2P1 layout");
static_assert(offsetof(Transpose_V2P1, perm) == 104, "Transpose_V2P1 layout");

KENVAR_EXPORT void* transpose_new_v2p1(void* buffer, u64* size, u32 flags, i32 step_rows, const int32_t* perm);
KENVAR_EXPORT i32 transpose_init_v2p1(Layer_V2P1* layer);
KENVAR_EXPORT i32 transpose_forward_v2p1(Layer_V2P1* layer);

// The permuting copy: every element of X (dims, X's strides from `src`) goes to the element of Y
// whose index along output axis inv[d] is its index along input axis d (Y's strides from `dst`).
// Elements of 1, 2, 4 or 8 bytes; any other size copies nothing.
KENVAR_EXPORT void transpose_impl(const i32* inv, const i32* dims, const Tensor_V2P1* X, const u8* src,
                                  const Tensor_V2P1* Y, u8* dst);

// Loader: the loader table's entry for type 112.
KENVAR_EXPORT Layer_V2P1* transpose_load_v2p1(u8** cursor, LayerInfo_V2P1* info);

}  // extern "C"
