// Binarised network layers on 1-bit and 2-bit tensors: BinaryQuantize packs float activations
// into bit planes, BinaryConv2d and BinaryIp are XNOR-and-popcount products of 2-bit activations
// with 1-bit weights, BinaryConcat joins binary tensors along one axis.
#pragma once

#include <stdint.h>

#include "nn/engine/nn_v2p1.h"

#define MAX_BITSIZE 2
#define MAX_COL_SIZE 480
#define BINARYCONV_MAX_KERNEL_WIDTH_INCLUDING_DILATION 32

extern "C" {

// BinaryQuantize (147).
typedef struct BinaryQuantize_V2P1 {
  Layer_V2P1 layer;
  i32 bitsize;    // 1 or 2
  i32 lead;       // L: leading dims addressed by output strides (set by init)
  i32 row_elems;  // elements per row (set by init)
  i32 rows;       // row count (set by init)
} BinaryQuantize_V2P1;

// BinaryConcat (155).
typedef struct BinaryConcat_V2P1 {
  Layer_V2P1 layer;
  i32 axis;
  i32 reserved;
} BinaryConcat_V2P1;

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

// BinaryIp (149).
typedef struct BinaryIp_V2P1 {
  Layer_V2P1 layer;
  BinaryTensor_V2P1* weight;
  Tensor_V2P1* bias;
} BinaryIp_V2P1;

static_assert(sizeof(BinaryQuantize_V2P1) == 112, "BinaryQuantize_V2P1 size");
static_assert(offsetof(BinaryQuantize_V2P1, bitsize) == 96, "BinaryQuantize_V2P1 layout");
static_assert(offsetof(BinaryQuantize_V2P1, lead) == 100, "BinaryQuantize_V2P1 layout");
static_assert(offsetof(BinaryQuantize_V2P1, row_elems) == 104, "BinaryQuantize_V2P1 layout");
static_assert(offsetof(BinaryQuantize_V2P1, rows) == 108, "BinaryQuantize_V2P1 layout");
static_assert(sizeof(BinaryConcat_V2P1) == 104, "BinaryConcat_V2P1 size");
static_assert(offsetof(BinaryConcat_V2P1, axis) == 96, "BinaryConcat_V2P1 layout");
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
static_assert(sizeof(BinaryIp_V2P1) == 112, "BinaryIp_V2P1 size");
static_assert(offsetof(BinaryIp_V2P1, weight) == 96, "BinaryIp_V2P1 layout");
static_assert(offsetof(BinaryIp_V2P1, bias) == 104, "BinaryIp_V2P1 layout");

// Builders (size query with a null buffer or a short *size). Conv pads come as (top, left,
// bottom, right); kernel, strides and dilations as (height, width).
KENVAR_EXPORT void* binaryquantize_new(void* buffer, u64* size, u32 flags, i32 bitsize);
KENVAR_EXPORT void* binaryconcat_new_v2p1(void* buffer, u64* size, u32 flags, i32 axis);
KENVAR_EXPORT void* binaryconv2d_new_v2p1(void* buffer, u64* size, u32 flags, const i32 kernel[2],
                                          const i32 strides[2], const i32 dilations[2], const i32 pads[4]);
KENVAR_EXPORT void* binaryip_new_v2p1(void* buffer, u64* size, u32 flags);

// Inits and forwards: 0 done, 1 refused (shapes that the walk would leave, or a form the layer
// does not compute: L = 0, pads, more than one image per plane, patches over MAX_COL_SIZE bits).
KENVAR_EXPORT i32 binaryquantize_init(Layer_V2P1* layer);
KENVAR_EXPORT i32 binaryquantize_forward(Layer_V2P1* layer);
KENVAR_EXPORT i32 binaryconcat_init_v2p1(Layer_V2P1* layer);
KENVAR_EXPORT i32 binaryconcat_forward_v2p1(Layer_V2P1* layer);
KENVAR_EXPORT i32 binaryconv2d_init_v2p1(Layer_V2P1* layer);
KENVAR_EXPORT i32 binaryconv2d_forward_v2p1(Layer_V2P1* layer);
KENVAR_EXPORT i32 binaryconv2d_with_im2col_forward_v2p1(Layer_V2P1* layer);
KENVAR_EXPORT i32 binaryip_init_v2p1(Layer_V2P1* layer);
KENVAR_EXPORT i32 binaryip_forward_v2p1(Layer_V2P1* layer);

// conv_output_size_v2p1 under the binary layers' name: (in + pad_sum - dilation * (kernel - 1) - 1)
// / stride + 1, truncating; 1 for a stride <= 0.
KENVAR_EXPORT i32 binaryconv_output_size_v2p1(i32 in, i32 kernel, i32 stride, i32 pad_sum, i32 dilation);

// Packing, element j of each group of 8 at bit j: 1 bit set when x >= t (with t == 0 full groups
// test the sign bit); 2 bits by the thresholds t[0] <= t[1] <= t[2].
KENVAR_EXPORT void quantize_1bit(const float* x, i32 n, u8* out, float t);
KENVAR_EXPORT void quantize_2bit(const float* x, const void* unused, i32 n, const float t[3], u8* high, u8* low);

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

}  // extern "C"
