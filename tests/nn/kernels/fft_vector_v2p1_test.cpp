// The float FFT against a double-precision DFT and against the stage-by-stage definition (bit for
// bit, every instruction-set path), and the exported vector helpers against plain loops.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "nn/kernels/fft.h"
#include "nn/kernels/vector_ops.h"

namespace {

// These two feed fixed slots of sample_values, so every vector helper meets a NaN and both
// infinities.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Filters by path_available, so the loops over the result never call fft on a path reported as
// absent. The order is fixed at scalar, SSE2, AVX2.
std::vector<nn_fft::Path> available_paths() {
  std::vector<nn_fft::Path> paths;
  for (nn_fft::Path p : {nn_fft::Path::kScalar, nn_fft::Path::kSse2, nn_fft::Path::kAvx2})
    if (nn_fft::path_available(p)) paths.push_back(p);
  return paths;
}

// Anything that is neither kScalar nor kSse2 prints as avx2, so a path added to the enum needs its
// own branch here to be named correctly in failure messages.
const char* path_name(nn_fft::Path p) {
  return p == nn_fft::Path::kScalar ? "scalar" : (p == nn_fft::Path::kSse2 ? "sse2" : "avx2");
}

// Interleaved complex input with real parts from a seeded generator; imaginary parts as given.
std::vector<float> random_complex(i32 n, u32 seed, bool real) {
  // The generator is local and seeded by the caller, so the same arguments give the same input on
  // every call.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> x(2 * static_cast<size_t>(n));
  for (i32 i = 0; i < n; ++i) {
    x[2 * i] = u(rng);
    // A real input takes one draw per point and a complex one takes two. With the same seed the
    // real parts therefore agree only at point 0.
    x[2 * i + 1] = real ? 0.0f : u(rng);
  }
  return x;
}

// The transform as its stages are defined: copy to work, butterflies with the twiddle computed
// per butterfly, conjugate mirror.
void fft_by_definition(float* data, i32 n, float* work) {
  // n & (n - 1) clears the lowest set bit and leaves 0 only for a power of two: 12 & 11 is 8, so
  // 12 returns with data untouched. The n < 2 test also stops 0, which would pass the bit test.
  if (n < 2 || (n & (n - 1)) != 0) return;
  // m * h stays at n / 2 through all stages. For n = 8 the pairs (m, h) are (1, 4), (2, 2) and (4,
  // 1), and then h becomes 0 and ends the loop.
  for (i32 m = 1, h = n / 2; h >= 1; m *= 2, h /= 2) {
    // A stage writes to other positions than it reads, so it must read from a snapshot; working in
    // data directly would overwrite points that later butterflies still need. The copy is 2 * n
    // floats, so work must hold that many.
    std::memcpy(work, data, sizeof(float) * 2 * n);
    for (i32 t = 0; t < m; ++t)
      for (i32 j = 0; j < h; ++j) {
        // Inputs lie h points apart inside block t of 2h points, while outputs lie n / 2 points
        // apart. With n = 8, m = 2, h = 2, t = 1, j = 1 the butterfly reads points 5 and 7 and
        // writes points 3 and 7. This reordering leaves the bins in natural order without a
        // bit-reversal pass.
        const float* a = work + 2 * (t * 2 * h + j);
        const float* b = work + 2 * (t * 2 * h + h + j);
        float* o1 = data + 2 * (t * h + j);
        float* o2 = data + 2 * ((m + t) * h + j);
        o1[0] = a[0] + b[0];
        o1[1] = a[1] + b[1];
        const float dr = a[0] - b[0], di = a[1] - b[1];
        // In the last stage j is always 0 and the twiddle is 1, so the difference is stored as it
        // is. Multiplying by 1 and 0 instead could turn a negative zero into a positive one, which
        // the bit comparison would report.
        if (h == 1) {
          o2[0] = dr;
          o2[1] = di;
          continue;
        }
        // The order of these float operations decides how the angle rounds, and the cosine and
        // sine are then taken in double and rounded once. Regrouping the expression could change
        // the last bit of a twiddle.
        const float theta = ((m * 6.2831855f) * j) / n;
        const float c = static_cast<float>(std::cos(static_cast<double>(theta)));
        const float s = static_cast<float>(std::sin(static_cast<double>(theta)));
        // This multiplies the difference by c - i*s, the negative angle of the forward transform.
        o2[0] = dr * c + di * s;
        o2[1] = di * c - dr * s;
      }
  }
  // Bins 0 and n / 2 are their own mirror images and are skipped. For n = 8, bins 1, 2 and 3 are
  // written to 7, 6 and 5; for n = 2 the loop does nothing.
  for (i32 k = 1; k < n / 2; ++k) {
    data[2 * (n - k)] = data[2 * k];
    data[2 * (n - k) + 1] = -data[2 * k + 1];
  }
}

std::vector<std::complex<double>> dft(const std::vector<float>& x) {
  const size_t n = x.size() / 2;
  std::vector<std::complex<double>> w(n), out(n);
  // Each root comes from its own angle rather than by repeated multiplication, so no error builds
  // up along the table.
  for (size_t i = 0; i < n; ++i) w[i] = std::polar(1.0, -2.0 * M_PI * static_cast<double>(i) / static_cast<double>(n));
  for (size_t k = 0; k < n; ++k) {
    std::complex<double> s = 0;
    // The roots repeat with period n, so the exponent is reduced modulo n and n entries are
    // enough. For n = 8, j = 3 and k = 5 use entry 15 % 8 = 7.
    for (size_t j = 0; j < n; ++j) s += std::complex<double>(x[2 * j], x[2 * j + 1]) * w[(j * k) % n];
    out[k] = s;
  }
  return out;
}

// x is taken by value, so the caller's input survives the in-place transform and can still be
// passed to dft or fft_by_definition.
std::vector<float> run_fft(nn_fft::Path path, std::vector<float> x) {
  // The scratch buffer starts at 7.0f rather than zero, so a path that used scratch values before
  // writing them would disturb its result.
  std::vector<float> work(x.size() + 2, 7.0f);
  nn_fft::fft(path, x.data(), static_cast<i32>(x.size() / 2), work.data());
  return x;
}

TEST(NnFft, MatchesADoublePrecisionDftForEveryPowerOfTwo) {
  for (nn_fft::Path path : available_paths())
    for (i32 n = 2; n <= 4096; n *= 2) {
      const std::vector<float> x = random_complex(n, static_cast<u32>(n), true);
      const std::vector<float> got = run_fft(path, x);
      const std::vector<std::complex<double>> want = dft(x);
      double l1 = 0;
      // The sum of magnitudes bounds the size of every bin, so it sets the scale for the error
      // limit. Real parts are enough because the imaginary parts are all zero here.
      for (i32 j = 0; j < n; ++j) l1 += std::fabs(x[2 * j]);
      // The limit grows with the number of stages. For n = 1024 and a typical l1 near 512 it is
      // 3e-8 * 11 * 512, about 1.7e-4.
      const double tol = 3e-8 * (std::log2(n) + 1) * l1;
      double worst = 0;
      for (i32 k = 0; k < n; ++k)
        worst = std::max(worst, std::abs(std::complex<double>(got[2 * k], got[2 * k + 1]) - want[k]));
      EXPECT_LT(worst, tol) << path_name(path) << " n=" << n;
    }
}

TEST(NnFft, EveryPathGivesTheBitsOfTheStageDefinition) {
  for (nn_fft::Path path : available_paths())
    for (i32 n = 2; n <= 8192; n *= 2)
      for (bool real : {true, false}) {
        // want holds the input at first and becomes the expected output only when
        // fft_by_definition transforms it in place below.
        std::vector<float> want = random_complex(n, 99u + static_cast<u32>(n), real);
        // This has to run before fft_by_definition, while want still holds the untransformed
        // input.
        const std::vector<float> got = run_fft(path, want);
        std::vector<float> work(want.size());
        fft_by_definition(want.data(), n, work.data());
        // memcmp is stricter than comparing floats: it also tells -0.0f from 0.0f.
        EXPECT_EQ(std::memcmp(got.data(), want.data(), sizeof(float) * want.size()), 0)
            << path_name(path) << " n=" << n << (real ? " real" : " complex");
      }
  // The exported entry point is one of the paths.
  std::vector<float> x = random_complex(512, 5, true), y = x, work(1024);
  fft_v2p1(x.data(), 512, work.data());
  // work can be reused with what the first call left in it, since each stage of the definition
  // begins by overwriting its 2 * n floats.
  fft_by_definition(y.data(), 512, work.data());
  EXPECT_EQ(std::memcmp(x.data(), y.data(), sizeof(float) * x.size()), 0);
}

TEST(NnFft, TwiddleTableHoldsTheDoubleComputedValuesOfEveryStage) {
  // Stage (m blocks, n points) with h = n / (2m): the table entry (h, j) must be the float of the
  // double cosine and sine of ((m * 6.2831855) * j) / n, whatever m and n give that h.
  for (i32 n = 4; n <= 1 << 20; n *= 2)
    for (i32 m = 1; n / (2 * m) >= 2; m *= 2) {
      // The angle depends only on j / h, because m / n equals 1 / (2h). n = 8 with m = 1 and n =
      // 16 with m = 2 both give h = 4 and must match the same entries. Since m and n are powers of
      // two, scaling by them adds no rounding and the bits agree.
      const i32 h = n / (2 * m);
      // The comparison covers only half sizes up to kTwiddleMaxHalf; larger ones are skipped
      // before the table is indexed.
      if (h > nn_fft::kTwiddleMaxHalf) continue;
      for (i32 j = 0; j < h; ++j) {
        const float theta = ((m * 6.2831855f) * j) / n;
        const float c = static_cast<float>(std::cos(static_cast<double>(theta)));
        const float s = static_cast<float>(std::sin(static_cast<double>(theta)));
        // The slices for h = 2, 4, 8 and so on follow one another, so the slice for h starts after
        // h - 2 entries: for h = 8 that is 2 + 4 = 6. Each entry takes two floats, so h = 4, j = 1
        // is found at 2 * (2 + 1) = 6.
        const i32 e = 2 * (h - 2 + j);
        ASSERT_EQ(nn_fft::kTwiddleCos2[e], c) << n << " " << m << " " << j;
        ASSERT_EQ(nn_fft::kTwiddleCos2[e + 1], c);
        ASSERT_EQ(nn_fft::kTwiddleSin2[e], s);
        // The sine pair has opposite signs so that (dr, di) times the cosine pair plus (di, dr)
        // times the sine pair gives dr*c + di*s and di*c - dr*s. At j = 0 the sine is zero, and
        // this comparison accepts either sign of it.
        ASSERT_EQ(nn_fft::kTwiddleSin2[e + 1], -s);
      }
    }
}

TEST(NnFft, KnownTransforms) {
  std::vector<float> work(64);
  std::vector<float> impulse(16, 0.0f);
  impulse[0] = 1.0f;
  // An impulse at point 0 gives 1 in every bin. Exact comparison is right because the nonzero
  // value only meets additions of zero and the twiddle 1.
  fft_v2p1(impulse.data(), 8, work.data());
  for (i32 k = 0; k < 8; ++k) {
    EXPECT_EQ(impulse[2 * k], 1.0f) << k;
    EXPECT_EQ(impulse[2 * k + 1], 0.0f) << k;
  }
  std::vector<float> ones(16, 0.0f);
  for (i32 j = 0; j < 8; ++j) ones[2 * j] = 1.0f;
  fft_v2p1(ones.data(), 8, work.data());
  EXPECT_EQ(ones[0], 8.0f);
  for (i32 k = 1; k < 8; ++k) EXPECT_NEAR(std::abs(std::complex<float>(ones[2 * k], ones[2 * k + 1])), 0.0f, 1e-6f);

  std::vector<float> cosine(32, 0.0f);
  // One full cosine cycle over 16 points puts half of the total, 16 / 2 = 8, into bin 1 and the
  // other half into its mirror, bin 15. The samples are rounded to float, hence the tolerance.
  for (i32 j = 0; j < 16; ++j) cosine[2 * j] = static_cast<float>(std::cos(2 * M_PI * j / 16));
  fft_v2p1(cosine.data(), 16, work.data());
  for (i32 k = 0; k < 16; ++k) {
    const float want = k == 1 || k == 15 ? 8.0f : 0.0f;
    EXPECT_NEAR(cosine[2 * k], want, 1e-5f) << k;
    EXPECT_NEAR(cosine[2 * k + 1], 0.0f, 1e-5f) << k;
  }
}

TEST(NnFft, ComplexInputGetsTheConjugatedLowerHalfAbove) {
  std::vector<float> x = random_complex(32, 3, false);
  // The reference must be taken before fft_v2p1 overwrites x.
  const std::vector<std::complex<double>> truth = dft(x);
  std::vector<float> work(64);
  fft_v2p1(x.data(), 32, work.data());
  double off = 0;
  for (i32 k = 1; k < 16; ++k) {
    // The mirror is a copy and a sign change, neither of which rounds, so exact equality is
    // required.
    EXPECT_EQ(x[2 * (32 - k)], x[2 * k]);
    EXPECT_EQ(x[2 * (32 - k) + 1], -x[2 * k + 1]);
    off = std::max(off, std::abs(std::complex<double>(x[2 * (32 - k)], x[2 * (32 - k) + 1]) - truth[32 - k]));
  }
  EXPECT_GT(off, 0.1);  // not the true transform of the upper half
  // Bins 0 to 16 are a true transform even for complex input, as the mirror step writes only to
  // bins 17 to 31.
  for (i32 k = 0; k <= 16; ++k)
    EXPECT_NEAR(std::abs(std::complex<double>(x[2 * k], x[2 * k + 1]) - truth[k]), 0.0, 1e-5) << k;
}

TEST(NnFft, LengthsThatAreNotAPowerOfTwoLeaveTheDataAlone) {
  // 1 belongs here because a one-point transform is the identity, and 511 and 513 sit on either
  // side of a valid length.
  for (i32 n : {-8, 0, 1, 3, 6, 12, 24, 100, 511, 513}) {
    // Lengths of zero or below still get a four-point buffer, so there is data that a wrong write
    // could change.
    const i32 len = n > 0 ? n : 4;
    std::vector<float> x = random_complex(len, 1, false), before = x, work(2 * len, 3.0f);
    fft_v2p1(x.data(), n, work.data());
    EXPECT_EQ(x, before) << n;
  }
}

TEST(NnFft, RealRoundTrip) {
  // x -> X = F x; back with two forward transforms of real sequences: x = Re(F(Re X) - i F(Im X)) / n.
  for (i32 n : {2, 16, 512, 2048}) {
    const std::vector<float> x = random_complex(n, 11, true);
    std::vector<float> X = x, work(2 * n);
    fft_v2p1(X.data(), n, work.data());
    // The two parts are transformed separately, each as a real sequence, because the conjugate
    // mirror is a true upper half only for real input.
    std::vector<float> re(2 * n, 0.0f), im(2 * n, 0.0f);
    for (i32 k = 0; k < n; ++k) {
      re[2 * k] = X[2 * k];
      im[2 * k] = X[2 * k + 1];
    }
    fft_v2p1(re.data(), n, work.data());
    fft_v2p1(im.data(), n, work.data());
    double worst = 0;
    for (i32 j = 0; j < n; ++j) {
      // Multiplying by -i moves the imaginary part of the second transform into the real part, so
      // the wanted real part is re plus im. The forward transform is unscaled, hence the division
      // by n.
      const double back = (static_cast<double>(re[2 * j]) + im[2 * j + 1]) / n;
      worst = std::max(worst, std::fabs(back - x[2 * j]));
    }
    // For n = 512 the limit is 2e-6 * 9 + 1e-7, about 1.8e-5.
    EXPECT_LT(worst, 2e-6 * std::log2(n) + 1e-7) << n;
  }
}

// ---------------------------------------------------------------------------------------------
// Vector helpers

std::vector<float> sample_values(size_t n, u32 seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-4.0f, 4.0f);
  std::vector<float> v(n);
  for (float& x : v) x = u(rng);
  // The special values sit at fixed indices, so n must be at least 6. Two samples with different
  // seeds also line them up: index 3 of a subtraction is infinity minus infinity, which must give
  // NaN.
  v[0] = 0.0f;
  v[1] = -0.0f;
  v[2] = kNaN;
  v[3] = kInf;
  v[4] = -kInf;
  v[5] = 1e-40f;  // subnormal
  return v;
}

// Two NaNs count as equal whatever their payload bits. Everything else is compared by bits, so
// zeros of different sign do not match.
bool same_bits_or_both_nan(float a, float b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// Helpers of one input array and one output array.
struct UnaryCase {
  const char* name;
  // Out-of-place and in-place helpers are both brought to this one shape, and the test requires
  // the returned pointer to equal out.
  std::function<float*(float* out, const float* in, i32 n)> helper;
  // This is the expected result for one element, computed in scalar code.
  std::function<float(float)> want;
};

// Helpers of two inputs.
struct BinaryCase {
  const char* name;
  std::function<float*(float* out, const float* a, const float* b, i32 n)> helper;
  // An empty function marks the complex helpers, whose expected values depend on two neighbouring
  // floats of a and are computed in the test itself.
  std::function<float(float, float)> want;
};

// 1.75 is exact in float and lies inside the sample range of -4 to 4, so both sides of the
// flooring and max comparisons are taken.
constexpr float kS = 1.75f;

// The in-place forms run on a copy of the input (the copy may be the input itself).
void copy_in(float* out, const float* in, i32 n) {
  // memmove allows out and in to be the same buffer, as in the aliased run. The guard matters
  // because -3 converted to size_t would become a huge length.
  if (n > 0) std::memmove(out, in, sizeof(float) * static_cast<size_t>(n));
}

float* in_place(float* out, const float* in, i32 n, float* (*f)(float*, i32)) {
  copy_in(out, in, n);
  // n is handed on even when it is zero or negative, so the helper's own handling of such counts
  // is tested too.
  return f(out, n);
}

float* in_place_s(float* out, const float* in, i32 n, float* (*f)(float*, i32, float)) {
  copy_in(out, in, n);
  return f(out, n, kS);
}

float* in_place_ab(float* out, const float* a, const float* b, i32 n, float* (*f)(float*, const float*, i32)) {
  // out starts as the left operand, so the order is a - b and a / b, not the reverse.
  copy_in(out, a, n);
  return f(out, b, n);
}

// Each row pairs a helper with its scalar formula. The forms of the comparisons matter for NaN:
// flooring, x < kS ? kS : x, keeps a NaN, while max, x > kS ? x : kS, replaces it with kS.
const std::vector<UnaryCase>& unary_cases() {
  // The shift rows scale by powers of two. ldexpf with 300 stands in for a count of INT32_MAX
  // because even the subnormal sample overflows to infinity by then, while zeros, infinities and
  // NaN stay as they are. A right shift by INT32_MIN is expected to act as an enormous left shift,
  // although its negation does not fit in 32 bits.
  static const std::vector<UnaryCase> cases = {
      {"tanh", vector_tanh_f_v2p1, [](float x) { return tanhf(x); }},
      {"tanh in place", [](float* o, const float* i, i32 n) { return in_place(o, i, n, vector_tanh_i_v2p1nplace_f_v2p1); },
       [](float x) { return tanhf(x); }},
      {"sigmoid", vector_sigmoid_f_v2p1, [](float x) { return 1.0f / (expf(-x) + 1.0f); }},
      {"sigmoid in place", [](float* o, const float* i, i32 n) { return in_place(o, i, n, vector_sigmoid_inplace_f_v2p1); },
       [](float x) { return 1.0f / (expf(-x) + 1.0f); }},
      {"sqrt", vector_sqrt_f_v2p1, [](float x) { return sqrtf(x); }},
      {"sqrt in place", [](float* o, const float* i, i32 n) { return in_place(o, i, n, vector_sqrt_inplace_f_v2p1); },
       [](float x) { return sqrtf(x); }},
      {"square", vector_square_f_v2p1, [](float x) { return x * x; }},
      {"square in place", [](float* o, const float* i, i32 n) { return in_place(o, i, n, vector_square_inplace_f_v2p1); },
       [](float x) { return x * x; }},
      {"log", vector_log_f_v2p1, [](float x) { return logf(x); }},
      {"log in place", [](float* o, const float* i, i32 n) { return in_place(o, i, n, vector_log_inplace_f_v2p1); },
       [](float x) { return logf(x); }},
      {"exp", vector_exp_f_v2p1, [](float x) { return expf(x); }},
      {"exp in place", [](float* o, const float* i, i32 n) { return in_place(o, i, n, vector_exp_inplace_f_v2p1); },
       [](float x) { return expf(x); }},
      {"copy", vector_copy_f_v2p1, [](float x) { return x; }},
      {"add scalar", [](float* o, const float* i, i32 n) { return vector_add_scalar_f_v2p1(o, i, n, kS); },
       [](float x) { return x + kS; }},
      {"add scalar in place",
       [](float* o, const float* i, i32 n) { return in_place_s(o, i, n, vector_add_scalar_inplace_f_v2p1); },
       [](float x) { return x + kS; }},
      {"sub scalar", [](float* o, const float* i, i32 n) { return vector_sub_scalar_f_v2p1(o, i, n, kS); },
       [](float x) { return x - kS; }},
      {"sub scalar in place",
       [](float* o, const float* i, i32 n) { return in_place_s(o, i, n, vector_sub_scalar_inplace_f_v2p1); },
       [](float x) { return x - kS; }},
      {"mul scalar", [](float* o, const float* i, i32 n) { return vector_mul_scalar_f_v2p1(o, i, n, kS); },
       [](float x) { return x * kS; }},
      {"mul scalar in place",
       [](float* o, const float* i, i32 n) { return in_place_s(o, i, n, vector_mul_scalar_inplace_f_v2p1); },
       [](float x) { return x * kS; }},
      {"div scalar", [](float* o, const float* i, i32 n) { return vector_div_scalar_f_v2p1(o, i, n, kS); },
       [](float x) { return x / kS; }},
      {"div scalar in place",
       [](float* o, const float* i, i32 n) { return in_place_s(o, i, n, vector_div_scalar_inplace_f_v2p1); },
       [](float x) { return x / kS; }},
      {"flooring", [](float* o, const float* i, i32 n) { return in_place_s(o, i, n, vector_flooring_inplace_f_v2p1); },
       [](float x) { return x < kS ? kS : x; }},
      {"max scalar",
       [](float* o, const float* i, i32 n) { return in_place_s(o, i, n, vector_max_scalar_inplace_f_v2p1); },
       [](float x) { return x > kS ? x : kS; }},
      {"shl 3", [](float* o, const float* i, i32 n) { copy_in(o, i, n); return vector_shl_inplace_f_v2p1(o, 3, n); },
       [](float x) { return x * 8.0f; }},
      {"shr 3", [](float* o, const float* i, i32 n) { copy_in(o, i, n); return vector_shr_inplace_f_v2p1(o, 3, n); },
       [](float x) { return x / 8.0f; }},
      {"shl 30", [](float* o, const float* i, i32 n) { copy_in(o, i, n); return vector_shl_inplace_f_v2p1(o, 30, n); },
       [](float x) { return x * 1073741824.0f; }},
      {"shl 31", [](float* o, const float* i, i32 n) { copy_in(o, i, n); return vector_shl_inplace_f_v2p1(o, 31, n); },
       [](float x) { return ldexpf(x, 31); }},
      {"shl 64", [](float* o, const float* i, i32 n) { copy_in(o, i, n); return vector_shl_inplace_f_v2p1(o, 64, n); },
       [](float x) { return ldexpf(x, 64); }},
      {"shr 31", [](float* o, const float* i, i32 n) { copy_in(o, i, n); return vector_shr_inplace_f_v2p1(o, 31, n); },
       [](float x) { return ldexpf(x, -31); }},
      {"shr 140", [](float* o, const float* i, i32 n) { copy_in(o, i, n); return vector_shr_inplace_f_v2p1(o, 140, n); },
       [](float x) { return ldexpf(x, -140); }},
      {"shl int max",
       [](float* o, const float* i, i32 n) { copy_in(o, i, n); return vector_shl_inplace_f_v2p1(o, INT32_MAX, n); },
       [](float x) { return ldexpf(x, 300); }},
      {"shr int min",
       [](float* o, const float* i, i32 n) { copy_in(o, i, n); return vector_shr_inplace_f_v2p1(o, INT32_MIN, n); },
       [](float x) { return ldexpf(x, 300); }},
  };
  return cases;
}

const std::vector<BinaryCase>& binary_cases() {
  // Min and max answer b when the operands are equal or either is NaN. The complex rows pass n / 2
  // because n counts floats and each complex value takes two of them.
  static const std::vector<BinaryCase> cases = {
      {"add", vector_add_vector_f_v2p1, [](float a, float b) { return a + b; }},
      {"sub", vector_sub_vector_f_v2p1, [](float a, float b) { return a - b; }},
      {"mul", vector_mul_vector_f_v2p1, [](float a, float b) { return a * b; }},
      {"pow", vector_pow_vector_f_v2p1, [](float a, float b) { return powf(a, b); }},
      {"add in place",
       [](float* o, const float* a, const float* b, i32 n) { return in_place_ab(o, a, b, n, vector_add_vector_inplace_f_v2p1); },
       [](float a, float b) { return a + b; }},
      {"sub in place",
       [](float* o, const float* a, const float* b, i32 n) { return in_place_ab(o, a, b, n, vector_sub_vector_inplace_f_v2p1); },
       [](float a, float b) { return a - b; }},
      {"mul in place",
       [](float* o, const float* a, const float* b, i32 n) { return in_place_ab(o, a, b, n, vector_mul_vector_inplace_f_v2p1); },
       [](float a, float b) { return a * b; }},
      {"div in place",
       [](float* o, const float* a, const float* b, i32 n) { return in_place_ab(o, a, b, n, vector_div_vector_inplace_f_v2p1); },
       [](float a, float b) { return a / b; }},
      {"min in place",
       [](float* o, const float* a, const float* b, i32 n) { return in_place_ab(o, a, b, n, vector_min_vector_inplace_f_v2p1); },
       [](float a, float b) { return a < b ? a : b; }},
      {"max in place",
       [](float* o, const float* a, const float* b, i32 n) { return in_place_ab(o, a, b, n, vector_max_vector_inplace_f_v2p1); },
       [](float a, float b) { return a > b ? a : b; }},
      {"complex magnitude",
       [](float* o, const float* a, const float*, i32 n) { return complex_vector_mag_f_v2p1(o, a, n / 2); },
       nullptr},
      {"complex power",
       [](float* o, const float* a, const float*, i32 n) { return complex_vector_power_f_v2p1(o, a, n / 2); },
       nullptr},
  };
  return cases;
}

TEST(NnVector, HelpersMatchTheirElementDefinitions) {
  // 67 leaves three elements over after groups of 4, 8 or 16, so both whole vectors and the tail
  // are covered.
  const i32 n = 67;  // not a multiple of any vector width
  const std::vector<float> a = sample_values(n, 1), b = sample_values(n, 2);
  for (const UnaryCase& c : unary_cases()) {
    // The four extra floats are guards: 123.0f must still be there after the call.
    std::vector<float> out(n + 4, 123.0f);
    EXPECT_EQ(c.helper(out.data(), a.data(), n), out.data()) << c.name;
    for (i32 i = 0; i < n; ++i) EXPECT_TRUE(same_bits_or_both_nan(out[i], c.want(a[i]))) << c.name << " " << i;
    for (i32 i = n; i < n + 4; ++i) EXPECT_EQ(out[i], 123.0f) << c.name;
    // The output may be the input itself.
    std::vector<float> same = a;
    c.helper(same.data(), same.data(), n);
    // The aliased run is compared with the separate-buffer run, so any difference comes from
    // sharing the buffer.
    for (i32 i = 0; i < n; ++i) EXPECT_TRUE(same_bits_or_both_nan(same[i], out[i])) << c.name << " aliased " << i;
    std::vector<float> untouched(4, 5.0f);
    c.helper(untouched.data(), a.data(), 0);
    c.helper(untouched.data(), a.data(), -3);
    EXPECT_EQ(untouched, std::vector<float>(4, 5.0f)) << c.name;
  }
  for (const BinaryCase& c : binary_cases()) {
    std::vector<float> out(n + 4, 123.0f);
    c.helper(out.data(), a.data(), b.data(), n);
    if (c.want) {
      for (i32 i = 0; i < n; ++i) EXPECT_TRUE(same_bits_or_both_nan(out[i], c.want(a[i], b[i]))) << c.name << " " << i;
      for (i32 i = n; i < n + 4; ++i) EXPECT_EQ(out[i], 123.0f) << c.name;
    } else {
      // The expected value is chosen by the row's name, so renaming the magnitude row in
      // binary_cases would make it be compared with the power.
      const bool mag = std::string(c.name) == "complex magnitude";
      for (i32 i = 0; i < n / 2; ++i) {
        // The first pairs are (0, -0), (NaN, inf) and (-inf, 1e-40), which give 0, NaN and
        // infinity.
        const float p = a[2 * i] * a[2 * i] + a[2 * i + 1] * a[2 * i + 1];
        EXPECT_TRUE(same_bits_or_both_nan(out[i], mag ? sqrtf(p) : p)) << c.name << " " << i;
      }
      // Only n / 2 = 33 results may be written, so every float from index 33 on must keep its fill
      // value.
      for (i32 i = n / 2; i < n + 4; ++i) EXPECT_EQ(out[i], 123.0f) << c.name;
    }
    std::vector<float> untouched(4, 5.0f);
    c.helper(untouched.data(), a.data(), b.data(), 0);
    EXPECT_EQ(untouched, std::vector<float>(4, 5.0f)) << c.name;
  }
  EXPECT_EQ(tanh_compute_f_v2p1(0.5f), tanhf(0.5f));
  EXPECT_EQ(sigmoid_compute_f_v2p1(-2.0f), 1.0f / (expf(2.0f) + 1.0f));
  EXPECT_EQ(sqrt_compute_f_v2p1(2.0f), sqrtf(2.0f));
  EXPECT_EQ(divide_compute_f_v2p1(1.0f, 3.0f), 1.0f / 3.0f);
  EXPECT_EQ(multiply_compute_f_v2p1(1.1f, 3.0f), 1.1f * 3.0f);
}

TEST(NnVector, SumsRunInIndexOrderWithoutFusedProducts) {
  const float x[] = {1e8f, 1.0f, -1e8f, 1.0f};
  // Near 1e8 floats are 8 apart, so the first 1 is lost and only the last survives. Summing
  // alternate elements in separate lanes would give 2 instead.
  EXPECT_EQ(vector_sum_f_v2p1(x, 4), 1.0f);  // ((1e8 + 1) - 1e8) + 1 in float
  // u * u is exactly 1 + 2^-11 + 2^-24, which rounds to 1 + 2^-11 and cancels the first product.
  const float u = 1.0f + 0x1p-12f;
  const float a[] = {1.0f, u}, b[] = {-(1.0f + 0x1p-11f), u};
  EXPECT_EQ(vector_dot_f_v2p1(a, b, 2), 0.0f);  // a fused last step would give 2^-24
  std::vector<float> big = sample_values(1001, 9);
  for (float& v : big)
    if (!std::isfinite(v)) v = 0.5f;
  float s = 0.0f, d = 0.0f;
  for (size_t i = 0; i < big.size(); ++i) {
    s += big[i];
    // The second factor is read from the far end, which is the same pairing as big with rev below.
    d += big[i] * big[big.size() - 1 - i];
  }
  std::vector<float> rev(big.rbegin(), big.rend());
  EXPECT_EQ(vector_sum_f_v2p1(big.data(), 1001), s);
  EXPECT_EQ(vector_dot_f_v2p1(big.data(), rev.data(), 1001), d);
  EXPECT_EQ(vector_sum_f_v2p1(x, 0), 0.0f);
  EXPECT_EQ(vector_dot_f_v2p1(x, x, -1), 0.0f);
}

TEST(NnVector, FrontEndAndQuantisationHelpers) {
  float pre[] = {1.0f, 1.0f, 1.0f};
  EXPECT_EQ(preemphasis_f_v2p1(pre, 3), pre);
  for (float v : pre) EXPECT_NEAR(v, 0.03f, 1e-7f);
  float ramp[] = {1.0f, 2.0f, 4.0f, 8.0f};
  preemphasis_f_v2p1(ramp, 4);
  // Reading neighbours that were already updated would give about 5.97 here instead of 4.12.
  EXPECT_EQ(ramp[3], 8.0f - 0.97f * 4.0f);  // uses the old x[i-1]
  EXPECT_EQ(ramp[1], 2.0f - 0.97f * 1.0f);
  // The first sample has no predecessor and must be exactly 0.03f. 1.0f - 0.97f is a slightly
  // different float, so the all-ones check above needs its tolerance.
  EXPECT_EQ(ramp[0], 0.03f);

  const std::vector<float> ones(22, 1.0f);
  // The expected value is the sum times sqrt(2 / n), about 6.633 for 22 ones. With n = 0 the same
  // formula is zero times infinity, hence the NaN below.
  EXPECT_EQ(get_c0_f_v2p1(ones.data(), 22), static_cast<float>(22.0 * std::sqrt(2.0 / 22.0)));
  EXPECT_TRUE(std::isnan(get_c0_f_v2p1(ones.data(), 0)));

  // The results follow value * scale - offset, then a clamp: 10 * 0.5 - 2 = 3. With 100 the value
  // 48 is cut to 7, and with offset 20 the value -15 is cut to -3.
  EXPECT_EQ(scalar_quantize_f_v2p1(2, 10, 0, 7, 0.5f), 3.0f);
  EXPECT_EQ(scalar_quantize_f_v2p1(2, 100, 0, 7, 0.5f), 7.0f);
  EXPECT_EQ(scalar_quantize_f_v2p1(20, 10, -3, 7, 0.5f), -3.0f);
  EXPECT_EQ(scalar_quantize_f_v2p1(0, 3, 0, 7, 0.25f), 0.75f);  // not rounded

  float in[] = {-3.7f, 1.9f, 2.4f};
  float out[4];
  EXPECT_EQ(vector_quantize_f_v2p1(out, in, 0, 1, -2, 2, 3), out);
  // Fractions are cut toward zero, so 1.9 becomes 1, and -3.7 is clamped to -2.
  EXPECT_EQ(std::vector<float>(out, out + 3), (std::vector<float>{-2.0f, 1.0f, 2.0f}));
  EXPECT_EQ(std::vector<float>(in, in + 3), (std::vector<float>{-3.7f, 1.9f, 2.4f}));
  vector_quantize_f_v2p1(out, in, 0, 2, -2, 2, 3);
  // The scaled values are written back into the input. The earlier call used scale 1, so its
  // write-back could not be seen.
  EXPECT_EQ(std::vector<float>(in, in + 3), (std::vector<float>{-3.7f * 2, 1.9f * 2, 2.4f * 2}));
  float huge[] = {3e38f, -3e38f, kInf, -0.5f};
  vector_quantize_f_v2p1(out, huge, 1, 1, -5, 5, 4);  // no float-to-int overflow
  // -0.5 with offset 1 gives -1, which shows truncation toward zero; rounding down would give -2.
  EXPECT_EQ(std::vector<float>(out, out + 4), (std::vector<float>{5.0f, -5.0f, 5.0f, -1.0f}));

  float o1[] = {9.0f}, b1[] = {5.0f};
  const float i1[] = {3.0f};
  // 3 is below the boundary 5, so both boundary and output take it. The result points just past
  // the last output.
  EXPECT_EQ(update_min_and_boundary_f_v2p1(o1, b1, i1, 1, 1.01f), o1 + 1);
  EXPECT_EQ(b1[0], 3.0f);
  EXPECT_EQ(o1[0], 3.0f);
  float o2[] = {9.0f}, b2[] = {3.0f};
  const float i2[] = {4.0f};
  update_min_and_boundary_f_v2p1(o2, b2, i2, 1, 1.01f);
  // 4 does not undercut the boundary 3, so the boundary is relaxed to 3 * 1.01 and the output
  // keeps its 9.
  EXPECT_EQ(b2[0], 3.0f * 1.01f);
  EXPECT_EQ(o2[0], 9.0f);
  float o3[] = {0.0f, 0.0f}, b3[] = {1.0f, 10.0f};
  const float i3[] = {2.0f, 5.0f};
  update_max_and_boundary_f_v2p1(o3, b3, i3, 2, 0.5f);
  // 2 exceeds the boundary 1 and replaces it, while 5 does not exceed 10, so that boundary decays
  // to 10 * 0.5 = 5 and its output stays 0.
  EXPECT_EQ(std::vector<float>(b3, b3 + 2), (std::vector<float>{2.0f, 5.0f}));
  EXPECT_EQ(std::vector<float>(o3, o3 + 2), (std::vector<float>{2.0f, 0.0f}));
  EXPECT_EQ(update_max_and_boundary_f_v2p1(o3, b3, i3, 0, 0.5f), o3);
}

}  // namespace
