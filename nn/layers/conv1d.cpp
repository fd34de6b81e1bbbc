// Conv1d layer: builder, loader, init, the direct and the column-matrix forwards.
#include "nn/layers/conv1d.h"

#include <algorithm>
#include <cstring>

#include "nn/engine/layer_checks.h"
#include "nn/engine/nn_log.h"
#include "nn/kernels/gemm.h"
#include "nn/layers/conv.h"
#include "nn/layers/conv_util.h"

namespace {

using nn_conv::fdata;

// Convolves along one axis in one of two ways, which the loader picks from the number of wired
// tensors. The direct forward treats the data as a 2-D convolution of height 1 and hands it to the
// shared walk. The column forward unfolds X into a matrix with one column per output position,
// multiplies the weights with it through the GEMM and then adds the bias. Both count their
// positions with position_count, and init has to shape the outputs before either runs.
const Conv1d_V2P1* conv1d_of(const Layer_V2P1* layer) { return reinterpret_cast<const Conv1d_V2P1*>(layer); }

// Output positions p = o * stride - pad_begin while p < L + pad_end - dilation * (kernel - 1).
// False when the count leaves 32 bits or the stride is 0 with positions to walk (the walk would
// not end).
bool position_count(const Conv1d_V2P1* c, i64 L, i64* count) {
  // The sum is done in 128 bits because dilation * (kernel - 1) of two 32-bit values can exceed 64
  // signed bits. For L = 10, pads of 1, kernel 3 and dilation 1 the span is 12 - 2 = 10.
  const __int128 span = static_cast<__int128>(L) + c->pad_end + c->pad_begin -
                        static_cast<__int128>(c->dilation) * (static_cast<__int128>(c->kernel) - 1);
  *count = 0;
  // A kernel wider than the padded input gives no positions, which is no failure, even with a
  // stride of 0.
  if (span <= 0) return true;
  if (c->stride == 0) return false;
  // Rounds up, as a last partial stride still starts inside the span: 10 with stride 2 gives 5
  // positions, p = -1, 1, 3, 5 and 7.
  const __int128 n = (span + c->stride - 1) / c->stride;
  if (n > INT32_MAX) return false;
  *count = static_cast<i64>(n);
  return true;
}

// The column matrix from X with zero padding: value (c * K + t, n * count + o) is X[n][c][q],
// q = o * stride - pad_begin + t * dilation, or a zero element for q outside [0, L).
bool build_columns(const Conv1d_V2P1* c, const Tensor_V2P1* x, Tensor_V2P1* col, bool transb) {
  nn_conv::Shape xs;
  if (!x || !nn_conv::shape_of(x, 3, &xs) || col->ndim < 2 || col->elem_size < 1) return false;
  const i64 e = col->elem_size, xe = x->elem_size;
  // Plain, col has a row per value and a column per position; with transb the two swap places in
  // memory. For 6 values, 5 positions and floats, the value and position steps are 20 and 4 bytes,
  // or 4 and 24 with transb.
  const i64 value_step = transb ? e : col->dims[1] * e;
  const i64 pos_step = transb ? col->dims[0] * e : e;
  const i64 N = xs.dims[0], C = xs.dims[1], L = xs.dims[2], K = c->kernel;
  i64 count;
  if (!position_count(c, L, &count)) return false;
  i64 positions;
  if (__builtin_mul_overflow(N, count, &positions)) return false;
  const i64 values = C * K;
  if (positions == 0 || values == 0) return true;
  if (xe != 4 && xe != 2 && xe != 1) {
    for (i64 n = 0; n < N; ++n) nn_log_assert_failed("0");
    return true;
  }
  // The end of the last element written, measured from the start of col: 4 * 4 + 5 * 20 + 4 = 120
  // bytes for 5 positions of 6 floats. Both tensors are checked before the first write.
  const __int128 span = static_cast<__int128>(positions - 1) * pos_step + static_cast<__int128>(values - 1) * value_step + xe;
  const i64 x_walk[3] = {N, C, L};
  if (!col->data || span > nn_tensor_extent(col) || !nn_conv::walk_fits(x, xs, 3, x_walk, xe, true)) return false;
  const u8* xd = static_cast<const u8*>(x->data);
  u8* pos = static_cast<u8*>(col->data);
  const i64 dil = c->dilation;
  // When the taps lie side by side in X and in col alike, a channel's inner part is a single copy.
  const bool packed = value_step == xe && dil == 1;
  for (i64 n = 0; n < N; ++n)
    for (i64 o = 0; o < count; ++o, pos += pos_step) {
      // p is negative while the kernel still hangs over the front padding. With p = -1, K = 3 and
      // L = 10, tap 0 becomes zero and taps 1 and 2 read X at 0 and 1.
      const i64 p = o * c->stride - c->pad_begin;
      i64 lo, hi;
      nn_conv::tap_range(p, dil, K, L, &lo, &hi);
      u8* d = pos;
      // Each channel fills K consecutive values, so the order matches weights stored as C_out rows
      // of C * K.
      for (i64 ch = 0; ch < C; ++ch, d += K * value_step) {
        const u8* xr = xd + n * xs.strides[0] + ch * xs.strides[1];
        for (i64 t = 0; t < lo; ++t) std::memset(d + t * value_step, 0, static_cast<size_t>(xe));
        if (packed) {
          if (hi > lo) std::memcpy(d + lo * value_step, xr + (p + lo) * xe, static_cast<size_t>((hi - lo) * xe));
        } else {
          for (i64 t = lo; t < hi; ++t) std::memcpy(d + t * value_step, xr + (p + t * dil) * xe, static_cast<size_t>(xe));
        }
        for (i64 t = hi; t < K; ++t) std::memset(d + t * value_step, 0, static_cast<size_t>(xe));
      }
    }
  return true;
}

}  // namespace

extern "C" {

void* conv1d_new_v2p1(void* buffer, u64* size, u32 flags, u32 kernel, u32 stride, u32 dilation, const u32 pads[2],
                      u32 col_ready) {
  auto* c = static_cast<Conv1d_V2P1*>(
      nn_layer::new_record(buffer, size, flags, LAYER_TYPE_CONV1D, 0, sizeof(Conv1d_V2P1)));
  if (!c) return nullptr;
  c->kernel = kernel;
  c->stride = stride;
  c->dilation = dilation;
  if (pads) {
    c->pad_begin = pads[0];
    c->pad_end = pads[1];
  }
  // Bit 0 set tells the column forward to use the column matrix as it stands instead of building
  // it from X.
  c->col_ready = col_ready;
  return c;
}

Layer_V2P1* conv1d_load_v2p1(u8** cursor, LayerInfo_V2P1* info) {
  if (!nn_layer::record_fits(cursor, sizeof(Conv1d_V2P1))) return nullptr;
  const i32 outputs = info && info->outputs ? info->outputs->count : 0;
  const i32 inputs = info && info->inputs ? info->inputs->count : 0;
  // The forward is fixed here for the layer's lifetime as loaded: three outputs, or one output
  // with five inputs, select the column forward, and other counts the direct one.
  const bool columns = outputs == 3 || (outputs == 1 && inputs == 5);
  return layer_load_base_v2p1(cursor, nullptr, info, conv1d_init_v2p1,
                              columns ? conv1d_with_im2col_forward_v2p1 : conv1d_forward_v2p1, nullptr);
}

i32 conv1d_init_v2p1(Layer_V2P1* layer) {
  if (!layer) return LAYER_FAILED;
  layer_init_v2p1(layer);
  const Conv1d_V2P1* c = conv1d_of(layer);
  Tensor_V2P1* w = nn_conv::input_at(layer, 1);
  Tensor_V2P1* x = layer->input;
  nn_conv::Shape xs;
  if (!w || !x || !nn_conv::shape_of(x, 3, &xs) || w->ndim < 1) return LAYER_FAILED;
  i32 l_out;
  if (!nn_conv::output_size(xs.dims[2], c->kernel, c->stride, u64{c->pad_begin} + c->pad_end, c->dilation, &l_out))
    return LAYER_FAILED;
  const i64 y_dims[3] = {xs.dims[0], w->dims[0], l_out};
  // The length goes where the 2-D init passes its output height, and the width is 1.
  return nn_conv::shape_conv_outputs(layer, w, 3, y_dims, xs.dims[0], l_out, 1) ? LAYER_DONE : LAYER_FAILED;
}

i32 conv1d_forward_v2p1(Layer_V2P1* layer) {
  if (!layer || nn_conv::input_count(layer) < 2) return LAYER_FAILED;
  const Conv1d_V2P1* c = conv1d_of(layer);
  Tensor_V2P1* x = layer->input;
  Tensor_V2P1* w = nn_conv::input_at(layer, 1);
  Tensor_V2P1* y = layer->output;
  if (!x || !w || !y) return LAYER_FAILED;
  nn_note(x->ndim == 3 && w->ndim == 3 && y->ndim == 3, "x->ndim == 3 && w->ndim == 3 && y->ndim == 3");
  nn_conv::Shape xs, ws, ys;
  if (!nn_conv::shape_of(x, 3, &xs) || !nn_conv::shape_of(w, 3, &ws) || !nn_conv::shape_of(y, 3, &ys))
    return LAYER_FAILED;
  nn_note(xs.dims[1] == ws.dims[1], "x->dims[1] == w->dims[1]");
  i64 count;
  if (!position_count(c, xs.dims[2], &count)) return LAYER_FAILED;
  nn_conv::DirectConv p{};
  p.xs = nn_conv::with_unit_rows(xs);
  p.ws = nn_conv::with_unit_rows(ws);
  p.ys = nn_conv::with_unit_rows(ys);
  // Batch and length come from X, the channel count from Y.
  p.y_counts[0] = xs.dims[0];
  p.y_counts[1] = ys.dims[1];
  p.y_counts[2] = 1;
  p.y_counts[3] = count;
  // The sum runs over X's channels as far as W has them too.
  p.channels = std::min(xs.dims[1], ws.dims[1]);
  // The height stride, padding and dilation stay zero from p{}; with one row and one kernel row
  // they are only multiplied by index 0.
  p.kh_count = 1;
  p.kw_count = c->kernel;
  p.stride_w = c->stride;
  p.pad_left = c->pad_begin;
  p.dilation_w = c->dilation;
  if (!nn_conv::run_direct(x, w, y, nn_conv::input_at(layer, 2), p)) return LAYER_FAILED;
  nn_layer::count_call(layer);
  return LAYER_DONE;
}

i32 conv1d_with_im2col_forward_v2p1(Layer_V2P1* layer) {
  if (!layer) return LAYER_FAILED;
  const Conv1d_V2P1* c = conv1d_of(layer);
  Tensor_V2P1* w = nn_conv::input_at(layer, 1);
  Tensor_V2P1* col = nn_conv::col_tensor(layer);
  Tensor_V2P1* x = layer->input;
  Tensor_V2P1* y = layer->output;
  if (!w || !col || !y || col->ndim < 2) return LAYER_FAILED;
  if (x) {
    nn_note(x->dims[0] == 1, "x->dims[0] == 1");
    nn_note(x->ndim == 3 && y->ndim == 3, "x->ndim == 3 && y->ndim == 3");
  }
  const bool ta = layer->flags & LAYER_FLAG_TRANSA, tb = layer->flags & LAYER_FLAG_TRANSB,
             tc = layer->flags & LAYER_FLAG_TRANSC;
  // The product's sizes come from W and col, whose dims read values by positions even when transb
  // swaps the storage.
  const i64 m = w->dims[0], n = col->dims[1], k = col->dims[0];
  const float* bias = nullptr;
  if (!nn_conv::bias_floats(nn_conv::input_at(layer, 2), m, &bias)) return LAYER_FAILED;
  // X may be absent only when the columns are ready, since build_columns refuses a null X.
  if (!(c->col_ready & 1u) && !build_columns(c, x, col, tb)) return LAYER_FAILED;
  if (do_gemm_v2p1(ta, tb, tc, static_cast<int>(m), static_cast<int>(n), static_cast<int>(k), w, col, y) != 0)
    return LAYER_FAILED;
  if (bias) {
    // With transc the product holds the channels of one position together, so the bias is added in
    // that layout; otherwise channels are axis 1 of Y, as add_bias_checked expects.
    if (tc)
      nn_conv::add_bias_product(fdata(y), bias, m, n, true);
    else if (!nn_conv::add_bias_checked(y, nn_conv::input_at(layer, 2)))
      return LAYER_FAILED;
  }
  nn_layer::count_call(layer);
  return LAYER_DONE;
}

}  // extern "C"
