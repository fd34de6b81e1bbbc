// Exported float vector helpers and scalar functions for hosts that build front ends of their
// own. Arrays are n floats (n complex values for the complex helpers); n below 1 does nothing
// (sums and dot products give 0). A helper with an output takes it first and its inputs after
// it; an in-place helper takes the array it changes first; scalar parameters follow the length.
// Output and input may be the same array. Array helpers return their first argument; the
// boundary trackers return out + n.
#pragma once

#include "kenvar/kenvar_export.h"
#include "kenvar/kenvar_types.h"

extern "C" {

KENVAR_EXPORT float tanh_compute_f_v2p1(float x);
KENVAR_EXPORT float* vector_tanh_f_v2p1(float* out, const float* in, i32 n);
KENVAR_EXPORT float* vector_tanh_i_v2p1nplace_f_v2p1(float* x, i32 n);
KENVAR_EXPORT float sigmoid_compute_f_v2p1(float x);
KENVAR_EXPORT float* vector_sigmoid_f_v2p1(float* out, const float* in, i32 n);
KENVAR_EXPORT float* vector_sigmoid_inplace_f_v2p1(float* x, i32 n);
// x *= 2^shift and x /= 2^shift; any shift count (2^shift is exact as a float scale).
KENVAR_EXPORT float* vector_shl_inplace_f_v2p1(float* x, i32 shift, i32 n);
KENVAR_EXPORT float* vector_shr_inplace_f_v2p1(float* x, i32 shift, i32 n);
KENVAR_EXPORT float sqrt_compute_f_v2p1(float x);
KENVAR_EXPORT float* vector_sqrt_f_v2p1(float* out, const float* in, i32 n);
KENVAR_EXPORT float* vector_sqrt_inplace_f_v2p1(float* x, i32 n);
// Sums in float, index order.
KENVAR_EXPORT float vector_sum_f_v2p1(const float* x, i32 n);
KENVAR_EXPORT float vector_dot_f_v2p1(const float* a, const float* b, i32 n);
KENVAR_EXPORT float divide_compute_f_v2p1(float a, float b);
KENVAR_EXPORT float multiply_compute_f_v2p1(float a, float b);
KENVAR_EXPORT float* vector_add_scalar_f_v2p1(float* out, const float* in, i32 n, float s);
KENVAR_EXPORT float* vector_add_scalar_inplace_f_v2p1(float* x, i32 n, float s);
KENVAR_EXPORT float* vector_sub_scalar_f_v2p1(float* out, const float* in, i32 n, float s);
KENVAR_EXPORT float* vector_sub_scalar_inplace_f_v2p1(float* x, i32 n, float s);
KENVAR_EXPORT float* vector_mul_scalar_f_v2p1(float* out, const float* in, i32 n, float s);
KENVAR_EXPORT float* vector_mul_scalar_inplace_f_v2p1(float* x, i32 n, float s);
KENVAR_EXPORT float* vector_div_scalar_f_v2p1(float* out, const float* in, i32 n, float s);
KENVAR_EXPORT float* vector_div_scalar_inplace_f_v2p1(float* x, i32 n, float s);
KENVAR_EXPORT float* vector_add_vector_f_v2p1(float* out, const float* a, const float* b, i32 n);
KENVAR_EXPORT float* vector_sub_vector_f_v2p1(float* out, const float* a, const float* b, i32 n);
KENVAR_EXPORT float* vector_mul_vector_f_v2p1(float* out, const float* a, const float* b, i32 n);
KENVAR_EXPORT float* vector_add_vector_inplace_f_v2p1(float* a, const float* b, i32 n);
KENVAR_EXPORT float* vector_sub_vector_inplace_f_v2p1(float* a, const float* b, i32 n);
KENVAR_EXPORT float* vector_mul_vector_inplace_f_v2p1(float* a, const float* b, i32 n);
KENVAR_EXPORT float* vector_div_vector_inplace_f_v2p1(float* a, const float* b, i32 n);
KENVAR_EXPORT float* vector_pow_vector_f_v2p1(float* out, const float* base, const float* exponent, i32 n);
KENVAR_EXPORT float* vector_square_f_v2p1(float* out, const float* in, i32 n);
KENVAR_EXPORT float* vector_square_inplace_f_v2p1(float* x, i32 n);
KENVAR_EXPORT float* vector_log_f_v2p1(float* out, const float* in, i32 n);
KENVAR_EXPORT float* vector_log_inplace_f_v2p1(float* x, i32 n);
KENVAR_EXPORT float* vector_exp_f_v2p1(float* out, const float* in, i32 n);
KENVAR_EXPORT float* vector_exp_inplace_f_v2p1(float* x, i32 n);
KENVAR_EXPORT float* vector_copy_f_v2p1(float* out, const float* in, i32 n);
// x = floor where x < floor.
KENVAR_EXPORT float* vector_flooring_inplace_f_v2p1(float* x, i32 n, float floor);
// x = x > s ? x : s; a = a < b ? a : b; a = a > b ? a : b (a NaN gives the second operand).
KENVAR_EXPORT float* vector_max_scalar_inplace_f_v2p1(float* x, i32 n, float s);
KENVAR_EXPORT float* vector_min_vector_inplace_f_v2p1(float* a, const float* b, i32 n);
KENVAR_EXPORT float* vector_max_vector_inplace_f_v2p1(float* a, const float* b, i32 n);
// in: n interleaved complex values; out: n magnitudes or powers.
KENVAR_EXPORT float* complex_vector_mag_f_v2p1(float* out, const float* in, i32 n);
KENVAR_EXPORT float* complex_vector_power_f_v2p1(float* out, const float* in, i32 n);
// In place, from the end: x[i] -= 0.97 x[i-1] with the old x[i-1]; then x[0] *= 0.03.
KENVAR_EXPORT float* preemphasis_f_v2p1(float* x, i32 n);
// sqrt(2/n) * sum(x): the sum in float, the product in double; NaN for n below 1.
KENVAR_EXPORT float get_c0_f_v2p1(const float* x, i32 n);
// value * scale - offset in float, clamped to [lower, upper].
KENVAR_EXPORT float scalar_quantize_f_v2p1(i32 offset, i32 value, i32 lower, i32 upper, float scale);
// in = in * multiplier - offset (in place), then out = trunc(in) clamped: upper when above upper,
// then lower when below lower.
KENVAR_EXPORT float* vector_quantize_f_v2p1(float* out, float* in, i32 offset, i32 multiplier, i32 lower, i32 upper,
                                            i32 n);
// Decaying extremes: a new extreme goes to bound and out at once, otherwise bound *= factor and
// out keeps its value.
KENVAR_EXPORT float* update_min_and_boundary_f_v2p1(float* out, float* bound, const float* in, i32 n, float factor);
KENVAR_EXPORT float* update_max_and_boundary_f_v2p1(float* out, float* bound, const float* in, i32 n, float factor);

}  // extern "C"
