// InnerProduct layer (101): Y = W x X + bias over the float GEMM, the whole output on every call.
//
// Every forward checks that the shapes it multiplies fit the tensors' memory and that Y holds
// floats; a product that would leave a tensor answers 1.
#pragma once

#include "kenvar/kenvar_export.h"
#include "nn/engine/nn_v2p1.h"

extern "C" {

// InnerProduct: inputs X, W {M, K} (stored K x M with flag bit 1), bias (M floats or empty).
typedef struct InnerProduct_V2P1 {
  Layer_V2P1 layer;
  Tensor_V2P1* weight;  // input 1, set by the loader
  Tensor_V2P1* bias;    // input 2, set by the loader
} InnerProduct_V2P1;

static_assert(sizeof(InnerProduct_V2P1) == 112, "InnerProduct_V2P1 size");
static_assert(offsetof(InnerProduct_V2P1, weight) == 96, "InnerProduct_V2P1 layout");
static_assert(offsetof(InnerProduct_V2P1, bias) == 104, "InnerProduct_V2P1 layout");

KENVAR_EXPORT void* ip_new_v2p1(void* buffer, u64* size, u32 flags);
KENVAR_EXPORT i32 ip_init_v2p1(Layer_V2P1* layer);
KENVAR_EXPORT i32 ip_forward_v2p1(Layer_V2P1* layer);

// Loader: the loader table's entry for type 101.
KENVAR_EXPORT Layer_V2P1* ip_load_v2p1(u8** cursor, LayerInfo_V2P1* info);

}  // extern "C"
