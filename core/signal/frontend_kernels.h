// Fixed-point MFCC front-end kernels, called per frame in this order: preprocess, 512-point
// real FFT, power spectrum, mel filter bank, logarithm, DCT, lifter, c0. Saturations raise
// giOverflow; nothing allocates.
#pragma once

#include "kenvar/kenvar_export.h"
#include "kenvar/kenvar_types.h"

extern "C" {

// Band of FFT bin k (-2 for bin 0, -1 for bins 1-2, 0..21 above) and the Q15 share of the bin
// that goes to that band (the rest goes to the next band).
KENVAR_EXPORT extern const i16 aMelIndex[256];
KENVAR_EXPORT extern const i16 aMelWeightL16Q15[256];
// DCT-II rows in Q15 (12 cepstra from 22 bands), and the Q11 lifter.
KENVAR_EXPORT extern const i16 aDctTableL16Q15[12][22];
KENVAR_EXPORT extern const i16 aCepsWindowL16Q11[12];

// Mean removal, pre-emphasis (0.97) and windowing (Q13 window) of n samples in place;
// returns the mean.
KENVAR_EXPORT i32 kenvarLib_preprocess(i32* frame, i16 n, const i16* window);
// Power of 256 bins, each part scaled down by 2^8 first; saturates at 0x7FFFFFFF.
KENVAR_EXPORT void kenvarLib_get_power_spectrum(const i64* bins, u32* power);
// 22 mel band sums of magnitudes (Q12) from 256 power bins.
KENVAR_EXPORT void kenvarLib_get_filter_bank(const u32* power, i32* bands);
// Natural logarithm of band / 128 in Q11, in place; bands below 128 give 0.
KENVAR_EXPORT void kenvarLib_log_filter_bank(i32* bands);
// 12 cepstra (Q8) from 22 log bands (Q11).
KENVAR_EXPORT void kenvarLib_DCT(const i32* logbands, i16* cepstra);
// Lifter of the 12 cepstra in place.
KENVAR_EXPORT void kenvarLib_weight_cepstrum(i16* cepstra);
// c0 (Q8) from the 22 log bands.
KENVAR_EXPORT i16 kenvarLib_get_c0(const i32* logbands);

}  // extern "C"
