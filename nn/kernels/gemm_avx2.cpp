// Float GEMM path for processors with AVX2: 8-wide vectors, chosen at run time. Only AVX2 is
// enabled (not FMA), so no multiply can be fused with its add.
#include <cstddef>

#include "nn/kernels/gemm_paths.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

namespace {

// Enables AVX2 for each function that carries it, so the rest of the translation unit needs no
// AVX2 compiler flag.
#define SGEMM_TARGET __attribute__((target("avx2")))

typedef __m256 vec;
constexpr int W = 8;

// Unaligned load and store, so callers' matrices need no 32-byte alignment.
SGEMM_TARGET inline vec vload(const float* p) { return _mm256_loadu_ps(p); }
SGEMM_TARGET inline void vstore(float* p, vec v) { _mm256_storeu_ps(p, v); }
SGEMM_TARGET inline vec vsplat(float x) { return _mm256_set1_ps(x); }
SGEMM_TARGET inline vec vzero() { return _mm256_setzero_ps(); }
SGEMM_TARGET inline vec vmuladd(vec s, vec a, vec b) { return _mm256_add_ps(s, _mm256_mul_ps(a, b)); }
// In-place 8x8 transpose: lane j of r[i] moves to lane i of r[j]. Unpacking interleaves row pairs
// within each 128-bit half, so t0 holds r0[0], r1[0], r0[1], r1[1] and, in its upper half, the
// same for columns 4 and 5.
SGEMM_TARGET inline void transpose(vec (&r)[W]) {
  const vec t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
  const vec t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
  const vec t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
  const vec t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
  // 0x44 joins the low pairs and 0xEE the high pairs: u0 holds column 0 of rows 0-3 below and
  // column 4 above.
  const vec u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
  const vec u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
  const vec u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
  const vec u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
  // 0x20 joins the two low halves (columns 0-3), 0x31 the two high halves (columns 4-7).
  r[0] = _mm256_permute2f128_ps(u0, u4, 0x20);
  r[1] = _mm256_permute2f128_ps(u1, u5, 0x20);
  r[2] = _mm256_permute2f128_ps(u2, u6, 0x20);
  r[3] = _mm256_permute2f128_ps(u3, u7, 0x20);
  r[4] = _mm256_permute2f128_ps(u0, u4, 0x31);
  r[5] = _mm256_permute2f128_ps(u1, u5, 0x31);
  r[6] = _mm256_permute2f128_ps(u2, u6, 0x31);
  r[7] = _mm256_permute2f128_ps(u3, u7, 0x31);
}

#include "nn/kernels/gemm_driver.inc"

#undef SGEMM_TARGET

}  // namespace

namespace nn_gemm {

// Does not test the processor itself; the caller must have confirmed AVX2 first.
void sgemm_avx2(int transa, int transb, int transc, int M, int N, int K, const float* A,
                const float* B, float* C) {
  sgemm_body(transa, transb, transc, M, N, K, A, B, C);
}

}  // namespace nn_gemm

#else

namespace nn_gemm {

// Keeps the symbol defined on other architectures, with the baseline doing the work.
void sgemm_avx2(int transa, int transb, int transc, int M, int N, int K, const float* A,
                const float* B, float* C) {
  sgemm_baseline(transa, transb, transc, M, N, K, A, B, C);
}

}  // namespace nn_gemm

#endif
