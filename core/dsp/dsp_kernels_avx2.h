// AVX2 bodies of the float audio kernels (dsp_kernels_avx2.cpp), same contracts and results as
// the baseline ones.
#pragma once

#include "core/base/kernel_path.h"
#include "kenvar/kenvar_types.h"

namespace kv::avx2 {

void fir_square_sums(const float* w, u32 outputs, const float* h, u32 taps, float lanes[8]);
void conv_every16(const float* xf, u32 n, const float* h, u32 m, float* acc);
u32 best_lag(const double* a, const double* b, u32 count);
void preemphasis(const i16* x, u32 from, u32 to, float c, float* out);
void pitch_lanes(const double* rows, u64 top, u64 r, u32 taps, u32 up, const double* h, double acc[8]);

}  // namespace kv::avx2
