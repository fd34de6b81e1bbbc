// MatMul layer.
#include "nn/layers/matmul.h"

#include "nn/engine/layer_checks.h"
#include "nn/engine/nn_log.h"
#include "nn/kernels/gemm.h"
#include "nn/layers/two_input.h"

namespace {

using nn_layer::add_span;
using nn_layer::covers;
using nn_layer::dims_product;
using nn_layer::float_covers;

// count * 4 bytes, false on overflow.
bool float_bytes(i64 a, i64 b, i64* out) { return !__builtin_mul_overflow(a, b, out) && !__builtin_mul_overflow(*out, i64{4}, out); }

MatMul_V2P1* as_matmul(Layer_V2P1* layer) { return reinterpret_cast<MatMul_V2P1*>(layer); }

struct MatMulPlan {
  i64 M, K, N;
  i64 outer, channels;       // batches (broadcasting forward)
  i64 a_outer, a_ch, b_outer, b_ch, c_step;
  const Tensor_V2P1* bias;
};
// Batch steps of an operand: 0 where its dimension (or all its leading dimensions together) is 1.
bool batch_steps(const Tensor_V2P1* x, const MatMulPlan& p, i64* outer_step, i64* ch_step) {
  const i32 nd = x->ndim;
  const i64 ch = nd >= 3 ? x->dims[nd - 3] : 1;
  i64 outer;
  if (!dims_product(x->dims, 0, nd - 3 > 0 ? nd - 3 : 0, &outer)) return false;
  *ch_step = nd >= 3 && ch != 1 ? x->strides[nd - 3] : 0;
  *outer_step = nd >= 4 && outer != 1 ? x->strides[nd - 4] : 0;
  return (ch == 1 || ch == p.channels) && (outer == 1 || outer == p.outer);
}

bool matmul_fits(Layer_V2P1* layer, MatMulPlan* p, bool running) {
  const Tensor_V2P1 *A = layer->input, *B = as_matmul(layer)->input, *C = layer->output;
  if (!nn_check(A && B && C && float_covers(A, 0, running) && float_covers(B, 0, running) &&
                    covers(C, 0, running),
                "A, B and C are float tensors"))
    return false;
  if (!nn_check(C->elem_size == 4 && float_covers(C, 0, running), "C->elem_size == 4")) return false;
  p->M = A->ndim >= 2 ? A->dims[A->ndim - 2] : 1;
  p->K = A->dims[A->ndim - 1];
  p->N = B->dims[B->ndim - 1];
  const bool batched = layer->forward == matmul_broadcasting_forward_v2p1;
  p->outer = p->channels = 1;
  p->a_outer = p->a_ch = p->b_outer = p->b_ch = p->c_step = 0;
  if (batched) {
    const i32 nd = C->ndim;
    if (!dims_product(C->dims, 0, nd - 3 > 0 ? nd - 3 : 0, &p->outer)) return false;
    p->channels = nd >= 3 ? C->dims[nd - 3] : 1;
    p->c_step = nd >= 3 ? C->strides[nd - 3] : 0;
    if (!nn_check(batch_steps(A, *p, &p->a_outer, &p->a_ch) && batch_steps(B, *p, &p->b_outer, &p->b_ch),
                  "A and B broadcast into C's batches"))
      return false;
  }
  i64 a_span, b_span, c_span;
  const bool sized = float_bytes(p->M, p->K, &a_span) && float_bytes(p->K, p->N, &b_span) &&
                     float_bytes(p->M, p->N, &c_span);
  if (!nn_check(sized && add_span(&a_span, p->outer - 1, p->a_outer) && add_span(&a_span, p->channels - 1, p->a_ch) &&
                    float_covers(A, a_span, running),
                "A holds M x K") ||
      !nn_check(add_span(&b_span, p->outer - 1, p->b_outer) && add_span(&b_span, p->channels - 1, p->b_ch) &&
                    float_covers(B, b_span, running),
                "B holds K x N") ||
      !nn_check(p->outer * p->channels == 0 ||
                    (add_span(&c_span, p->outer * p->channels - 1, p->c_step) && float_covers(C, c_span, running)),
                "C holds M x N"))
    return false;
  p->bias = layer->inputs && layer->inputs->count >= 3 ? tensor_info_p_get_v2p1(layer->inputs, 2) : nullptr;
  if (p->bias) {
    const i64 n = p->bias->num_elems;
    if (!nn_check(n >= 0 && n <= C->num_elems && float_covers(p->bias, n * 4, running) &&
                      float_covers(C, n * 4, running),
                  "bias->num_elems <= c->num_elems"))
      return false;
  }
  return true;
}

void add_bias(const MatMulPlan& p, Tensor_V2P1* C) {
  if (!p.bias) return;
  nn_note(p.bias->num_elems == C->num_elems, "bias->num_elems == c->num_elems");
  float* c = static_cast<float*>(C->data);
  const float* b = static_cast<const float*>(p.bias->data);
  for (i32 i = 0; i < p.bias->num_elems; ++i) c[i] = c[i] + b[i];
}

}  // namespace

extern "C" {

void* matmul_new_v2p1(void* buffer, u64* size, u32 flags) {
  return nn_layer::new_record(buffer, size, flags, LAYER_TYPE_MATMUL, 0, sizeof(MatMul_V2P1));
}

// MatMul keeps its second input where every two-input record does.
Layer_V2P1* matmul_load_v2p1(u8** cursor, LayerInfo_V2P1* info) {
  Layer_V2P1* layer = binary_load_v2p1(cursor, info, matmul_init_v2p1, matmul_forward_v2p1);
  const Tensor_V2P1* a = layer ? layer->input : nullptr;
  if (a && a->ndim >= 3 && a->ndim <= MAX_NDIM && a->dims[a->ndim - 3] >= 2)
    layer->forward = matmul_broadcasting_forward_v2p1;
  return layer;
}

// A scratch output gets A's rank and leading dims, M rows (A's second-to-last dim) and B's last
// dim as its columns. M, K and N are read from the dims as they stand, whatever the flags.
i32 matmul_init_v2p1(Layer_V2P1* layer) {
  layer_init_v2p1(layer);
  Tensor_V2P1 *A = layer->input, *B = as_matmul(layer)->input, *C = layer->output;
  if (C && (C->flags & TENSOR_FLAG_SCRATCH)) {
    if (!nn_check(A && B && A->ndim >= 1 && A->ndim <= MAX_NDIM && B->ndim >= 1 && B->ndim <= MAX_NDIM,
                  "A and B shape the output"))
      return LAYER_FAILED;
    i32 dims[MAX_NDIM];
    for (i32 d = 0; d < A->ndim; ++d) dims[d] = A->dims[d];
    dims[A->ndim - 1] = B->dims[B->ndim - 1];
    if (tensor_set_dimension_v2p1(C, A->ndim, dims, nullptr) != 0) return LAYER_FAILED;
  }
  MatMulPlan p;
  return matmul_fits(layer, &p, false) ? LAYER_DONE : LAYER_FAILED;
}

// The plain product through the float GEMM. This layer reads its own flag bits: bit 1 (2)
// transposes B and bit 2 (4) transposes A, unlike the general layer convention (bit 1 for A,
// bit 2 for B); bit 3 (8) transposes the result.
i32 matmul_forward_v2p1(Layer_V2P1* layer) {
  MatMulPlan p;
  if (!matmul_fits(layer, &p, true)) return LAYER_FAILED;
  const u32 f = layer->flags;
  dw_sgemm_v2p1((f >> 2) & 1, (f >> 1) & 1, (f >> 3) & 1, static_cast<int>(p.M), static_cast<int>(p.N),
                static_cast<int>(p.K), static_cast<const float*>(layer->input->data),
                static_cast<const float*>(as_matmul(layer)->input->data), 1.f, 0.f,
                static_cast<float*>(layer->output->data));
  add_bias(p, layer->output);
  nn_layer::count_call(layer);
  return LAYER_DONE;
}

// Batches over the leading dims with broadcasting, untransposed; each batch is the same
// sequential sum as the plain product.
i32 matmul_broadcasting_forward_v2p1(Layer_V2P1* layer) {
  MatMulPlan p;
  if (!matmul_fits(layer, &p, true)) return LAYER_FAILED;
  const u8* a = static_cast<const u8*>(layer->input->data);
  const u8* b = static_cast<const u8*>(as_matmul(layer)->input->data);
  u8* c = static_cast<u8*>(layer->output->data);
  for (i64 o = 0; o < p.outer; ++o)
    for (i64 ch = 0; ch < p.channels; ++ch)
      dw_sgemm_v2p1(0, 0, 0, static_cast<int>(p.M), static_cast<int>(p.N), static_cast<int>(p.K),
                    reinterpret_cast<const float*>(a + o * p.a_outer + ch * p.a_ch),
                    reinterpret_cast<const float*>(b + o * p.b_outer + ch * p.b_ch), 1.f, 0.f,
                    reinterpret_cast<float*>(c + (o * p.channels + ch) * p.c_step));
  add_bias(p, layer->output);
  nn_layer::count_call(layer);
  return LAYER_DONE;
}

}  // extern "C"
