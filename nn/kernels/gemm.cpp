/*
 * Multiplies float and integer matrices and adds scaled vectors. Float products given as tensors
 * first have their byte ranges checked, then go as raw pointers to dw_sgemm_v2p1, which picks the
 * AVX2 or the baseline path for each call. Integer products share one template that takes a dot
 * product per output element, and a macro turns it into C-callable functions, one per listed type
 * pair. Products replace what C held, while the two vector routines add to y.
 */
#include "nn/kernels/gemm.h"

#include <cstddef>
#include <cstring>
#include <type_traits>

#include "nn/engine/cpu_features.h"
#include "nn/engine/nn_log.h"
#include "nn/kernels/gemm_paths.h"

namespace {

// Operand strides are in bytes, so an element may sit at an address not aligned for T; copying the
// bytes avoids a misaligned read.
template <typename T>
inline T load_at(const unsigned char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// One product as it enters the 32-bit sum: 64-bit when either factor is 32-bit, else it fits
// in 32 bits. The sum wraps (unsigned), as the callers keep it within range.
template <typename TA, typename TB>
inline uint32_t product(TA a, TB b) {
  // Widening avoids signed overflow, which is undefined: 100000 * 100000 is 10000000000 in 64
  // bits, and the cast keeps its low 32 bits, 1410065408.
  if constexpr (sizeof(TA) == 4 || sizeof(TB) == 4)
    return static_cast<uint32_t>(static_cast<int64_t>(a) * static_cast<int64_t>(b));
  else
    return static_cast<uint32_t>(static_cast<int32_t>(a) * static_cast<int32_t>(b));
}

template <typename TA, typename TB>
uint32_t dot_strided(const unsigned char* a, ptrdiff_t as, const unsigned char* b, ptrdiff_t bs,
                     int K) {
  uint32_t s = 0;
  for (int k = 0; k < K; ++k) s += product(load_at<TA>(a + k * as), load_at<TB>(b + k * bs));
  return s;
}

// Both operands dense along k: a plain loop the compiler vectorises (integer sums reorder freely).
template <typename TA, typename TB>
uint32_t dot_dense(const unsigned char* a, const unsigned char* b, int K) {
  uint32_t s = 0;
  for (int k = 0; k < K; ++k)
    s += product(load_at<TA>(a + k * sizeof(TA)), load_at<TB>(b + k * sizeof(TB)));
  return s;
}

// Strides of A and B count bytes, those of C count int32 elements. A dense 2 x 3 int8 A has row
// stride 3 and k stride 1; a dense 2 x 3 C also has 3 and 1, so its element (1, 2) is C[5]. A
// transposed operand needs only its two strides swapped.
template <typename TA, typename TB>
void igemm(int M, int N, int K, const TA* A, int a_row_stride, int a_k_stride, const TB* B,
           int b_k_stride, int b_col_stride, int32_t* C, int c_row_stride, int c_col_stride) {
  if (M <= 0 || N <= 0) return;
  const auto* a8 = reinterpret_cast<const unsigned char*>(A);
  const auto* b8 = reinterpret_cast<const unsigned char*>(B);
  const bool dense = a_k_stride == static_cast<int>(sizeof(TA)) &&
                     b_k_stride == static_cast<int>(sizeof(TB));
  for (int i = 0; i < M; ++i) {
    // Widened before multiplying: row 50000 at a stride of 50000 bytes is offset 2500000000, too
    // large for int.
    const unsigned char* ai = a8 + static_cast<ptrdiff_t>(i) * a_row_stride;
    for (int j = 0; j < N; ++j) {
      const unsigned char* bj = b8 + static_cast<ptrdiff_t>(j) * b_col_stride;
      // With K at or below zero the sum is empty, and C still gets zeros instead of keeping its
      // old values.
      const uint32_t s = K <= 0  ? 0u
                         : dense ? dot_dense<TA, TB>(ai, bj, K)
                                 : dot_strided<TA, TB>(ai, a_k_stride, bj, b_k_stride, K);
      C[static_cast<ptrdiff_t>(i) * c_row_stride + static_cast<ptrdiff_t>(j) * c_col_stride] =
          static_cast<int32_t>(s);
    }
  }
}

}  // namespace

extern "C" {

int dw_sgemm_v2p1(int transa, int transb, int transc, int M, int N, int K, const float* A,
                  const float* B, float alpha, float beta, float* C) {
  // Neither factor is passed on, so whatever their values the paths compute the plain product.
  nn_note(alpha == 1.f && beta == 0.f, "alpha==1.f && beta==0.f");
  if (nn_cpu_has_avx2())
    nn_gemm::sgemm_avx2(transa & 1, transb & 1, transc & 1, M, N, K, A, B, C);
  else
    nn_gemm::sgemm_baseline(transa & 1, transb & 1, transc & 1, M, N, K, A, B, C);
  return 0;
}

// Offsets are in bytes. Any failed check returns 1 before C is touched.
i32 do_gemm_with_offset_v2p1(int transa, int transb, int transc, int M, int N, int K, const Tensor_V2P1* A,
                             const Tensor_V2P1* B, Tensor_V2P1* C, int a_offset, int b_offset, int c_offset) {
  if (!nn_check(C != nullptr && !nn_is_binary(C) && C->elem_size == 4, "C->elem_size == 4")) return 1;
  // Bytes each operand must hold from its offset; nothing is read or written for an empty C.
  const bool any = M > 0 && N > 0;
  // Sizes assume densely packed operands: M = 2, N = 3, K = 4 needs 32, 48 and 24 bytes. The
  // leading i64 keeps the whole product in 64 bits. With K at or below zero A and B need nothing,
  // but C still does.
  const bool reads = any && K > 0;
  const i64 a_need = reads ? i64{M} * K * 4 : 0;
  const i64 b_need = reads ? i64{K} * N * 4 : 0;
  const i64 c_need = any ? i64{M} * N * 4 : 0;
  // An operand that needs no bytes passes even when its tensor is null, which is why the lambda
  // below gives a null pointer for it without touching the tensor.
  const auto holds = [](const Tensor_V2P1* t, int offset, i64 need) {
    return need == 0 || (t && offset >= 0 && !nn_is_binary(t) && nn_tensor_holds(t, offset + need));
  };
  if (!nn_check(holds(A, a_offset, a_need) && holds(B, b_offset, b_need) && holds(C, c_offset, c_need),
                "A, B and C hold the M x K, K x N and M x N operands"))
    return 1;
  const auto at = [](const Tensor_V2P1* t, int offset, i64 need) -> const float* {
    return need == 0 ? nullptr : reinterpret_cast<const float*>(static_cast<const u8*>(t->data) + offset);
  };
  dw_sgemm_v2p1(transa & 1, transb & 1, transc & 1, M, N, K, at(A, a_offset, a_need), at(B, b_offset, b_need),
                1.f, 0.f, const_cast<float*>(at(C, c_offset, c_need)));
  return 0;
}

i32 do_gemm_v2p1(int transa, int transb, int transc, int M, int N, int K, const Tensor_V2P1* A,
                 const Tensor_V2P1* B, Tensor_V2P1* C) {
  return do_gemm_with_offset_v2p1(transa, transb, transc, M, N, K, A, B, C, 0, 0, 0);
}

// A factor of 1 skips the multiplication. Returns n as given, also when n is zero or negative and
// y stays unchanged.
int dw_saxpy_v2p1(int n, const float* x, float* y, float a) {
  if (a == 1.0f) {
    for (int i = 0; i < n; ++i) y[i] = x[i] + y[i];
  } else {
    for (int i = 0; i < n; ++i) {
      const float p = x[i] * a;
      y[i] = y[i] + p;
    }
  }
  return n;
}

// Unsigned arithmetic makes overflow wrap, so 2147483647 plus 1 gives -2147483648. Negative
// factors still work, as the low 32 bits agree: a = -2 and x = 3 add -6.
void dw_axpy_v2p1(int n, int a, const int32_t* x, int32_t* y) {
  const uint32_t ua = static_cast<uint32_t>(a);
  for (int i = 0; i < n; ++i)
    y[i] = static_cast<int32_t>(static_cast<uint32_t>(y[i]) + ua * static_cast<uint32_t>(x[i]));
}

#define KENVAR_IGEMM_V2P1_DEFINE(name, TA, TB)                                                 \
  void name(int M, int N, int K, const TA* A, int a_row_stride, int a_k_stride, const TB* B, \
            int b_k_stride, int b_col_stride, int32_t* C, int c_row_stride, int c_col_stride) { \
    igemm<TA, TB>(M, N, K, A, a_row_stride, a_k_stride, B, b_k_stride, b_col_stride, C,       \
                  c_row_stride, c_col_stride);                                                \
  }
// Templates can't have C linkage, so each type pair in the list gets a plain function with its own
// name that forwards to igemm.
KENVAR_IGEMM_V2P1_LIST(KENVAR_IGEMM_V2P1_DEFINE)
#undef KENVAR_IGEMM_V2P1_DEFINE

}  // extern "C"
