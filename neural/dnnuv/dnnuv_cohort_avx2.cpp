// Cohort kernels of the AVX2 path.
#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

// The attribute adds AVX2 to the functions that carry it and does not add FMA, so each product and
// each sum below is written as its own step.
#define KV_LANES_TARGET __attribute__((target("avx2")))
#define KV_LANES_BYTES 32
#include "neural/dnnuv/dnnuv_cohort_lanes.h"

namespace dnnuv_k::avx2 {

// Four rows at a time: four values of each row transposed in registers, so that each lane holds
// one row and takes its values in index order.
KV_LANES_TARGET void row_sums(const float* rows, int count, const float* v, double* dots, double* norms) {
  // k counts the rows done and also indexes dots and norms. With 1024 rows the loop makes 128
  // passes and leaves none; with 13 it stops at k = 8 and five rows go to the tail.
  int k = 0;
  for (; k + 8 <= count; k += 8) {
    const float* r = rows + static_cast<size_t>(k) * kDim;
    __m256d d0 = _mm256_setzero_pd(), d1 = _mm256_setzero_pd(), n0 = _mm256_setzero_pd(), n1 = _mm256_setzero_pd();
    for (int i = 0; i < kDim; i += 4) {
      __m128 a0 = _mm_loadu_ps(r + i), a1 = _mm_loadu_ps(r + kDim + i), a2 = _mm_loadu_ps(r + 2 * kDim + i),
             a3 = _mm_loadu_ps(r + 3 * kDim + i);
      __m128 b0 = _mm_loadu_ps(r + 4 * kDim + i), b1 = _mm_loadu_ps(r + 5 * kDim + i),
             b2 = _mm_loadu_ps(r + 6 * kDim + i), b3 = _mm_loadu_ps(r + 7 * kDim + i);
      // Afterwards a0 holds value i of rows k to k + 3, a1 value i + 1, and so on; the b registers
      // hold the same for rows k + 4 to k + 7.
      _MM_TRANSPOSE4_PS(a0, a1, a2, a3);
      _MM_TRANSPOSE4_PS(b0, b1, b2, b3);
// Floats are widened before multiplying, and the product of two 24-bit significands fits a
// double's 53 bits, so only the additions can round.
#define DNNUV_ROW_STEP(ca, cb, t)                                    \
  do {                                                               \
    const __m256d e = _mm256_set1_pd(static_cast<double>(v[i + t])); \
    const __m256d x = _mm256_cvtps_pd(ca), y = _mm256_cvtps_pd(cb);  \
    d0 = _mm256_add_pd(d0, _mm256_mul_pd(x, e));                     \
    n0 = _mm256_add_pd(n0, _mm256_mul_pd(x, x));                     \
    d1 = _mm256_add_pd(d1, _mm256_mul_pd(y, e));                     \
    n1 = _mm256_add_pd(n1, _mm256_mul_pd(y, y));                     \
  } while (0)
      // The four steps must stay in this order: each lane then adds values i to i + 3 of its row
      // in index order, and another order could change the rounding.
      DNNUV_ROW_STEP(a0, b0, 0);
      DNNUV_ROW_STEP(a1, b1, 1);
      DNNUV_ROW_STEP(a2, b2, 2);
      DNNUV_ROW_STEP(a3, b3, 3);
#undef DNNUV_ROW_STEP
    }
    _mm256_storeu_pd(dots + k, d0);
    _mm256_storeu_pd(dots + k + 4, d1);
    _mm256_storeu_pd(norms + k, n0);
    _mm256_storeu_pd(norms + k + 4, n1);
  }
  // At most seven rows remain, fewer than kBlock, so the shared body goes straight to its one-row
  // loop.
  dnnuv_lanes::row_sums_body(rows + static_cast<size_t>(k) * kDim, count - k, v, dots + k, norms + k);
}

// Eight accumulators held in registers: two rows against four vectors of the block.
KV_LANES_TARGET void pair_block(const double* a, const double* b, const double* block, double* outa, double* outb) {
  static_assert(kBlock == 16, "four vectors of four rows");
  // The eight sums, four block vectors and two broadcast values come to 14 vectors, within the 16
  // vector registers of x86-64.
  __m256d a0 = _mm256_setzero_pd(), a1 = a0, a2 = a0, a3 = a0, b0 = a0, b1 = a0, b2 = a0, b3 = a0;
  for (int i = 0; i < kDim; ++i) {
    const double* t = block + i * kBlock;
    const __m256d t0 = _mm256_loadu_pd(t), t1 = _mm256_loadu_pd(t + 4), t2 = _mm256_loadu_pd(t + 8),
                  t3 = _mm256_loadu_pd(t + 12);
    const __m256d x = _mm256_set1_pd(a[i]), y = _mm256_set1_pd(b[i]);
    a0 = _mm256_add_pd(a0, _mm256_mul_pd(x, t0));
    a1 = _mm256_add_pd(a1, _mm256_mul_pd(x, t1));
    a2 = _mm256_add_pd(a2, _mm256_mul_pd(x, t2));
    a3 = _mm256_add_pd(a3, _mm256_mul_pd(x, t3));
    b0 = _mm256_add_pd(b0, _mm256_mul_pd(y, t0));
    b1 = _mm256_add_pd(b1, _mm256_mul_pd(y, t1));
    b2 = _mm256_add_pd(b2, _mm256_mul_pd(y, t2));
    b3 = _mm256_add_pd(b3, _mm256_mul_pd(y, t3));
  }
  _mm256_storeu_pd(outa, a0);
  _mm256_storeu_pd(outa + 4, a1);
  _mm256_storeu_pd(outa + 8, a2);
  _mm256_storeu_pd(outa + 12, a3);
  _mm256_storeu_pd(outb, b0);
  _mm256_storeu_pd(outb + 4, b1);
  _mm256_storeu_pd(outb + 8, b2);
  _mm256_storeu_pd(outb + 12, b3);
}

}  // namespace dnnuv_k::avx2

#endif
