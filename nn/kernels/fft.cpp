// Complex FFT: stage s of L has m = 2^(s-1) blocks of 2h values (h = n / 2^s); block t's pair
// (a, b) at offsets j and h + j gives a + b at t*h + j and (a - b) e^(-i theta) at (m + t)*h + j,
// theta = ((m * 6.2831855) * j) / n in single precision, its cosine and sine in double. Stages
// alternate between data and work (the same values as copying data to work before every stage),
// the vector paths run two stages per pass where they can, the last stage (h = 1) has no
// twiddles, and the upper half is mirrored at the end.
//
// The angle reduces exactly to fl(6.2831855 * j) / (2h) (m and n are powers of two), so stages
// with h up to 256 take their twiddles from a table of those very values; larger stages compute
// them, once per j. The vector paths do the same float operations element by element.
#include "nn/kernels/fft.h"

#include <cmath>
#include <cstring>
#include <utility>

#include "nn/engine/cpu_features.h"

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

// The end: bins n/2 + 1 .. n - 1 become the conjugates of bins n/2 - 1 .. 1 (from `src`, the
// last stage's output, which is data itself or work).
void mirror_scalar(float* data, const float* src, i64 n, i64 from) {
  for (i64 k = from; k < n / 2; ++k) {
    data[2 * (n - k)] = src[2 * k];
    data[2 * (n - k) + 1] = -src[2 * k + 1];
  }
}

// Paths: the stage kernels and how many complex values a vector holds.
struct Kernels {
  StageFn stage;  // one table stage, h >= width
  StageFn pair;   // two table stages, h / 2 >= width (null: none)
  LastFn tail;    // the stages h = 2 and h = 1 together (null: none)
  LastFn last;    // the stage h = 1
  void (*mirror)(float* data, const float* src, i64 n);
  i64 width;
};

void mirror_plain(float* data, const float* src, i64 n) { mirror_scalar(data, src, n, 1); }

#ifdef NN_FFT_X86

namespace sse2 {

typedef __m128 vec;
constexpr i64 kFloats = 4;
inline vec vload(const float* p) { return _mm_loadu_ps(p); }
inline void vstore(float* p, vec v) { _mm_storeu_ps(p, v); }
inline vec vadd(vec a, vec b) { return _mm_add_ps(a, b); }
inline vec vsub(vec a, vec b) { return _mm_sub_ps(a, b); }
inline vec vmul(vec a, vec b) { return _mm_mul_ps(a, b); }
inline vec vswap(vec a) { return _mm_shuffle_ps(a, a, _MM_SHUFFLE(2, 3, 0, 1)); }
#define FFT_TARGET
#include "nn/kernels/fft_stages.inc"
#undef FFT_TARGET

void last(const float* src, float* dst, i64 m) {
  if (m < 2) return last_scalar(src, dst, m);
  for (i64 t = 0; t < m; t += 2) {
    const __m128 v0 = _mm_loadu_ps(src + 4 * t), v1 = _mm_loadu_ps(src + 4 * t + 4);
    const __m128 a = _mm_movelh_ps(v0, v1), b = _mm_movehl_ps(v1, v0);
    _mm_storeu_ps(dst + 2 * t, _mm_add_ps(a, b));
    _mm_storeu_ps(dst + 2 * (m + t), _mm_sub_ps(a, b));
  }
}

void mirror(float* data, const float* src, i64 n) {
  const __m128 conj = _mm_castsi128_ps(_mm_set_epi32(INT32_MIN, 0, INT32_MIN, 0));
  i64 k = 1;
  for (; k + 2 <= n / 2; k += 2) {
    const __m128 v = _mm_loadu_ps(src + 2 * k);  // bins k, k + 1
    _mm_storeu_ps(data + 2 * (n - k - 1), _mm_xor_ps(_mm_shuffle_ps(v, v, _MM_SHUFFLE(1, 0, 3, 2)), conj));
  }
  mirror_scalar(data, src, n, k);
}

}  // namespace sse2

namespace avx2 {

typedef __m256 vec;
constexpr i64 kFloats = 8;
#define FFT_TARGET __attribute__((target("avx2")))
FFT_TARGET inline vec vload(const float* p) { return _mm256_loadu_ps(p); }
FFT_TARGET inline void vstore(float* p, vec v) { _mm256_storeu_ps(p, v); }
FFT_TARGET inline vec vadd(vec a, vec b) { return _mm256_add_ps(a, b); }
FFT_TARGET inline vec vsub(vec a, vec b) { return _mm256_sub_ps(a, b); }
FFT_TARGET inline vec vmul(vec a, vec b) { return _mm256_mul_ps(a, b); }
FFT_TARGET inline vec vswap(vec a) { return _mm256_permute_ps(a, _MM_SHUFFLE(2, 3, 0, 1)); }
#include "nn/kernels/fft_stages.inc"

// Stages h = 2 and h = 1 of n = 4m values, four blocks of four values per step: block t
// (a0 a1 b0 b1) gives s = a + b and d = (a - b) e^(-i theta_j); then s0 + s1 goes to t,
// s0 - s1 to 2m + t, d0 + d1 to m + t and d0 - d1 to 3m + t.
// Values 0 and 2 of x and y (per 128-bit lane), and values 1 and 3.
FFT_TARGET inline vec lo(vec x, vec y) {
  return _mm256_castpd_ps(_mm256_unpacklo_pd(_mm256_castps_pd(x), _mm256_castps_pd(y)));
}
FFT_TARGET inline vec hi(vec x, vec y) {
  return _mm256_castpd_ps(_mm256_unpackhi_pd(_mm256_castps_pd(x), _mm256_castps_pd(y)));
}

// m is a multiple of 4.
FFT_TARGET void tail(const float* src, float* dst, i64 m) {
  // The h = 2 twiddles (entries 0 and 1) in both lanes.
  float cs[8], sn[8];
  for (i32 i = 0; i < 8; ++i) {
    cs[i] = nn_fft::kTwiddleCos2[i % 4];
    sn[i] = nn_fft::kTwiddleSin2[i % 4];
  }
  for (i64 t = 0; t < m; t += 4) {
    const vec v0 = vload(src + 8 * t), v1 = vload(src + 8 * t + 8);
    const vec v2 = vload(src + 8 * t + 16), v3 = vload(src + 8 * t + 24);
    const vec a02 = _mm256_permute2f128_ps(v0, v2, 0x20), b02 = _mm256_permute2f128_ps(v0, v2, 0x31);
    const vec a13 = _mm256_permute2f128_ps(v1, v3, 0x20), b13 = _mm256_permute2f128_ps(v1, v3, 0x31);
    const vec s02 = vadd(a02, b02), s13 = vadd(a13, b13);
    const vec d02 = twiddled(vsub(a02, b02), cs, sn);
    const vec d13 = twiddled(vsub(a13, b13), cs, sn);
    const vec s0 = lo(s02, s13), s1 = hi(s02, s13), d0 = lo(d02, d13), d1 = hi(d02, d13);
    vstore(dst + 2 * t, vadd(s0, s1));
    vstore(dst + 2 * (2 * m + t), vsub(s0, s1));
    vstore(dst + 2 * (m + t), vadd(d0, d1));
    vstore(dst + 2 * (3 * m + t), vsub(d0, d1));
  }
}

// Stages narrower than a vector run on two values per vector.
FFT_TARGET void stage(const float* src, float* dst, i64 m, i64 h) {
  if (h < 4) return sse2::stage_table(src, dst, m, h);
  stage_table(src, dst, m, h);
}

FFT_TARGET void mirror(float* data, const float* src, i64 n) {
  const vec conj = _mm256_castsi256_ps(_mm256_set_epi32(INT32_MIN, 0, INT32_MIN, 0, INT32_MIN, 0, INT32_MIN, 0));
  i64 k = 1;
  for (; k + 4 <= n / 2; k += 4) {
    const __m256d v = _mm256_castps_pd(vload(src + 2 * k));  // bins k .. k + 3
    vstore(data + 2 * (n - k - 3), _mm256_xor_ps(_mm256_castpd_ps(_mm256_permute4x64_pd(v, 0x1B)), conj));
  }
  mirror_scalar(data, src, n, k);
}
#undef FFT_TARGET

}  // namespace avx2

#endif  // NN_FFT_X86

void run(float* data, i32 n, float* work, const Kernels& k) {
  if (!data || !work || !is_power_of_two(n)) return;
  const float* src = data;
  float* dst = work;
  auto flip = [&src, &dst]() {
    float* next = const_cast<float*>(src);
    src = dst;
    dst = next;
  };
  i64 m = 1, h = n / 2;
  while (h >= 1) {
    if (h > nn_fft::kTwiddleMaxHalf) {
      stage_computed(src, dst, m, h, n);
      m *= 2;
      h /= 2;
    } else if (k.pair && h / 2 >= 2 && h / 2 >= k.width) {
      k.pair(src, dst, m, h);
      m *= 4;
      h /= 4;
    } else if (k.tail && h == 2 && m >= 4) {
      k.tail(src, dst, m);
      h = 0;
    } else if (h == 1) {
      k.last(src, dst, m);
      h = 0;
    } else {
      k.stage(src, dst, m, h);
      m *= 2;
      h /= 2;
    }
    flip();
  }
  const i64 half = n / 2;
  if (src != data) std::memcpy(data, src, sizeof(float) * 2 * static_cast<size_t>(half + 1));
  k.mirror(data, src, n);
}

const Kernels kScalarKernels = {stage_scalar, nullptr, nullptr, last_scalar, mirror_plain, 1};
#ifdef NN_FFT_X86
const Kernels kSse2Kernels = {sse2::stage_table, sse2::stage_pair, nullptr, sse2::last, sse2::mirror, 2};
const Kernels kAvx2Kernels = {avx2::stage, avx2::stage_pair, avx2::tail, sse2::last, avx2::mirror, 4};
#endif

}  // namespace

namespace nn_fft {

bool path_available(Path path) {
#ifdef NN_FFT_X86
  if (path == Path::kAvx2) return nn_cpu_has_avx2();
  return true;
#else
  return path == Path::kScalar;
#endif
}

void fft(Path path, float* data, i32 n, float* work) {
#ifdef NN_FFT_X86
  if (path == Path::kAvx2 && nn_cpu_has_avx2()) return run(data, n, work, kAvx2Kernels);
  if (path != Path::kScalar) return run(data, n, work, kSse2Kernels);
#endif
  (void)path;
  run(data, n, work, kScalarKernels);
}

}  // namespace nn_fft

extern "C" {

void fft_v2p1(float* data, i32 n, float* work) {
  nn_fft::fft(nn_fft::path_available(nn_fft::Path::kAvx2) ? nn_fft::Path::kAvx2 : nn_fft::Path::kSse2, data, n,
              work);
}

}  // extern "C"
