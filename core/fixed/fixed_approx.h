// Fixed-point square root, logarithm, exponential, inverse square root and divisions.
//
// Format parameters: where a function takes a format q, the s32 value v stands for
// v * 2^(q - 31) (q integer bits, 31 - q fractional bits; q = 0 is Q31, q = 31 an integer).
// Saturation of any intermediate or of the result raises giOverflow.
#pragma once

#include "kenvar/kenvar_export.h"
#include "kenvar/kenvar_types.h"

extern "C" {

// inv_sqrt_65 interpolation table: 0 for i < 16, else round(32768 sqrt(16 / i)) (32767 at 16).
KENVAR_EXPORT extern const i16 inv_sqrt_table_65[65];
// Shift counts of inv_sqrt_65 by normalisation count n (0..30).
KENVAR_EXPORT extern const i16 exp_l[31];
KENVAR_EXPORT extern const i16 exp_r[31];
// 1/m in Q15 for m = 1 + i/8, a little below 32768/m.
KENVAR_EXPORT extern const i16 invTable[9];

// sqrt of x (format q_in) in format q_out; x <= 0 gives 0.
KENVAR_EXPORT i32 sqrt_compute(i32 x, i32 q_in, i32 q_out);
// The same with a fourth-degree polynomial.
KENVAR_EXPORT i32 sqrt_compute_Nth(i32 x, i32 q_in, i32 q_out);
// factor * log2(x), factor in Q14; x <= 0 gives -2^31. factor 11356 (ln 2) gives ln x.
KENVAR_EXPORT i32 log_compute(i32 x, i32 q_in, i32 q_out, i16 factor);
// 2^(factor * x), factor in Q13; 11819 (log2 e) gives e^x.
KENVAR_EXPORT i32 exp_compute(i32 x, i32 q_in, i32 q_out, i16 factor);
// 2^frac(factor * x) in Q29; the integer part goes to *e_out. Value = result * 2^(e_out - 29).
KENVAR_EXPORT i32 exp_compute_variable_q(i32 x, i32 q_in, u16* e_out, i16 factor);
// About 2^30 / sqrt(x); x <= 0 gives 0x3FFFFFFF.
KENVAR_EXPORT i32 inv_sqrt_65(i32 x);

// a / b in Q15 for 0 <= a <= b, b > 0.
KENVAR_EXPORT i16 s16_div_s16_s16_sat(i16 a, i16 b);
// a / b = m * 2^(e_out - 15) with 0x2000 <= |m| <= 0x7FFF (e_out read as s16).
KENVAR_EXPORT i32 s32_div_s32_s32_normalized(i32 a, i32 b, u16* e_out);
// a / b in format q, saturated.
KENVAR_EXPORT i32 s32_div_s32_s32_sat(i32 a, i32 b, i32 q);
// Integer quotient truncated toward zero.
KENVAR_EXPORT i32 divide_int32(i32 a, i32 b);
// a / b * 2^q truncated toward zero, saturated; b = 0 gives -1.
KENVAR_EXPORT i32 divide_int32_qx(i32 a, i32 b, i32 q);
// The same, with equal magnitudes answered directly.
KENVAR_EXPORT i32 divide_qx(i32 a, i32 b, i32 q);
// a / b * 2^(q + 29) by a Newton-Raphson reciprocal, saturated; b = 0 gives 0.
KENVAR_EXPORT i32 divide_dp(i64 a, i64 b, i32 q);
// a / b in format q by a Newton-Raphson reciprocal, saturated (floor, may be one unit low).
KENVAR_EXPORT i32 audio_divide_sp(i32 a, i32 b, i32 q);
// {mantissa r (low 32 bits), exponent e (high 32 bits)}: 1/x ~ r * 2^(e - 30); x <= 0: all ones.
KENVAR_EXPORT u64 dsplib_approx_invert(i32 x);
// {mantissa q, exponent e}: a / b ~ q * 2^e; b <= 0: all ones.
KENVAR_EXPORT u64 dsplib_approx_divide(i32 a, i32 b);
// {Q15 mantissa y, normalisation count n}: 1/x ~ y * 2^(n - 45).
KENVAR_EXPORT u64 dsplib_newtons_invert(i32 x);

}  // extern "C"
