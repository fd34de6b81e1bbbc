// Element-wise float arithmetic of two broadcast inputs: Add (116), Sub (136), Mul (128), Div (118)
// and Pow (137), on the two-input record (two_input.h).
#pragma once

#include "kenvar/kenvar_export.h"
#include "nn/engine/nn_v2p1.h"
#include "nn/layers/two_input.h"

extern "C" {

// Builders (size query with a null buffer or a short *size).
KENVAR_EXPORT void* add_new_v2p1(void* buffer, u64* size, u32 flags);
KENVAR_EXPORT void* sub_new_v2p1(void* buffer, u64* size, u32 flags);
KENVAR_EXPORT void* mul_new_v2p1(void* buffer, u64* size, u32 flags);
KENVAR_EXPORT void* div_new_v2p1(void* buffer, u64* size, u32 flags);
KENVAR_EXPORT void* pow_new_v2p1(void* buffer, u64* size, u32 flags);

// Forwards (0 done, 1 refused: the shapes do not fit the tensors).
KENVAR_EXPORT i32 add_forward_v2p1(Layer_V2P1* layer);
KENVAR_EXPORT i32 add_scalar_forward_v2p1(Layer_V2P1* layer);
KENVAR_EXPORT i32 add_broadcasting_forward_v2p1(Layer_V2P1* layer);
KENVAR_EXPORT i32 sub_forward_v2p1(Layer_V2P1* layer);
KENVAR_EXPORT i32 mul_forward_v2p1(Layer_V2P1* layer);
KENVAR_EXPORT i32 div_broadcasting_forward_v2p1(Layer_V2P1* layer);
KENVAR_EXPORT i32 pow_forward_v2p1(Layer_V2P1* layer);

// Loaders: the loader table's entries for types 116, 118, 128, 136, 137.
KENVAR_EXPORT Layer_V2P1* add_load_v2p1(u8** cursor, LayerInfo_V2P1* info);
KENVAR_EXPORT Layer_V2P1* div_load_v2p1(u8** cursor, LayerInfo_V2P1* info);
KENVAR_EXPORT Layer_V2P1* mul_load_v2p1(u8** cursor, LayerInfo_V2P1* info);
KENVAR_EXPORT Layer_V2P1* sub_load_v2p1(u8** cursor, LayerInfo_V2P1* info);
KENVAR_EXPORT Layer_V2P1* pow_load_v2p1(u8** cursor, LayerInfo_V2P1* info);

}  // extern "C"
