// Double-precision sums of the verifier's cosines over the cohort, on lanes that run across rows
// (or row pairs), each lane summing its products in index order from 0.0: every kernel path
// gives the bits of the plain loop.
#pragma once

#include "kenvar/kenvar_types.h"

namespace dnnuv_k {

constexpr int kDim = 128;
constexpr int kBlock = 16;  // rows per lane block

// dots[k] = sum_i rows[k][i] v[i] and norms[k] = sum_i rows[k][i]^2 for k < count.
void row_sums(const float* rows, int count, const float* v, double* dots, double* norms);
// outa[l] = sum_i a[i] block[i][l] and outb[l] likewise for b, over the kBlock rows of one
// transposed block (block[i * kBlock + l] is row l's value i).
void pair_block(const double* a, const double* b, const double* block, double* outa, double* outb);

#if defined(__x86_64__) || defined(__i386__)
namespace avx2 {
void row_sums(const float* rows, int count, const float* v, double* dots, double* norms);
void pair_block(const double* a, const double* b, const double* block, double* outa, double* outb);
}  // namespace avx2
#endif

}  // namespace dnnuv_k
