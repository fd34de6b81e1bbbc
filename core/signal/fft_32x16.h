// Complex FFT with 32-bit data and 16-bit twiddles, and the real FFT built on it.
//
// Data are complex s64 words (re in bits 0-31, im in bits 32-63); twiddles are packed complex
// s32 words in Q15 (re in bits 0-15, im in bits 16-31). Sums wrap in 32 bits per half; the
// twiddle products round and saturate (raising giOverflow).
#pragma once

#include "kenvar/kenvar_export.h"
#include "kenvar/kenvar_types.h"

extern "C" {

// Twiddles of the complex FFT: 1024 groups of three, read by group index by every size.
KENVAR_EXPORT extern const i32 KenvarLib_Wt1[3072];
// Twiddles of the split step of the 512-point real FFT.
KENVAR_EXPORT extern const i32 KenvarLib_Wt2[128];

// Forward DFT of N points (a power of two, 4 to 4096), unscaled, natural order. in and out
// must not overlap.
KENVAR_EXPORT void cmplxfft32x16(const i64* in, i16 N, const i32* tw, i64* out);
// Real FFT of N real samples (N even; held in `in` as N/2 complex pairs, sample 2i real and
// 2i + 1 imaginary) through an N/2-point complex FFT and a split step with twiddles tw2;
// writes bins 0..N/2 (N/2 + 1 entries), unscaled. out must not overlap in, except that
// out[N/2] may be in[0] (in = out + N/2).
KENVAR_EXPORT void kenvarLib_rfft_32x16(const i64* in, i16 N, const i32* tw1, const i32* tw2, i64* out);
// The 512-point real FFT with the built-in twiddles (257 output bins).
KENVAR_EXPORT void kenvarLib_realft(const i64* in, i64* out);

// Single butterflies in place, the arithmetic of the FFT's stages.
KENVAR_EXPORT void butterfly_radix4_32x16(i64* x);
KENVAR_EXPORT void butterfly_radix4_scaled_32x16(i64* x);
KENVAR_EXPORT void butterfly_radix2_32x16(i64* x);
KENVAR_EXPORT void butterfly_radix2_scaled_32x16(i64* x);

}  // extern "C"
