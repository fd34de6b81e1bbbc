// AVX2 bodies of the hot front-end kernels (core/frontend_kernels_avx2.cpp), with the
// contracts of the baseline ones in core/frontend_kernels_lanes.h: each returns whether a step
// saturated (preprocess through `flag`).
#pragma once

#include "core/kernel_path.h"
#include "kenvar_types.h"

namespace kv::avx2 {

KV_INTERNAL i32 preprocess(i32* frame, int n, const i16* window, bool& flag);
KV_INTERNAL bool power_spectrum(const i64* bins, u32* power);
KV_INTERNAL bool filter_bank(const u32* power, i32* bands);
KV_INTERNAL bool log_filter_bank(i32* bands);
KV_INTERNAL bool dct(const i32* logbands, i16* cepstra);

}  // namespace kv::avx2
