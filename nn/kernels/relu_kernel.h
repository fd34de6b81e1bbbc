// ReLU over a float array as the Relu layer defines it: x when x > 0 or x is NaN, else +0.0
// (negatives and -0.0 give +0.0). Every path gives the same bits; the dispatcher picks one per call.
// in and out may be the same array.
#pragma once

#include "kenvar/kenvar_types.h"

namespace nn_act {

void relu(const float* in, float* out, i64 n);

void relu_scalar(const float* in, float* out, i64 n);
#if defined(__x86_64__) || defined(__i386__)
void relu_baseline(const float* in, float* out, i64 n);
void relu_avx2(const float* in, float* out, i64 n);
#endif

}  // namespace nn_act
