// FstOP layer (146): decodes every row of its class-score input with the FST image held by its
// second input (fst.h).
#pragma once

#include "kenvar/kenvar_export.h"
#include "nn/decoders/fst.h"
#include "nn/engine/nn_v2p1.h"

extern "C" {

// FstOP layer record (type 146): inputs {class scores (rows x classes), FST image}, outputs {best
// final score, result text}.
typedef struct FstOp_V2P1 {
  Layer_V2P1 layer;
  Fst_V2P1* fst;  // set by the loader
} FstOp_V2P1;

static_assert(sizeof(FstOp_V2P1) == 104, "FstOp_V2P1 size");
static_assert(offsetof(FstOp_V2P1, fst) == 96, "FstOp_V2P1 layout");

KENVAR_EXPORT void* fst_op_new_v2p1(void* buffer, u64* size, u32 flags);
KENVAR_EXPORT i32 fst_op_init_v2p1(Layer_V2P1* layer);
KENVAR_EXPORT i32 fst_op_forward_v2p1(Layer_V2P1* layer);

// Loader: the loader table's entry for type 146.
KENVAR_EXPORT Layer_V2P1* fst_op_load_v2p1(u8** cursor, LayerInfo_V2P1* info);

}  // extern "C"
