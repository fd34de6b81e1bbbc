// The 32x16 complex and real FFTs: against a plain double-precision DFT for every supported
// size, against a literal step-by-step transcription built from the exported primitives
// (bit for bit, overflow flag included), and the index and scaling rules.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <vector>

#include "core/fft_32x16.h"
#include "core/fixed_basic_api.h"

namespace {

using cd = std::complex<double>;

i64 cx(i32 re, i32 im) { return s64_complex_s32_s32(re, im); }
cd to_cd(i64 w) { return {double(s32_real_s64(w)), double(s32_imag_s64(w))}; }

// Literal transcription of the complex FFT, one primitive per step.
i64 ref_w(i64 v, i32 w) { return s64_complex_mult_rnd_sat_s64_s32(v, w); }
void ref_butterfly(i64 a, i64 b, i64 c, i64 d, i64 y[4]) {
  const i64 sab = s64_complex_add_s64_s64(a, b), dab = s64_complex_sub_s64_s64(a, b);
  const i64 scd = s64_complex_add_s64_s64(c, d), dcd = s64_complex_sub_s64_s64(c, d);
  const i32 t = s32_neg_s32_sat(s32_imag_s64(dab));
  y[0] = s64_complex_add_s64_s64(sab, scd);
  y[1] = cx(s32_add_s32_s32(t, s32_real_s64(dcd)), s32_add_s32_s32(s32_real_s64(dab), s32_imag_s64(dcd)));
  y[2] = s64_complex_sub_s64_s64(sab, scd);
  y[3] = cx(s32_sub_s32_s32(t, s32_real_s64(dcd)), s32_sub_s32_s32(s32_real_s64(dab), s32_imag_s64(dcd)));
}
void ref_radix4(i64* out, int p, int s, const i32* tw, i64 a, i64 b, i64 c, i64 d) {
  i64 y[4];
  ref_butterfly(a, b, c, d, y);
  out[p] = y[0];
  out[p + s] = ref_w(y[1], tw[1]);
  out[p + 2 * s] = ref_w(y[2], tw[0]);
  out[p + 3 * s] = ref_w(y[3], tw[2]);
}
std::vector<i64> ref_cfft(const std::vector<i64>& in, int n, const i32* tw) {
  const int l = std::countr_zero(static_cast<unsigned>(n));
  std::vector<i64> out(n);
  auto rev = [l](int i) { return static_cast<int>(s32_bitrev_s32(static_cast<u32>(i), l)); };
  for (int i = 0; i < n; i += 4)
    ref_radix4(out.data(), i, 1, tw + 3 * (i / 4), in[rev(i)], in[rev(i + 1)], in[rev(i + 2)], in[rev(i + 3)]);
  for (int c = 0; c <= l / 2 - 2; ++c) {
    const int s = 1 << (2 * (c + 1)), groups = n >> (2 * (c + 2));
    for (int g = 0; g < groups; ++g)
      for (int j = 0; j < s; ++j) {
        const int p = 4 * g * s + j;
        ref_radix4(out.data(), p, s, tw + 3 * g, out[p], out[p + s], out[p + 2 * s], out[p + 3 * s]);
      }
  }
  if (l & 1)
    for (int i = 0; i < n / 2; ++i) {
      const i64 a = out[i], b = out[i + n / 2];
      out[i] = s64_complex_add_s64_s64(a, b);
      out[i + n / 2] = s64_complex_sub_s64_s64(a, b);
    }
  return out;
}
// h(v): halving with round-half-to-even; `sat` clamps a rounded 2^31.
i64 h(i64 v) { return (v + ((v >> 1) & 1)) >> 1; }
i32 h_sat(i64 v, bool& flag) {
  const i64 r = h(v);
  if (r > INT32_MAX) {
    flag = true;
    return INT32_MAX;
  }
  return static_cast<i32>(r);
}
std::vector<i64> ref_rfft(const std::vector<i64>& in, int n, const i32* tw1, const i32* tw2, bool& flag) {
  const int m = n / 2;
  std::vector<i64> out = ref_cfft(in, m, tw1);
  out.resize(m + 1);
  const i64 z0 = out[0];
  out[0] = cx(s32_add_s32_s32(s32_real_s64(z0), s32_imag_s64(z0)), 0);
  out[m] = cx(s32_sub_s32_s32(s32_real_s64(z0), s32_imag_s64(z0)), 0);
  for (int k = 1; k <= n / 4; ++k) {
    const i64 a = out[k], b = out[m - k];
    const i32 nb = s32_neg_s32_sat(s32_imag_s64(b));
    const i64 d = cx(s32_sub_s32_s32(s32_real_s64(a), s32_real_s64(b)), s32_sub_s32_s32(s32_imag_s64(a), nb));
    const i64 t = ref_w(d, tw2[k - 1]);
    const i64 sr = s32_add_s32_s32(s32_real_s64(a), s32_real_s64(b)), si = s32_add_s32_s32(s32_imag_s64(a), nb);
    out[k] = cx(h_sat(sr - s32_real_s64(t), flag), h_sat(si - s32_imag_s64(t), flag));
    if (k != m - k)
      out[m - k] = cx(static_cast<i32>(h(sr + s32_real_s64(t))), s32_neg_s32_sat(static_cast<i32>(h(si + s32_imag_s64(t)))));
  }
  return out;
}

std::vector<cd> dft(const std::vector<cd>& x) {
  const size_t n = x.size();
  std::vector<cd> w(n);
  for (size_t j = 0; j < n; ++j) w[j] = std::polar(1.0, -2 * std::numbers::pi * double(j) / double(n));
  std::vector<cd> X(n);
  for (size_t k = 0; k < n; ++k) {
    cd s = 0;
    for (size_t j = 0; j < n; ++j) s += x[j] * w[(j * k) % n];
    X[k] = s;
  }
  return X;
}

std::vector<i64> random_complex(int n, int amp, std::mt19937& rng) {
  std::uniform_int_distribution<int> d(-amp, amp);
  std::vector<i64> v(n);
  for (auto& w : v) w = cx(d(rng), d(rng));
  return v;
}

// Split-step twiddles of an N-point real FFT: i e^(-2 pi i k / N) in Q15 (Wt2 for N = 512).
std::vector<i32> split_twiddles(int n) {
  std::vector<i32> t;
  for (int k = 1; k <= n / 4; ++k)
    t.push_back(s32_complex_s16_s16(static_cast<i16>(32767 * std::sin(2 * std::numbers::pi * k / n)),
                                    static_cast<i16>(32767 * std::cos(2 * std::numbers::pi * k / n))));
  return t;
}

// Each stage's twiddle product rounds and scales by at most about 2^-14 of the largest
// intermediate magnitude (bounded by the input's L1 norm), plus a unit of rounding.
double fft_bound(const std::vector<cd>& x, int stages) {
  double l1 = 0;
  for (const cd& v : x) l1 += std::abs(v);
  return stages * (l1 * std::ldexp(1.0, -14) + 2);
}

TEST(Fft32x16, ComplexMatchesDftForEverySize) {
  std::mt19937 rng(1);
  for (int n = 4; n <= 4096; n *= 2) {
    const std::vector<i64> in = random_complex(n, 3000, rng);
    std::vector<i64> out(n);
    clearOverflow();
    cmplxfft32x16(in.data(), static_cast<i16>(n), KenvarLib_Wt1, out.data());
    EXPECT_EQ(isOverflow(), 0u);
    std::vector<cd> x(n);
    for (int i = 0; i < n; ++i) x[i] = to_cd(in[i]);
    const std::vector<cd> X = dft(x);
    const int stages = std::countr_zero(static_cast<unsigned>(n)) / 2;
    const double bound = fft_bound(x, stages);
    double worst = 0;
    for (int k = 0; k < n; ++k) worst = std::max(worst, std::abs(to_cd(out[k]) - X[k]));
    EXPECT_LT(worst, bound) << n;
    if (n <= 512) {
      EXPECT_LT(worst, 64) << n;  // a few thousand in: a few dozen units at most
    }
    EXPECT_EQ(out, ref_cfft(in, n, KenvarLib_Wt1)) << n;
  }
}

TEST(Fft32x16, SmallSizesNearlyExact) {
  // "A few units per bin" for inputs of a few thousand.
  std::mt19937 rng(7);
  for (int n : {16, 32, 64}) {
    const std::vector<i64> in = random_complex(n, 2000, rng);
    std::vector<i64> out(n);
    cmplxfft32x16(in.data(), static_cast<i16>(n), KenvarLib_Wt1, out.data());
    std::vector<cd> x(n);
    for (int i = 0; i < n; ++i) x[i] = to_cd(in[i]);
    const std::vector<cd> X = dft(x);
    for (int k = 0; k < n; ++k) EXPECT_LT(std::abs(to_cd(out[k]) - X[k]), 8.0) << n << " " << k;
  }
}

TEST(Fft32x16, BitExactWithFlagUnderSaturation) {
  std::mt19937 rng(3);
  for (int n : {4, 8, 16, 64, 512, 2048}) {
    for (int amp : {1 << 24, 1 << 29, INT32_MAX}) {
      const std::vector<i64> in = random_complex(n, amp, rng);
      std::vector<i64> out(n);
      clearOverflow();
      const std::vector<i64> ref = ref_cfft(in, n, KenvarLib_Wt1);
      const u32 ref_flag = isOverflow();
      clearOverflow();
      cmplxfft32x16(in.data(), static_cast<i16>(n), KenvarLib_Wt1, out.data());
      EXPECT_EQ(out, ref) << n << " " << amp;
      EXPECT_EQ(isOverflow(), ref_flag) << n << " " << amp;
    }
  }
  // Extreme words hit the saturating negation and the (-2^31) x (-1.0) product.
  const std::vector<i64> corner = {cx(INT32_MIN, INT32_MIN), cx(INT32_MAX, INT32_MIN), cx(INT32_MIN, 0),
                                   cx(0, INT32_MIN)};
  std::vector<i64> out(4);
  clearOverflow();
  const std::vector<i64> ref = ref_cfft(corner, 4, KenvarLib_Wt1);
  const u32 ref_flag = isOverflow();
  clearOverflow();
  cmplxfft32x16(corner.data(), 4, KenvarLib_Wt1, out.data());
  EXPECT_EQ(out, ref);
  EXPECT_EQ(isOverflow(), ref_flag);
}

TEST(Fft32x16, RealFftMatchesDftForEverySize) {
  std::mt19937 rng(5);
  for (int n = 8; n <= 8192; n *= 2) {
    const std::vector<i32> tw2 = n == 512 ? std::vector<i32>(KenvarLib_Wt2, KenvarLib_Wt2 + 128) : split_twiddles(n);
    std::uniform_int_distribution<int> d(-3000, 3000);
    std::vector<i32> samples(n);
    for (auto& s : samples) s = d(rng);
    // Front-end layout: the input pairs directly after the N/2 output bins.
    std::vector<i64> buf(n / 2 + n / 2);
    for (int i = 0; i < n / 2; ++i) buf[n / 2 + i] = cx(samples[2 * i], samples[2 * i + 1]);
    const std::vector<i64> in(buf.begin() + n / 2, buf.end());
    bool ref_flag = false;
    const std::vector<i64> ref = ref_rfft(in, n, KenvarLib_Wt1, tw2.data(), ref_flag);
    clearOverflow();
    kenvarLib_rfft_32x16(buf.data() + n / 2, static_cast<i16>(n), KenvarLib_Wt1, tw2.data(), buf.data());
    EXPECT_EQ(isOverflow(), 0u);
    EXPECT_EQ(std::vector<i64>(buf.begin(), buf.begin() + n / 2 + 1), ref) << n;
    std::vector<cd> x(n);
    for (int i = 0; i < n; ++i) x[i] = samples[i];
    const std::vector<cd> X = dft(x);
    const int stages = std::countr_zero(static_cast<unsigned>(n / 2)) / 2 + 1;
    const double bound = fft_bound(x, stages);
    for (int k = 0; k <= n / 2; ++k) EXPECT_LT(std::abs(to_cd(buf[k]) - X[k]), bound) << n << " " << k;
    EXPECT_EQ(s32_imag_s64(buf[0]), 0);
    EXPECT_EQ(s32_imag_s64(buf[n / 2]), 0);
  }
}

TEST(Fft32x16, RealFftImpulseAndConstant) {
  for (i32 amp : {1, 1000, -1000, 16383}) {
    std::vector<i64> in(256, 0), out(257, -1);
    in[0] = cx(amp, 0);  // sample 0
    kenvarLib_realft(in.data(), out.data());
    for (int k = 0; k <= 256; ++k) {
      EXPECT_EQ(s32_real_s64(out[k]), amp) << k;
      EXPECT_EQ(s32_imag_s64(out[k]), 0) << k;
    }
    std::vector<i64> flat(256, cx(amp, amp));
    kenvarLib_realft(flat.data(), out.data());
    EXPECT_EQ(s32_real_s64(out[0]), 512 * amp);
    EXPECT_EQ(s32_imag_s64(out[0]), 0);
    for (int k = 1; k <= 256; ++k) {
      EXPECT_LE(std::abs(s32_real_s64(out[k])), 4) << k;
      EXPECT_LE(std::abs(s32_imag_s64(out[k])), 4) << k;
    }
  }
}

TEST(Fft32x16, RealFftSaturationMatchesTranscription) {
  std::mt19937 rng(11);
  for (int amp : {1 << 22, 1 << 27, INT32_MAX}) {
    const std::vector<i64> in = random_complex(256, amp, rng);
    std::vector<i64> out(257);
    clearOverflow();
    bool ref_flag = false;
    const std::vector<i64> ref = ref_rfft(in, 512, KenvarLib_Wt1, KenvarLib_Wt2, ref_flag);
    ref_flag = ref_flag || isOverflow();
    clearOverflow();
    kenvarLib_realft(in.data(), out.data());
    EXPECT_EQ(out, ref) << amp;
    EXPECT_EQ(isOverflow() != 0, ref_flag) << amp;
  }
}

TEST(Fft32x16, Butterflies) {
  i64 x2[2] = {cx(4, 0), cx(2, 0)};
  butterfly_radix2_scaled_32x16(x2);
  EXPECT_EQ(x2[0], cx(3, 0));
  EXPECT_EQ(x2[1], cx(1, 0));
  // Differences whose halving rounds to 2^31 saturate.
  i64 s2[2] = {cx(INT32_MAX, 0), cx(INT32_MIN, 0)};
  clearOverflow();
  butterfly_radix2_scaled_32x16(s2);
  EXPECT_EQ(s2[0], cx(0, 0));  // h(-1) rounds to even 0
  EXPECT_EQ(s32_real_s64(s2[1]), INT32_MAX);
  EXPECT_EQ(isOverflow(), 1u);
  i64 p2[2] = {cx(INT32_MAX, 5), cx(1, -7)};
  butterfly_radix2_32x16(p2);
  EXPECT_EQ(p2[0], cx(INT32_MIN, -2));  // wraps
  EXPECT_EQ(p2[1], cx(INT32_MAX - 1, 12));

  std::mt19937 rng(9);
  for (int trial = 0; trial < 200; ++trial) {
    const int amp = trial < 100 ? 100000 : INT32_MAX;
    std::vector<i64> v = random_complex(4, amp, rng);
    i64 r[4];
    clearOverflow();
    ref_butterfly(v[0], v[1], v[2], v[3], r);
    const u32 ref_flag = isOverflow();
    i64 x[4] = {v[0], v[1], v[2], v[3]};
    clearOverflow();
    butterfly_radix4_32x16(x);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(x[i], r[i]);
    EXPECT_EQ(isOverflow(), ref_flag);
    // Scaled: a quarter of the 4-point butterfly, to within the two halvings.
    i64 y[4] = {v[0], v[1], v[2], v[3]};
    clearOverflow();
    butterfly_radix4_scaled_32x16(y);
    if (trial < 100) {
      EXPECT_EQ(isOverflow(), 0u);
      for (int i = 0; i < 4; ++i) {
        EXPECT_NEAR(s32_real_s64(y[i]), s32_real_s64(r[i]) / 4.0, 1.0);
        EXPECT_NEAR(s32_imag_s64(y[i]), s32_imag_s64(r[i]) / 4.0, 1.0);
      }
    }
  }
  // With unit twiddles the butterfly is the 4-point DFT of (a, c, b, d).
  const std::vector<i64> v = {cx(1, 2), cx(30, -4), cx(-5, 600), cx(7, 8)};
  i64 x[4] = {v[0], v[1], v[2], v[3]};
  butterfly_radix4_32x16(x);
  const std::vector<cd> X = dft({to_cd(v[0]), to_cd(v[2]), to_cd(v[1]), to_cd(v[3])});
  const cd minus_i(0, -1);
  EXPECT_LT(std::abs(to_cd(x[0]) - X[0]), 1e-9);
  EXPECT_LT(std::abs(to_cd(x[1]) * minus_i - X[1]), 1e-9);
  EXPECT_LT(std::abs(to_cd(x[2]) - X[2]), 1e-9);
  EXPECT_LT(std::abs(to_cd(x[3]) * minus_i - X[3]), 1e-9);
}

TEST(Fft32x16, UnsupportedSizesWriteNothing) {
  std::vector<i64> in(8, cx(1, 1)), out(8, 77);
  for (int n : {0, 2, 3, 6, 8192, -4}) {
    cmplxfft32x16(in.data(), static_cast<i16>(n), KenvarLib_Wt1, out.data());
    kenvarLib_rfft_32x16(in.data(), static_cast<i16>(2 * n), KenvarLib_Wt1, KenvarLib_Wt2, out.data());
  }
  for (i64 w : out) EXPECT_EQ(w, 77);
}

}  // namespace
