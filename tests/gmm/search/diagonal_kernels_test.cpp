// The user-Gaussian distance kernel on every path against the plain 64-bit formula, including
// terms that saturate and sums that wrap.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "core/base/kernel_path.h"
#include "gmm/search/diagonal_kernels.h"

namespace {

// (weight/gconst + sum of sat16(invvar * diff^2 >> 23)) with 32-bit wrap, minimum over Gaussians.
i32 reference(const std::vector<i16>& means, const std::vector<i16>& invvars, const std::vector<i32>& wg,
              const std::vector<i32>& halved, u64 length, bool& clipped) {
  // The largest i32, so any sum can replace it; with no Gaussians it would be the result.
  i32 best = 0x7FFFFFFF;
  for (size_t g = 0; g < wg.size(); ++g) {
    // Unsigned addition makes the wrap well defined. A total past 2^31 turns negative when cast
    // back and can then win the minimum, which the kernel has to reproduce.
    u32 acc = static_cast<u32>(wg[g]);
    for (u64 i = 0; i < length; ++i) {
      const i64 diff = (means[g * length + i] >> 1) - halved[i];
      // The mean is halved to match the frame values. The product can need about 45 bits, hence
      // i64. A difference of 1000 with an inverse variance of 4096 gives 4096000000 >> 23 = 488.
      const i64 t = (i64{invvars[g * length + i]} * diff * diff) >> 23;
      const i64 c = t > 32767 ? 32767 : (t < -32768 ? -32768 : t);
      // Stays set once any term of any Gaussian has been limited, even if that Gaussian is not the
      // smallest.
      clipped = clipped || c != t;
      acc += static_cast<u32>(static_cast<i32>(c));
    }
    best = std::min(best, static_cast<i32>(acc));
  }
  return best;
}

TEST(DiagonalKernels, EveryPathMatchesThePlainFormula) {
  std::mt19937 rng(11);
  for (kv::KernelPath path : {kv::KernelPath::kBaseline, kv::KernelPath::kAvx2}) {
    if (!kv::kernel_path_supported(path)) continue;
    kv::KernelPathOverride pin(path);
    for (int trial = 0; trial < 300; ++trial) {
      const u64 length = 4 * (1 + rng() % 11);  // 4 .. 44, tails of 4 on the eight-lane path
      const u64 count = 1 + rng() % 8;
      // With 2048 the halved values differ by at most 2047, so even an inverse variance of 32767
      // gives a term near 16367, below the limit.
      const int spread = trial % 3 == 0 ? 32768 : 2048;  // full range saturates, small does not
      auto v16 = [&]() { return static_cast<i16>(static_cast<int>(rng() % (2 * spread)) - spread); };
      std::vector<i16> means(count * length), invvars(count * length);
      std::vector<i32> wg(count), halved(length);
      for (auto& m : means) m = v16();
      // Every fifth trial uses the full 16-bit range, so negative inverse variances and negative
      // terms occur too.
      for (auto& w : invvars) w = trial % 5 == 0 ? static_cast<i16>(rng()) : static_cast<i16>(rng() % 4096);
      // Full 32-bit start values make the sums wrap.
      for (auto& w : wg) w = static_cast<i32>(rng());
      for (auto& h : halved) h = v16() >> 1;
      std::vector<kv::le_i16> lm(means.size()), li(invvars.size());
      std::vector<kv::le_i32> lw(wg.size());
      for (size_t i = 0; i < means.size(); ++i) lm[i] = means[i];
      for (size_t i = 0; i < invvars.size(); ++i) li[i] = invvars[i];
      for (size_t i = 0; i < wg.size(); ++i) lw[i] = wg[i];
      bool want_clip = false;
      const i32 want = reference(means, invvars, wg, halved, length, want_clip);
      u32 clipped = 0;
      const gmm::DiagonalGaussians g{lm.data(), li.data(), lw.data(), count, length};
      EXPECT_EQ(gmm::best_diagonal_distance(g, halved.data(), clipped), want) << trial;
      // Only zero or nonzero is compared, so the kernel may set any bits in the flag.
      EXPECT_EQ(clipped != 0, want_clip) << trial;
    }
  }
}

}  // namespace
