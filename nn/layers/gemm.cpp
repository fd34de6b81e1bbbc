// Gemm layer.
#include "nn/layers/gemm.h"

#include <algorithm>

#include "nn/engine/layer_checks.h"
#include "nn/engine/nn_log.h"
#include "nn/kernels/gemm.h"
#include "nn/kernels/weight_panels.h"
#include "nn/layers/conv_util.h"

namespace {

using nn_conv::fdata;
using nn_conv::holds_floats;

struct GemmShape {
  i64 m, n, k;
};

// M, N, K from A and B as the record's transpose fields read them. A K that differs from B's is
// logged; the product goes on with A's K when B holds that many (a smaller K reads only part of
// B), and false when it is larger or an operand lacks one of the two axes.
bool gemm_shape(const Gemm_V2P1* g, const Tensor_V2P1* a, const Tensor_V2P1* b, GemmShape* s) {
  nn_note(a->ndim == 2 && b->ndim == 2, "a->ndim==2 && b->ndim==2");
  if (a->ndim < 2 || b->ndim < 2) return false;
  s->m = g->transa ? a->dims[1] : a->dims[0];
  s->k = g->transa ? a->dims[0] : a->dims[1];
  s->n = g->transb ? b->dims[0] : b->dims[1];
  const i64 b_k = g->transb ? b->dims[1] : b->dims[0];
  nn_note(s->k == b_k, "k==(gemm->transb ? b->dims[1] : b->dims[0])");
  return s->k <= b_k;
}

// Y = A B for one output column (N = 1) or row (M = 1) whose matrix is stored k-major (A
// transposed, B not), read in place along its rows: the GEMM's bits. Either operand may be a
// tensor the host rewrites between passes, so nothing is copied. False, with nothing written,
// when the GEMM has to run.
bool gemm_by_columns(const Gemm_V2P1* g, const GemmShape& s, const Tensor_V2P1* a, const Tensor_V2P1* b,
                     Tensor_V2P1* y) {
  if (s.n == 1 && g->transa) return nn_rec::matvec_from_columns(s.m, s.k, a, b, y);
  if (s.m == 1 && !g->transb) return nn_rec::matvec_from_columns(s.n, s.k, b, a, y);
  return false;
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

Layer_V2P1* gemm_load_v2p1(u8** cursor, LayerInfo_V2P1* info) {
  if (!nn_layer::record_fits(cursor, sizeof(Gemm_V2P1))) return nullptr;
  return layer_load_base_v2p1(cursor, nullptr, info, gemm_init_v2p1, gemm_forward_v2p1, nullptr);
}

i32 gemm_init_v2p1(Layer_V2P1* layer) {
  if (!layer) return LAYER_FAILED;
  layer_init_v2p1(layer);
  Tensor_V2P1* a = nn_conv::input_at(layer, 0);
  Tensor_V2P1* b = nn_conv::input_at(layer, 1);
  if (nn_conv::input_count(layer) < 2 || !a || !b) return LAYER_FAILED;
  GemmShape s;
  if (!gemm_shape(reinterpret_cast<const Gemm_V2P1*>(layer), a, b, &s)) return LAYER_FAILED;
  Tensor_V2P1* y = layer->output;
  if (y && (y->flags & TENSOR_FLAG_SCRATCH)) {
    const i32 dims[2] = {static_cast<i32>(s.m), static_cast<i32>(s.n)};
    if (tensor_set_dimension_v2p1(y, 2, dims, nullptr) != 0) return LAYER_FAILED;
  }
  return LAYER_DONE;
}

i32 gemm_forward_v2p1(Layer_V2P1* layer) {
  if (!layer || nn_conv::input_count(layer) < 3) return LAYER_FAILED;
  const auto* g = reinterpret_cast<const Gemm_V2P1*>(layer);
  Tensor_V2P1* a = nn_conv::input_at(layer, 0);
  Tensor_V2P1* b = nn_conv::input_at(layer, 1);
  Tensor_V2P1* c = nn_conv::input_at(layer, 2);
  Tensor_V2P1* y = layer->output;
  if (!a || !b || !c || !y) return LAYER_FAILED;
  GemmShape s;
  if (!gemm_shape(g, a, b, &s)) return LAYER_FAILED;
  // The addition runs over C's elements, as far as Y holds them.
  nn_note(c->num_elems == y->num_elems, "c->num_elems == b->num_elems");
  const i64 added = std::min<i64>(c->num_elems, std::min<i64>(y->num_elems, nn_tensor_extent(y) / 4));
  if (!holds_floats(c, added)) return LAYER_FAILED;
  if (!gemm_by_columns(g, s, a, b, y) &&
      do_gemm_v2p1(g->transa != 0, g->transb != 0, (layer->flags & LAYER_FLAG_TRANSC) != 0, static_cast<int>(s.m),
                   static_cast<int>(s.n), static_cast<int>(s.k), a, b, y) != 0)
    return LAYER_FAILED;
  // An empty product touches no memory of Y; the addition needs it.
  if (added > 0 && !holds_floats(y, added)) return LAYER_FAILED;
  const float* cv = fdata(c);
  float* yv = fdata(y);
  for (i64 i = 0; i < added; ++i) yv[i] = cv[i] + yv[i];
  nn_layer::count_call(layer);
  return LAYER_DONE;
}

}  // extern "C"
