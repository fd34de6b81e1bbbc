// Vector bodies of the float audio kernels. Included once per kernel path with KV_LANES_TARGET
// (the path's target attribute, or nothing) and KV_LANES_BYTES (16 or 32) defined; everything is
// internal and always inlined. Each lane computes one output in the same order as the scalar
// form, so every path gives the same bits.
#pragma once

#if !defined(KV_LANES_TARGET) || !defined(KV_LANES_BYTES)
#error "define KV_LANES_TARGET and KV_LANES_BYTES first"
#endif

#include "kenvar/kenvar_types.h"

#pragma GCC diagnostic ignored "-Wpsabi"

#define KV_DSP_LANE [[gnu::always_inline]] inline KV_LANES_TARGET

namespace {
namespace dsp_lanes {

typedef float VF __attribute__((vector_size(KV_LANES_BYTES)));
typedef double VD __attribute__((vector_size(KV_LANES_BYTES)));
typedef float VFH __attribute__((vector_size(KV_LANES_BYTES / 2)));  // as many lanes as VD
constexpr int kWF = KV_LANES_BYTES / 4;
constexpr int kWD = KV_LANES_BYTES / 8;

template <class V, class T>
KV_DSP_LANE V loadu(const T* p) {
  V v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}
template <class V, class T>
KV_DSP_LANE void storeu(T* p, V v) {
  __builtin_memcpy(p, &v, sizeof v);
}

// Groups of 8 outputs: lanes[k % 8] gets y[k]^2.
KV_LANES_TARGET inline void fir_square_sums_entry(const float* w, u32 outputs, const float* h, u32 taps,
                                                  float lanes[8]) {
  constexpr int G = 8 / kWF;
  VF sums[G];
  for (int g = 0; g < G; ++g) sums[g] = loadu<VF>(lanes + g * kWF);
  u32 k = 0;
  for (; k + 8 <= outputs; k += 8) {
    VF acc[G] = {};
    const float* base = w + k + taps - 1;
    for (u32 j = 0; j < taps; ++j) {
      const VF hj = VF{} + h[j];
      for (int g = 0; g < G; ++g) acc[g] = acc[g] + hj * loadu<VF>(base - j + g * kWF);
    }
    for (int g = 0; g < G; ++g) sums[g] = sums[g] + acc[g] * acc[g];
  }
  for (int g = 0; g < G; ++g) storeu(lanes + g * kWF, sums[g]);
  for (; k < outputs; ++k) {
    float y = 0.0f;
    for (u32 j = 0; j < taps; ++j) y = y + h[j] * w[k - j + taps - 1];
    lanes[k % 8] = lanes[k % 8] + y * y;
  }
}

// acc[k] = sum of h[j] xf[k - j], j = 0, 16, ... < m, j <= k, ascending j; blocks of outputs
// stay in the first-level cache while every tap passes over them.
KV_LANES_TARGET inline void conv_every16_entry(const float* xf, u32 n, const float* h, u32 m, float* acc) {
  constexpr u32 kBlock = 2048;
  for (u32 k0 = 0; k0 < n; k0 += kBlock) {
    const u32 k1 = n - k0 < kBlock ? n : k0 + kBlock;
    for (u32 k = k0; k < k1; ++k) acc[k] = 0.0f;
    for (u32 j = 0; j < m; j += 16) {
      if (j >= k1) break;
      const float hjs = h[j];
      const VF hj = VF{} + hjs;
      u32 k = k0 > j ? k0 : j;
      for (; k + kWF <= k1; k += kWF) storeu(acc + k, loadu<VF>(acc + k) + hj * loadu<VF>(xf + k - j));
      for (; k < k1; ++k) acc[k] = acc[k] + hjs * xf[k - j];
    }
  }
}

// Lag search over a (160 + count - 1 doubles) and b (count doubles): eight lags at a time, each
// lane summing its squares in float (the double sum rounded to float at every step).
KV_LANES_TARGET inline u32 best_lag_entry(const double* a, const double* b, u32 count) {
  constexpr int G = 8 / kWD;
  float best = 2147483648.0f;
  u32 bestLag = 0;
  for (u32 l0 = 0; l0 < 160; l0 += 8) {
    VD sums[G] = {};
    for (u32 i = 0; i < count; ++i) {
      const VD bi = VD{} + b[i];
      for (int g = 0; g < G; ++g) {
        const VD d = loadu<VD>(a + l0 + i + g * kWD) - bi;
        const VD s = sums[g] + d * d;
        sums[g] = __builtin_convertvector(__builtin_convertvector(s, VFH), VD);
      }
    }
    for (int g = 0; g < G; ++g)
      for (int t = 0; t < kWD; ++t) {
        const float s = static_cast<float>(sums[g][t]);
        if (s < best) {
          best = s;
          bestLag = l0 + static_cast<u32>(g * kWD + t);
        }
      }
  }
  return bestLag;
}

}  // namespace dsp_lanes
}  // namespace
