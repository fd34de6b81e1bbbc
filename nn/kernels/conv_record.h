// Record of the Conv layer (type 100). The column builder (im2col.h) reads its kernel, stride and
// dilation, so the record sits with the kernels.
#pragma once

#include "nn/engine/nn_v2p1.h"

extern "C" {

typedef struct Conv_V2P1 {
  Layer_V2P1 layer;  // flags: bit 0 incremental, bits 1..3 transa, transb, transc
  u32 kernel_h;
  u32 kernel_w;
  u32 stride_h;
  u32 stride_w;
  u32 dilation_h;
  u32 dilation_w;
  u32 pad_left;
  u32 pad_top;
  u32 pad_right;
  u32 pad_bottom;
  u32 col_ready;  // bit 0: the column tensor is used as it is found
  u32 reserved[7];
} Conv_V2P1;

static_assert(sizeof(Conv_V2P1) == 168, "Conv_V2P1 size");
static_assert(offsetof(Conv_V2P1, kernel_h) == 96, "Conv_V2P1 layout");
static_assert(offsetof(Conv_V2P1, kernel_w) == 100, "Conv_V2P1 layout");
static_assert(offsetof(Conv_V2P1, stride_h) == 104, "Conv_V2P1 layout");
static_assert(offsetof(Conv_V2P1, stride_w) == 108, "Conv_V2P1 layout");
static_assert(offsetof(Conv_V2P1, dilation_h) == 112, "Conv_V2P1 layout");
static_assert(offsetof(Conv_V2P1, dilation_w) == 116, "Conv_V2P1 layout");
static_assert(offsetof(Conv_V2P1, pad_left) == 120, "Conv_V2P1 layout");
static_assert(offsetof(Conv_V2P1, pad_top) == 124, "Conv_V2P1 layout");
static_assert(offsetof(Conv_V2P1, pad_right) == 128, "Conv_V2P1 layout");
static_assert(offsetof(Conv_V2P1, pad_bottom) == 132, "Conv_V2P1 layout");
static_assert(offsetof(Conv_V2P1, col_ready) == 136, "Conv_V2P1 layout");
static_assert(offsetof(Conv_V2P1, reserved) == 140, "Conv_V2P1 layout");

}  // extern "C"
