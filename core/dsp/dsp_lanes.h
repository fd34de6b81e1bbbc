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

// Groups of 8 outputs: lanes[k % 8] gets y[k]^2, in k order per lane.
KV_LANES_TARGET inline void fir_square_sums_entry(const float* w, u32 outputs, const float* h, u32 taps,
                                                  float lanes[8]) {
  constexpr int G = 8 / kWF;
  VF sums[G];
  for (int g = 0; g < G; ++g) sums[g] = loadu<VF>(lanes + g * kWF);
  u32 k = 0;
  // 32 outputs at a time in named accumulators (an array of them stays in memory).
  for (; k + 32 <= outputs; k += 32) {
    const float* base = w + k + taps - 1;
#if KV_LANES_BYTES == 32
    VF a0{}, a1{}, a2{}, a3{};
    for (u32 j = 0; j < taps; ++j) {
      const VF hj = VF{} + h[j];
      const float* p = base - j;
      a0 = a0 + hj * loadu<VF>(p);
      a1 = a1 + hj * loadu<VF>(p + 8);
      a2 = a2 + hj * loadu<VF>(p + 16);
      a3 = a3 + hj * loadu<VF>(p + 24);
    }
    sums[0] = sums[0] + a0 * a0;
    sums[0] = sums[0] + a1 * a1;
    sums[0] = sums[0] + a2 * a2;
    sums[0] = sums[0] + a3 * a3;
#else
    VF a0{}, a1{}, a2{}, a3{}, a4{}, a5{}, a6{}, a7{};
    for (u32 j = 0; j < taps; ++j) {
      const VF hj = VF{} + h[j];
      const float* p = base - j;
      a0 = a0 + hj * loadu<VF>(p);
      a1 = a1 + hj * loadu<VF>(p + 4);
      a2 = a2 + hj * loadu<VF>(p + 8);
      a3 = a3 + hj * loadu<VF>(p + 12);
      a4 = a4 + hj * loadu<VF>(p + 16);
      a5 = a5 + hj * loadu<VF>(p + 20);
      a6 = a6 + hj * loadu<VF>(p + 24);
      a7 = a7 + hj * loadu<VF>(p + 28);
    }
    sums[0] = sums[0] + a0 * a0;
    sums[1] = sums[1] + a1 * a1;
    sums[0] = sums[0] + a2 * a2;
    sums[1] = sums[1] + a3 * a3;
    sums[0] = sums[0] + a4 * a4;
    sums[1] = sums[1] + a5 * a5;
    sums[0] = sums[0] + a6 * a6;
    sums[1] = sums[1] + a7 * a7;
#endif
  }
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

// acc[k] = sum of h[j] xf[k - j], j = 0, 16, ... < m, j <= k, ascending j. 32 outputs at a time
// in named accumulators over the taps every one of them takes (j <= the block's first output),
// then the at most two later taps the block's later outputs also take.
KV_LANES_TARGET inline void conv_every16_entry(const float* xf, u32 n, const float* h, u32 m, float* acc) {
  u32 k0 = 0;
  for (; k0 + 32 <= n; k0 += 32) {
    const float* x = xf + k0;
#if KV_LANES_BYTES == 32
    VF a0{}, a1{}, a2{}, a3{};
    for (u32 j = 0; j < m && j <= k0; j += 16) {
      const VF hj = VF{} + h[j];
      const float* p = x - j;
      a0 = a0 + hj * loadu<VF>(p);
      a1 = a1 + hj * loadu<VF>(p + 8);
      a2 = a2 + hj * loadu<VF>(p + 16);
      a3 = a3 + hj * loadu<VF>(p + 24);
    }
    storeu(acc + k0, a0);
    storeu(acc + k0 + 8, a1);
    storeu(acc + k0 + 16, a2);
    storeu(acc + k0 + 24, a3);
#else
    VF a0{}, a1{}, a2{}, a3{}, a4{}, a5{}, a6{}, a7{};
    for (u32 j = 0; j < m && j <= k0; j += 16) {
      const VF hj = VF{} + h[j];
      const float* p = x - j;
      a0 = a0 + hj * loadu<VF>(p);
      a1 = a1 + hj * loadu<VF>(p + 4);
      a2 = a2 + hj * loadu<VF>(p + 8);
      a3 = a3 + hj * loadu<VF>(p + 12);
      a4 = a4 + hj * loadu<VF>(p + 16);
      a5 = a5 + hj * loadu<VF>(p + 20);
      a6 = a6 + hj * loadu<VF>(p + 24);
      a7 = a7 + hj * loadu<VF>(p + 28);
    }
    storeu(acc + k0, a0);
    storeu(acc + k0 + 4, a1);
    storeu(acc + k0 + 8, a2);
    storeu(acc + k0 + 12, a3);
    storeu(acc + k0 + 16, a4);
    storeu(acc + k0 + 20, a5);
    storeu(acc + k0 + 24, a6);
    storeu(acc + k0 + 28, a7);
#endif
    for (u32 j = (k0 / 16 + 1) * 16; j < m && j < k0 + 32; j += 16)
      for (u32 k = j; k < k0 + 32; ++k) acc[k] = acc[k] + h[j] * xf[k - j];
  }
  for (u32 k = k0; k < n; ++k) {
    float a = 0.0f;
    for (u32 j = 0; j < m && j <= k; j += 16) a = a + h[j] * xf[k - j];
    acc[k] = a;
  }
}

typedef short VS __attribute__((vector_size(KV_LANES_BYTES / 2)));  // as many lanes as VF
typedef int VI __attribute__((vector_size(KV_LANES_BYTES)));

// out[i - from] = x[i] - c x[i - 1] in float, saturated to 16 bits and truncated, from >= 1; c
// finite.
KV_LANES_TARGET inline void preemphasis_entry(const i16* x, u32 from, u32 to, float c, float* out) {
  const VF lo = VF{} - 32768.0f, hi = VF{} + 32767.0f, vc = VF{} + c;
  u32 i = from;
  for (; i + kWF <= to; i += kWF) {
    const VF cur = __builtin_convertvector(loadu<VS>(x + i), VF);
    const VF prev = __builtin_convertvector(loadu<VS>(x + i - 1), VF);
    VF v = cur - vc * prev;
    v = v < lo ? lo : v;
    v = v > hi ? hi : v;
    storeu(out + (i - from), __builtin_convertvector(__builtin_convertvector(v, VI), VF));
  }
  for (; i < to; ++i) {
    float v = static_cast<float>(x[i]) - c * static_cast<float>(x[i - 1]);
    v = v < -32768.0f ? -32768.0f : (v > 32767.0f ? 32767.0f : v);
    out[i - from] = static_cast<float>(static_cast<i32>(v));
  }
}

// Eight pitch-shift sums side by side: acc[l] = sum over j = r, r + U, ... < taps of
// h[j] rows[(top - t) 8 + l], t the tap's step, in ascending j.
KV_LANES_TARGET inline void pitch_lanes_entry(const double* rows, u64 top, u64 r, u32 taps, u32 up, const double* h,
                                              double acc[8]) {
#if KV_LANES_BYTES == 32
  VD a0{}, a1{};
  u64 t = 0;
  for (u64 j = r; j < taps; j += up, ++t) {
    const VD hj = VD{} + h[j];
    const double* row = rows + (top - t) * 8;
    a0 = a0 + hj * loadu<VD>(row);
    a1 = a1 + hj * loadu<VD>(row + 4);
  }
  storeu(acc, a0);
  storeu(acc + 4, a1);
#else
  VD a0{}, a1{}, a2{}, a3{};
  u64 t = 0;
  for (u64 j = r; j < taps; j += up, ++t) {
    const VD hj = VD{} + h[j];
    const double* row = rows + (top - t) * 8;
    a0 = a0 + hj * loadu<VD>(row);
    a1 = a1 + hj * loadu<VD>(row + 2);
    a2 = a2 + hj * loadu<VD>(row + 4);
    a3 = a3 + hj * loadu<VD>(row + 6);
  }
  storeu(acc, a0);
  storeu(acc + 2, a1);
  storeu(acc + 4, a2);
  storeu(acc + 6, a3);
#endif
}

// sum + d^2 in double, held as a float.
KV_DSP_LANE VD round_to_float(VD sum, VD d) {
  return __builtin_convertvector(__builtin_convertvector(sum + d * d, VFH), VD);
}

// Lag search over a (160 + count - 1 doubles) and b (count doubles): sixteen lags at a time,
// each lane summing its squares in float (the double sum rounded to float at every step).
KV_LANES_TARGET inline u32 best_lag_entry(const double* a, const double* b, u32 count) {
  constexpr int kLags = 16;
  constexpr int G = kLags / kWD;
  float best = 2147483648.0f;
  u32 bestLag = 0;
  for (u32 l0 = 0; l0 < 160; l0 += kLags) {
    VD sums[G];
#if KV_LANES_BYTES == 32
    VD s0{}, s1{}, s2{}, s3{};
    for (u32 i = 0; i < count; ++i) {
      const VD bi = VD{} + b[i];
      const double* p = a + l0 + i;
      s0 = round_to_float(s0, loadu<VD>(p) - bi);
      s1 = round_to_float(s1, loadu<VD>(p + 4) - bi);
      s2 = round_to_float(s2, loadu<VD>(p + 8) - bi);
      s3 = round_to_float(s3, loadu<VD>(p + 12) - bi);
    }
    sums[0] = s0, sums[1] = s1, sums[2] = s2, sums[3] = s3;
#else
    VD s0{}, s1{}, s2{}, s3{}, s4{}, s5{}, s6{}, s7{};
    for (u32 i = 0; i < count; ++i) {
      const VD bi = VD{} + b[i];
      const double* p = a + l0 + i;
      s0 = round_to_float(s0, loadu<VD>(p) - bi);
      s1 = round_to_float(s1, loadu<VD>(p + 2) - bi);
      s2 = round_to_float(s2, loadu<VD>(p + 4) - bi);
      s3 = round_to_float(s3, loadu<VD>(p + 6) - bi);
      s4 = round_to_float(s4, loadu<VD>(p + 8) - bi);
      s5 = round_to_float(s5, loadu<VD>(p + 10) - bi);
      s6 = round_to_float(s6, loadu<VD>(p + 12) - bi);
      s7 = round_to_float(s7, loadu<VD>(p + 14) - bi);
    }
    sums[0] = s0, sums[1] = s1, sums[2] = s2, sums[3] = s3, sums[4] = s4, sums[5] = s5, sums[6] = s6, sums[7] = s7;
#endif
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
