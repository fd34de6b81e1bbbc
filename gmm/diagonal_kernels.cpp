// Diagonal-covariance user Gaussians: the best (smallest) weighted distance over a state's
// Gaussians, exact in 32-bit lanes, with a baseline (four lanes) and an AVX2 (eight lanes) path.
//
// Per dimension: diff = (mean >> 1) - (frame >> 1) lies in [-32767, 32767], so it never
// saturates; the 46-bit term invvar * diff^2 >> 23 is formed exactly from 16x16-bit products
// (diff^2 = a * 2^15 + b gives (invvar * a + (invvar * b >> 15)) >> 8); the term saturates to
// 16 bits (raising the overflow flag) and the sum wraps at 32 bits.
#include <cstring>

#include "core/kernel_path.h"
#include "gmm/gmm_score.h"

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

}  // namespace gmm
