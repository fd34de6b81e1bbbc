// AVX2 bodies of the float audio kernels (dsp_kernels_avx2.cpp), same contracts and results as
// the baseline ones.
#pragma once

#include "core/base/kernel_path.h"
#include "kenvar/kenvar_types.h"

namespace kv::avx2 {

void fir_square_sums(const float* w, u32 outputs, const float* h, u32 taps, float lanes[8]);
void conv_every16(const float* xf, u32 n, const float* h, u32 m, float* acc);
u32 best_lag(const double* a, const double* b, u32 count);

}  // namespace kv::avx2
