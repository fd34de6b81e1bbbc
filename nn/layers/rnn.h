// RNN layer (111) in two layouts: one time step per forward call on batch 1, the hidden state kept
// in its output tensor between calls.
//
// Every forward stays inside its tensors: the weight sizes implied by the record's H and I are
// checked against the weight tensors at init and again per call, the matrix products read only
// what their operands hold, bias additions stop at the shorter of the bias and the product, and
// a missing input answers 1.
#pragma once

#include "kenvar/kenvar_export.h"
#include "nn/engine/nn_v2p1.h"

extern "C" {

#define RNN_LAYOUT_CONCAT 0
#define RNN_LAYOUT_VANILLA 1
#define RNN_ACTIVATION_RELU 1

typedef struct Rnn_V2P1 {
  Layer_V2P1 layer;
  i32 num_nodes;    // H
  i32 num_inputs;   // I
  i32 activation;   // RNN_ACTIVATION_RELU, else tanh
  i32 layout_type;  // RNN_LAYOUT_*
  u8 reserved[40];
} Rnn_V2P1;

static_assert(sizeof(Rnn_V2P1) == 152, "Rnn_V2P1 size");
static_assert(offsetof(Rnn_V2P1, num_nodes) == 96, "Rnn_V2P1 layout");
static_assert(offsetof(Rnn_V2P1, num_inputs) == 100, "Rnn_V2P1 layout");
static_assert(offsetof(Rnn_V2P1, activation) == 104, "Rnn_V2P1 layout");
static_assert(offsetof(Rnn_V2P1, layout_type) == 108, "Rnn_V2P1 layout");
static_assert(offsetof(Rnn_V2P1, reserved) == 112, "Rnn_V2P1 layout");

KENVAR_EXPORT void* rnn_new_v2p1(void* buffer, u64* size, u32 flags, i32 num_nodes, i32 num_inputs, i32 activation,
                                 i32 layout_type);
KENVAR_EXPORT Layer_V2P1* rnn_load_concat_v2p1(u8** cursor, LayerInfo_V2P1* info);
KENVAR_EXPORT Layer_V2P1* rnn_load_vanilla_v2p1(u8** cursor, LayerInfo_V2P1* info);
KENVAR_EXPORT i32 rnn_init_concat_v2p1(Layer_V2P1* layer);
KENVAR_EXPORT i32 rnn_init_vanilla_v2p1(Layer_V2P1* layer);
KENVAR_EXPORT i32 rnn_forward_concat_v2p1(Layer_V2P1* layer);
KENVAR_EXPORT i32 rnn_forward_vanilla_v2p1(Layer_V2P1* layer);

// C = A x B (+ bias) for a matrix tensor A (M = its second-to-last dim, 1 for one dim; K = its
// last dim) and a vector tensor B; bias may be null or empty. Nothing is computed when an operand
// does not hold what the product reads or writes.
KENVAR_EXPORT void rnn_do_gemm_v2p1(i32 transa, i32 transb, i32 transc, Tensor_V2P1* A, Tensor_V2P1* B,
                                    Tensor_V2P1* bias, Tensor_V2P1* C);

// Loader: the loader table's entry for type 111.
KENVAR_EXPORT Layer_V2P1* rnn_load_v2p1(u8** cursor, LayerInfo_V2P1* info);

}  // extern "C"
