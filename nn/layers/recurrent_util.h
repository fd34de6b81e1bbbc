// Internal helpers of the recurrent layers.
#pragma once

#include <cmath>
#include <initializer_list>

#include "nn/engine/layer_checks.h"
#include "nn/engine/nn_log.h"
#include "nn/engine/nn_v2p1.h"
#include "nn/layers/elementwise_util.h"
#include "nn/layers/tensor_copy.h"

namespace nn_rec {

inline int trans_a(const Layer_V2P1* l) { return (l->flags & LAYER_FLAG_TRANSA) ? 1 : 0; }
inline int trans_b(const Layer_V2P1* l) { return (l->flags & LAYER_FLAG_TRANSB) ? 1 : 0; }
inline int trans_c(const Layer_V2P1* l) { return (l->flags & LAYER_FLAG_TRANSC) ? 1 : 0; }

inline Tensor_V2P1* in(const Layer_V2P1* l, i32 i) { return nn_layer::input_at(l, i); }
using nn_layer::input_count;

// A float tensor whose description covers n floats (with memory when `running`).
inline bool holds(const Tensor_V2P1* t, i64 n, bool running) {
  return n >= 0 && n <= INT64_MAX / 4 && nn_layer::float_covers(t, n * 4, running);
}

// dims[d], or 1 past the tensor's rank (a missing leading level).
inline i32 dim_or_one(const Tensor_V2P1* t, i32 d) { return t && d < t->ndim ? t->dims[d] : 1; }

// The matrix view of the products: H = dims[ndim - 2] (1 for one dim), W = the last dim,
// C = dims[ndim - 3] (1 below three dims).
inline i32 dim_w(const Tensor_V2P1* t) { return t->dims[t->ndim - 1]; }
inline i32 dim_h(const Tensor_V2P1* t) { return t->ndim >= 2 ? t->dims[t->ndim - 2] : 1; }
inline i32 dim_c(const Tensor_V2P1* t) { return t->ndim >= 3 ? t->dims[t->ndim - 3] : 1; }

// L, the product of the dims before the last three (1 for three dims or fewer); false on overflow.
inline bool leading_rows(const Tensor_V2P1* x, i64* L) {
  *L = 1;
  return x->ndim <= 3 || nn_layer::dims_product(x->dims, 0, x->ndim - 3, L);
}

// An empty bias (absent, or dims[0] 0) adds nothing.
inline bool empty_bias(const Tensor_V2P1* b) { return !b || b->ndim < 1 || b->dims[0] == 0; }

// Gives a scratch tensor the shape (dense strides); others keep theirs. Dims must be >= 0. A
// tensor that already has memory (a later initialisation) and grows past what its old shape
// spanned loses that memory: the planner, which runs after the layer inits, places it again, and
// until then nothing is written into memory it may not own.
inline void shape_scratch(Tensor_V2P1* t, std::initializer_list<i64> dims) {
  if (!t || !(t->flags & TENSOR_FLAG_SCRATCH) || dims.size() > MAX_NDIM) return;
  i32 d[MAX_NDIM] = {0, 0, 0, 0, 0};
  i32 n = 0;
  for (i64 v : dims) {
    if (v < 0 || v > INT32_MAX) return;
    d[n++] = static_cast<i32>(v);
  }
  const i64 before = nn_tensor_extent(t);
  tensor_set_dimension_v2p1(t, n, d, nullptr);
  if (nn_tensor_data(t) && nn_tensor_extent(t) > before) nn_set_tensor_data(t, nullptr);
}

inline float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

// c[j] += bias[j] for j < n, never past what the bias holds.
inline void add_bias(float* c, i64 n, Tensor_V2P1* bias) {
  const i64 m = std::min(n, nn_elem::floats(bias));
  const float* b = m > 0 ? nn_elem::fdata(bias) : nullptr;
  for (i64 j = 0; j < m; ++j) c[j] += b[j];
}

// Every element of a float tensor times `mult` (nothing for 1).
inline void scale(Tensor_V2P1* t, i32 mult) {
  if (mult == 1) return;
  const float m = static_cast<float>(mult);
  const i64 n = nn_elem::floats(t);
  float* p = nn_elem::fdata(t);
  for (i64 j = 0; j < n; ++j) p[j] *= m;
}

// Sets a state tensor to zero and then, when `src` is given and both tensors have memory, copies
// src into it from element 0. Without memory (the first initialisation, before the scratch area
// is assigned) dst only gets its zero-fill flag; a copied state drops a pending zero fill, which
// would wipe it when the scratch area is assigned.
inline void set_state(Tensor_V2P1* dst, Tensor_V2P1* src) {
  if (!dst) return;
  tensor_set_zero_v2p1(dst);
  if (src && src->data && dst->data) {
    copy_tensor_v2p1(dst, src, 0);
    dst->flags &= ~TENSOR_FLAG_ZERO_PENDING;
  }
}

// A product's destination: float elements (a forward logs "C->elem_size == 4" otherwise) covering
// n floats.
inline bool product_holds(const Tensor_V2P1* c, i64 n, bool running) {
  if (c && running) nn_note(c->elem_size == 4, "C->elem_size == 4");
  return holds(c, n, running);
}

// H >= 1 and I >= 0 with every size derived from them in range.
inline bool sizes_ok(i64 h, i64 i) { return h >= 1 && i >= 0 && h <= (1 << 24) && i <= (1 << 24); }

// A tensor of 1 to 5 dims.
inline bool sane(const Tensor_V2P1* t) { return t && t->ndim >= 1 && t->ndim <= MAX_NDIM; }

// Present with a nonzero first dim.
inline bool non_empty(const Tensor_V2P1* t) { return t && t->ndim >= 1 && t->dims[0] != 0; }

// The operands of do_gemm hold what the product touches (C at least `min_out` floats).
inline bool gemm_fits(const Tensor_V2P1* A, const Tensor_V2P1* B, const Tensor_V2P1* C, i64 min_out, bool running) {
  if (!sane(A)) return false;
  const i64 M = dim_h(A), K = dim_w(A);
  return M >= 0 && K >= 0 && holds(A, M * K, running) && holds(B, K, running) &&
         product_holds(C, std::max(M, min_out), running);
}

// ReLU over every output element, else tanh over the first H.
inline void activate(Tensor_V2P1* out, i64 H, bool relu) {
  float* y = nn_elem::fdata(out);
  if (relu) {
    const i64 n = nn_elem::floats(out);
    for (i64 j = 0; j < n; ++j)
      if (y[j] < 0.0f) y[j] = 0.0f;
  } else {
    const i64 n = std::min(H, nn_elem::floats(out));
    for (i64 j = 0; j < n; ++j) y[j] = std::tanh(y[j]);
  }
}

// C[0..M) = op(A) x B[0..K) through dw_sgemm_v2p1 (A is M rows of K, or K rows of M when ta).
// False, with nothing computed, when a tensor does not hold what the product reads or writes.
bool matvec(int ta, int tb, int tc, i64 M, i64 K, Tensor_V2P1* A, Tensor_V2P1* B, Tensor_V2P1* C);

// The same product for weight slot `slot` of `owner`: from its panel copy when A is row-major
// (no ta) and the copy is current, else as above; the bits are the same either way.
bool matvec(const void* owner, int slot, int ta, int tb, int tc, i64 M, i64 K, Tensor_V2P1* A, Tensor_V2P1* B,
            Tensor_V2P1* C);

// The same product of a row-major A (M rows of K) by the layers' own loop (recurrent_matvec.h).
bool matvec_rows(i64 M, i64 K, Tensor_V2P1* A, Tensor_V2P1* B, Tensor_V2P1* C);

// The same product for weight slot `slot` of `owner`, from its panel copy when one was made
// from A (prepare_weight_panels) and is still current; the bits are the same either way.
bool matvec_rows(const void* owner, int slot, i64 M, i64 K, Tensor_V2P1* A, Tensor_V2P1* B, Tensor_V2P1* C);

// The products of the RNN layers: matvec over A's matrix view (M = dim_h, K = dim_w), then the
// bias over M.
bool do_gemm(int ta, int tb, int tc, Tensor_V2P1* A, Tensor_V2P1* B, Tensor_V2P1* bias, Tensor_V2P1* C);
// The same for weight slot `slot` of `owner` (from its panel copy when there is one).
bool do_gemm(const void* owner, int slot, int ta, int tb, int tc, Tensor_V2P1* A, Tensor_V2P1* B, Tensor_V2P1* bias,
             Tensor_V2P1* C);
// The panel copy of A's matrix view for do_gemm, when A is row-major (no ta); else none.
void prepare_view(const void* owner, int slot, int ta, const Tensor_V2P1* A);

// The last step of the twelve-block gate buffer S (blocks of H floats; blocks 4 to 7 hold g, i,
// o and f after their activations): block 8 = c, 9 = f * c, 10 = g * i, c = 9 + 10,
// 11 = tanh(c), output = o * 11.
void twelve_block_tail(float* S, float* c, float* out, i64 H);

}  // namespace nn_rec
