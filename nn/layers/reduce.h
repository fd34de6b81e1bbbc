// Reduce (134) and ReduceMean (121) over the axes of a bit mask.
#pragma once

#include "kenvar/kenvar_export.h"
#include "nn/engine/nn_v2p1.h"

extern "C" {

typedef struct ReduceMean_V2P1 {
  Layer_V2P1 layer;
  i32 keepdims;
  i32 axes_flags;
} ReduceMean_V2P1;

typedef struct Reduce_V2P1 {
  Layer_V2P1 layer;
  i32 reduce_op;  // 1 sum, 2 L2 norm, 3 sum, 4 sum of squares, else 0
  i32 reserved;
  i32 keepdims;
  i32 axes_flags;
} Reduce_V2P1;

static_assert(sizeof(ReduceMean_V2P1) == 104, "ReduceMean_V2P1 size");
static_assert(offsetof(ReduceMean_V2P1, keepdims) == 96, "ReduceMean_V2P1 layout");
static_assert(offsetof(ReduceMean_V2P1, axes_flags) == 100, "ReduceMean_V2P1 layout");
static_assert(sizeof(Reduce_V2P1) == 112, "Reduce_V2P1 size");
static_assert(offsetof(Reduce_V2P1, reduce_op) == 96, "Reduce_V2P1 layout");
static_assert(offsetof(Reduce_V2P1, keepdims) == 104, "Reduce_V2P1 layout");
static_assert(offsetof(Reduce_V2P1, axes_flags) == 108, "Reduce_V2P1 layout");

KENVAR_EXPORT void* reducemean_new_v2p1(void* buffer, u64* size, u32 flags, i32 keepdims, i32 axes_flags);
KENVAR_EXPORT void* reduce_new_v2p1(void* buffer, u64* size, u32 flags, i32 reduce_op, i32 keepdims, i32 axes_flags);
KENVAR_EXPORT i32 reducemean_init_v2p1(Layer_V2P1* layer);
KENVAR_EXPORT i32 reduce_init_v2p1(Layer_V2P1* layer);
KENVAR_EXPORT i32 reducemean_forward_v2p1(Layer_V2P1* layer);
KENVAR_EXPORT i32 reduce_forward_v2p1(Layer_V2P1* layer);

// Output shape of a reduction: axes whose bit is set (all with 0) become 1 with keepdims and
// disappear without; a shape with every axis gone is [1]. 1 when the shape cannot be set.
KENVAR_EXPORT i32 reduce_dimension(Tensor_V2P1* output, const Tensor_V2P1* input, i32 axes_flags, i32 keepdims);

// Loaders: the loader table's entries for types 121, 134.
KENVAR_EXPORT Layer_V2P1* reducemean_load_v2p1(u8** cursor, LayerInfo_V2P1* info);
KENVAR_EXPORT Layer_V2P1* reduce_load_v2p1(u8** cursor, LayerInfo_V2P1* info);

}  // extern "C"
