// Vector kernels of the neural detector's front end. Saturations raise giOverflow.
#pragma once

#include "kenvar/kenvar_export.h"
#include "kenvar/kenvar_types.h"

extern "C" {

// out[i] = sqrt_compute(sat(re^2 + im^2), 41, 36) with re, im of pair i (in[2i], in[2i + 1])
// each shifted right by 8 first; the power saturates to 0x7FFFFFFF from 2^31. out may be in.
KENVAR_EXPORT void zad_complex_vector_mag_i(i32* out, const i32* in, u32 n);
// sat32(sum a[i] b[i] in 64 bits, shifted right by shift, left by -shift when negative).
KENVAR_EXPORT i32 zad_vector_dot_i(const i32* a, const i32* b, i32 shift, u32 n);
// a[i] = sat32(a[i] b[i] shifted right by shift, left by -shift when negative).
KENVAR_EXPORT void zad_vector_mul_vector_inplace_i(i32* a, const i32* b, i32 shift, u32 n);
// out[i] = clamp(sat32((in[i] scale + 2^(shift - 1)) >> shift) + offset, low, high) (no
// rounding term at shift 0, a left shift when shift < 0).
KENVAR_EXPORT void zad_vector_quantize_s8(i8* out, const i32* in, i32 offset, i32 scale, i32 shift, i32 low, i32 high,
                                          u32 n);

}  // extern "C"
