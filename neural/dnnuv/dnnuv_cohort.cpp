// Cohort kernels of the baseline path.
#define KV_LANES_TARGET
// 16 bytes give two double lanes, so a 16-row block needs eight vectors per sum; the empty target
// adds no instruction set.
#define KV_LANES_BYTES 16
#include "neural/dnnuv/dnnuv_cohort_lanes.h"

namespace dnnuv_k {

void row_sums(const float* rows, int count, const float* v, double* dots, double* norms) {
  dnnuv_lanes::row_sums_body(rows, count, v, dots, norms);
}

void pair_block(const double* a, const double* b, const double* block, double* outa, double* outb) {
  dnnuv_lanes::pair_block_body(a, b, block, outa, outb);
}

}  // namespace dnnuv_k
