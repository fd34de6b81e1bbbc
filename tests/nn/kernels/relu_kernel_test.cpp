// The Relu kernel on every path: NaN payloads kept, negatives, -0.0 and negative subnormals to
// +0.0, every other value unchanged, for lengths that leave every vector remainder, in place too.
#include "nn/kernels/relu_kernel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "nn/engine/cpu_features.h"

namespace {

using Path = void (*)(const float*, float*, i64);

u32 bits(float v) {
  u32 b;
  std::memcpy(&b, &v, 4);
  return b;
}

// The NaN patterns passed in below are quiet ones, so moving them around as floats keeps their
// payloads.
float from_bits(u32 b) {
  float v;
  std::memcpy(&v, &b, 4);
  return v;
}

// The expected bits, decided on the sign and exponent fields alone.
u32 want(float v) {
  const u32 b = bits(v);
  // A full exponent alone would also match infinity; the nonzero fraction is what makes a NaN.
  // This is tested before the sign, because 0xFFC12345 has its sign bit set and would otherwise be
  // expected as 0.
  const bool nan = (b & 0x7F800000u) == 0x7F800000u && (b & 0x007FFFFFu) != 0;
  if (nan) return b;
  return (b & 0x80000000u) || b == 0 ? 0u : b;
}

std::vector<float> inputs(size_t n) {
  const float specials[] = {0.0f, -0.0f, 1.5f, -1.5f, std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(), from_bits(0x7FC00001u), from_bits(0xFFC12345u),
                            from_bits(0x00000001u), from_bits(0x80000001u), 3.4e38f, -3.4e38f, 1e-30f};
  std::vector<float> v(n);
  // The step of 7 shares no factor with the 13 specials, so any 13 neighbours include them all.
  // Adding n shifts the start, which moves the values to other vector lanes as the length changes:
  // n = 3 gives -1.5, 3.4e38 and infinity.
  for (size_t i = 0; i < n; ++i) v[i] = specials[(i * 7 + n) % (sizeof(specials) / sizeof(specials[0]))];
  return v;
}

void check(Path path, const char* name) {
  for (size_t n : {0, 1, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 37, 864}) {
    const std::vector<float> x = inputs(n);
    // y has a guard float at the end, while z starts as a copy of x so that the in-place run can
    // overwrite its input and still be judged against x.
    std::vector<float> y(n + 1, 7.0f), z = x;
    path(x.data(), y.data(), static_cast<i64>(n));
    path(z.data(), z.data(), static_cast<i64>(n));
    for (size_t i = 0; i < n; ++i) {
      ASSERT_EQ(bits(y[i]), want(x[i])) << name << " n " << n << " at " << i;
      ASSERT_EQ(bits(z[i]), want(x[i])) << name << " in place, n " << n << " at " << i;
    }
    EXPECT_EQ(y[n], 7.0f) << name << " wrote past " << n;
  }
}

TEST(NnReluKernel, EveryPathKeepsNanAndClearsNegativesAndMinusZero) {
  check(nn_act::relu, "dispatch");
  check(nn_act::relu_scalar, "scalar");
#if defined(__x86_64__) || defined(__i386__)
  check(nn_act::relu_baseline, "baseline");
  if (nn_cpu_has_avx2())
    check(nn_act::relu_avx2, "avx2");
  else
    GTEST_SKIP() << "no AVX2 on this processor";
#endif
}

}  // namespace
