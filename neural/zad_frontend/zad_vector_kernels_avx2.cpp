/*
 * Builds the shared square-root lane body for AVX2 with 32-byte lanes and exports it under
 * kv::avx2.
 */
#include "neural/zad_frontend/zad_vector_kernels_avx2.h"

#if KV_HAVE_AVX2_PATH

#define KV_LANES_TARGET __attribute__((target("avx2")))
#define KV_LANES_BYTES 32
#include "neural/zad_frontend/zad_magnitude_lanes.h"

namespace kv::avx2 {

u32 zad_sqrt_41_36_blocks(i32* v, u32 n, bool& flag) { return zad_lanes::sqrt_41_36_blocks(v, n, flag); }

}  // namespace kv::avx2

#endif
