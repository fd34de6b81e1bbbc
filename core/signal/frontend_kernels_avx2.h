// AVX2 bodies of the hot front-end kernels (core/frontend_kernels_avx2.cpp), with the
// contracts of the baseline ones in core/frontend_kernels_lanes.h: each returns whether a step
// saturated (preprocess through `flag`).
#pragma once

#include "core/base/kernel_path.h"
#include "kenvar/kenvar_types.h"

namespace kv::avx2 {

i32 preprocess(i32* frame, int n, const i16* window, bool& flag);
bool power_spectrum(const i64* bins, u32* power);
bool filter_bank(const u32* power, i32* bands);
bool log_filter_bank(i32* bands);
bool dct(const i32* logbands, i16* cepstra);

}  // namespace kv::avx2
