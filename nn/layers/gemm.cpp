// Gemm and InnerProduct layers.
#include "nn/layers/gemm.h"

#include <algorithm>

#include "nn/engine/layer_checks.h"
#include "nn/engine/nn_log.h"
#include "nn/kernels/gemm.h"
#include "nn/layers/conv_util.h"

namespace {

using nn_conv::fdata;
using nn_conv::holds_floats;

struct GemmShape {
  i64 m, n, k;
};

// M, N, K from A and B as the record's transpose fields read them; false when K disagrees with B.
bool gemm_shape(const Gemm_V2P1* g, const Tensor_V2P1* a, const Tensor_V2P1* b, GemmShape* s) {
  nn_check(a->ndim == 2 && b->ndim == 2, "a->ndim==2 && b->ndim==2");
  s->m = g->transa ? a->dims[1] : a->dims[0];
  s->k = g->transa ? a->dims[0] : a->dims[1];
  s->n = g->transb ? b->dims[0] : b->dims[1];
  return nn_check(s->k == (g->transb ? b->dims[1] : b->dims[0]), "k==(gemm->transb ? b->dims[1] : b->dims[0])");
}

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

void* gemm_new_v2p1(void* buffer, u64* size, u32 flags, int transa, int transb, float alpha, float beta) {
  auto* g = static_cast<Gemm_V2P1*>(nn_layer::new_record(buffer, size, flags, LAYER_TYPE_GEMM, 0, sizeof(Gemm_V2P1)));
  if (g) {
    g->alpha = alpha;
    g->beta = beta;
    g->transa = transa;
    g->transb = transb;
  }
  return g;
}

void* ip_new_v2p1(void* buffer, u64* size, u32 flags) {
  return nn_layer::new_record(buffer, size, flags, LAYER_TYPE_INNER_PRODUCT, 0, sizeof(InnerProduct_V2P1));
}

Layer_V2P1* gemm_load_v2p1(u8** cursor, LayerInfo_V2P1* info) {
  if (!nn_layer::record_fits(cursor, sizeof(Gemm_V2P1))) return nullptr;
  return layer_load_base_v2p1(cursor, nullptr, info, gemm_init_v2p1, gemm_forward_v2p1, nullptr);
}

Layer_V2P1* ip_load_v2p1(u8** cursor, LayerInfo_V2P1* info) {
  if (!nn_layer::record_fits(cursor, sizeof(InnerProduct_V2P1))) return nullptr;
  const i32 count = info && info->inputs ? info->inputs->count : 0;
  nn_check(count == 3, "info->inputs->count == 3");
  Tensor_V2P1* x = nn_layer::input_tensor(info, 0);
  Tensor_V2P1* w = nn_layer::input_tensor(info, 1);
  Tensor_V2P1* b = nn_layer::input_tensor(info, 2);
  if (!x || !w || !b) return nullptr;  // all three inputs are needed
  Layer_V2P1* layer = layer_load_base_v2p1(cursor, nullptr, info, ip_init_v2p1, ip_forward_v2p1, nullptr);
  if (!layer) return nullptr;
  auto* ip = reinterpret_cast<InnerProduct_V2P1*>(layer);
  ip->weight = w;
  ip->bias = b;
  return layer;
}

i32 gemm_init_v2p1(Layer_V2P1* layer) {
  if (!layer) return 1;
  layer_init_v2p1(layer);
  Tensor_V2P1* a = nn_conv::input_at(layer, 0);
  Tensor_V2P1* b = nn_conv::input_at(layer, 1);
  if (nn_conv::input_count(layer) < 2 || !a || !b) return 1;
  GemmShape s;
  if (!gemm_shape(reinterpret_cast<const Gemm_V2P1*>(layer), a, b, &s)) return 1;
  Tensor_V2P1* y = layer->output;
  if (y && (y->flags & TENSOR_FLAG_SCRATCH)) {
    const i32 dims[2] = {static_cast<i32>(s.m), static_cast<i32>(s.n)};
    if (tensor_set_dimension_v2p1(y, 2, dims, nullptr) != 0) return 1;
  }
  return 0;
}

i32 gemm_forward_v2p1(Layer_V2P1* layer) {
  if (!layer || nn_conv::input_count(layer) < 3) return 1;
  const auto* g = reinterpret_cast<const Gemm_V2P1*>(layer);
  Tensor_V2P1* a = nn_conv::input_at(layer, 0);
  Tensor_V2P1* b = nn_conv::input_at(layer, 1);
  Tensor_V2P1* c = nn_conv::input_at(layer, 2);
  Tensor_V2P1* y = layer->output;
  if (!a || !b || !c || !y) return 1;
  GemmShape s;
  if (!gemm_shape(g, a, b, &s)) return 1;
  // The addition runs over C's elements, as far as Y holds them.
  nn_check(c->num_elems == y->num_elems, "c->num_elems == b->num_elems");
  const i64 added = std::min<i64>(c->num_elems, std::min<i64>(y->num_elems, nn_tensor_extent(y) / 4));
  if (!holds_floats(c, added)) return 1;
  if (do_gemm_v2p1(g->transa != 0, g->transb != 0, (layer->flags & LAYER_FLAG_TRANSC) != 0, static_cast<int>(s.m),
                   static_cast<int>(s.n), static_cast<int>(s.k), a, b, y) != 0)
    return 1;
  const float* cv = fdata(c);
  float* yv = fdata(y);
  for (i64 i = 0; i < added; ++i) yv[i] = cv[i] + yv[i];
  nn_layer::count_call(layer);
  return 0;
}

i32 ip_init_v2p1(Layer_V2P1* layer) {
  if (!layer) return 1;
  auto* ip = reinterpret_cast<InnerProduct_V2P1*>(layer);
  if (!ip->weight || !ip->bias) return 1;
  const i64 m = ip->weight->dims[0];
  Tensor_V2P1* y = layer->output;
  if (y && (y->flags & TENSOR_FLAG_SCRATCH)) {
    const i32 dims[2] = {1, static_cast<i32>(m)};
    if (tensor_set_dimension_v2p1(y, 2, dims, nullptr) != 0) return 1;
  }
  layer_init_v2p1(layer);
  const float* bias;
  return ip_bias(ip, m, false, &bias) ? 0 : 1;
}

i32 ip_forward_v2p1(Layer_V2P1* layer) {
  if (!layer) return 1;
  auto* ip = reinterpret_cast<InnerProduct_V2P1*>(layer);
  Tensor_V2P1* x = layer->input;
  Tensor_V2P1* w = ip->weight;
  Tensor_V2P1* y = layer->output;
  if (!x || !w || !ip->bias || !y || w->ndim < 2) return 1;
  const i64 m = w->dims[0], k = w->dims[1];
  const float* bias;
  if (!ip_bias(ip, m, true, &bias)) return 1;
  if (do_gemm_v2p1((layer->flags & LAYER_FLAG_TRANSA) != 0, 1, (layer->flags & LAYER_FLAG_TRANSC) != 0,
                   static_cast<int>(m), 1, static_cast<int>(k), w, x, y) != 0)
    return 1;
  if (bias) {
    float* yv = fdata(y);
    for (i64 i = 0; i < m; ++i) yv[i] = bias[i] + yv[i];
  }
  nn_layer::count_call(layer);
  return 0;
}

}  // extern "C"
