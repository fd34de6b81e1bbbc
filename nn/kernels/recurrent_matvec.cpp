// Row-major matrix times vector for the recurrent layers' own products. Each output is the
// sequential float sum over k of the rounded products, from 0.0f: vector lanes run across rows
// (a block of rows is transposed in registers), never across k, so every path gives the bits of
// the plain loop.
#include "nn/kernels/recurrent_matvec.h"

#include <algorithm>
#include <cstdint>

#include "nn/engine/cpu_features.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KENVAR_MATVEC_X86 1
#endif

namespace nn_rec {

namespace {

// Rows [i, M) one by one.
void rows_scalar(i64 i, i64 M, i64 K, const float* A, const float* x, float* y) {
  for (; i < M; ++i) {
    const float* a = A + i * K;
    float s = 0.0f;
    for (i64 k = 0; k < K; ++k) s += a[k] * x[k];
    y[i] = s;
  }
}

// Panels [p, end) of a panel copy, lane by lane; y gets only rows below M.
void panels_scalar(i64 p, i64 M, i64 K, const float* P, const float* x, float* y) {
  for (; p * kPanelRows < M; ++p) {
    const float* q = P + p * K * kPanelRows;
    const i64 rows = std::min<i64>(kPanelRows, M - p * kPanelRows);
    for (i64 l = 0; l < rows; ++l) {
      float s = 0.0f;
      for (i64 k = 0; k < K; ++k) s += q[k * kPanelRows + l] * x[k];
      y[p * kPanelRows + l] = s;
    }
  }
}

// Rows [i, M) of a k-major A (A(i, k) = A[k * M + i]) one by one.
void cols_scalar(i64 i, i64 M, i64 K, const float* A, const float* x, float* y) {
  for (; i < M; ++i) {
    float s = 0.0f;
    for (i64 k = 0; k < K; ++k) s += A[k * M + i] * x[k];
    y[i] = s;
  }
}

}  // namespace

i64 panel_floats(i64 M, i64 K) {
  if (M < 0 || K < 0 || M > INT64_MAX - kPanelRows) return -1;
  const i64 rows = (M + kPanelRows - 1) / kPanelRows * kPanelRows;
  if (K > 0 && rows > INT64_MAX / K) return -1;
  return rows * K;
}

void pack_panels(i64 M, i64 K, const float* A, float* P) {
  for (i64 p = 0; p * kPanelRows < M; ++p) {
    float* q = P + p * K * kPanelRows;
    for (i64 l = 0; l < kPanelRows; ++l) {
      const i64 i = p * kPanelRows + l;
      const float* a = i < M ? A + i * K : nullptr;
      for (i64 k = 0; k < K; ++k) q[k * kPanelRows + l] = a ? a[k] : 0.0f;
    }
  }
}

void matvec_panels_scalar(i64 M, i64 K, const float* P, const float* x, float* y) {
  panels_scalar(0, M, K, P, x, y);
}

void matvec_cols_scalar(i64 M, i64 K, const float* A, const float* x, float* y) { cols_scalar(0, M, K, A, x, y); }

namespace {

// Row k of B at B + k * bk, or at B + koff[k] with a table.
inline const float* b_row(const float* B, i64 bk, const i64* koff, i64 k) { return koff ? B + koff[k] : B + k * bk; }

void matmul_scalar(i64 M, i64 N, i64 K, const float* P, const float* B, i64 bk, const i64* koff, i64 bq, float* C,
                   i64 cm, i64 cq) {
  for (i64 q = 0; q < N; ++q)
    for (i64 i = 0; i < M; ++i) {
      const float* a = P + (i / kPanelRows) * K * kPanelRows + i % kPanelRows;
      float s = 0.0f;
      for (i64 k = 0; k < K; ++k) s += a[k * kPanelRows] * b_row(B, bk, koff, k)[q * bq];
      C[i * cm + q * cq] = s;
    }
}

}  // namespace

void matmul_panels_scalar(i64 M, i64 N, i64 K, const float* P, const float* B, i64 bk, i64 bq, float* C, i64 cm,
                          i64 cq) {
  matmul_scalar(M, N, K, P, B, bk, nullptr, bq, C, cm, cq);
}

void matmul_panels_rows_scalar(i64 M, i64 N, i64 K, const float* P, const float* B, const i64* koff, i64 bq, float* C,
                               i64 cm, i64 cq) {
  matmul_scalar(M, N, K, P, B, 0, koff, bq, C, cm, cq);
}

#if KENVAR_MATVEC_X86

// SSE2: four rows per vector, two vectors in flight.
void matvec_rows_baseline(i64 M, i64 K, const float* A, const float* x, float* y) {
  i64 i = 0;
  for (; i + 8 <= M; i += 8) {
    const float* r = A + i * K;
    __m128 acc[2] = {_mm_setzero_ps(), _mm_setzero_ps()};
    i64 k = 0;
    for (; k + 4 <= K; k += 4) {
      for (int b = 0; b < 2; ++b) {
        const float* rb = r + 4 * b * K + k;
        __m128 c0 = _mm_loadu_ps(rb), c1 = _mm_loadu_ps(rb + K), c2 = _mm_loadu_ps(rb + 2 * K),
               c3 = _mm_loadu_ps(rb + 3 * K);
        _MM_TRANSPOSE4_PS(c0, c1, c2, c3);
        acc[b] = _mm_add_ps(acc[b], _mm_mul_ps(c0, _mm_set1_ps(x[k])));
        acc[b] = _mm_add_ps(acc[b], _mm_mul_ps(c1, _mm_set1_ps(x[k + 1])));
        acc[b] = _mm_add_ps(acc[b], _mm_mul_ps(c2, _mm_set1_ps(x[k + 2])));
        acc[b] = _mm_add_ps(acc[b], _mm_mul_ps(c3, _mm_set1_ps(x[k + 3])));
      }
    }
    for (; k < K; ++k)
      for (int b = 0; b < 2; ++b) {
        const float* rb = r + 4 * b * K + k;
        const __m128 c = _mm_setr_ps(rb[0], rb[K], rb[2 * K], rb[3 * K]);
        acc[b] = _mm_add_ps(acc[b], _mm_mul_ps(c, _mm_set1_ps(x[k])));
      }
    _mm_storeu_ps(y + i, acc[0]);
    _mm_storeu_ps(y + i + 4, acc[1]);
  }
  rows_scalar(i, M, K, A, x, y);
}

namespace {

#define MATVEC_AVX2 __attribute__((target("avx2")))

// Rows r and r + 4 of a block of eight, four columns from k, in the two lanes.
MATVEC_AVX2 inline __m256 pair(const float* r, i64 K, int row, i64 k) {
  return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(r + row * K + k)),
                              _mm_loadu_ps(r + (row + 4) * K + k), 1);
}

// acc (eight rows) += the four columns k .. k + 3 of the block, in order.
MATVEC_AVX2 inline __m256 four_columns(__m256 acc, const float* r, i64 K, i64 k, const float* x) {
  const __m256 v0 = pair(r, K, 0, k), v1 = pair(r, K, 1, k), v2 = pair(r, K, 2, k), v3 = pair(r, K, 3, k);
  const __m256 t0 = _mm256_unpacklo_ps(v0, v1), t1 = _mm256_unpackhi_ps(v0, v1);
  const __m256 t2 = _mm256_unpacklo_ps(v2, v3), t3 = _mm256_unpackhi_ps(v2, v3);
  acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_shuffle_ps(t0, t2, 0x44), _mm256_set1_ps(x[k])));
  acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_shuffle_ps(t0, t2, 0xEE), _mm256_set1_ps(x[k + 1])));
  acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_shuffle_ps(t1, t3, 0x44), _mm256_set1_ps(x[k + 2])));
  acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_shuffle_ps(t1, t3, 0xEE), _mm256_set1_ps(x[k + 3])));
  return acc;
}

MATVEC_AVX2 inline __m256 one_column(__m256 acc, const float* r, i64 K, i64 k, const float* x) {
  const __m256 c = _mm256_setr_ps(r[k], r[K + k], r[2 * K + k], r[3 * K + k], r[4 * K + k], r[5 * K + k],
                                  r[6 * K + k], r[7 * K + k]);
  return _mm256_add_ps(acc, _mm256_mul_ps(c, _mm256_set1_ps(x[k])));
}

}  // namespace

// AVX2 (no FMA): eight rows per vector, four vectors in flight.
MATVEC_AVX2 void matvec_rows_avx2(i64 M, i64 K, const float* A, const float* x, float* y) {
  constexpr int kBlocks = 4;
  i64 i = 0;
  for (; i + 8 * kBlocks <= M; i += 8 * kBlocks) {
    const float* r = A + i * K;
    __m256 acc[kBlocks];
    for (int b = 0; b < kBlocks; ++b) acc[b] = _mm256_setzero_ps();
    i64 k = 0;
    for (; k + 4 <= K; k += 4)
      for (int b = 0; b < kBlocks; ++b) acc[b] = four_columns(acc[b], r + 8 * b * K, K, k, x);
    for (; k < K; ++k)
      for (int b = 0; b < kBlocks; ++b) acc[b] = one_column(acc[b], r + 8 * b * K, K, k, x);
    for (int b = 0; b < kBlocks; ++b) _mm256_storeu_ps(y + i + 8 * b, acc[b]);
  }
  for (; i + 8 <= M; i += 8) {
    const float* r = A + i * K;
    __m256 acc = _mm256_setzero_ps();
    i64 k = 0;
    for (; k + 4 <= K; k += 4) acc = four_columns(acc, r, K, k, x);
    for (; k < K; ++k) acc = one_column(acc, r, K, k, x);
    _mm256_storeu_ps(y + i, acc);
  }
  rows_scalar(i, M, K, A, x, y);
}

// B panels from panel p: B x 8 rows, every k in order, group k of panel p at P + p * ps + k * ks.
// The last panel (rows past M) goes through a local block so that y gets only rows below M.
template <int B>
MATVEC_AVX2 inline void panels_block_avx2(i64 p, i64 M, i64 K, const float* P, i64 ps, i64 ks, const float* x,
                                          float* y) {
  const float* q = P + p * ps;
  __m256 acc[B];
#pragma GCC unroll 8
  for (int b = 0; b < B; ++b) acc[b] = _mm256_setzero_ps();
  for (i64 k = 0; k < K; ++k, q += ks) {
    const __m256 xk = _mm256_broadcast_ss(x + k);
#pragma GCC unroll 8
    for (int b = 0; b < B; ++b) acc[b] = _mm256_add_ps(acc[b], _mm256_mul_ps(_mm256_loadu_ps(q + b * ps), xk));
  }
#pragma GCC unroll 8
  for (int b = 0; b < B; ++b) {
    const i64 row = (p + b) * kPanelRows;
    if (row + kPanelRows <= M) {
      _mm256_storeu_ps(y + row, acc[b]);
    } else {
      alignas(32) float t[kPanelRows];
      _mm256_store_ps(t, acc[b]);
      for (i64 l = 0; row + l < M; ++l) y[row + l] = t[l];
    }
  }
}

// Panels [0, panels) eight, four, then one at a time.
MATVEC_AVX2 inline void panels_avx2(i64 panels, i64 M, i64 K, const float* P, i64 ps, i64 ks, const float* x,
                                    float* y) {
  i64 p = 0;
  for (; p + 8 <= panels; p += 8) panels_block_avx2<8>(p, M, K, P, ps, ks, x, y);
  if (p + 4 <= panels) {
    panels_block_avx2<4>(p, M, K, P, ps, ks, x, y);
    p += 4;
  }
  for (; p < panels; ++p) panels_block_avx2<1>(p, M, K, P, ps, ks, x, y);
}

// AVX2 (no FMA): one panel per vector, eight panels in flight.
MATVEC_AVX2 void matvec_panels_avx2(i64 M, i64 K, const float* P, const float* x, float* y) {
  panels_avx2((M + kPanelRows - 1) / kPanelRows, M, K, P, K * kPanelRows, kPanelRows, x, y);
}

// The columns of a k-major A are panels already (eight rows apart by one vector); the rows past
// the last whole panel go one by one.
MATVEC_AVX2 void matvec_cols_avx2(i64 M, i64 K, const float* A, const float* x, float* y) {
  const i64 whole = M / kPanelRows;
  panels_avx2(whole, M, K, A, kPanelRows, M, x, y);
  cols_scalar(whole * kPanelRows, M, K, A, x, y);
}

// G columns from q by Bn panels from p; rows past M are not stored. Row k of B at B + k * bk, or
// at B + koff[k] with Table.
template <int G, int Bn, bool Table>
MATVEC_AVX2 inline void columns_block_avx2(i64 p, i64 q, i64 M, i64 K, const float* P, const float* B, i64 bk,
                                           const i64* koff, i64 bq, float* C, i64 cm, i64 cq) {
  const float* w = P + p * K * kPanelRows;
  const i64 stride = K * kPanelRows;
  __m256 acc[G][Bn];
#pragma GCC unroll 4
  for (int g = 0; g < G; ++g)
#pragma GCC unroll 4
    for (int b = 0; b < Bn; ++b) acc[g][b] = _mm256_setzero_ps();
  const float* bcol = B + q * bq;
  for (i64 k = 0; k < K; ++k, bcol += bk) {
    const float* brow = Table ? bcol + koff[k] : bcol;
    __m256 a[Bn];
#pragma GCC unroll 4
    for (int b = 0; b < Bn; ++b) a[b] = _mm256_loadu_ps(w + b * stride + k * kPanelRows);
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) {
      const __m256 xk = _mm256_broadcast_ss(brow + g * bq);
#pragma GCC unroll 4
      for (int b = 0; b < Bn; ++b) acc[g][b] = _mm256_add_ps(acc[g][b], _mm256_mul_ps(a[b], xk));
    }
  }
#pragma GCC unroll 4
  for (int g = 0; g < G; ++g)
#pragma GCC unroll 4
    for (int b = 0; b < Bn; ++b) {
      alignas(32) float t[kPanelRows];
      _mm256_store_ps(t, acc[g][b]);
      const i64 row = (p + b) * kPanelRows;
      float* c = C + row * cm + (q + g) * cq;
      for (i64 l = 0; l < kPanelRows && row + l < M; ++l) c[l * cm] = t[l];
    }
}

// AVX2 (no FMA): four panels by three columns in flight.
template <bool Table>
MATVEC_AVX2 inline void matmul_avx2(i64 M, i64 N, i64 K, const float* P, const float* B, i64 bk, const i64* koff, i64 bq,
                             float* C, i64 cm, i64 cq) {
  const i64 panels = (M + kPanelRows - 1) / kPanelRows;
  for (i64 p = 0; p < panels;) {
    const bool four = p + 4 <= panels;
    i64 q = 0;
    for (; q + 3 <= N; q += 3)
      if (four)
        columns_block_avx2<3, 4, Table>(p, q, M, K, P, B, bk, koff, bq, C, cm, cq);
      else
        columns_block_avx2<3, 1, Table>(p, q, M, K, P, B, bk, koff, bq, C, cm, cq);
    for (; q < N; ++q)
      if (four)
        columns_block_avx2<1, 4, Table>(p, q, M, K, P, B, bk, koff, bq, C, cm, cq);
      else
        columns_block_avx2<1, 1, Table>(p, q, M, K, P, B, bk, koff, bq, C, cm, cq);
    p += four ? 4 : 1;
  }
}

MATVEC_AVX2 void matmul_panels_avx2(i64 M, i64 N, i64 K, const float* P, const float* B, i64 bk, i64 bq, float* C,
                                    i64 cm, i64 cq) {
  matmul_avx2<false>(M, N, K, P, B, bk, nullptr, bq, C, cm, cq);
}

MATVEC_AVX2 void matmul_panels_rows_avx2(i64 M, i64 N, i64 K, const float* P, const float* B, const i64* koff, i64 bq,
                                         float* C, i64 cm, i64 cq) {
  matmul_avx2<true>(M, N, K, P, B, 0, koff, bq, C, cm, cq);
}

#undef MATVEC_AVX2

// SSE2: a panel as two vectors, two panels in flight.
void matvec_panels_baseline(i64 M, i64 K, const float* P, const float* x, float* y) {
  const i64 full = M / kPanelRows;
  const i64 stride = K * kPanelRows;
  i64 p = 0;
  for (; p + 2 <= full; p += 2) {
    const float* q = P + p * stride;
    __m128 acc[4] = {_mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps()};
    for (i64 k = 0; k < K; ++k) {
      const __m128 xk = _mm_set1_ps(x[k]);
      const float* a = q + k * kPanelRows;
      acc[0] = _mm_add_ps(acc[0], _mm_mul_ps(_mm_loadu_ps(a), xk));
      acc[1] = _mm_add_ps(acc[1], _mm_mul_ps(_mm_loadu_ps(a + 4), xk));
      acc[2] = _mm_add_ps(acc[2], _mm_mul_ps(_mm_loadu_ps(a + stride), xk));
      acc[3] = _mm_add_ps(acc[3], _mm_mul_ps(_mm_loadu_ps(a + stride + 4), xk));
    }
    for (int b = 0; b < 4; ++b) _mm_storeu_ps(y + p * kPanelRows + 4 * b, acc[b]);
  }
  panels_scalar(p, M, K, P, x, y);
}

// SSE2: sixteen rows (four vectors) in flight.
void matvec_cols_baseline(i64 M, i64 K, const float* A, const float* x, float* y) {
  i64 i = 0;
  for (; i + 16 <= M; i += 16) {
    __m128 acc[4] = {_mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps()};
    const float* a = A + i;
    for (i64 k = 0; k < K; ++k, a += M) {
      const __m128 xk = _mm_set1_ps(x[k]);
      for (int b = 0; b < 4; ++b) acc[b] = _mm_add_ps(acc[b], _mm_mul_ps(_mm_loadu_ps(a + 4 * b), xk));
    }
    for (int b = 0; b < 4; ++b) _mm_storeu_ps(y + i + 4 * b, acc[b]);
  }
  cols_scalar(i, M, K, A, x, y);
}

void matvec_cols(i64 M, i64 K, const float* A, const float* x, float* y) {
  if (nn_cpu_has_avx2())
    matvec_cols_avx2(M, K, A, x, y);
  else
    matvec_cols_baseline(M, K, A, x, y);
}

void matvec_panels(i64 M, i64 K, const float* P, const float* x, float* y) {
  if (nn_cpu_has_avx2())
    matvec_panels_avx2(M, K, P, x, y);
  else
    matvec_panels_baseline(M, K, P, x, y);
}

void matmul_panels(i64 M, i64 N, i64 K, const float* P, const float* B, i64 bk, i64 bq, float* C, i64 cm, i64 cq) {
  if (nn_cpu_has_avx2())
    matmul_panels_avx2(M, N, K, P, B, bk, bq, C, cm, cq);
  else
    matmul_panels_scalar(M, N, K, P, B, bk, bq, C, cm, cq);
}

void matmul_panels_rows(i64 M, i64 N, i64 K, const float* P, const float* B, const i64* koff, i64 bq, float* C,
                        i64 cm, i64 cq) {
  if (nn_cpu_has_avx2())
    matmul_panels_rows_avx2(M, N, K, P, B, koff, bq, C, cm, cq);
  else
    matmul_panels_rows_scalar(M, N, K, P, B, koff, bq, C, cm, cq);
}

void matvec_rows(i64 M, i64 K, const float* A, const float* x, float* y) {
  if (nn_cpu_has_avx2())
    matvec_rows_avx2(M, K, A, x, y);
  else
    matvec_rows_baseline(M, K, A, x, y);
}

#else

void matvec_rows(i64 M, i64 K, const float* A, const float* x, float* y) { rows_scalar(0, M, K, A, x, y); }

void matvec_panels(i64 M, i64 K, const float* P, const float* x, float* y) { panels_scalar(0, M, K, P, x, y); }

void matvec_cols(i64 M, i64 K, const float* A, const float* x, float* y) { cols_scalar(0, M, K, A, x, y); }

void matmul_panels(i64 M, i64 N, i64 K, const float* P, const float* B, i64 bk, i64 bq, float* C, i64 cm, i64 cq) {
  matmul_panels_scalar(M, N, K, P, B, bk, bq, C, cm, cq);
}

void matmul_panels_rows(i64 M, i64 N, i64 K, const float* P, const float* B, const i64* koff, i64 bq, float* C,
                        i64 cm, i64 cq) {
  matmul_panels_rows_scalar(M, N, K, P, B, koff, bq, C, cm, cq);
}

#endif

}  // namespace nn_rec
