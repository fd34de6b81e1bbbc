/*
 * Turns a frame of samples into cepstral coefficients in integer arithmetic. The frame is centred,
 * pre-emphasised and windowed in place; complex bins then become power, power becomes 22
 * overlapping bands, and the bands are replaced by their logarithms. The DCT and get_c0 both read
 * those log bands without changing them, so their order is free, while the weighting comes after
 * the DCT. Kernels that clamp gather the fact in a local ov and pass it to raise_if once at the
 * end.
 */
#include "core/frontend_kernels.h"

#include "core/fixed_approx.h"
#include "core/fixed_basic.h"

namespace {

using namespace kv::fx;

constexpr int kBins = 256;
constexpr int kBands = 22;
constexpr int kCepstra = 12;

using detail::raise_if;
// Callers widen to i64 before adding or multiplying, so the exact result reaches the clamp instead
// of wrapping first.
inline i32 sat32(i64 v, u32& ov) { return detail::sat32_into(v, ov); }
inline i16 sat16(i64 v, u32& ov) { return detail::sat16_into(v, ov); }

}  // namespace

extern "C" {

// Works in place and returns the mean it removed. With n below 1 it returns 0 and leaves the frame
// untouched; otherwise window must hold n entries.
i32 kenvarLib_preprocess(i32* frame, i16 n, const i16* window) {
  if (n < 1) return 0;
  u32 ov = 0;
  i32 sum = 0;
  // The sum is clamped at every step, so after a clamp the result depends on the order of the
  // samples.
  for (int i = 0; i < n; ++i) sum = sat32(i64{sum} + frame[i], ov);
  const i32 mean = divide_int32(sum, n);
  for (int i = 0; i < n; ++i) frame[i] = sat32(i64{frame[i]} - mean, ov);
  // Pre-emphasis 7946/8192 (about 0.97), from the end so that x[i - 1] is still the input.
  for (int i = n - 1; i >= 1; --i) frame[i] = sat32(i64{frame[i]} - ((i64{frame[i - 1]} * 7946) >> 13), ov);
  // 246 is 8192 - 7946: the first sample has no predecessor and is treated as if it followed
  // itself, so 8192 becomes 246. This must come after the loop, which needs the unscaled frame[0]
  // for frame[1].
  frame[0] = static_cast<i32>((i64{frame[0]} * 246) >> 13);
  // A window value of 8192 stands for 1. The shift rounds down, so 4096 times -3 gives -2.
  for (int i = 0; i < n; ++i) frame[i] = sat32((i64{window[i]} * frame[i]) >> 13, ov);
  raise_if(ov);
  return mean;
}

void kenvarLib_get_power_spectrum(const i64* bins, u32* power) {
  u32 ov = 0;
  for (int k = 0; k < kBins; ++k) {
    // Dropping 8 bits keeps each part within 2^23 in magnitude, so the sum of the squares stays
    // within 2^47 and cannot overflow i64.
    const i64 re = s32_real_s64(bins[k]) >> 8, im = s32_imag_s64(bins[k]) >> 8;
    const i64 p = re * re + im * im;
    ov |= p > detail::kS32Max;
    // Capped at the signed maximum although the output is u32, because the filter bank casts it to
    // i32 for the square root. Two parts of 32768 after the shift give 2^31 and are clamped.
    power[k] = static_cast<u32>(p > detail::kS32Max ? detail::kS32Max : p);
  }
  raise_if(ov);
}

// Splits the magnitude of each bin between two neighbouring bands; the bands are zeroed first
// because the loop only accumulates.
void kenvarLib_get_filter_bank(const u32* power, i32* bands) {
  for (int b = 0; b < kBands; ++b) bands[b] = 0;
  u32 ov = 0;
  // Bins 0 and 256 carry no band.
  for (int k = 1; k < kBins; ++k) {
    const i32 mag = sqrt_compute(static_cast<i32>(power[k]), 41, 36);  // integer square root
    // The root of a capped power can reach 46340, so powers from 2^30 upwards are clamped to 32767
    // here.
    const i32 m = sat16(mag, ov);
    const i32 w = (aMelWeightL16Q15[k] * m) >> 3;
    // The rest goes to the next band, so w + r is exactly m * 4096 and rounding loses nothing.
    // With m = 100 and a weight of 16384, both are 204800.
    const i32 r = (m << 12) - w;
    // An index of -1 feeds only band 0 through r, and 21 feeds only the last band through w. The
    // table must not go below -1, as b + 1 is used as an index with only an upper check.
    const int b = aMelIndex[k];
    if (b >= 0) bands[b] = sat32(i64{bands[b]} + w, ov);
    if (b <= kBands - 2) bands[b + 1] = sat32(i64{bands[b + 1]} + r, ov);
  }
  raise_if(ov);
}

void kenvarLib_log_filter_bank(i32* bands) {
  // The cut at 128 also catches zero and negative bands, so log_compute only sees values of at
  // least 128.
  for (int b = 0; b < kBands; ++b) bands[b] = bands[b] < 128 ? 0 : log_compute(bands[b], 24, 20, 11356);
}

void kenvarLib_DCT(const i32* logbands, i16* cepstra) {
  u32 ov = 0;
  for (int i = 0; i < kCepstra; ++i) {
    i16 acc = 0;
    for (int j = 0; j < kBands; ++j) {
      // A table entry of 16384 and a log band of 1600 give a term of 100. Both the term and the
      // running sum are clamped, so the order of the bands matters once a clamp occurs.
      const i16 term = sat16((i64{logbands[j]} * aDctTableL16Q15[i][j]) >> 18, ov);
      acc = sat16(i32{acc} + term, ov);
    }
    cepstra[i] = acc;
  }
  raise_if(ov);
}

void kenvarLib_weight_cepstrum(i16* cepstra) {
  u32 ov = 0;
  // A window value of 2048 stands for 1: 3072 turns 100 into 150. The result replaces the input,
  // so a second call would weight it twice.
  for (int i = 0; i < kCepstra; ++i) cepstra[i] = sat16((i32{aCepsWindowL16Q11[i]} * cepstra[i]) >> 11, ov);
  raise_if(ov);
}

i16 kenvarLib_get_c0(const i32* logbands) {
  u32 ov = 0;
  i16 s = 0;  // 16-bit sum, wrapping
  // Only the clamp of a single band reaches ov; the sum wraps unreported, for example 30000 +
  // 10000 becomes -25536.
  for (int b = 0; b < kBands; ++b) s = static_cast<i16>(static_cast<u16>(s + sat16(logbands[b] >> 5, ov)));
  // Scales by 9880/8192, about 1.206, so 1000 gives 1206, while a sum of 28000 exceeds 16 bits and
  // is clamped.
  const i16 c0 = sat16((i32{s} * 9880) >> 13, ov);
  raise_if(ov);
  return c0;
}

}  // extern "C"
