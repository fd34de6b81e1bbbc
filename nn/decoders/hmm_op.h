// Keyword decoding layers behind a network that produces per-frame state scores: HmmOP and SmmOP
// run the HMM or SMM decoder (hmm.h) over every row of their score input. The decoder image is the
// data of the layer's second input.
#pragma once

#include "kenvar/kenvar_export.h"
#include "nn/engine/nn_v2p1.h"

extern "C" {

// HmmOP (151) and SmmOP (145): the decoder image after the header.
typedef struct HmmOp_V2P1 {
  Layer_V2P1 layer;
  void* image;
} HmmOp_V2P1;

static_assert(sizeof(HmmOp_V2P1) == 104, "HmmOp_V2P1 size");
static_assert(offsetof(HmmOp_V2P1, image) == 96, "HmmOp_V2P1 layout");

// Record builders (size query with a null buffer or a short *size).
KENVAR_EXPORT void* hmm_op_new_v2p1(void* buffer, u64* size, u32 flags);
KENVAR_EXPORT void* smm_op_new_v2p1(void* buffer, u64* size, u32 flags);

// Layer operations. A loader fails (null) when the decoder image or the tensors do not fit; an
// init or forward answers 1 when the tensors no longer fit what it walks.
KENVAR_EXPORT i32 hmm_op_init_v2p1(Layer_V2P1* layer);
KENVAR_EXPORT i32 smm_op_init_v2p1(Layer_V2P1* layer);
KENVAR_EXPORT i32 hmm_op_forward_v2p1(Layer_V2P1* layer);
KENVAR_EXPORT i32 smm_op_forward_v2p1(Layer_V2P1* layer);

// Loaders: the loader table's entries for types 145, 151.
KENVAR_EXPORT Layer_V2P1* smm_op_load_v2p1(u8** cursor, LayerInfo_V2P1* info);
KENVAR_EXPORT Layer_V2P1* hmm_op_load_v2p1(u8** cursor, LayerInfo_V2P1* info);

}  // extern "C"
