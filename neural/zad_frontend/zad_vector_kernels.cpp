#include "neural/zad_frontend/zad_vector_kernels.h"

#include "core/fixed/fixed_approx.h"
#include "core/fixed/fixed_basic.h"
#include "core/signal/frontend_kernels.h"
#include "neural/zad_frontend/zad_vector_kernels_avx2.h"

#define KV_LANES_TARGET
#define KV_LANES_BYTES 16
#include "neural/zad_frontend/zad_magnitude_lanes.h"

namespace {

using namespace kv::fx::detail;

constexpr u32 kPowerBins = 256;  // the block of kenvarLib_get_power_spectrum

// v shifted right by shift (left by -shift when negative), exactly.
i128 shift_exact(i128 v, i32 shift) {
  if (shift >= 0) return shift >= 127 ? (v < 0 ? -1 : 0) : v >> shift;
  if (v == 0) return 0;
  // Beyond 64 places any non-zero 64-bit value leaves the 32-bit range anyway.
  const int up = shift < -64 ? 64 : -shift;
  return v * (static_cast<i128>(1) << up);
}

}  // namespace

extern "C" {

void zad_complex_vector_mag_i(i32* out, const i32* in, u32 n) {
  // Whole blocks of 256 bins through the core's power spectrum (the same rule), the rest here.
  // In place each block's powers land on pairs that have been read.
  u32 i = 0;
  for (; i + kPowerBins <= n; i += kPowerBins)
    kenvarLib_get_power_spectrum(reinterpret_cast<const i64*>(in + 2 * i), reinterpret_cast<u32*>(out + i));
  u32 ov = 0;
  for (; i < n; ++i) {
    const i64 re = in[2 * i] >> 8, im = in[2 * i + 1] >> 8;
    const i64 p = re * re + im * im;
    ov |= p > kS32Max;
    out[i] = static_cast<i32>(p > kS32Max ? kS32Max : p);
  }
  bool flag = false;
  const u32 done =
      KV_DISPATCH(kv::avx2::zad_sqrt_41_36_blocks(out, n, flag), zad_lanes::sqrt_41_36_blocks(out, n, flag));
  raise_if(ov | static_cast<u32>(flag));
  for (u32 k = done; k < n; ++k) out[k] = sqrt_compute(out[k], 41, 36);
}

i32 zad_vector_dot_i(const i32* a, const i32* b, i32 shift, u32 n) {
  i64 acc = 0;
  for (u32 i = 0; i < n; ++i) acc = add64w(acc, i64{a[i]} * b[i]);
  return sat32_wide(shift_exact(acc, shift));
}

void zad_vector_mul_vector_inplace_i(i32* a, const i32* b, i32 shift, u32 n) {
  for (u32 i = 0; i < n; ++i) a[i] = sat32_wide(shift_exact(i128{i64{a[i]} * b[i]}, shift));
}

void zad_vector_quantize_s8(i8* out, const i32* in, i32 offset, i32 scale, i32 shift, i32 low, i32 high, u32 n) {
  const i128 half = shift > 0 && shift < 127 ? static_cast<i128>(1) << (shift - 1) : 0;
  for (u32 i = 0; i < n; ++i) {
    const i64 q = i64{sat32_wide(shift_exact(i128{i64{in[i]} * scale} + half, shift))} + offset;
    out[i] = static_cast<i8>(q < low ? low : q > high ? high : q);
  }
}

}  // extern "C"
