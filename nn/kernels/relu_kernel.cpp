/*
 * Keeps or clears whole lanes with a compare mask on x86, and falls back to a plain loop
 * elsewhere. Each wider loop hands its tail to the next narrower one: for n = 13, relu_avx2 does 8
 * elements, relu_baseline 4 and relu_scalar 1.
 */
#include "nn/kernels/relu_kernel.h"

#include "nn/engine/cpu_features.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KENVAR_RELU_X86 1
#endif

namespace nn_act {

void relu_scalar(const float* in, float* out, i64 n) {
  for (i64 i = 0; i < n; ++i) out[i] = in[i] > 0.0f || in[i] != in[i] ? in[i] : 0.0f;
}

#if KENVAR_RELU_X86

// Kept lanes: x > 0 or unordered (NaN); the others are cleared to +0.0.
void relu_baseline(const float* in, float* out, i64 n) {
  const __m128 zero = _mm_setzero_ps();
  i64 i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m128 x = _mm_loadu_ps(in + i);
    const __m128 keep = _mm_or_ps(_mm_cmpgt_ps(x, zero), _mm_cmpunord_ps(x, x));
    _mm_storeu_ps(out + i, _mm_and_ps(keep, x));
  }
  relu_scalar(in + i, out + i, n - i);
}

// The target attribute turns on AVX2 for this function alone, so it may run only after
// nn_cpu_has_avx2() has said yes, as relu ensures.
__attribute__((target("avx2"))) void relu_avx2(const float* in, float* out, i64 n) {
  const __m256 zero = _mm256_setzero_ps();
  i64 i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 x = _mm256_loadu_ps(in + i);
    const __m256 keep = _mm256_or_ps(_mm256_cmp_ps(x, zero, _CMP_GT_OQ), _mm256_cmp_ps(x, x, _CMP_UNORD_Q));
    _mm256_storeu_ps(out + i, _mm256_and_ps(keep, x));
  }
  relu_baseline(in + i, out + i, n - i);
}

void relu(const float* in, float* out, i64 n) {
  if (nn_cpu_has_avx2())
    relu_avx2(in, out, n);
  else
    relu_baseline(in, out, n);
}

#else

void relu(const float* in, float* out, i64 n) { relu_scalar(in, out, n); }

#endif

}  // namespace nn_act
