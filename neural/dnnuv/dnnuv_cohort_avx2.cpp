// Cohort kernels of the AVX2 path.
#if defined(__x86_64__) || defined(__i386__)

#define KV_LANES_TARGET __attribute__((target("avx2")))
#define KV_LANES_BYTES 32
#include "neural/dnnuv/dnnuv_cohort_lanes.h"

namespace dnnuv_k::avx2 {

KV_LANES_TARGET void row_sums(const float* rows, int count, const float* v, double* dots, double* norms) {
  dnnuv_lanes::row_sums_body(rows, count, v, dots, norms);
}

KV_LANES_TARGET void pair_block(const double* rowk, const double* block, double* out) {
  dnnuv_lanes::pair_block_body(rowk, block, out);
}

}  // namespace dnnuv_k::avx2

#endif
