// PCEN layer (154): normalises 40 mel energies with its smoother in a state tensor.
//
// Every forward stays inside its tensors: shapes are checked at init and again at each forward,
// and a tensor too small for what the layer reads or writes makes it answer 1.
#pragma once

#include "kenvar/kenvar_export.h"
#include "nn/engine/nn_v2p1.h"

extern "C" {

// PCEN carries no parameters of its own.
typedef struct Pcen_V2P1 {
  Layer_V2P1 layer;
  u8 reserved[16];
} Pcen_V2P1;

static_assert(sizeof(Pcen_V2P1) == 112, "Pcen_V2P1 size");
static_assert(offsetof(Pcen_V2P1, reserved) == 96, "Pcen_V2P1 layout");

// Builder (null buffer or short size: size query).
KENVAR_EXPORT void* pcen_new_v2p1(void* buffer, u64* size, u32 flags);
KENVAR_EXPORT i32 pcen_init_v2p1(Layer_V2P1* layer);
KENVAR_EXPORT i32 pcen_forward_v2p1(Layer_V2P1* layer);

// Loader: the loader table's entry for type 154.
KENVAR_EXPORT Layer_V2P1* pcen_load_v2p1(u8** cursor, LayerInfo_V2P1* info);

}  // extern "C"
