// Feature layer (122): runs the speech front end (mfcc.h) on PCM rows.
//
// Every forward stays inside its tensors: shapes are checked at init and again at each forward,
// and a tensor too small for what the layer reads or writes makes it answer 1.
#pragma once

#include "kenvar/kenvar_export.h"
#include "nn/engine/nn_v2p1.h"
#include "nn/frontend/mfcc.h"

extern "C" {

// Feature: the front-end record in place, then the rows of a scratch output per call.
typedef struct Feature_V2P1 {
  Layer_V2P1 layer;
  Mfcc_V2P1 mfcc;
  u32 frames_per_call;
  u8 reserved[12];
} Feature_V2P1;

static_assert(sizeof(Feature_V2P1) == 10832, "Feature_V2P1 size");
static_assert(offsetof(Feature_V2P1, mfcc) == 96, "Feature_V2P1 layout");
static_assert(offsetof(Feature_V2P1, frames_per_call) == 10816, "Feature_V2P1 layout");
static_assert(offsetof(Feature_V2P1, reserved) == 10820, "Feature_V2P1 layout");

// Builders (null buffer or short size: size query).
KENVAR_EXPORT void* feature_new_v2p1(void* buffer, u64* size, u32 flags, i32 mode, u32 frames_per_call,
                                     i32 energy_threshold);
// Mode 2 with the PCEN arrays from a 4 x 40 float tensor (rows alpha, delta, r, offset); another
// shape is refused.
KENVAR_EXPORT void* feature_pcen_new_v2p1(void* buffer, u64* size, u32 flags, const Tensor_V2P1* pcen_params,
                                          u32 frames_per_call, i32 energy_threshold);

KENVAR_EXPORT i32 feature_init_v2p1(Layer_V2P1* layer);

// 0 or 2 (the front end's last answer), 1 on a bad tensor or more rows than the output holds.
// The output's new_rows is not set and a last row answering 2 hides the rows delivered before it
// in the same call, so a caller that must see every row (during start-up a call delivers fewer
// rows than it reads) feeds one PCM row per call.
KENVAR_EXPORT i32 feature_forward_v2p1(Layer_V2P1* layer);

// Loader: the loader table's entry for type 122.
KENVAR_EXPORT Layer_V2P1* feature_load_v2p1(u8** cursor, LayerInfo_V2P1* info);

}  // extern "C"
