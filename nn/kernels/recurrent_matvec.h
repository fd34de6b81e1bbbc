// Row-major matrix times vector of the recurrent layers' own products: y[i] = the sum over
// k < K of A[i * K + k] * x[k] for i < M, from 0.0f in increasing k, each product rounded before
// it is added. The paths give identical bits; the dispatcher picks one per call.
#pragma once

#include "kenvar/kenvar_types.h"

namespace nn_rec {

void matvec_rows(i64 M, i64 K, const float* A, const float* x, float* y);

#if defined(__x86_64__) || defined(__i386__)
void matvec_rows_baseline(i64 M, i64 K, const float* A, const float* x, float* y);
void matvec_rows_avx2(i64 M, i64 K, const float* A, const float* x, float* y);
#endif

}  // namespace nn_rec
