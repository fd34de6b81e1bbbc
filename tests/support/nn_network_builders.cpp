#include "support/nn_network_builders.h"

namespace kvtest {

std::vector<float> nn_random_floats(size_t n, u32 seed, float scale) {
  std::vector<float> v(n);
  u64 s = 0x9E3779B97F4A7C15ull * (static_cast<u64>(seed) + 1);
  for (float& x : v) {
    // 64-bit linear congruential step; the top 24 bits give a uniform value in [0, 1).
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    const float u = static_cast<float>(s >> 40) * (1.0f / 16777216.0f);
    x = (2.0f * u - 1.0f) * scale;
  }
  return v;
}

}  // namespace kvtest
