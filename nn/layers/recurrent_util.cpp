/*
 * Computes the matrix by vector products of the recurrent layers and the closing arithmetic of a
 * gated step. Each product first checks that its tensors hold what it touches, then runs from a
 * weight panel copy, the layers' own loop or the general GEMM. do_gemm takes the sizes from the
 * matrix's last two dims and adds the bias once the product has succeeded. Panel copies are found
 * by owner and slot, so prepare_view has to be given the same pair as the later product.
 */
#include "nn/layers/recurrent_util.h"

#include "nn/kernels/gemm.h"
#include "nn/kernels/recurrent_matvec.h"
#include "nn/kernels/weight_panels.h"

namespace nn_rec {

namespace {

// M and K stay within INT32_MAX because the GEMM takes them as int. For M 3 and K 4, A must hold
// 12 floats, B 4 and C 3.
bool operands_hold(i64 M, i64 K, const Tensor_V2P1* A, const Tensor_V2P1* B, const Tensor_V2P1* C) {
  if (!A || !B || !C) return false;
  if (M < 0 || K < 0 || M > INT32_MAX || K > INT32_MAX || (K > 0 && M > INT64_MAX / K)) return false;
  return holds(A, M * K, true) && holds(B, K, true) && holds(C, M, true);
}

}  // namespace

bool matvec(int ta, int tb, int tc, i64 M, i64 K, Tensor_V2P1* A, Tensor_V2P1* B, Tensor_V2P1* C) {
  if (!operands_hold(M, K, A, B, C)) return false;
  if (ta) {  // one column: the GEMM's bits, read along the rows of the stored matrix
    matvec_cols(M, K, nn_elem::fdata(A), nn_elem::fdata(B), nn_elem::fdata(C));
    return true;
  }
  dw_sgemm_v2p1(ta, tb, tc, static_cast<int>(M), 1, static_cast<int>(K), nn_elem::fdata(A), nn_elem::fdata(B), 1.0f,
                0.0f, nn_elem::fdata(C));
  return true;
}

bool matvec(const void* owner, int slot, int ta, int tb, int tc, i64 M, i64 K, Tensor_V2P1* A, Tensor_V2P1* B,
            Tensor_V2P1* C) {
  if (!operands_hold(M, K, A, B, C)) return false;
  // Panels serve row-major matrices only, so ta skips them, as does a null owner. When the panels
  // decline, the plain product below does the work.
  if (owner && !ta && matvec_from_panels(owner, slot, M, K, A, B, C)) return true;
  return matvec(ta, tb, tc, M, K, A, B, C);
}

bool matvec_rows(i64 M, i64 K, Tensor_V2P1* A, Tensor_V2P1* B, Tensor_V2P1* C) {
  if (!operands_hold(M, K, A, B, C)) return false;
  // The float pointers select the kernel overload here, so this is no recursion.
  matvec_rows(M, K, nn_elem::fdata(A), nn_elem::fdata(B), nn_elem::fdata(C));
  return true;
}

bool matvec_rows(const void* owner, int slot, i64 M, i64 K, Tensor_V2P1* A, Tensor_V2P1* B, Tensor_V2P1* C) {
  if (!operands_hold(M, K, A, B, C)) return false;
  if (!matvec_from_panels(owner, slot, M, K, A, B, C))
    matvec_rows(M, K, nn_elem::fdata(A), nn_elem::fdata(B), nn_elem::fdata(C));
  return true;
}

bool do_gemm(int ta, int tb, int tc, Tensor_V2P1* A, Tensor_V2P1* B, Tensor_V2P1* bias, Tensor_V2P1* C) {
  return do_gemm(nullptr, 0, ta, tb, tc, A, B, bias, C);
}

bool do_gemm(const void* owner, int slot, int ta, int tb, int tc, Tensor_V2P1* A, Tensor_V2P1* B, Tensor_V2P1* bias,
             Tensor_V2P1* C) {
  // The rank is checked before dim_h and dim_w use it to index dims.
  if (!A || A->ndim < 1 || A->ndim > MAX_NDIM) return false;
  const i64 M = dim_h(A);
  if (!matvec(owner, slot, ta, tb, tc, M, dim_w(A), A, B, C)) return false;
  if (!empty_bias(bias)) add_bias(nn_elem::fdata(C), M, bias);
  return true;
}

void prepare_view(const void* owner, int slot, int ta, const Tensor_V2P1* A) {
  // A transposed or unusable A passes zero sizes and a null matrix, which leaves the slot without
  // a copy.
  const bool rows = !ta && sane(A);
  prepare_weight_panels(owner, slot, rows ? dim_h(A) : 0, rows ? dim_w(A) : 0, rows ? A : nullptr);
}

void twelve_block_tail(float* S, float* c, float* out, i64 H) {
  float* g = S + 4 * H;
  float* i = S + 5 * H;
  float* o = S + 6 * H;
  float* f = S + 7 * H;
  float* old_c = S + 8 * H;
  float* fc = S + 9 * H;
  float* gi = S + 10 * H;
  float* tc = S + 11 * H;
  for (i64 j = 0; j < H; ++j) {
    // The old state must be saved before c is overwritten below. With f 0.5, c 2, g 1 and i 0.5,
    // fc is 1, gi 0.5 and the new c 1.5.
    old_c[j] = c[j];
    fc[j] = f[j] * old_c[j];
    gi[j] = g[j] * i[j];
    c[j] = fc[j] + gi[j];
    tc[j] = std::tanh(c[j]);
    out[j] = o[j] * tc[j];
  }
}

}  // namespace nn_rec
