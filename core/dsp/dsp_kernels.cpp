// Audio kernels: the scalar ones and the baseline path of the float vector kernels.
#include "core/dsp/dsp_kernels.h"

#include <cmath>
#include <cstring>

#include "core/dsp/dsp_kernels_avx2.h"

#define KV_LANES_TARGET
#define KV_LANES_BYTES 16
#include "core/dsp/dsp_lanes.h"

namespace kv::dsp {

namespace {

// Truncates toward zero inside the range (-1.9 gives -1). The negated comparison is also true for
// NaN, which must be caught before the cast, where it would be undefined.
i16 clamp16(double v) {
  if (!(v > -32768.0)) return v != v ? 0 : -32768;  // NaN reads as 0
  if (v > 32767.0) return 32767;
  return static_cast<i16>(v);
}

i16 clamp16(float v) { return clamp16(static_cast<double>(v)); }

// Sample i of x, 0 past its n samples.
inline i16 at(const i16* x, u64 n, u64 i) { return i < n ? x[i] : 0; }

}  // namespace

u32 peak_magnitude(const i16* x, u32 n) {
  u32 peak = 0;
  for (u32 i = 0; i < n; ++i) {
    // Widening before the negation lets -32768 give 32768, which an i16 cannot hold.
    const u32 m = static_cast<u32>(x[i] < 0 ? -static_cast<i32>(x[i]) : x[i]);
    if (m > peak) peak = m;
  }
  return peak;
}

// Scales the peak to 8192, a quarter of full scale: with a peak of 1000, the sample 1000 becomes
// 1000 * 32768 / 4000 = 8192. The product is at most 2^30 in magnitude, so it fits an i32. Silence
// is left as it is.
void peak_normalise(i16* x, u32 n) {
  const u32 peak = peak_magnitude(x, n);
  if (peak == 0) return;
  const i32 div = static_cast<i32>(4 * peak);
  for (u32 i = 0; i < n; ++i) x[i] = static_cast<i16>(static_cast<i32>(x[i]) * 32768 / div);
}

// `work` must hold 2 n floats: the first n receive the sums, the next n the samples as floats.
// Taps beyond n are dropped before the kernel runs.
void conv_every16(const i16* x, u32 n, const float* h, u32 taps, i16* out, float* work) {
  if (n == 0) return;
  float* acc = work;
  float* xf = work + n;
  for (u32 i = 0; i < n; ++i) xf[i] = static_cast<float>(x[i]);
  const u32 m = n < taps ? n : taps;
  KV_DISPATCH(kv::avx2::conv_every16(xf, n, h, m, acc), dsp_lanes::conv_every16_entry(xf, n, h, m, acc));
  for (u32 k = 0; k < n; ++k) out[k] = clamp16(acc[k]);
}

void level_shift(const i16* x, u32 n, i16* out, LevelGainRule rule) {
  const u32 peak = peak_magnitude(x, n);
  if (peak == 0) {
    for (u32 i = 0; i < n; ++i) out[i] = 0;
    return;
  }
  // The peak's level in dB picks the shift: quiet input is raised, loud input lowered. A peak of
  // 16384 is about -6.02 dB, so the shift is -10 dB, the gain about 0.316 and the new peak 5181.
  const double level = 20.0 * std::log10(static_cast<double>(peak) / 32767.0);
  auto shiftFor = [](double l) { return l <= -20.0 ? 10.0 : (l <= -15.0 ? 5.0 : (l <= -10.0 ? -5.0 : -10.0)); };
  // The two rules differ only in where values round to float: here the target is float and the
  // final product double, below it is the reverse. Merging them could change output samples.
  if (rule == LevelGainRule::kTargetInFloat) {
    const float l = static_cast<float>(level);
    const float target = l + static_cast<float>(shiftFor(l));
    const float q = static_cast<float>(std::pow(10.0, static_cast<double>(target) / 20.0)) / static_cast<float>(peak);
    const double g = static_cast<double>(q) * 32767.0;
    for (u32 i = 0; i < n; ++i) out[i] = clamp16(g * static_cast<double>(x[i]));
  } else {
    const double target = level + shiftFor(level);
    const float q = static_cast<float>(std::pow(10.0, target / 20.0)) / static_cast<float>(peak);
    const float g = q * 32767.0f;
    for (u32 i = 0; i < n; ++i) out[i] = clamp16(g * static_cast<float>(x[i]));
  }
}

u32 best_lag(const i16* a, u64 aAvail, const i16* b, u32 count) {
  // Window of a and b as doubles on the stack in blocks; the lag sums need the whole window,
  // so a large count goes through a heap copy.
  constexpr u32 kStack = 256;
  // The window of `a` is count + 175 samples, the margin aStack also has; places past aAvail read
  // as 0. In the heap form, b follows a in one block.
  const u64 span = 159u + static_cast<u64>(count) + 16u;
  double aStack[kStack + 175];
  double bStack[kStack];
  double* ad = aStack;
  double* bd = bStack;
  double* heap = nullptr;
  if (count > kStack) {
    heap = new double[span + count];
    ad = heap;
    bd = heap + span;
  }
  for (u64 i = 0; i < span; ++i) ad[i] = static_cast<double>(at(a, aAvail, i));
  for (u32 i = 0; i < count; ++i) bd[i] = static_cast<double>(b[i]);
  const u32 lag = KV_DISPATCH(kv::avx2::best_lag(ad, bd, count), dsp_lanes::best_lag_entry(ad, bd, count));
  delete[] heap;
  return lag;
}

// Output length n / f, cut to a whole number: 32000 samples at 1.25 give 25600. A NaN, zero or
// negative quotient gives 0, and the upper test keeps the cast in range.
u32 tempo_capacity(u32 n, float f) {
  const float c = static_cast<float>(n) / f;
  if (!(c > 0.0f)) return 0;
  if (c >= 4294967296.0f) return 0;  // no finite count (a zero or tiny factor)
  return static_cast<u32>(c);
}

// Each round writes 720 samples: an 80-sample cross-fade, then 640 copied. `out` needs
// tempo_capacity(n, f) samples; the count returned may be smaller, as the loop stops when the
// source runs short.
u32 tempo_overlap_add(const i16* x, u32 n, float f, i16* out) {
  if (n < 800) return 0;
  const u32 cap = tempo_capacity(n, f);
  u32 pos = cap < 720 ? cap : 720;
  std::memcpy(out, x, pos * sizeof(i16));
  i16 overlap[80];
  std::memcpy(overlap, x + 720, sizeof overlap);
  for (u64 k = 1; pos < cap; ++k) {
    // The read position comes from k each time, so lags do not add up. At f = 1.25 the first round
    // starts its search at sample 900.
    const float af = static_cast<float>(k * 720) * f;
    if (!(af >= 0.0f) || af >= 4294967296.0f) break;
    const u64 a = static_cast<u64>(af);
    if (a + 800 > n) break;
    const u64 p = a + best_lag(x + a, n - a, overlap, 80);
    const u32 cross = cap - pos < 80 ? cap - pos : 80;
    for (u32 i = 0; i < cross; ++i) {
      // 0.0125 is 1/80, so the two weights sum to one: the saved tail counts fully at i = 0 and by
      // half at i = 40.
      const float v = static_cast<float>(80 - i) * 0.0125f * static_cast<float>(overlap[i]) +
                      static_cast<float>(i) * 0.0125f * static_cast<float>(x[p + i]);
      out[pos + i] = clamp16(v);
    }
    pos += cross;
    const u32 copy = cap <= pos + 640 ? cap - pos : 640;
    for (u32 i = 0; i < copy; ++i) out[pos + i] = at(x, n, p + 80 + i);
    pos += copy;
    // Saves the samples that would have followed the copied part, so the next cross-fade starts
    // where this block left off.
    for (u32 i = 0; i < 80; ++i) overlap[i] = at(x, n, p + 720 + i);
  }
  return pos;
}

bool noise_mix(const i16* s, u32 n, const i16* v, u32 m, float snr, i16* out) {
  if (m < n) return false;
  double ss = 0.0, vv = 0.0;
  for (u32 i = 0; i < n; ++i) ss += static_cast<double>(s[i]) * s[i];
  for (u32 i = 0; i < m; ++i) vv += static_cast<double>(v[i]) * v[i];
  const double ps = 10.0 * std::log10(ss / n);
  const double pn = 10.0 * std::log10(vv / m);
  // Gain that puts the noise `snr` dB below the signal: 60 dB of signal, 40 dB of noise and an snr
  // of 6 give 10^(14/20), about 5.01. Noise power is taken over all m samples though only n are
  // mixed.
  const double g = std::pow(10.0, (ps - static_cast<double>(snr) - pn) / 20.0);
  if (vv == 0.0 || !std::isfinite(g)) {
    std::memcpy(out, s, static_cast<u64>(n) * sizeof(i16));
    return true;
  }
  for (u32 i = 0; i < n; ++i) out[i] = clamp16(g * static_cast<double>(v[i]) + static_cast<double>(s[i]));
  return true;
}

// Returns floor(n U / D), or 0 to refuse the job: 32000 * 13 / 14 gives 29714. A maxSamples of 0
// means no limit.
u32 pitch_shift_length(u32 n, const double* h, u32 taps, u32 up, u32 down, const PitchShiftRule& rule) {
  if (h == nullptr || taps == 0 || up == 0 || down == 0 || n == 0) return 0;
  const u64 total = static_cast<u64>(n) * up;
  if (total > 0xFFFFFFFFu || total < down) return 0;
  const u64 len = total / down;
  if (rule.maxSamples != 0 && (n > rule.maxSamples || len > rule.maxSamples)) return 0;
  return static_cast<u32>(len);
}

namespace {

// One output of the resampler at up-sampled position k (k < (n - 1) U): the taps j = k mod U,
// k mod U + U, ... up to min(k, taps - 1), each on sample (k - j) / U.
inline double pitch_term_sum(const double* xd, u64 k, const double* h, u32 taps, u32 up) {
  const u64 last = k < taps - 1u ? k : taps - 1u;
  double acc = 0.0;
  u64 q = k / up;
  // With U = 13 and k = 28, taps 2, 15 and 28 meet samples 2, 1 and 0. The last --q may wrap below
  // zero, but j has then passed k and the loop ends.
  for (u64 j = k % up; j <= last; j += up, --q) acc = acc + h[j] * xd[q];
  return acc;
}

inline i16 pitch_output(double acc, u32 down, bool clampFiltered16) {
  // Flooring comes before the multiplication by D, so the order matters: 100.9 with D = 14 gives
  // 1400, not 1412.
  const double y = std::floor(acc);
  const double yk = clampFiltered16 ? static_cast<double>(clamp16(y)) : y;
  return clamp16(yk * static_cast<double>(down));
}

}  // namespace

// `xd` is scratch for n doubles and `out` needs pitch_shift_length samples; nothing is written
// when that length is 0.
void pitch_shift(const i16* x, u32 n, const double* h, u32 taps, u32 up, u32 down, const PitchShiftRule& rule,
                 i16* out, double* xd) {
  const u32 len = pitch_shift_length(n, h, taps, up, down, rule);
  if (len == 0) return;
  for (u32 i = 0; i < n; ++i) xd[i] = static_cast<double>(x[i]);
  const u64 live = static_cast<u64>(n - 1) * up;  // y is 0 from here on
  constexpr u32 kLanes = 8;
  const u64 chunk = static_cast<u64>(up) * kLanes;
  const u64 rowCount = down + (taps - 1u) / up + 3u;  // rows a chunk reads
  double* rows = len >= chunk ? new double[rowCount * kLanes] : nullptr;  // only chunks read rows
  u64 i = 0;
  // With U = 13, D = 14 and 420 taps, outputs 0 to 29 go singly, because 29 * 14 = 406 is below
  // 419; chunks of 104 start at output 30. The leftover end also goes singly.
  while (i < len) {
    // A chunk of 8 U outputs that all use every tap of their phase: the outputs p, p + U, ...
    // share a phase, so eight independent sums run side by side.
    if (i * down >= taps - 1u && i + chunk <= len && (i + chunk - 1) * down < live) {
      // Rows of eight samples xd[q + l D], l < 8: one row feeds the eight sums of a tap.
      const u64 qmin = (i * down - (taps - 1u)) / up;
      // The chunk test keeps the furthest sample read, qmax + 7 D, below n - 1.
      const u64 qmax = ((i + up - 1) * down) / up;
      for (u64 q = qmin; q <= qmax; ++q)
        for (u32 l = 0; l < kLanes; ++l) rows[(q - qmin) * kLanes + l] = xd[q + static_cast<u64>(l) * down];
      for (u64 p = i; p < i + up; ++p) {
        const u64 kk = p * down;
        // Row of the newest sample, the one that meets the phase's first tap. Moving on by U
        // outputs moves k by U D, so the tap stays the same and the sample moves by D, which is
        // the lane spacing of the rows.
        const u64 top = kk / up - qmin;
        double acc[kLanes];
        KV_DISPATCH(kv::avx2::pitch_lanes(rows, top, kk % up, taps, up, h, acc),
                    dsp_lanes::pitch_lanes_entry(rows, top, kk % up, taps, up, h, acc));
        for (u32 l = 0; l < kLanes; ++l)
          out[p + static_cast<u64>(l) * up] = pitch_output(acc[l], down, rule.clampFiltered16);
      }
      i += chunk;
      continue;
    }
    const u64 k = i * down;
    out[i] = k < live ? pitch_output(pitch_term_sum(xd, k, h, taps, up), down, rule.clampFiltered16) : 0;
    ++i;
  }
  delete[] rows;
}

// out[0] belongs to sample `from`, and x[from - 1] must be readable. A non-finite c takes the
// plain loop, where NaN becomes -32768, unlike the 0 of clamp16.
void preemphasis(const i16* x, u32 from, u32 to, float c, float* out) {
  if (!std::isfinite(c)) {
    for (u32 i = from; i < to; ++i) {
      const float v = static_cast<float>(x[i]) - c * static_cast<float>(x[i - 1]);
      out[i - from] = !(v > -32768.0f) ? -32768.0f : (v > 32767.0f ? 32767.0f : static_cast<float>(static_cast<i32>(v)));
    }
    return;
  }
  KV_DISPATCH(kv::avx2::preemphasis(x, from, to, c, out), dsp_lanes::preemphasis_entry(x, from, to, c, out));
}

// Both paths fill the same eight-float array, although the baseline vectors have four lanes.
void fir_square_sums(const float* w, u32 outputs, const float* h, u32 taps, float lanes[8]) {
  KV_DISPATCH(kv::avx2::fir_square_sums(w, outputs, h, taps, lanes),
              dsp_lanes::fir_square_sums_entry(w, outputs, h, taps, lanes));
}

}  // namespace kv::dsp
