// AVX2 bodies of the FFTs (core/fft_32x16_avx2.cpp), with the contracts of the baseline ones
// in core/fft_32x16_lanes.h: each returns whether a step saturated.
#pragma once

#include "core/base/kernel_path.h"
#include "kenvar/kenvar_types.h"

namespace kv::avx2 {

bool cfft(const i64* in, int log2n, const i32* tw, i64* out);
bool rfft(const i64* in, int log2m, const i32* tw1, const i32* tw2, i64* out);

}  // namespace kv::avx2
