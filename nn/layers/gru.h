// GRU layer (110): one time step per forward call on batch 1, the hidden state kept in its output
// tensor between calls.
//
// Every forward stays inside its tensors: the weight sizes implied by the record's H and I are
// checked against the weight tensors at init and again per call, the matrix products read only
// what their operands hold, bias additions stop at the shorter of the bias and the product, and
// a missing input answers 1.
#pragma once

#include "kenvar/kenvar_export.h"
#include "nn/engine/nn_v2p1.h"

extern "C" {

typedef struct Gru_V2P1 {
  Layer_V2P1 layer;
  i32 num_nodes;   // H
  i32 num_inputs;  // I
  // Tensors of inputs 1..7, filled by the loader.
  Tensor_V2P1* gate_weight;
  Tensor_V2P1* gate_bias;
  Tensor_V2P1* cand_weight;
  Tensor_V2P1* cand_bias;
  Tensor_V2P1* cand_buf;
  Tensor_V2P1* gate_buf;
  Tensor_V2P1* concat_buf;
} Gru_V2P1;

static_assert(sizeof(Gru_V2P1) == 160, "Gru_V2P1 size");
static_assert(offsetof(Gru_V2P1, num_nodes) == 96, "Gru_V2P1 layout");
static_assert(offsetof(Gru_V2P1, num_inputs) == 100, "Gru_V2P1 layout");
static_assert(offsetof(Gru_V2P1, gate_weight) == 104, "Gru_V2P1 layout");
static_assert(offsetof(Gru_V2P1, gate_bias) == 112, "Gru_V2P1 layout");
static_assert(offsetof(Gru_V2P1, cand_weight) == 120, "Gru_V2P1 layout");
static_assert(offsetof(Gru_V2P1, cand_bias) == 128, "Gru_V2P1 layout");
static_assert(offsetof(Gru_V2P1, cand_buf) == 136, "Gru_V2P1 layout");
static_assert(offsetof(Gru_V2P1, gate_buf) == 144, "Gru_V2P1 layout");
static_assert(offsetof(Gru_V2P1, concat_buf) == 152, "Gru_V2P1 layout");

// GRU (type 110). Inputs: X, gate weights (2H rows over [h, x]: reset, then update), gate bias,
// candidate weights (H rows over [r * h, x]), candidate bias, candidate buffer, gate buffer,
// [h, x] buffer.

KENVAR_EXPORT void* gru_new_v2p1(void* buffer, u64* size, u32 flags, i32 num_nodes, i32 num_inputs);
KENVAR_EXPORT i32 gru_init_v2p1(Layer_V2P1* layer);
KENVAR_EXPORT i32 gru_forward_v2p1(Layer_V2P1* layer);

// Loader: the loader table's entry for type 110.
KENVAR_EXPORT Layer_V2P1* gru_load_v2p1(u8** cursor, LayerInfo_V2P1* info);

}  // extern "C"
