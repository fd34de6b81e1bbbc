// 1-D float convolution of the network engine (Conv1d) over {N, C, L}: zero padding, stride and
// dilation, a direct path and a column-matrix path through the float GEMM. No streaming.
//
// Every forward checks that its walk fits the tensors' memory; a loop that would leave a tensor
// answers 1.
#pragma once

#include "kenvar/kenvar_export.h"
#include "nn/engine/nn_v2p1.h"

extern "C" {

typedef struct Conv1d_V2P1 {
  Layer_V2P1 layer;  // flags: bits 1..3 transa, transb (also the column layout), transc
  u32 kernel;
  u32 stride;
  u32 dilation;
  u32 pad_begin;
  u32 pad_end;
  u32 reserved0;
  u32 col_ready;  // bit 0: the column tensor is used as it is found
  u32 reserved[7];
} Conv1d_V2P1;

static_assert(sizeof(Conv1d_V2P1) == 152, "Conv1d_V2P1 size");
static_assert(offsetof(Conv1d_V2P1, kernel) == 96, "Conv1d_V2P1 layout");
static_assert(offsetof(Conv1d_V2P1, stride) == 100, "Conv1d_V2P1 layout");
static_assert(offsetof(Conv1d_V2P1, dilation) == 104, "Conv1d_V2P1 layout");
static_assert(offsetof(Conv1d_V2P1, pad_begin) == 108, "Conv1d_V2P1 layout");
static_assert(offsetof(Conv1d_V2P1, pad_end) == 112, "Conv1d_V2P1 layout");
static_assert(offsetof(Conv1d_V2P1, reserved0) == 116, "Conv1d_V2P1 layout");
static_assert(offsetof(Conv1d_V2P1, col_ready) == 120, "Conv1d_V2P1 layout");
static_assert(offsetof(Conv1d_V2P1, reserved) == 124, "Conv1d_V2P1 layout");

// pads {begin, end}; a null array writes zeros.
KENVAR_EXPORT void* conv1d_new_v2p1(void* buffer, u64* size, u32 flags, u32 kernel, u32 stride, u32 dilation,
                                    const u32 pads[2], u32 col_ready);
KENVAR_EXPORT i32 conv1d_init_v2p1(Layer_V2P1* layer);
KENVAR_EXPORT i32 conv1d_forward_v2p1(Layer_V2P1* layer);
KENVAR_EXPORT i32 conv1d_with_im2col_forward_v2p1(Layer_V2P1* layer);

// Loader: the loader table's entry for type 135.
KENVAR_EXPORT Layer_V2P1* conv1d_load_v2p1(u8** cursor, LayerInfo_V2P1* info);

}  // extern "C"
