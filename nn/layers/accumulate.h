// Accumulate layer (131): the running element-wise sum of every input since init, and optionally
// their mean; and the two tensor walks it is made of.
#pragma once

#include "kenvar/kenvar_export.h"
#include "nn/engine/nn_v2p1.h"

extern "C" {

// Accumulate (131): the running-mean output after the header, or null.
typedef struct Accumulate_V2P1 {
  Layer_V2P1 layer;
  Tensor_V2P1* mean;
} Accumulate_V2P1;

static_assert(sizeof(Accumulate_V2P1) == 104, "Accumulate_V2P1 size");
static_assert(offsetof(Accumulate_V2P1, mean) == 96, "Accumulate_V2P1 layout");

// Record builder (size query with a null buffer or a short *size).
KENVAR_EXPORT void* accumulate_new_v2p1(void* buffer, u64* size, u32 flags);

// An init or forward answers 1 when the tensors no longer fit what it walks.
KENVAR_EXPORT i32 accumulate_init_v2p1(Layer_V2P1* layer);
KENVAR_EXPORT i32 accumulate_forward_v2p1(Layer_V2P1* layer);

// destination += source element-wise over the source's dims (float32, int8 and int32; the
// integer sums wrap); each tensor addressed with its own strides.
KENVAR_EXPORT void accumulate_v2p1(Tensor_V2P1* dst, const Tensor_V2P1* src);
// destination = source / divisor element-wise (integer quotients truncate; 0 for a divisor of 0).
KENVAR_EXPORT Tensor_V2P1* divide_by_scalar_v2p1(Tensor_V2P1* dst, const Tensor_V2P1* src, i32 divisor);

// Loader: the loader table's entry for type 131.
KENVAR_EXPORT Layer_V2P1* accumulate_load_v2p1(u8** cursor, LayerInfo_V2P1* info);

}  // extern "C"

namespace nn_acc {

// The walk of accumulate_v2p1 and divide_by_scalar_v2p1 stays inside both tensors: same rank,
// destination dims at least the source's, one supported element type of the same size, both
// spans inside their extents (with memory when `running`).
bool walk_fits(const Tensor_V2P1* dst, const Tensor_V2P1* src, bool running);

}  // namespace nn_acc
