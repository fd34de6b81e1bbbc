// SVDRNN layer (140): the RNN with rank-factored weights, one time step per forward call on batch
// 1, the hidden state kept in its output tensor between calls.
//
// Every forward stays inside its tensors: the weight sizes implied by the record's H and I are
// checked against the weight tensors at init and again per call, the matrix products read only
// what their operands hold, bias additions stop at the shorter of the bias and the product, and
// a missing input answers 1.
#pragma once

#include "kenvar/kenvar_export.h"
#include "nn/engine/nn_v2p1.h"
#include "nn/layers/rnn.h"

extern "C" {

typedef struct SvdRnn_V2P1 {
  Layer_V2P1 layer;
  i32 num_nodes;   // H
  i32 num_inputs;  // I
  i32 activation;  // RNN_ACTIVATION_RELU, else tanh
  i32 svd_rank;    // S
  // Tensors of inputs 1..16, filled by the loader.
  Tensor_V2P1* hidden;
  Tensor_V2P1* output32;
  Tensor_V2P1* weight_h_p;
  Tensor_V2P1* buf_h_p_32;
  Tensor_V2P1* buf_h_p;
  Tensor_V2P1* bias_h_p;
  Tensor_V2P1* weight_h_z;
  Tensor_V2P1* buf_h_z;
  Tensor_V2P1* bias_h_z;
  Tensor_V2P1* weight_i_p;
  Tensor_V2P1* buf_i_p_32;
  Tensor_V2P1* buf_i_p;
  Tensor_V2P1* bias_i_p;
  Tensor_V2P1* weight_i_z;
  Tensor_V2P1* buf_i_z;
  Tensor_V2P1* bias_i_z;
} SvdRnn_V2P1;

static_assert(sizeof(SvdRnn_V2P1) == 240, "SvdRnn_V2P1 size");
static_assert(offsetof(SvdRnn_V2P1, num_nodes) == 96, "SvdRnn_V2P1 layout");
static_assert(offsetof(SvdRnn_V2P1, num_inputs) == 100, "SvdRnn_V2P1 layout");
static_assert(offsetof(SvdRnn_V2P1, activation) == 104, "SvdRnn_V2P1 layout");
static_assert(offsetof(SvdRnn_V2P1, svd_rank) == 108, "SvdRnn_V2P1 layout");
static_assert(offsetof(SvdRnn_V2P1, hidden) == 112, "SvdRnn_V2P1 layout");
static_assert(offsetof(SvdRnn_V2P1, output32) == 120, "SvdRnn_V2P1 layout");
static_assert(offsetof(SvdRnn_V2P1, weight_h_p) == 128, "SvdRnn_V2P1 layout");
static_assert(offsetof(SvdRnn_V2P1, buf_h_p_32) == 136, "SvdRnn_V2P1 layout");
static_assert(offsetof(SvdRnn_V2P1, buf_h_p) == 144, "SvdRnn_V2P1 layout");
static_assert(offsetof(SvdRnn_V2P1, bias_h_p) == 152, "SvdRnn_V2P1 layout");
static_assert(offsetof(SvdRnn_V2P1, weight_h_z) == 160, "SvdRnn_V2P1 layout");
static_assert(offsetof(SvdRnn_V2P1, buf_h_z) == 168, "SvdRnn_V2P1 layout");
static_assert(offsetof(SvdRnn_V2P1, bias_h_z) == 176, "SvdRnn_V2P1 layout");
static_assert(offsetof(SvdRnn_V2P1, weight_i_p) == 184, "SvdRnn_V2P1 layout");
static_assert(offsetof(SvdRnn_V2P1, buf_i_p_32) == 192, "SvdRnn_V2P1 layout");
static_assert(offsetof(SvdRnn_V2P1, buf_i_p) == 200, "SvdRnn_V2P1 layout");
static_assert(offsetof(SvdRnn_V2P1, bias_i_p) == 208, "SvdRnn_V2P1 layout");
static_assert(offsetof(SvdRnn_V2P1, weight_i_z) == 216, "SvdRnn_V2P1 layout");
static_assert(offsetof(SvdRnn_V2P1, buf_i_z) == 224, "SvdRnn_V2P1 layout");
static_assert(offsetof(SvdRnn_V2P1, bias_i_z) == 232, "SvdRnn_V2P1 layout");

KENVAR_EXPORT void* svdrnn_new_v2p1(void* buffer, u64* size, u32 flags, i32 num_nodes, i32 num_inputs,
                                    i32 activation, i32 svd_rank);
KENVAR_EXPORT i32 svdrnn_init_v2p1(Layer_V2P1* layer);
KENVAR_EXPORT i32 svdrnn_forward_v2p1(Layer_V2P1* layer);

// Loader: the loader table's entry for type 140.
KENVAR_EXPORT Layer_V2P1* svdrnn_load_v2p1(u8** cursor, LayerInfo_V2P1* info);

}  // extern "C"
