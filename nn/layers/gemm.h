// Gemm layer (153): Y = op(A) x op(B) + C over the float GEMM, the whole output on every call.
//
// Every forward checks that the shapes it multiplies fit the tensors' memory and that Y holds
// floats; a product that would leave a tensor answers 1.
#pragma once

#include "kenvar/kenvar_export.h"
#include "nn/engine/nn_v2p1.h"

extern "C" {

// Gemm: header flag bit 3 stores the product transposed; alpha and beta are kept in the record
// but the product always uses 1 and 0.
typedef struct Gemm_V2P1 {
  Layer_V2P1 layer;
  float alpha;
  float beta;
  i32 transa;  // nonzero: input A holds the transpose of the left operand
  i32 transb;  // nonzero: input B holds the transpose of the right operand
} Gemm_V2P1;

static_assert(sizeof(Gemm_V2P1) == 112, "Gemm_V2P1 size");
static_assert(offsetof(Gemm_V2P1, alpha) == 96, "Gemm_V2P1 layout");
static_assert(offsetof(Gemm_V2P1, beta) == 100, "Gemm_V2P1 layout");
static_assert(offsetof(Gemm_V2P1, transa) == 104, "Gemm_V2P1 layout");
static_assert(offsetof(Gemm_V2P1, transb) == 108, "Gemm_V2P1 layout");

KENVAR_EXPORT void* gemm_new_v2p1(void* buffer, u64* size, u32 flags, int transa, int transb, float alpha, float beta);
KENVAR_EXPORT i32 gemm_init_v2p1(Layer_V2P1* layer);
KENVAR_EXPORT i32 gemm_forward_v2p1(Layer_V2P1* layer);

// Loader: the loader table's entry for type 153.
KENVAR_EXPORT Layer_V2P1* gemm_load_v2p1(u8** cursor, LayerInfo_V2P1* info);

}  // extern "C"
