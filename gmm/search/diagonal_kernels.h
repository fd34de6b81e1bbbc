// User-Gaussian kernels: the best weighted distance over a state's diagonal Gaussians, with a
// baseline and an AVX2 path in both builds. Fixed: exact in 32-bit lanes. Float: each
// Gaussian's sum runs in dimension order from its weight/gconst (acc += invvar * (d * d)), so
// every path gives the plain loop's value bit for bit; the paths differ only in how many
// Gaussians share one vector (four on the baseline path, eight on the AVX2 path).
#pragma once

#include "kenvar/kenvar_types.h"
#include "kenvar/unaligned.h"

namespace gmm {

// A state's user Gaussians: `count` rows of `length` (a multiple of 4) means and inverse
// variances, with one weight/gconst each.
struct DiagonalGaussians {
  const kv::le_i16* means;
  const kv::le_i16* invvars;
  const kv::le_i32* weight_gconst;
  u64 count;
  u64 length;
};
// The smallest weighted distance (weight/gconst plus the saturated 16-bit terms, summed with
// 32-bit wrap) over the Gaussians, for a frame already halved; ORs 1 into `clipped` when a term
// saturated. Chosen per call between the baseline and the AVX2 path.
i32 best_diagonal_distance(const DiagonalGaussians& g, const i32* halved, u32& clipped);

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
