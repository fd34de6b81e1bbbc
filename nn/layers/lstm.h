// LSTM layer (108) in two weight layouts: one time step per forward call on batch 1, the hidden
// state kept in its output tensor between calls.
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

typedef struct Lstm_V2P1 {
  Layer_V2P1 layer;
  i32 num_nodes;    // H
  i32 num_inputs;   // I
  i32 layout_type;  // LSTM_LAYOUT_*
  u8 reserved[36];
} Lstm_V2P1;

static_assert(sizeof(Lstm_V2P1) == 144, "Lstm_V2P1 size");
static_assert(offsetof(Lstm_V2P1, num_nodes) == 96, "Lstm_V2P1 layout");
static_assert(offsetof(Lstm_V2P1, num_inputs) == 100, "Lstm_V2P1 layout");
static_assert(offsetof(Lstm_V2P1, layout_type) == 104, "Lstm_V2P1 layout");
static_assert(offsetof(Lstm_V2P1, reserved) == 108, "Lstm_V2P1 layout");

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

// Loader: the loader table's entry for type 108.
KENVAR_EXPORT Layer_V2P1* lstm_load_v2p1(u8** cursor, LayerInfo_V2P1* info);

}  // extern "C"
