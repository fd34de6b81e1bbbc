// Recipes for network images that chain real layers, for the whole-network tests and the engine
// benchmark, and deterministic weights.
#pragma once

#include <vector>

#include "kenvar_types.h"

namespace kvtest {

// n floats in [-scale, scale) from a fixed generator seeded with `seed` (the same on every host).
std::vector<float> nn_random_floats(size_t n, u32 seed, float scale);

}  // namespace kvtest
