// Audio kernels over raw 16-bit sample arrays shared by the enrollment mixers and the end-point
// detector: peak normalisation, every-16th-tap convolution, level shift, tempo overlap-add, noise
// mix, the pitch-shift resampler (polyphase: only the terms of non-zero up-samples and only the
// kept outputs) and the filtered frame energy. Where two callers give different results for the
// same operation the kernel takes the rule as an argument. None of them allocates unless it says
// so; output arrays are the caller's.
#pragma once

#include "kenvar/kenvar_types.h"

namespace kv::dsp {

// Largest sample magnitude (32768 for -32768); 0 for a silent or empty array.
u32 peak_magnitude(const i16* x, u32 n);
// In place: s * 32768 / (4 * peak), truncated, so the peak becomes 8192; silence stays silent.
void peak_normalise(i16* x, u32 n);

// out[k] = sum of h[j] x[k - j] over j = 0, 16, 32, ... with j < min(n, taps) and j <= k, in
// float in ascending j, truncated and clamped. work holds n floats (the accumulators) and xf n
// more (the samples as floats): 2n floats in all.
void conv_every16(const i16* x, u32 n, const float* h, u32 taps, i16* out, float* work);

// The float steps of the level-shift gain.
enum class LevelGainRule {
  kTargetInFloat,    // level and target in float, gain = float(10^(T/20)) / float(peak), times 32767.0 in double
  kQuotientInFloat,  // level in double, the quotient 10^(T/20) / peak and its product with 32767 in float
};
// Peak level moved by +10 dB (at or below -20 dBFS), +5 (to -15), -5 (to -10) or -10 dB.
void level_shift(const i16* x, u32 n, i16* out, LevelGainRule rule);

// Lag l in 0..159 with the smallest sum over i < count of (a[l + i] - b[i])^2 (squares in double,
// summed in float, the first minimum below 2^31 kept; 0 when none is below). a has aAvail
// readable samples; positions past them read as 0.
u32 best_lag(const i16* a, u64 aAvail, const i16* b, u32 count);

// Output capacity of the tempo change: (unsigned)(n / f) in float; 0 when that is not a positive
// count below 2^32 (a zero, negative, tiny or NaN factor).
u32 tempo_capacity(u32 n, float f);
// Overlap-add tempo change into out (capacity tempo_capacity(n, f) samples): 720-sample blocks
// of 80 cross-faded and 640 copied samples taken every 720 f input samples at the best-aligned
// lag. Reads past the input give 0; the output never passes the capacity. Answers the output
// count (0 when n < 800).
u32 tempo_overlap_add(const i16* x, u32 n, float f, i16* out);

// out[i] = s[i] + g v[i], g putting the noise at `snr` dB below the speech (noise power over all
// m samples), truncated and clamped. A silent noise, or a gain that is not finite, gives the
// speech. Answers false (nothing written) when m < n.
bool noise_mix(const i16* s, u32 n, const i16* v, u32 m, float snr, i16* out);

// Limits of the pitch-shift resampler that differ between its callers.
struct PitchShiftRule {
  u32 maxSamples;         // 0: none; else input and output counts above it give no output
  bool clampFiltered16;   // the filtered value is clamped to 16 bits before it is scaled by D
};
// Output count of the U/D resampler, 0 when it gives no output (null or empty filter, a zero
// factor or count, n U past 32 bits, n U < D, or past the rule's limit).
u32 pitch_shift_length(u32 n, const double* h, u32 taps, u32 up, u32 down, const PitchShiftRule& rule);
// out[i] = clamp(y[i D] D), y[k] = floor(sum of h[j] u[k - j], j <= min(k, taps - 1)) in double
// over the zero-stuffed u (u[i U] = x[i]), y[k] = 0 from (n - 1) U on. Only the terms of
// non-zero up-samples are summed, in ascending j: the same values as the direct form. out has
// pitch_shift_length samples; xd is scratch of n doubles. Allocates (D + taps / U + 3) x 8 doubles
// of its own.
void pitch_shift(const i16* x, u32 n, const double* h, u32 taps, u32 up, u32 down, const PitchShiftRule& rule,
                 i16* out, double* xd);

// Pre-emphasis of samples from .. to - 1 (from >= 1): out[i - from] = x[i] - c x[i - 1] in float,
// saturated to 16 bits and truncated toward zero (a non-finite c saturates by the sign rule of
// the scalar form: NaN gives -32768).
void preemphasis(const i16* x, u32 from, u32 to, float c, float* out);

// Sum of y[k]^2 for k < outputs, y[k] = sum over j < taps of h[j] w[k - j + taps - 1] in float in
// ascending j; the squares go to lanes[k % 8] (added in k order per lane), so a caller that
// splits its outputs into blocks of a multiple of 8 gets the same sums.
void fir_square_sums(const float* w, u32 outputs, const float* h, u32 taps, float lanes[8]);

}  // namespace kv::dsp
