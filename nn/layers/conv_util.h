// Internal helpers of the convolution, pooling and fully connected layers: tensor lists, strided
// walks checked against a tensor's memory, output sizes from record values, the direct
// convolution loop and the bias additions.
#pragma once

#include "nn/engine/layer_checks.h"
#include "nn/engine/nn_v2p1.h"

namespace nn_conv {

using nn_layer::input_at;
using nn_layer::input_count;
using nn_layer::output_at;
using nn_layer::output_count;

// The column matrix and the newest-column buffer of Conv and Conv1d: output 1 (else input 3) and
// output 2 (else input 4).
inline Tensor_V2P1* col_tensor(const Layer_V2P1* l) { return output_count(l) >= 2 ? output_at(l, 1) : input_at(l, 3); }
inline Tensor_V2P1* tmp_tensor(const Layer_V2P1* l) { return output_count(l) >= 3 ? output_at(l, 2) : input_at(l, 4); }

inline float* fdata(Tensor_V2P1* t) { return static_cast<float*>(t->data); }
inline const float* fdata(const Tensor_V2P1* t) { return static_cast<const float*>(t->data); }

// A tensor's last `rank` axes (1..4): missing leading axes have length 1, extra leading axes fold
// into axis 0 with the stride of the outermost kept axis. Strides in bytes.
struct Shape {
  i64 dims[4];
  i64 strides[4];
};
// False for a tensor whose shape is not sane (ndim outside 1..5, negative dims, an overflowing
// batch).
bool shape_of(const Tensor_V2P1* t, i32 rank, Shape* s);

// The walk over counts[d] indices of each of the `rank` axes, the last one read as consecutive
// elements of `elem` bytes, stays inside t's memory and inside its shape (counts[d] <= dims[d]).
// A zero count walks nothing. With `running` the memory must exist.
bool walk_fits(const Tensor_V2P1* t, const Shape& s, i32 rank, const i64* counts, i64 elem, bool running);

// A float tensor (4-byte elements on 4-byte boundaries) whose memory holds `count` consecutive
// floats from its data pointer.
bool holds_floats(const Tensor_V2P1* t, i64 count, bool running = true);

// Y holds floats ("C->elem_size == 4" logged otherwise): a product writes nothing else.
bool float_output(const Tensor_V2P1* y);

// Indices t in [0, count) for which start + t * step lies in [0, len), as [*lo, *hi) with
// 0 <= *lo <= *hi <= count (those below *lo and from *hi on fall outside). step >= 0.
void tap_range(i64 start, i64 step, i64 count, i64 len, i64* lo, i64* hi);

// conv_output_size_v2p1 in 64 bits (arguments within 32 bits, so nothing overflows).
i64 output_size64(i64 in, i64 kernel, i64 stride, i64 pad_total, i64 dilation);

// conv_output_size_v2p1 of record values: false when an argument does not fit 32 bits or the
// size is negative.
bool output_size(i64 in, u64 kernel, u64 stride, u64 pad_total, u64 dilation, i32* out);

// A scratch tensor takes the shape (dense strides unless given); other tensors keep theirs.
// False when a dim leaves 32 bits or the shape is refused.
bool shape_scratch(Tensor_V2P1* t, i32 ndim, const i64* dims, const i32* strides = nullptr);
// A scratch newest-column buffer becomes {channels, rows, 1} with strides {rows * e, e, e}.
bool shape_column_buffer(Tensor_V2P1* t, i64 channels, i64 rows);

// The scratch outputs of Conv and Conv1d from the weights W {C_out, ...}: Y gets y_dims, the column
// matrix {product of W's dims after the first, batch * rows * cols}, the newest-column buffer
// {C_out, rows, 1}. False when a shape cannot be formed.
bool shape_conv_outputs(Layer_V2P1* layer, const Tensor_V2P1* w, i32 y_rank, const i64* y_dims, i64 batch,
                        i64 rows, i64 cols);

// The first three axes of a {N, C, L} shape with a row axis of length 1 inserted: {N, C, 1, L}.
Shape with_unit_rows(const Shape& s3);

// The bias floats of `channels` outputs: null (none) for a missing or empty tensor; false when a
// bias is present but does not hold `channels` floats.
bool bias_floats(const Tensor_V2P1* b, i64 channels, const float** out);

// y[c * n + p] (or y[p * m + c] when position-major) = b[c] + y[...], c < m, p < n.
void add_bias_product(float* y, const float* b, i64 m, i64 n, bool position_major);

// add_bias: false (Y unchanged) when Y or b cannot hold the walk.
bool add_bias_checked(Tensor_V2P1* y, const Tensor_V2P1* b);

// Direct convolution with zero padding: for every (n, co, oh, ow) < y_counts the sum over
// ci < channels, kh < kh_count, kw < kw_count of the taps inside X (rows oh * stride_h - pad_top
// + kh * dilation_h, columns likewise), from 0.0 in that order; taps outside X are skipped.
// X, W, Y are addressed through their n, c, h strides with consecutive floats along the last axis.
// The caller has checked every walk.
struct DirectConv {
  const u8* x;
  Shape xs;  // {N, C, H, W}
  const u8* w;
  Shape ws;  // {C_out, C, KH, KW}
  u8* y;
  Shape ys;
  i64 y_counts[4];
  i64 channels, kh_count, kw_count;
  i64 stride_h, stride_w, pad_top, pad_left, dilation_h, dilation_w;
};
void direct_conv(const DirectConv& p);

// The direct forward shared by Conv and Conv1d once the walks are set: checks X, W and Y against
// p.y_counts and the channel and kernel counts (p.channels within both X's and W's channels),
// runs direct_conv and adds the bias. False when a walk does not fit.
bool run_direct(Tensor_V2P1* x, Tensor_V2P1* w, Tensor_V2P1* y, const Tensor_V2P1* bias, DirectConv& p);

}  // namespace nn_conv
