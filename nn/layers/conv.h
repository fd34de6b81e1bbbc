// 2-D float convolution of the network engine (Conv) and the bias helper shared with Conv1d.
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
#include "nn/kernels/conv_record.h"

extern "C" {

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

// Loader: the loader table's entry for type 100.
KENVAR_EXPORT Layer_V2P1* conv_load_v2p1(u8** cursor, LayerInfo_V2P1* info);

}  // extern "C"
