// BinaryIp (149): an XNOR-and-popcount inner product of 2-bit activations with 1-bit weights.
#pragma once

#include <stdint.h>

#include "kenvar/kenvar_export.h"
#include "nn/engine/nn_v2p1.h"

extern "C" {

// BinaryIp (149).
typedef struct BinaryIp_V2P1 {
  Layer_V2P1 layer;
  BinaryTensor_V2P1* weight;
  Tensor_V2P1* bias;
} BinaryIp_V2P1;

static_assert(sizeof(BinaryIp_V2P1) == 112, "BinaryIp_V2P1 size");
static_assert(offsetof(BinaryIp_V2P1, weight) == 96, "BinaryIp_V2P1 layout");
static_assert(offsetof(BinaryIp_V2P1, bias) == 104, "BinaryIp_V2P1 layout");

// Builder (size query with a null buffer or a short *size).
KENVAR_EXPORT void* binaryip_new_v2p1(void* buffer, u64* size, u32 flags);

// Init and forward: 0 done, 1 refused (shapes that the walk would leave).
KENVAR_EXPORT i32 binaryip_init_v2p1(Layer_V2P1* layer);
KENVAR_EXPORT i32 binaryip_forward_v2p1(Layer_V2P1* layer);

// Loader: the loader table's entry for type 149.
KENVAR_EXPORT Layer_V2P1* binaryip_load_v2p1(u8** cursor, LayerInfo_V2P1* info);

}  // extern "C"
