// BinaryConv2d (148): an XNOR-and-popcount convolution of 2-bit activations with 1-bit weights.
#pragma once

#include <stdint.h>

#include "kenvar/kenvar_export.h"
#include "nn/engine/nn_v2p1.h"

#define MAX_COL_SIZE 480
#define BINARYCONV_MAX_KERNEL_WIDTH_INCLUDING_DILATION 32

extern "C" {

// BinaryConv2d (148).
typedef struct BinaryConv2d_V2P1 {
  Layer_V2P1 layer;
  i32 kernel_h, kernel_w;
  i32 stride_h, stride_w;
  i32 dilation_h, dilation_w;
  i32 pad_left, pad_top, pad_right, pad_bottom;
  uint64_t dilation_mask;  // set by init
  BinaryTensor_V2P1* weight;
  Tensor_V2P1* bias;
  BinaryTensor_V2P1* col;
} BinaryConv2d_V2P1;

static_assert(sizeof(BinaryConv2d_V2P1) == 168, "BinaryConv2d_V2P1 size");
static_assert(offsetof(BinaryConv2d_V2P1, kernel_h) == 96, "BinaryConv2d_V2P1 layout");
static_assert(offsetof(BinaryConv2d_V2P1, kernel_w) == 100, "BinaryConv2d_V2P1 layout");
static_assert(offsetof(BinaryConv2d_V2P1, stride_h) == 104, "BinaryConv2d_V2P1 layout");
static_assert(offsetof(BinaryConv2d_V2P1, stride_w) == 108, "BinaryConv2d_V2P1 layout");
static_assert(offsetof(BinaryConv2d_V2P1, dilation_h) == 112, "BinaryConv2d_V2P1 layout");
static_assert(offsetof(BinaryConv2d_V2P1, dilation_w) == 116, "BinaryConv2d_V2P1 layout");
static_assert(offsetof(BinaryConv2d_V2P1, pad_left) == 120, "BinaryConv2d_V2P1 layout");
static_assert(offsetof(BinaryConv2d_V2P1, pad_top) == 124, "BinaryConv2d_V2P1 layout");
static_assert(offsetof(BinaryConv2d_V2P1, pad_right) == 128, "BinaryConv2d_V2P1 layout");
static_assert(offsetof(BinaryConv2d_V2P1, pad_bottom) == 132, "BinaryConv2d_V2P1 layout");
static_assert(offsetof(BinaryConv2d_V2P1, dilation_mask) == 136, "BinaryConv2d_V2P1 layout");
static_assert(offsetof(BinaryConv2d_V2P1, weight) == 144, "BinaryConv2d_V2P1 layout");
static_assert(offsetof(BinaryConv2d_V2P1, bias) == 152, "BinaryConv2d_V2P1 layout");
static_assert(offsetof(BinaryConv2d_V2P1, col) == 160, "BinaryConv2d_V2P1 layout");

// Builder (size query with a null buffer or a short *size). Pads come as (top, left, bottom,
// right); kernel, strides and dilations as (height, width).
KENVAR_EXPORT void* binaryconv2d_new_v2p1(void* buffer, u64* size, u32 flags, const i32 kernel[2],
                                          const i32 strides[2], const i32 dilations[2], const i32 pads[4]);

// Init and forwards: 0 done, 1 refused (shapes that the walk would leave, or a form the layer
// does not compute: pads, more than one image per plane, patches over MAX_COL_SIZE bits).
KENVAR_EXPORT i32 binaryconv2d_init_v2p1(Layer_V2P1* layer);
KENVAR_EXPORT i32 binaryconv2d_forward_v2p1(Layer_V2P1* layer);
KENVAR_EXPORT i32 binaryconv2d_with_im2col_forward_v2p1(Layer_V2P1* layer);

// conv_output_size_v2p1 under the binary layers' name: (in + pad_sum - dilation * (kernel - 1) - 1)
// / stride + 1, truncating; 1 for a stride <= 0.
KENVAR_EXPORT i32 binaryconv_output_size_v2p1(i32 in, i32 kernel, i32 stride, i32 pad_sum, i32 dilation);

// Patch of a 2-bit (or 1-bit) input at (top, left): every channel's kernel rows, kernel_w bits
// each, packed one after another; bits / 8 bytes go to each plane's destination (dst1 may be
// null for one plane). 1 when refused (patch over MAX_COL_SIZE bits, bits over 512, dilations
// below 1, a kernel row outside one 64-bit word, reads outside the input rows).
KENVAR_EXPORT i32 binary_copy_a_patch_v2p1(u8* dst0, u8* dst1, const BinaryTensor_V2P1* input, i32 top, i32 left,
                                           i32 kernel_h, i32 kernel_w, i32 dilation_h, i32 dilation_w,
                                           uint64_t mask, i32 bits);
// Patches for output rows [0, rows) and columns [first, end) into the column tensor's rows
// (plane 1 in its second half); 1 unless the input is 2-bit, the column buffer has data and
// holds every row.
KENVAR_EXPORT i32 binary_im2col_v2p1(const BinaryTensor_V2P1* input, BinaryTensor_V2P1* col, const Layer_V2P1* layer,
                                     i32 transpose, i32 col_w, i32 rows, i32 first, i32 end);

// Loader: the loader table's entry for type 148.
KENVAR_EXPORT Layer_V2P1* binaryconv2d_load_v2p1(u8** cursor, LayerInfo_V2P1* info);

}  // extern "C"
