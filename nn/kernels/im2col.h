// Column builder of the Conv layer: receptive fields of X copied into a column matrix, the last
// axis of X read as a ring.
#pragma once

#include "kenvar/kenvar_export.h"
#include "nn/engine/nn_v2p1.h"
#include "nn/kernels/conv_record.h"

extern "C" {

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

namespace nn_conv {

// Where the values of the column rows of output position (oh, ow) lie in X, for 0 <= oh < rows:
// value k (the column row order) at X element koff[k] + oh * row_step. `extent` is the element
// count of X's last three axes (every offset is below it).
struct FieldOffsets {
  i64 values, row_step, extent;
};
// Fills koff and *f; false, with *f unset, for a null conv or X, an empty axis, more than `cap`
// values, or rows that would wrap past X's last row for some oh (the column builder's ring rules
// otherwise: columns from (ring start + ow * stride_w) mod W, every column modulo W).
bool field_offsets(const Tensor_V2P1* X, const Layer_V2P1* conv, int rows, int ow, i64* koff, i64 cap,
                   FieldOffsets* f);

}  // namespace nn_conv
