// AVX2 body of the magnitude kernel's square roots (zad_vector_kernels_avx2.cpp), with the
// contract of the baseline one in zad_magnitude_lanes.h.
#pragma once

#include "core/base/kernel_path.h"
#include "kenvar/kenvar_types.h"

namespace kv::avx2 {

u32 zad_sqrt_41_36_blocks(i32* v, u32 n, bool& flag);

}  // namespace kv::avx2
