// CLP layer (152): turns one spectrum vector into log filter-bank features projected by two
// matrices.
//
// Every forward stays inside its tensors: shapes are checked at init and again at each forward,
// and a tensor too small for what the layer reads or writes makes it answer 1.
#pragma once

#include "kenvar/kenvar_export.h"
#include "nn/engine/nn_v2p1.h"

extern "C" {

// CLP carries no parameters of its own.
typedef struct Clp_V2P1 {
  Layer_V2P1 layer;
  u8 reserved[16];
} Clp_V2P1;

static_assert(sizeof(Clp_V2P1) == 112, "Clp_V2P1 size");
static_assert(offsetof(Clp_V2P1, reserved) == 96, "Clp_V2P1 layout");

// CLP scratch buffer (float indices): squares of x, bin powers, filter outputs, their logs.
#define CLP_SQUARES 0
#define CLP_POWER 514
#define CLP_FILTERS 771
#define CLP_LOGS 899
#define CLP_BUFFER_FLOATS 1027

// Builder (null buffer or short size: size query).
KENVAR_EXPORT void* clp_new_v2p1(void* buffer, u64* size, u32 flags);
KENVAR_EXPORT i32 clp_init_v2p1(Layer_V2P1* layer);
KENVAR_EXPORT i32 clp_forward_v2p1(Layer_V2P1* layer);

// Loader: the loader table's entry for type 152.
KENVAR_EXPORT Layer_V2P1* clp_load_v2p1(u8** cursor, LayerInfo_V2P1* info);

}  // extern "C"
