// Recurrent layers of the network engine: LSTM (two weight layouts), GRU, RNN (two layouts) and
// the rank-factored SVDRNN. Each runs one time step per forward call on batch 1 and keeps its
// hidden state in its output tensor between calls.
//
// Every forward stays inside its tensors: the weight sizes implied by the record's H and I are
// checked against the weight tensors at init and again per call, the matrix products read only
// what their operands hold, bias additions stop at the shorter of the bias and the product, and
// a missing input answers 1.
#pragma once

#include "kenvar/kenvar_export.h"
#include "nn/engine/nn_v2p1.h"

extern "C" {

#define LSTM_LAYOUT_CONCAT 0
#define LSTM_LAYOUT_VANILLA 1
#define RNN_LAYOUT_CONCAT 0
#define RNN_LAYOUT_VANILLA 1
#define RNN_ACTIVATION_RELU 1

// ---------------------------------------------------------------------------------------------
// Records

typedef struct Lstm_V2P1 {
  Layer_V2P1 layer;
  i32 num_nodes;    // H
  i32 num_inputs;   // I
  i32 layout_type;  // LSTM_LAYOUT_*
  u8 reserved[36];
} Lstm_V2P1;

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

typedef struct Rnn_V2P1 {
  Layer_V2P1 layer;
  i32 num_nodes;    // H
  i32 num_inputs;   // I
  i32 activation;   // RNN_ACTIVATION_RELU, else tanh
  i32 layout_type;  // RNN_LAYOUT_*
  u8 reserved[40];
} Rnn_V2P1;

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

static_assert(sizeof(Lstm_V2P1) == 144, "Lstm_V2P1 size");
static_assert(offsetof(Lstm_V2P1, num_nodes) == 96, "Lstm_V2P1 layout");
static_assert(offsetof(Lstm_V2P1, num_inputs) == 100, "Lstm_V2P1 layout");
static_assert(offsetof(Lstm_V2P1, layout_type) == 104, "Lstm_V2P1 layout");
static_assert(offsetof(Lstm_V2P1, reserved) == 108, "Lstm_V2P1 layout");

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

static_assert(sizeof(Rnn_V2P1) == 152, "Rnn_V2P1 size");
static_assert(offsetof(Rnn_V2P1, num_nodes) == 96, "Rnn_V2P1 layout");
static_assert(offsetof(Rnn_V2P1, num_inputs) == 100, "Rnn_V2P1 layout");
static_assert(offsetof(Rnn_V2P1, activation) == 104, "Rnn_V2P1 layout");
static_assert(offsetof(Rnn_V2P1, layout_type) == 108, "Rnn_V2P1 layout");
static_assert(offsetof(Rnn_V2P1, reserved) == 112, "Rnn_V2P1 layout");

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

// ---------------------------------------------------------------------------------------------
// LSTM (type 108). Concat layout: inputs X, weight (4H rows over [h, x]), bias, cell state, gate
// buffer (4 or 12 blocks), [h, x] buffer, initial h, initial c, two unread. Vanilla layout: X, W,
// R, input bias, recurrence bias, initial h, initial c, unread, cell state, the two product
// buffers, unread, optional twelve-block buffer.

KENVAR_EXPORT void* lstm_new_v2p1(void* buffer, u64* size, u32 flags, i32 num_nodes, i32 num_inputs,
                                  i32 layout_type);
KENVAR_EXPORT Layer_V2P1* lstm_load_concat_v2p1(u8** cursor, LayerInfo_V2P1* info);
KENVAR_EXPORT Layer_V2P1* lstm_load_vanilla_v2p1(u8** cursor, LayerInfo_V2P1* info);
KENVAR_EXPORT i32 lstm_init_concat_v2p1(Layer_V2P1* layer);
KENVAR_EXPORT i32 lstm_init_vanilla_v2p1(Layer_V2P1* layer);
KENVAR_EXPORT i32 lstm_forward_concat_v2p1(Layer_V2P1* layer);
KENVAR_EXPORT i32 lstm_forward_vanilla_v2p1(Layer_V2P1* layer);

// ---------------------------------------------------------------------------------------------
// GRU (type 110). Inputs: X, gate weights (2H rows over [h, x]: reset, then update), gate bias,
// candidate weights (H rows over [r * h, x]), candidate bias, candidate buffer, gate buffer,
// [h, x] buffer.

KENVAR_EXPORT void* gru_new_v2p1(void* buffer, u64* size, u32 flags, i32 num_nodes, i32 num_inputs);
KENVAR_EXPORT i32 gru_init_v2p1(Layer_V2P1* layer);
KENVAR_EXPORT i32 gru_forward_v2p1(Layer_V2P1* layer);

// ---------------------------------------------------------------------------------------------
// RNN (type 111) and SVDRNN (type 140).

KENVAR_EXPORT void* rnn_new_v2p1(void* buffer, u64* size, u32 flags, i32 num_nodes, i32 num_inputs, i32 activation,
                                 i32 layout_type);
KENVAR_EXPORT void* svdrnn_new_v2p1(void* buffer, u64* size, u32 flags, i32 num_nodes, i32 num_inputs,
                                    i32 activation, i32 svd_rank);
KENVAR_EXPORT Layer_V2P1* rnn_load_concat_v2p1(u8** cursor, LayerInfo_V2P1* info);
KENVAR_EXPORT Layer_V2P1* rnn_load_vanilla_v2p1(u8** cursor, LayerInfo_V2P1* info);
KENVAR_EXPORT i32 rnn_init_concat_v2p1(Layer_V2P1* layer);
KENVAR_EXPORT i32 rnn_init_vanilla_v2p1(Layer_V2P1* layer);
KENVAR_EXPORT i32 rnn_forward_concat_v2p1(Layer_V2P1* layer);
KENVAR_EXPORT i32 rnn_forward_vanilla_v2p1(Layer_V2P1* layer);
KENVAR_EXPORT i32 svdrnn_init_v2p1(Layer_V2P1* layer);
KENVAR_EXPORT i32 svdrnn_forward_v2p1(Layer_V2P1* layer);

// C = A x B (+ bias) for a matrix tensor A (M = its second-to-last dim, 1 for one dim; K = its
// last dim) and a vector tensor B; bias may be null or empty. Nothing is computed when an operand
// does not hold what the product reads or writes.
KENVAR_EXPORT void rnn_do_gemm_v2p1(i32 transa, i32 transb, i32 transc, Tensor_V2P1* A, Tensor_V2P1* B,
                                    Tensor_V2P1* bias, Tensor_V2P1* C);

}  // extern "C"
