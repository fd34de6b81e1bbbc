// The built-in loader table and the image loader that uses it.
#pragma once

#include "kenvar/kenvar_export.h"
#include "nn/engine/nn_v2p1.h"

extern "C" {

// One row per layer type id 100..155, ascending.
KENVAR_EXPORT extern const LayerLoader_V2P1 layer_loaders_v2p1[LAYER_TYPE_COUNT_V2P1];
// The table in *out (when out is given); answers its row count.
KENVAR_EXPORT i32 layer_get_all_loaders_v2p1(const LayerLoader_V2P1** out);
// network_load_by_loaders_v2p1 over the built-in table.
KENVAR_EXPORT Network_V2P1* network_load_v2p1(u8** cursor, i32 length);

}  // extern "C"
