// Matrix kernels of the network engine: the float GEMM and its tensor wrappers, two vector
// updates and the strided integer GEMMs. Stateless, no allocation; every kernel works on the
// caller's memory.
#pragma once

#include <stdint.h>

#include "kenvar/kenvar_export.h"
#include "nn/engine/nn_v2p1.h"

extern "C" {

/* C = op(A) x op(B), M x N results over K, row-major. A is M x K (stored K x M when transa),
   B is K x N (stored N x K when transb), C is M x N (stored N x M when transc); only bit 0 of each
   flag counts. Every C(i, j) is the sequential float sum over k = 0, 1, ... of the rounded
   products, from +0.0f, with separate multiply and add. alpha must be 1 and beta 0 (other values
   are logged and ignored: C is overwritten). K <= 0 stores 0.0 everywhere; M <= 0 or N <= 0 stores
   nothing. Answers 0. */
KENVAR_EXPORT int dw_sgemm_v2p1(int transa, int transb, int transc, int M, int N, int K,
                                const float* A, const float* B, float alpha, float beta, float* C);

/* dw_sgemm_v2p1 on the data of three tensors (only bit 0 of each flag counts), the data
   pointers first advanced by the byte offsets. C is written only when it is a dense 4-byte tensor
   ("C->elem_size == 4" is logged otherwise) and when A, B and C hold what M, N and K address
   from their offsets; answers 0, or 1 when refused. */
KENVAR_EXPORT i32 do_gemm_v2p1(int transa, int transb, int transc, int M, int N, int K, const Tensor_V2P1* A,
                               const Tensor_V2P1* B, Tensor_V2P1* C);
KENVAR_EXPORT i32 do_gemm_with_offset_v2p1(int transa, int transb, int transc, int M, int N, int K,
                                           const Tensor_V2P1* A, const Tensor_V2P1* B, Tensor_V2P1* C,
                                           int a_offset, int b_offset, int c_offset);

/* y[i] = x[i] + y[i] when a is exactly 1, else y[i] + x[i] * a. Answers n. */
KENVAR_EXPORT int dw_saxpy_v2p1(int n, const float* x, float* y, float a);

/* y[i] = y[i] + a * x[i] in 32-bit integers, wrapping. */
KENVAR_EXPORT void dw_axpy_v2p1(int n, int a, const int32_t* x, int32_t* y);

/* Strided integer GEMMs into 32-bit sums: C[i * c_row_stride + j * c_col_stride] (strides in
   elements) = sum over k of A(i, k) x B(k, j), with A(i, k) at byte offset
   i * a_row_stride + k * a_k_stride and B(k, j) at byte offset j * b_col_stride + k * b_k_stride.
   Products and sums wrap at 32 bits (products with 32-bit B are formed in 64 bits first). K <= 0
   stores 0; M <= 0 or N <= 0 stores nothing. The name gives A's and then B's element type. */
#define KENVAR_IGEMM_V2P1_LIST(X)             \
  X(dw_igemm_s32_u8_v2p1s8, uint8_t, int8_t)    \
  X(dw_igemm_s32_u8_v2p1s16, uint8_t, int16_t)  \
  X(dw_igemm_s32_u8_v2p1s32, uint8_t, int32_t)  \
  X(dw_igemm_s32_u16_v2p1s8, uint16_t, int8_t)  \
  X(dw_igemm_s32_u16_v2p1s16, uint16_t, int16_t) \
  X(dw_igemm_s32_u16_v2p1s32, uint16_t, int32_t) \
  X(dw_igemm_s32_s8_v2p1u8, int8_t, uint8_t)    \
  X(dw_igemm_s32_s8_v2p1s8, int8_t, int8_t)     \
  X(dw_igemm_s32_s8_v2p1s16, int8_t, int16_t)   \
  X(dw_igemm_s32_s8_v2p1s32, int8_t, int32_t)   \
  X(dw_igemm_s32_s16_v2p1s8, int16_t, int8_t)   \
  X(dw_igemm_s32_s16_v2p1s16, int16_t, int16_t) \
  X(dw_igemm_s32_s16_v2p1s32, int16_t, int32_t)

#define KENVAR_IGEMM_V2P1_DECLARE(name, TA, TB)                                                 \
  KENVAR_EXPORT void name(int M, int N, int K, const TA* A, int a_row_stride, int a_k_stride, \
                          const TB* B, int b_k_stride, int b_col_stride, int32_t* C,          \
                          int c_row_stride, int c_col_stride);
KENVAR_IGEMM_V2P1_LIST(KENVAR_IGEMM_V2P1_DECLARE)
#undef KENVAR_IGEMM_V2P1_DECLARE

}  // extern "C"
