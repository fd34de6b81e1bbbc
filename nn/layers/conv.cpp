// Conv layer: builder, loader, init, the direct and the im2col forwards, and add_bias.
#include "nn/layers/conv.h"

#include <cstring>

#include "nn/engine/layer_checks.h"
#include "nn/engine/nn_log.h"
#include "nn/kernels/gemm.h"
#include "nn/kernels/im2col.h"
#include "nn/kernels/weight_panels.h"
#include "nn/layers/conv_util.h"

namespace {

using nn_conv::fdata;

const Conv_V2P1* conv_of(const Layer_V2P1* layer) { return reinterpret_cast<const Conv_V2P1*>(layer); }

// Copies the newest output column (tmp, C_out x H_out, or H_out x C_out with transc) into column
// j of Y.
void store_column(float* y, const float* tmp, i64 c_out, i64 h_out, i64 w_out, i64 j, bool transc) {
  if (transc) {
    for (i64 i = 0; i < h_out; ++i)
      std::memcpy(y + (i * w_out + j) * c_out, tmp + i * c_out, static_cast<size_t>(c_out) * sizeof(float));
  } else {
    for (i64 c = 0; c < c_out; ++c)
      for (i64 i = 0; i < h_out; ++i) y[(c * h_out + i) * w_out + j] = tmp[c * h_out + i];
  }
}

// The column product of the im2col forward: from the panel copy of row-major weights when there
// is one (the same bits), else through the GEMM.
i32 column_product(const Layer_V2P1* layer, bool ta, bool tb, bool tc, int M, int N, int K, Tensor_V2P1* w,
                   Tensor_V2P1* col, Tensor_V2P1* out) {
  if (!ta && M > 0 && N > 0 && K > 0 && nn_rec::matmul_from_panels(layer, 0, M, N, K, w, tb, tc, col, out)) return 0;
  return do_gemm_v2p1(ta, tb, tc, M, N, K, w, col, out);
}

// Whether any other layer of the chain lists t among its inputs or outputs.
bool others_use(const Layer_V2P1* layer, const Tensor_V2P1* t) {
  auto lists = [t](const Layer_V2P1* l) {
    for (i32 i = 0; i < nn_layer::input_count(l); ++i)
      if (nn_layer::input_at(l, i) == t) return true;
    for (i32 i = 0; i < nn_layer::output_count(l); ++i)
      if (nn_layer::output_at(l, i) == t) return true;
    return false;
  };
  for (const Layer_V2P1* l = layer->prev; l; l = l->prev)
    if (lists(l)) return true;
  for (const Layer_V2P1* l = layer->next; l; l = l->next)
    if (lists(l)) return true;
  return false;
}

// Receptive-field values read in place at most (their offsets live on the stack).
constexpr i64 kMaxFieldValues = 4096;

// The newest output column (the h_out positions of output column ow) straight from X, without
// the column copy, into out as the column product puts it: from the panel copy of the weights,
// when col is this layer's own scratch input (nobody else reads it, so it is left as it is) and
// would hold the columns, and no field row wraps. The bits of the column product.
bool direct_column(const Layer_V2P1* layer, const Tensor_V2P1* x, const Tensor_V2P1* w, const Tensor_V2P1* col,
                   i64 c_out, i64 h_out, i64 ow, i64 k, bool tc, Tensor_V2P1* out) {
  if (!nn_rec::weight_panels_enabled() || !x || x->elem_size != 4 || nn_layer::output_count(layer) >= 2 || !(col->flags & TENSOR_FLAG_SCRATCH) ||
      nn_is_binary(col) || k < 1 || k > kMaxFieldValues || h_out < 1 || h_out > INT32_MAX || c_out < 1 ||
      c_out > INT32_MAX || ow > INT32_MAX)
    return false;
  // The column builder would refuse a column tensor too small for the positions.
  if (!col->data || nn_layer::extent(col) < k * h_out * 4 || others_use(layer, col)) return false;
  i64 koff[kMaxFieldValues];
  nn_conv::FieldOffsets f;
  if (!nn_conv::field_offsets(x, layer, static_cast<int>(h_out), static_cast<int>(ow), koff, kMaxFieldValues, &f) ||
      f.values != k)
    return false;
  return nn_rec::matmul_rows_from_panels(layer, 0, c_out, h_out, k, w, x, f.extent, koff, f.row_step, tc, out);
}

}  // namespace

extern "C" {

void* conv_new_v2p1(void* buffer, u64* size, u32 flags, const u32 kernel[2], const u32 stride[2],
                    const u32 dilation[2], const u32 pads[4], u32 col_ready) {
  auto* c = static_cast<Conv_V2P1*>(nn_layer::new_record(buffer, size, flags, LAYER_TYPE_CONV, 0, sizeof(Conv_V2P1)));
  if (!c) return nullptr;
  if (kernel) {
    c->kernel_h = kernel[0];
    c->kernel_w = kernel[1];
  }
  if (stride) {
    c->stride_h = stride[0];
    c->stride_w = stride[1];
  }
  if (dilation) {
    c->dilation_h = dilation[0];
    c->dilation_w = dilation[1];
  }
  if (pads) {
    c->pad_top = pads[0];
    c->pad_left = pads[1];
    c->pad_bottom = pads[2];
    c->pad_right = pads[3];
  }
  c->col_ready = col_ready;
  nn_rec::drop_weight_panels(c);
  return c;
}

Layer_V2P1* conv_load_v2p1(u8** cursor, LayerInfo_V2P1* info) {
  if (!nn_layer::record_fits(cursor, sizeof(Conv_V2P1))) return nullptr;
  const i32 outputs = info && info->outputs ? info->outputs->count : 0;
  const i32 inputs = info && info->inputs ? info->inputs->count : 0;
  const bool im2col = outputs > 1 || (outputs == 1 && inputs >= 4);
  Layer_V2P1* layer = layer_load_base_v2p1(cursor, nullptr, info, conv_init_v2p1,
                                           im2col ? conv_with_im2col_forward_v2p1 : conv_forward_V2p1, nullptr);
  if (layer) nn_rec::drop_weight_panels(layer);
  if (layer && im2col && nn_conv::col_tensor(layer)) {
    const Conv_V2P1* c = conv_of(layer);
    nn_note(!c->pad_bottom && !c->pad_left && !c->pad_right && !c->pad_top,
            "!conv->pad_bottom && !conv->pad_left && !conv->pad_right && !conv->pad_top");
  }
  return layer;
}

i32 conv_init_v2p1(Layer_V2P1* layer) {
  if (!layer) return LAYER_FAILED;
  layer_init_v2p1(layer);
  const Conv_V2P1* c = conv_of(layer);
  Tensor_V2P1* w = nn_conv::input_at(layer, 1);
  Tensor_V2P1* x = layer->input;
  nn_conv::Shape xs;
  if (!w || !x || !nn_conv::shape_of(x, 4, &xs) || w->ndim < 1) return LAYER_FAILED;
  i32 h_out, w_out;
  if (!nn_conv::output_size(xs.dims[2], c->kernel_h, c->stride_h, u64{c->pad_top} + c->pad_bottom, c->dilation_h,
                            &h_out) ||
      !nn_conv::output_size(xs.dims[3], c->kernel_w, c->stride_w, u64{c->pad_right} + c->pad_left, c->dilation_w,
                            &w_out))
    return LAYER_FAILED;
  const i64 y_dims[4] = {xs.dims[0], w->dims[0], h_out, w_out};
  if (!nn_conv::shape_conv_outputs(layer, w, 4, y_dims, xs.dims[0], h_out, w_out)) return LAYER_FAILED;
  // Row-major weights of the column product (C_out rows of the rest) get their panel copy.
  i64 k = 0;
  const bool rows = layer->forward == conv_with_im2col_forward_v2p1 && !(layer->flags & LAYER_FLAG_TRANSA) &&
                    nn_layer::dims_product(w->dims, 1, w->ndim, &k);
  nn_rec::prepare_weight_panels(layer, 0, w->dims[0], rows ? k : 0, rows ? w : nullptr);
  return LAYER_DONE;
}

i32 conv_forward_V2p1(Layer_V2P1* layer) {
  if (!layer || nn_conv::input_count(layer) < 2) return LAYER_FAILED;
  const Conv_V2P1* c = conv_of(layer);
  Tensor_V2P1* x = layer->input;
  Tensor_V2P1* w = nn_conv::input_at(layer, 1);
  Tensor_V2P1* y = layer->output;
  if (!x || !w || !y) return LAYER_FAILED;
  nn_conv::DirectConv p{};
  if (!nn_conv::shape_of(x, 4, &p.xs) || !nn_conv::shape_of(w, 4, &p.ws) || !nn_conv::shape_of(y, 4, &p.ys))
    return LAYER_FAILED;
  // The sum runs over W's channels: X may hold more (only those are read), not fewer.
  nn_note(p.xs.dims[1] == p.ws.dims[1], "DIM_C(x) == DIM_C(w)");
  if (p.xs.dims[1] < p.ws.dims[1]) return LAYER_FAILED;
  if (IS_INCREMENTAL(layer) && layer->calls != 0) {
    nn_log_assert_failed("0 && \"Not implemented\"");
    nn_layer::count_call(layer);
    return LAYER_DONE;
  }
  for (i32 d = 0; d < 4; ++d) p.y_counts[d] = p.ys.dims[d];
  p.channels = p.ws.dims[1];
  p.kh_count = p.ws.dims[2];
  p.kw_count = p.ws.dims[3];
  p.stride_h = c->stride_h;
  p.stride_w = c->stride_w;
  p.pad_top = c->pad_top;
  p.pad_left = c->pad_left;
  p.dilation_h = c->dilation_h;
  p.dilation_w = c->dilation_w;
  if (!nn_conv::run_direct(x, w, y, nn_conv::input_at(layer, 2), p)) return LAYER_FAILED;
  nn_layer::count_call(layer);
  return LAYER_DONE;
}

i32 conv_with_im2col_forward_v2p1(Layer_V2P1* layer) {
  if (!layer) return LAYER_FAILED;
  const Conv_V2P1* c = conv_of(layer);
  Tensor_V2P1* w = nn_conv::input_at(layer, 1);
  Tensor_V2P1* col = nn_conv::col_tensor(layer);
  Tensor_V2P1* tmp = nn_conv::tmp_tensor(layer);
  Tensor_V2P1* x = layer->input;
  Tensor_V2P1* y = layer->output;
  if (!w || !col || !tmp || !y || y->ndim < 1 || col->ndim < 2) return LAYER_FAILED;
  const bool ta = layer->flags & LAYER_FLAG_TRANSA, tb = layer->flags & LAYER_FLAG_TRANSB,
             tc = layer->flags & LAYER_FLAG_TRANSC;
  const i64 h_out = y->ndim >= 2 ? y->dims[y->ndim - 2] : 1;
  const i64 w_out = y->dims[y->ndim - 1];
  const i64 c_out = w->dims[0];
  const i64 k = col->dims[0];
  const bool build = !(c->col_ready & 1u);
  const float* bias = nullptr;
  if (!nn_conv::bias_floats(nn_conv::input_at(layer, 2), c_out, &bias)) return LAYER_FAILED;

  if (!IS_INCREMENTAL(layer) || layer->calls == 0) {
    if (x) nn_note(x->elem_size == col->elem_size, "input->elem_size == col->elem_size");
    const i64 n = col->dims[1];
    if (build && im2col_v2p1(x, col, layer, tb, static_cast<int>(tb ? k : n), static_cast<int>(h_out), 0,
                             static_cast<int>(w_out)) != 0)
      return LAYER_FAILED;
    if (column_product(layer, ta, tb, tc, static_cast<int>(c_out), static_cast<int>(n), static_cast<int>(k), w, col,
                       y) != 0)
      return LAYER_FAILED;
    if (bias) nn_conv::add_bias_product(fdata(y), bias, c_out, n, tc);
  } else {
    // One new output column from the newest input window; a width of 0 is refused here.
    const bool y_ok = w_out >= 1 && nn_conv::float_output(y) && nn_conv::holds_floats(y, c_out * h_out * w_out);
    if (!(build && !ta && y_ok && direct_column(layer, x, w, col, c_out, h_out, w_out - 1, k, tc, tmp))) {
      if (build && im2col_v2p1(x, col, layer, tb, static_cast<int>(tb ? k : h_out), static_cast<int>(h_out),
                               static_cast<int>(w_out - 1), static_cast<int>(w_out)) != 0)
        return LAYER_FAILED;
      if (!y_ok) return LAYER_FAILED;
      if (column_product(layer, ta, tb, tc, static_cast<int>(c_out), static_cast<int>(h_out), static_cast<int>(k), w,
                         col, tmp) != 0)
        return LAYER_FAILED;
    }
    if (bias) nn_conv::add_bias_product(fdata(tmp), bias, c_out, h_out, tc);
    const i64 j = static_cast<i64>((static_cast<u32>(layer->calls) - 1u) % static_cast<u64>(w_out));
    store_column(fdata(y), fdata(tmp), c_out, h_out, w_out, j, tc);
  }
  nn_layer::count_call(layer);
  return LAYER_DONE;
}

void add_bias(Tensor_V2P1* Y, const Tensor_V2P1* b) { nn_conv::add_bias_checked(Y, b); }

}  // extern "C"
