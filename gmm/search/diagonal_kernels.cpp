// Diagonal-covariance user Gaussians: the best (smallest) weighted distance over a state's
// Gaussians, exact in 32-bit lanes, with a baseline (four lanes) and an AVX2 (eight lanes) path.
//
// Per dimension: diff = (mean >> 1) - (frame >> 1) lies in [-32767, 32767], so it never
// saturates; the 46-bit term invvar * diff^2 >> 23 is formed exactly from 16x16-bit products
// (diff^2 = a * 2^15 + b gives (invvar * a + (invvar * b >> 15)) >> 8); the term saturates to
// 16 bits (raising the overflow flag) and the sum wraps at 32 bits.
#include <cstring>

#include "core/base/kernel_path.h"
#include "gmm/frontend/float_greater.h"
#include "gmm/search/diagonal_kernels.h"


#pragma GCC diagnostic ignored "-Wpsabi"

namespace gmm {
namespace {

template <int W>
struct Lanes {
  typedef i32 V __attribute__((vector_size(4 * W)));
  typedef u32 VU __attribute__((vector_size(4 * W)));
  typedef i16 V16 __attribute__((vector_size(2 * W)));
};

template <int W>
[[gnu::always_inline]] inline typename Lanes<W>::V load16(const kv::le_i16* p) {
  typename Lanes<W>::V16 v;
  std::memcpy(&v, p, sizeof v);  // little-endian storage
  return __builtin_convertvector(v, typename Lanes<W>::V);
}

// One Gaussian's sum over `length` (a multiple of 4) dimensions, the weight/gconst first.
template <int W>
[[gnu::always_inline]] inline i32 gaussian_sum(const kv::le_i16* mean, const kv::le_i16* invvar, const i32* halved,
                                               u64 length, u32 start, u32& clipped) {
  using V = typename Lanes<W>::V;
  using VU = typename Lanes<W>::VU;
  VU acc = {};
  V clip = {};
  u64 i = 0;
  for (; i + W <= length; i += W) {
    V h;
    std::memcpy(&h, halved + i, sizeof h);
    const V diff = (load16<W>(mean + i) >> 1) - h;
    const V d2 = diff * diff;
    const V w = load16<W>(invvar + i);
    const V t = (w * (d2 >> 15) + ((w * (d2 & 0x7FFF)) >> 15)) >> 8;
    V c = t > 32767 ? 32767 : t;
    c = c < -32768 ? -32768 : c;
    clip |= (c != t);
    acc += (VU)c;
  }
  u32 sum = start;
  for (int k = 0; k < W; ++k) {
    sum += acc[k];
    clipped |= static_cast<u32>(clip[k]);
  }
  for (; i < length; ++i) {  // at most three dimensions when W is 8
    const i32 diff = (mean[i].get() >> 1) - halved[i];
    const i32 d2 = diff * diff;
    const i32 w = invvar[i].get();
    const i32 t = (w * (d2 >> 15) + ((w * (d2 & 0x7FFF)) >> 15)) >> 8;
    const i32 c = t > 32767 ? 32767 : (t < -32768 ? -32768 : t);
    clipped |= static_cast<u32>(c != t);
    sum += static_cast<u32>(c);
  }
  return static_cast<i32>(sum);
}

template <int W>
[[gnu::always_inline]] inline i32 best_of(const DiagonalGaussians& g, const i32* halved, u32& clipped) {
  i32 best = 0x7FFFFFFF;
  for (u64 k = 0; k < g.count; ++k) {
    const i32 a = gaussian_sum<W>(g.means + k * g.length, g.invvars + k * g.length, halved, g.length,
                                  static_cast<u32>(g.weight_gconst[k].get()), clipped);
    if (a < best) best = a;
  }
  return best;
}

i32 best_baseline(const DiagonalGaussians& g, const i32* halved, u32& clipped) { return best_of<4>(g, halved, clipped); }

#if KV_HAVE_AVX2_PATH
__attribute__((target("avx2"))) i32 best_avx2(const DiagonalGaussians& g, const i32* halved, u32& clipped) {
  return best_of<8>(g, halved, clipped);
}
#endif

}  // namespace

i32 best_diagonal_distance(const DiagonalGaussians& g, const i32* halved, u32& clipped) {
  return KV_DISPATCH(best_avx2(g, halved, clipped), best_baseline(g, halved, clipped));
}

// ---- Float build: Gaussians side by side in lanes, each lane summing in dimension order.

namespace {

inline void keep_smaller(float& best, float acc) {
  if (float_greater(best, acc)) best = acc;
}

float plain_sum_f(const DiagonalGaussiansF& g, u64 k, const float* frame) {
  const kv::le_f32* mean = g.means + k * g.stride;
  const kv::le_f32* invvar = g.invvars + k * g.stride;
  float acc = g.weight_gconst[k].get();
  for (u64 i = 0; i < g.dim; ++i) {
    const float d = mean[i].get() - frame[i];
    acc += invvar[i] * (d * d);
  }
  return acc;
}

template <int W>
struct FloatLanes {
  typedef float V __attribute__((vector_size(4 * W)));
};
typedef float F4 __attribute__((vector_size(16)));

[[gnu::always_inline]] inline F4 load4(const kv::le_f32* p) {
  F4 v;
  std::memcpy(&v, p, sizeof v);  // little-endian storage
  return v;
}

// Dimensions i..i+3 of Gaussians k..k+W-1 as four vectors, vector j holding dimension i + j
// (lane l: Gaussian k + l). Eight lanes take rows k..k+3 in the low and k+4..k+7 in the high
// half and transpose each half alike.
template <int W>
[[gnu::always_inline]] inline void block(const kv::le_f32* rows, u64 stride, u64 i, typename FloatLanes<W>::V* c) {
  using V = typename FloatLanes<W>::V;
  V r[4];
  for (int j = 0; j < 4; ++j) {
    if constexpr (W == 4) {
      r[j] = load4(rows + j * stride + i);
    } else {
      r[j] = __builtin_shufflevector(load4(rows + j * stride + i), load4(rows + (j + 4) * stride + i), 0, 1, 2, 3, 4,
                                     5, 6, 7);
    }
  }
  if constexpr (W == 4) {
    const V t0 = __builtin_shufflevector(r[0], r[1], 0, 4, 1, 5), t1 = __builtin_shufflevector(r[0], r[1], 2, 6, 3, 7);
    const V t2 = __builtin_shufflevector(r[2], r[3], 0, 4, 1, 5), t3 = __builtin_shufflevector(r[2], r[3], 2, 6, 3, 7);
    c[0] = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
    c[1] = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
    c[2] = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
    c[3] = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
  } else {
    const V t0 = __builtin_shufflevector(r[0], r[1], 0, 8, 1, 9, 4, 12, 5, 13);
    const V t1 = __builtin_shufflevector(r[0], r[1], 2, 10, 3, 11, 6, 14, 7, 15);
    const V t2 = __builtin_shufflevector(r[2], r[3], 0, 8, 1, 9, 4, 12, 5, 13);
    const V t3 = __builtin_shufflevector(r[2], r[3], 2, 10, 3, 11, 6, 14, 7, 15);
    c[0] = __builtin_shufflevector(t0, t2, 0, 1, 8, 9, 4, 5, 12, 13);
    c[1] = __builtin_shufflevector(t0, t2, 2, 3, 10, 11, 6, 7, 14, 15);
    c[2] = __builtin_shufflevector(t1, t3, 0, 1, 8, 9, 4, 5, 12, 13);
    c[3] = __builtin_shufflevector(t1, t3, 2, 3, 10, 11, 6, 7, 14, 15);
  }
}

// Dimensions i..i+n-1 (n <= 4) added to each of G groups of W Gaussians from k; the groups'
// chains are independent, so their additions overlap.
template <int W, int G>
[[gnu::always_inline]] inline void add_block(const DiagonalGaussiansF& g, u64 k, const float* frame, u64 i, u64 n,
                                             typename FloatLanes<W>::V* acc) {
  using V = typename FloatLanes<W>::V;
  for (int q = 0; q < G; ++q) {
    V m[4], v[4];
    const u64 row = (k + static_cast<u64>(q) * W) * g.stride;
    block<W>(g.means + row, g.stride, i, m);
    block<W>(g.invvars + row, g.stride, i, v);
    for (u64 j = 0; j < n; ++j) {
      const V d = m[j] - frame[i + j];
      acc[q] += v[j] * (d * d);
    }
  }
}

// Sums of the G * W Gaussians from k, each in dimension order; the rows' padding is read but
// never summed.
template <int W, int G>
[[gnu::always_inline]] inline void sums(const DiagonalGaussiansF& g, u64 k, const float* frame, float* out) {
  using V = typename FloatLanes<W>::V;
  V acc[G];
  std::memcpy(acc, g.weight_gconst + k, sizeof acc);
  u64 i = 0;
  for (; i + 4 <= g.dim; i += 4) add_block<W, G>(g, k, frame, i, 4, acc);
  if (i < g.dim) add_block<W, G>(g, k, frame, i, g.dim - i, acc);
  std::memcpy(out, acc, sizeof acc);
}

template <int W, int G>
[[gnu::always_inline]] inline float best_f(const DiagonalGaussiansF& g, const float* frame, float best) {
  u64 k = 0;
  float s[G * W];
  for (; k + G * W <= g.count; k += G * W) {
    sums<W, G>(g, k, frame, s);
    for (float a : s) keep_smaller(best, a);
  }
  for (; k + W <= g.count; k += W) {
    sums<W, 1>(g, k, frame, s);
    for (int l = 0; l < W; ++l) keep_smaller(best, s[l]);
  }
  for (; k < g.count; ++k) keep_smaller(best, plain_sum_f(g, k, frame));
  return best;
}

float best_f_baseline(const DiagonalGaussiansF& g, const float* frame, float best) { return best_f<4, 2>(g, frame, best); }

#if KV_HAVE_AVX2_PATH
__attribute__((target("avx2"))) float best_f_avx2(const DiagonalGaussiansF& g, const float* frame, float best) {
  return best_f<8, 2>(g, frame, best);
}
#endif

}  // namespace

float best_diagonal_distance_f(const DiagonalGaussiansF& g, const float* frame, float best) {
  return KV_DISPATCH(best_f_avx2(g, frame, best), best_f_baseline(g, frame, best));
}

}  // namespace gmm
