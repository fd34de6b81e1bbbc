// InnerProduct layer.
#include "nn/layers/inner_product.h"

#include "nn/engine/layer_checks.h"
#include "nn/engine/nn_log.h"
#include "nn/kernels/gemm.h"
#include "nn/kernels/weight_panels.h"
#include "nn/layers/conv_util.h"

namespace {

using nn_conv::fdata;
using nn_conv::holds_floats;

// The bias floats of an InnerProduct (null for an empty bias); false when the bias holds
// elements but not M floats.
bool ip_bias(const InnerProduct_V2P1* ip, i64 m, bool running, const float** bias) {
  *bias = nullptr;
  if (ip->bias->num_elems < 1) return true;
  if (!nn_check(holds_floats(ip->bias, m, running), "bias->num_elems >= weight->dims[0]")) return false;
  *bias = fdata(ip->bias);
  return true;
}

}  // namespace

extern "C" {

void* ip_new_v2p1(void* buffer, u64* size, u32 flags) {
  void* r = nn_layer::new_record(buffer, size, flags, LAYER_TYPE_INNER_PRODUCT, 0, sizeof(InnerProduct_V2P1));
  if (r) nn_rec::drop_weight_panels(r);
  return r;
}

Layer_V2P1* ip_load_v2p1(u8** cursor, LayerInfo_V2P1* info) {
  if (!nn_layer::record_fits(cursor, sizeof(InnerProduct_V2P1))) return nullptr;
  const i32 count = info && info->inputs ? info->inputs->count : 0;
  nn_note(count == 3, "info->inputs->count == 3");
  Tensor_V2P1* x = nn_layer::input_tensor(info, 0);
  Tensor_V2P1* w = nn_layer::input_tensor(info, 1);
  Tensor_V2P1* b = nn_layer::input_tensor(info, 2);
  if (!x || !w || !b) return nullptr;  // all three inputs are needed
  Layer_V2P1* layer = layer_load_base_v2p1(cursor, nullptr, info, ip_init_v2p1, ip_forward_v2p1, nullptr);
  if (!layer) return nullptr;
  nn_rec::drop_weight_panels(layer);
  auto* ip = reinterpret_cast<InnerProduct_V2P1*>(layer);
  ip->weight = w;
  ip->bias = b;
  return layer;
}

i32 ip_init_v2p1(Layer_V2P1* layer) {
  if (!layer) return LAYER_FAILED;
  auto* ip = reinterpret_cast<InnerProduct_V2P1*>(layer);
  if (!ip->weight || !ip->bias) return LAYER_FAILED;
  const i64 m = ip->weight->dims[0];
  Tensor_V2P1* y = layer->output;
  if (y && (y->flags & TENSOR_FLAG_SCRATCH)) {
    const i32 dims[2] = {1, static_cast<i32>(m)};
    if (tensor_set_dimension_v2p1(y, 2, dims, nullptr) != 0) return LAYER_FAILED;
  }
  layer_init_v2p1(layer);
  // A row-major weight matrix gets its panel copy for the product with one column.
  const bool rows = !(layer->flags & LAYER_FLAG_TRANSA) && ip->weight->ndim >= 2;
  nn_rec::prepare_weight_panels(layer, 0, m, rows ? ip->weight->dims[1] : 0, rows ? ip->weight : nullptr);
  const float* bias;
  return ip_bias(ip, m, false, &bias) ? LAYER_DONE : LAYER_FAILED;
}

i32 ip_forward_v2p1(Layer_V2P1* layer) {
  if (!layer) return LAYER_FAILED;
  auto* ip = reinterpret_cast<InnerProduct_V2P1*>(layer);
  Tensor_V2P1* x = layer->input;
  Tensor_V2P1* w = ip->weight;
  Tensor_V2P1* y = layer->output;
  if (!x || !w || !ip->bias || !y || w->ndim < 2) return LAYER_FAILED;
  const i64 m = w->dims[0], k = w->dims[1];
  const float* bias;
  if (!ip_bias(ip, m, true, &bias)) return LAYER_FAILED;
  // One column: the panel copy, or the columns of transposed weights, give the GEMM's bits (each
  // sum in k order from +0.0f).
  const bool panels = (layer->flags & LAYER_FLAG_TRANSA) ? m > 0 && k > 0 && nn_rec::matvec_from_columns(m, k, w, x, y)
                                                         : nn_rec::matvec_from_panels(layer, 0, m, k, w, x, y);
  if (!panels && do_gemm_v2p1((layer->flags & LAYER_FLAG_TRANSA) != 0, 1, (layer->flags & LAYER_FLAG_TRANSC) != 0,
                              static_cast<int>(m), 1, static_cast<int>(k), w, x, y) != 0)
    return LAYER_FAILED;
  if (bias) {
    float* yv = fdata(y);
    for (i64 i = 0; i < m; ++i) yv[i] = bias[i] + yv[i];
  }
  nn_layer::count_call(layer);
  return LAYER_DONE;
}

}  // extern "C"
