// 2-D float convolution of the network engine (Conv), its column builder (im2col) and the bias
// helper shared with Conv1d.
//
// Conv has a direct path (zero padding, dilation) and an im2col path (no padding) that multiplies
// a column matrix with the weights through the float GEMM. With the incremental flag the im2col
// path streams: the last axis of X and Y is a ring and every call after the first computes only
// the newest output column.
//
// Every forward checks that its walk fits the tensors' memory (a loop that would leave a tensor
// answers 1); ring indices are taken modulo the ring length.
#pragma once

#include "kenvar/kenvar_export.h"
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

// (in + pad_total - dilation * (kernel - 1) - 1) / stride + 1, truncating toward zero; 1 for a
// stride of 0 or less. Computed in 64 bits; the result wraps to 32 bits.
KENVAR_EXPORT i32 conv_output_size_v2p1(i32 in, i32 kernel, i32 stride, i32 pad_total, i32 dilation);

// Arrays {h, w}; pads {top, left, bottom, right}; a null array writes zeros.
KENVAR_EXPORT void* conv_new_v2p1(void* buffer, u64* size, u32 flags, const u32 kernel[2], const u32 stride[2],
                                  const u32 dilation[2], const u32 pads[4], u32 col_ready);
KENVAR_EXPORT i32 conv_init_v2p1(Layer_V2P1* layer);
KENVAR_EXPORT i32 conv_forward_V2p1(Layer_V2P1* layer);
KENVAR_EXPORT i32 conv_with_im2col_forward_v2p1(Layer_V2P1* layer);

// Adds b[c] to every element of channel c (axis 1) of Y; a Y or b whose memory does not hold the
// walk is left unchanged.
KENVAR_EXPORT void add_bias(Tensor_V2P1* Y, const Tensor_V2P1* b);

// Kernel copiers: the C x kh_count x kw_count values of one receptive field (channels of X, rows
// h0 + i * dilation_h, columns w0 + j * dilation_w) into dst, value (c, i, j) at
// ((c * kh_count + i) * L + j) * elem_step bytes. The sized ones copy 1-, 2- and 4-byte elements
// and need every row below H and every column below W; the generic one copies X's element size and
// takes rows modulo H and columns modulo W (its L is kw_count).
KENVAR_EXPORT void copy_a_kernel_byte_v2p1(void* dst, const Tensor_V2P1* X, int h0, int w0, int kh_count, int kw_count,
                                           int dilation_h, int dilation_w, int elem_step, int L);
KENVAR_EXPORT void copy_a_kernel_short_v2p1(void* dst, const Tensor_V2P1* X, int h0, int w0, int kh_count,
                                            int kw_count, int dilation_h, int dilation_w, int elem_step, int L);
KENVAR_EXPORT void copy_a_kernel_word_v2p1(void* dst, const Tensor_V2P1* X, int h0, int w0, int kh_count, int kw_count,
                                           int dilation_h, int dilation_w, int elem_step, int L);
KENVAR_EXPORT void copy_a_kernel_v2p1(void* dst, const Tensor_V2P1* X, int h0, int w0, int kh_count, int kw_count,
                                      int dilation_h, int dilation_w, int elem_step);

typedef void (*KernelCopier_V2P1)(void* dst, const Tensor_V2P1* X, int h0, int w0, int kh_count, int kw_count,
                                  int dilation_h, int dilation_w, int elem_step, int L);

// The columns of output positions (oh, ow), oh < rows, ow_begin <= ow < ow_end (oh outer), from
// col's data on. trans set: one row of R values per position; else one row of R positions per
// kernel value. Answers 1 for a null conv, or when X or col lacks memory or the columns would
// leave either of them; else 0.
KENVAR_EXPORT i32 im2col_v2p1(const Tensor_V2P1* X, Tensor_V2P1* col, const Layer_V2P1* conv, int trans, int R,
                              int rows, int ow_begin, int ow_end);
// The loop of im2col_v2p1 without its checks: positions advance dst by pos_step, kernel values
// by elem_step; the kernel columns start at (ring_start + ow * stride_w) mod W.
KENVAR_EXPORT void im2col_helper_v2p1(const Tensor_V2P1* X, void* dst, int ring_start, const Layer_V2P1* conv,
                                      int elem_step, int pos_step, int W, int rows, int ow_begin, int ow_end,
                                      KernelCopier_V2P1 copier);

}  // extern "C"
