// Complex FFT: stage s of L has m = 2^(s-1) blocks of 2h values (h = n / 2^s); block t's pair
// (a, b) at offsets j and h + j gives a + b at t*h + j and (a - b) e^(-i theta) at (m + t)*h + j,
// theta = ((m * 6.2831855) * j) / n in single precision, its cosine and sine in double. Stages
// alternate between data and work (the same values as copying data to work before every stage),
// the last stage (h = 1) has no twiddles, and the upper half is mirrored at the end.
//
// The angle reduces exactly to fl(6.2831855 * j) / (2h) (m and n are powers of two), so stages
// with h up to 256 take their twiddles from a table of those very values; larger stages compute
// them, once per j. The vector paths do the same float operations element by element.
#include "nn/fft_v2p1.h"

#include <cmath>
#include <cstring>
#include <utility>

#include "nn/gemm_v2p1_paths.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define NN_FFT_X86 1
#endif

namespace {

using StageFn = void (*)(const float* src, float* dst, i64 m, i64 h);
using LastFn = void (*)(const float* src, float* dst, i64 m);

inline bool is_power_of_two(i32 n) { return n >= 2 && (n & (n - 1)) == 0; }

// dst[o1] = a + b; dst[o2] = (a - b) (c - i s).
inline void butterfly(const float* a, const float* b, float* o1, float* o2, float c, float s) {
  const float ar = a[0], ai = a[1], br = b[0], bi = b[1];
  o1[0] = ar + br;
  o1[1] = ai + bi;
  const float dr = ar - br, di = ai - bi;
  o2[0] = dr * c + di * s;
  o2[1] = di * c - dr * s;
}

// A stage whose twiddles the table does not hold (h above 256).
void stage_computed(const float* src, float* dst, i64 m, i64 h, i32 n) {
  for (i64 j = 0; j < h; ++j) {
    const float theta = ((static_cast<float>(m) * 6.2831855f) * static_cast<float>(j)) / static_cast<float>(n);
    const float c = static_cast<float>(std::cos(static_cast<double>(theta)));
    const float s = static_cast<float>(std::sin(static_cast<double>(theta)));
    for (i64 t = 0; t < m; ++t) {
      const float* a = src + 2 * (t * 2 * h + j);
      butterfly(a, a + 2 * h, dst + 2 * (t * h + j), dst + 2 * ((m + t) * h + j), c, s);
    }
  }
}

void stage_scalar(const float* src, float* dst, i64 m, i64 h) {
  const float* cs = nn_fft::kTwiddleCos2 + 2 * (h - 2);
  const float* sn = nn_fft::kTwiddleSin2 + 2 * (h - 2);
  for (i64 t = 0; t < m; ++t) {
    const float* a = src + 4 * t * h;
    float* o1 = dst + 2 * t * h;
    float* o2 = dst + 2 * (m + t) * h;
    for (i64 j = 0; j < h; ++j) butterfly(a + 2 * j, a + 2 * (h + j), o1 + 2 * j, o2 + 2 * j, cs[2 * j], sn[2 * j]);
  }
}

void last_scalar(const float* src, float* dst, i64 m) {
  for (i64 t = 0; t < m; ++t) {
    const float* a = src + 4 * t;
    dst[2 * t] = a[0] + a[2];
    dst[2 * t + 1] = a[1] + a[3];
    dst[2 * (m + t)] = a[0] - a[2];
    dst[2 * (m + t) + 1] = a[1] - a[3];
  }
}

#ifdef NN_FFT_X86

// Two complex values per vector: (a - b) * (c, c) + swap(a - b) * (s, -s).
void stage_sse2(const float* src, float* dst, i64 m, i64 h) {
  const float* cs = nn_fft::kTwiddleCos2 + 2 * (h - 2);
  const float* sn = nn_fft::kTwiddleSin2 + 2 * (h - 2);
  for (i64 t = 0; t < m; ++t) {
    const float* a = src + 4 * t * h;
    const float* b = a + 2 * h;
    float* o1 = dst + 2 * t * h;
    float* o2 = dst + 2 * (m + t) * h;
    for (i64 j = 0; j < 2 * h; j += 4) {
      const __m128 va = _mm_loadu_ps(a + j), vb = _mm_loadu_ps(b + j);
      _mm_storeu_ps(o1 + j, _mm_add_ps(va, vb));
      const __m128 d = _mm_sub_ps(va, vb);
      const __m128 ds = _mm_shuffle_ps(d, d, _MM_SHUFFLE(2, 3, 0, 1));
      _mm_storeu_ps(o2 + j, _mm_add_ps(_mm_mul_ps(d, _mm_loadu_ps(cs + j)), _mm_mul_ps(ds, _mm_loadu_ps(sn + j))));
    }
  }
}

void last_sse2(const float* src, float* dst, i64 m) {
  if (m < 2) return last_scalar(src, dst, m);
  for (i64 t = 0; t < m; t += 2) {
    const __m128 v0 = _mm_loadu_ps(src + 4 * t), v1 = _mm_loadu_ps(src + 4 * t + 4);
    const __m128 a = _mm_movelh_ps(v0, v1), b = _mm_movehl_ps(v1, v0);
    _mm_storeu_ps(dst + 2 * t, _mm_add_ps(a, b));
    _mm_storeu_ps(dst + 2 * (m + t), _mm_sub_ps(a, b));
  }
}

// Four complex values per vector for h >= 4; the h = 2 stage stays on two.
__attribute__((target("avx2"))) void stage_avx2(const float* src, float* dst, i64 m, i64 h) {
  if (h < 4) return stage_sse2(src, dst, m, h);
  const float* cs = nn_fft::kTwiddleCos2 + 2 * (h - 2);
  const float* sn = nn_fft::kTwiddleSin2 + 2 * (h - 2);
  for (i64 t = 0; t < m; ++t) {
    const float* a = src + 4 * t * h;
    const float* b = a + 2 * h;
    float* o1 = dst + 2 * t * h;
    float* o2 = dst + 2 * (m + t) * h;
    for (i64 j = 0; j < 2 * h; j += 8) {
      const __m256 va = _mm256_loadu_ps(a + j), vb = _mm256_loadu_ps(b + j);
      _mm256_storeu_ps(o1 + j, _mm256_add_ps(va, vb));
      const __m256 d = _mm256_sub_ps(va, vb);
      const __m256 ds = _mm256_permute_ps(d, _MM_SHUFFLE(2, 3, 0, 1));
      _mm256_storeu_ps(o2 + j, _mm256_add_ps(_mm256_mul_ps(d, _mm256_loadu_ps(cs + j)),
                                             _mm256_mul_ps(ds, _mm256_loadu_ps(sn + j))));
    }
  }
}

#endif  // NN_FFT_X86

void run(float* data, i32 n, float* work, StageFn stage, LastFn last) {
  if (!data || !work || !is_power_of_two(n)) return;
  const float* src = data;
  float* dst = work;
  for (i64 m = 1, h = n / 2; h >= 1; m *= 2, h /= 2) {
    if (h == 1)
      last(src, dst, m);
    else if (h <= nn_fft::kTwiddleMaxHalf)
      stage(src, dst, m, h);
    else
      stage_computed(src, dst, m, h, n);
    float* next = const_cast<float*>(src);
    src = dst;
    dst = next;
  }
  // The result is in src; bins n/2 + 1 .. n - 1 become the conjugates of bins n/2 - 1 .. 1.
  const i64 half = n / 2;
  if (src != data) std::memcpy(data, src, sizeof(float) * 2 * static_cast<size_t>(half + 1));
  for (i64 k = 1; k < half; ++k) {
    data[2 * (n - k)] = src[2 * k];
    data[2 * (n - k) + 1] = -src[2 * k + 1];
  }
}

}  // namespace

namespace nn_fft {

bool path_available(Path path) {
#ifdef NN_FFT_X86
  if (path == Path::kAvx2) return nn_gemm::cpu_has_avx2();
  return true;
#else
  return path == Path::kScalar;
#endif
}

void fft(Path path, float* data, i32 n, float* work) {
#ifdef NN_FFT_X86
  if (path == Path::kAvx2 && nn_gemm::cpu_has_avx2()) return run(data, n, work, stage_avx2, last_sse2);
  if (path != Path::kScalar) return run(data, n, work, stage_sse2, last_sse2);
#endif
  (void)path;
  run(data, n, work, stage_scalar, last_scalar);
}

}  // namespace nn_fft

extern "C" {

void fft_v2p1(float* data, i32 n, float* work) {
  nn_fft::fft(nn_fft::path_available(nn_fft::Path::kAvx2) ? nn_fft::Path::kAvx2 : nn_fft::Path::kSse2, data, n,
              work);
}

}  // extern "C"
