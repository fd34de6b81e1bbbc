// Float user-Gaussian kernel: the best weighted distance over a state's Gaussians. Each
// Gaussian's sum runs in dimension order from its weight/gconst (acc += invvar * (d * d)), so
// every path gives the plain loop's value bit for bit; the paths differ only in how many
// Gaussians share one vector (four on the baseline path, eight on the AVX2 path).
#pragma once

#include "kenvar/unaligned.h"
#include "kenvar/kenvar_types.h"

namespace gmm {

struct DiagonalGaussiansF {
  const kv::le_f32* means;    // count rows of `stride` floats
  const kv::le_f32* invvars;  // count rows of `stride` floats
  const kv::le_f32* weight_gconst;
  u64 count;
  u64 dim;     // at most `stride`
  u64 stride;  // a multiple of 4
};

// The smallest sum, Gaussians taken in order with float_greater (a tie keeps the earlier one),
// starting from `best`.
float best_diagonal_distance_f(const DiagonalGaussiansF& g, const float* frame, float best);

}  // namespace gmm
