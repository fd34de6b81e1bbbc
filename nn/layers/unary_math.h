// Unary math layers: Tanh (133), Sigmoid (139), Log (142), Sqrt (143) and Exp (150).
#pragma once

#include "kenvar/kenvar_export.h"
#include "nn/engine/nn_v2p1.h"

extern "C" {

// Declares, for each of five elementwise math layers, a builder, a forward function and a loader.
// The loader installs the matching forward in the record, which later computes the output tensor
// from the input tensor.
KENVAR_EXPORT void* tanh_new_v2p1(void* buffer, u64* size, u32 flags);
KENVAR_EXPORT void* sigmoid_new_v2p1(void* buffer, u64* size, u32 flags);
KENVAR_EXPORT void* log_new_v2p1(void* buffer, u64* size, u32 flags);
KENVAR_EXPORT void* sqrt_new_v2p1(void* buffer, u64* size, u32 flags);
KENVAR_EXPORT void* exp_new_v2p1(void* buffer, u64* size, u32 flags);
// The forwards answer LAYER_FAILED for a null layer or a missing input or output; sigmoid also
// fails when its output is not a float tensor.
KENVAR_EXPORT i32 tanh_forward_v2p1(Layer_V2P1* layer);
KENVAR_EXPORT i32 sigmoid_forward_v2p1(Layer_V2P1* layer);
KENVAR_EXPORT i32 log_forward_v2p1(Layer_V2P1* layer);
KENVAR_EXPORT i32 sqrt_forward_v2p1(Layer_V2P1* layer);
KENVAR_EXPORT i32 exp_forward_v2p1(Layer_V2P1* layer);

// Loaders: the loader table's entries for types 133, 139, 142, 143, 150.
KENVAR_EXPORT Layer_V2P1* tanh_load_v2p1(u8** cursor, LayerInfo_V2P1* info);
KENVAR_EXPORT Layer_V2P1* sigmoid_load_v2p1(u8** cursor, LayerInfo_V2P1* info);
KENVAR_EXPORT Layer_V2P1* log_load_v2p1(u8** cursor, LayerInfo_V2P1* info);
KENVAR_EXPORT Layer_V2P1* sqrt_load_v2p1(u8** cursor, LayerInfo_V2P1* info);
KENVAR_EXPORT Layer_V2P1* exp_load_v2p1(u8** cursor, LayerInfo_V2P1* info);

}  // extern "C"
