// Row-major matrix times vector of the recurrent layers' own products: y[i] = the sum over
// k < K of A[i * K + k] * x[k] for i < M, from 0.0f in increasing k, each product rounded before
// it is added. The paths give identical bits; the dispatcher picks one per call.
#pragma once

#include "kenvar/kenvar_types.h"

namespace nn_rec {

void matvec_rows(i64 M, i64 K, const float* A, const float* x, float* y);

#if defined(__x86_64__) || defined(__i386__)
void matvec_rows_baseline(i64 M, i64 K, const float* A, const float* x, float* y);
void matvec_rows_avx2(i64 M, i64 K, const float* A, const float* x, float* y);
#endif

// The same products from a panel-major copy of A: panels of kPanelRows rows, each stored as K
// groups of kPanelRows floats (group k holds column k of the panel's rows; rows past M are 0).
// Lanes run across the rows of a panel and each row's sum stays in increasing k, so every path
// gives the bits of matvec_rows.
constexpr i64 kPanelRows = 8;

// Floats of the panel copy of an M x K matrix; -1 when that count overflows.
i64 panel_floats(i64 M, i64 K);
// Writes the panel copy of the row-major A (M rows of K) into P (panel_floats(M, K) floats).
void pack_panels(i64 M, i64 K, const float* A, float* P);
void matvec_panels(i64 M, i64 K, const float* P, const float* x, float* y);

void matvec_panels_scalar(i64 M, i64 K, const float* P, const float* x, float* y);
#if defined(__x86_64__) || defined(__i386__)
void matvec_panels_baseline(i64 M, i64 K, const float* P, const float* x, float* y);
void matvec_panels_avx2(i64 M, i64 K, const float* P, const float* x, float* y);
#endif

// The same products for a k-major A (K rows of M: A(i, k) = A[k * M + i], the transposed weights),
// read as it is: its columns already lie in lanes.
void matvec_cols(i64 M, i64 K, const float* A, const float* x, float* y);

void matvec_cols_scalar(i64 M, i64 K, const float* A, const float* x, float* y);
#if defined(__x86_64__) || defined(__i386__)
void matvec_cols_baseline(i64 M, i64 K, const float* A, const float* x, float* y);
void matvec_cols_avx2(i64 M, i64 K, const float* A, const float* x, float* y);
#endif

// C(i, q) = the sum over k of A(i, k) * B(k, q) for i < M, q < N from the panel copy of A, each
// sum from 0.0f in increasing k (the bits of the GEMM), with B(k, q) = B[k * bk + q * bq] and
// C(i, q) at C[i * cm + q * cq].
void matmul_panels(i64 M, i64 N, i64 K, const float* P, const float* B, i64 bk, i64 bq, float* C, i64 cm, i64 cq);

void matmul_panels_scalar(i64 M, i64 N, i64 K, const float* P, const float* B, i64 bk, i64 bq, float* C, i64 cm,
                          i64 cq);
#if defined(__x86_64__) || defined(__i386__)
void matmul_panels_avx2(i64 M, i64 N, i64 K, const float* P, const float* B, i64 bk, i64 bq, float* C, i64 cm,
                        i64 cq);
#endif

// The same product with the rows of B anywhere: B(k, q) = B[koff[k] + q * bq] (a convolution's
// receptive fields read where they lie).
void matmul_panels_rows(i64 M, i64 N, i64 K, const float* P, const float* B, const i64* koff, i64 bq, float* C,
                        i64 cm, i64 cq);

void matmul_panels_rows_scalar(i64 M, i64 N, i64 K, const float* P, const float* B, const i64* koff, i64 bq, float* C,
                               i64 cm, i64 cq);
#if defined(__x86_64__) || defined(__i386__)
void matmul_panels_rows_avx2(i64 M, i64 N, i64 K, const float* P, const float* B, const i64* koff, i64 bq, float* C,
                             i64 cm, i64 cq);
#endif

}  // namespace nn_rec
