// The float user-Gaussian kernel on every path against the plain loop: each Gaussian summed in
// dimension order, the smallest kept with the earlier of near-equal ones.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "core/base/kernel_path.h"
#include "gmm/frontend/float_greater.h"
#include "gmm/search/diagonal_kernels.h"

namespace {

struct Case {
  std::vector<float> means, invvars, wg, frame;
  u64 count, dim, stride;
};

// The smallest sum by the plain rule.
float reference(const Case& c, float best) {
  for (u64 k = 0; k < c.count; ++k) {
    float acc = c.wg[k];
    for (u64 i = 0; i < c.dim; ++i) {
      const float d = c.means[k * c.stride + i] - c.frame[i];
      acc += c.invvars[k * c.stride + i] * (d * d);
    }
    if (gmm::float_greater(best, acc)) best = acc;
  }
  return best;
}

float run(const Case& c, float best) {
  std::vector<kv::le_f32> m(c.means.size()), v(c.invvars.size()), w(c.wg.size());
  for (size_t i = 0; i < m.size(); ++i) m[i] = c.means[i];
  for (size_t i = 0; i < v.size(); ++i) v[i] = c.invvars[i];
  for (size_t i = 0; i < w.size(); ++i) w[i] = c.wg[i];
  const gmm::DiagonalGaussiansF g{m.data(), v.data(), w.data(), c.count, c.dim, c.stride};
  return gmm::best_diagonal_distance_f(g, c.frame.data(), best);
}

TEST(DiagonalKernelsFloat, EveryPathMatchesThePlainLoopBitForBit) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-4.0f, 4.0f), pos(0.0f, 3.0f);
  for (kv::KernelPath path : {kv::KernelPath::kBaseline, kv::KernelPath::kAvx2}) {
    if (!kv::kernel_path_supported(path)) continue;
    kv::KernelPathOverride pin(path);
    for (int trial = 0; trial < 400; ++trial) {
      Case c;
      c.count = 1 + rng() % 37;  // groups of 8 and 4 and single tails
      c.dim = 1 + rng() % 40;
      c.stride = (c.dim + 3) & ~u64{3};
      c.means.resize(c.count * c.stride);
      c.invvars.resize(c.count * c.stride);
      c.wg.resize((c.count + 3) & ~u64{3});
      c.frame.resize(40);
      // Wide magnitudes make the order of the additions show in the last bits.
      const float scale = trial % 2 ? 1.0f : 1000.0f;
      for (auto& x : c.means) x = scale * u(rng);
      for (auto& x : c.invvars) x = pos(rng) / scale;
      for (auto& x : c.wg) x = 50.0f * u(rng);
      for (auto& x : c.frame) x = scale * u(rng);
      // Padding that would change the sums if it were added.
      for (u64 k = 0; k < c.count; ++k)
        for (u64 i = c.dim; i < c.stride; ++i) {
          c.means[k * c.stride + i] = std::numeric_limits<float>::quiet_NaN();
          c.invvars[k * c.stride + i] = 1e30f;
        }
      if (trial % 4 == 0 && c.count > 1) {  // near ties: a copy one ulp away, or exact
        const u64 a = rng() % c.count, b = rng() % c.count;
        for (u64 i = 0; i < c.stride; ++i) {
          c.means[b * c.stride + i] = c.means[a * c.stride + i];
          c.invvars[b * c.stride + i] = c.invvars[a * c.stride + i];
        }
        c.wg[b] = trial % 8 == 0 ? c.wg[a] : std::nextafter(c.wg[a], 1e9f);
      }
      const float start = trial % 3 == 0 ? 134217728.0f : 10.0f;
      const float want = reference(c, start), got = run(c, start);
      EXPECT_EQ(std::bit_cast<u32>(got), std::bit_cast<u32>(want)) << "trial " << trial << " path " << int(path);
    }
  }
}

}  // namespace
