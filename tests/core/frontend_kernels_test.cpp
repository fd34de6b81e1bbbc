// Front-end kernels on every kernel path: bit for bit (overflow flag included) against naive
// loops of their integer rules, against double-precision references on real-looking frames (a
// chirp and speech-like noise), and the edge cases of each step.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <vector>

#include "core/signal/fft_32x16.h"
#include "core/fixed/fixed_approx.h"
#include "core/fixed/fixed_basic_api.h"
#include "core/signal/frontend_kernels.h"
#include "tests/core/kernel_path_param.h"

namespace {

constexpr double kPi = std::numbers::pi;
constexpr int kFrame = 480;
constexpr int kFft = 512;

// Q13 means 8192 stands for 1.0. The two ends come out as 8192 * 0.08 = 655 and the middle
// approaches 8192. Needs n of at least 2, because the cosine's argument divides by n - 1.
std::vector<i16> hamming_q13(int n) {
  std::vector<i16> w(n);
  for (int i = 0; i < n; ++i) w[i] = static_cast<i16>(std::lround(8192 * (0.54 - 0.46 * std::cos(2 * kPi * i / (n - 1)))));
  return w;
}

// 480 samples of a linear chirp from 100 Hz to 7 kHz.
std::vector<i32> chirp(double amp) {
  std::vector<i32> x(kFrame);
  for (int i = 0; i < kFrame; ++i) {
    const double t = i / 16000.0, dur = kFrame / 16000.0;
    // The phase is the integral of a frequency that rises linearly, 100 + 6900 t / dur, hence the
    // factor 2 in the last divisor. Using frequency times t directly would sweep up to almost
    // twice the wanted end frequency.
    const double phase = 2 * kPi * (100 * t + (7000 - 100) * t * t / (2 * dur));
    x[i] = static_cast<i32>(std::lround(amp * std::sin(phase))) + 300;  // with a DC offset
  }
  return x;
}

// Speech-like noise: white noise through two formant resonators, amplitude-modulated.
std::vector<i32> speech_like(unsigned seed, double amp) {
  // A fixed seed makes a frame repeatable within one standard library. The normal distribution's
  // algorithm is not fixed by the standard, so no test may depend on exact sample values.
  std::mt19937 rng(seed);
  std::normal_distribution<double> n(0, 1);
  std::vector<i32> x(kFrame);
  double y1 = 0, y2 = 0, z1 = 0, z2 = 0;
  const double r = 0.97, f1 = 2 * kPi * 700 / 16000, f2 = 2 * kPi * 1800 / 16000;
  for (int i = 0; i < kFrame; ++i) {
    const double e = n(rng);
    const double y = e + 2 * r * std::cos(f1) * y1 - r * r * y2;
    y2 = y1;
    y1 = y;
    const double z = y + 2 * r * std::cos(f2) * z1 - r * r * z2;
    z2 = z1;
    z1 = z;
    // The envelope swings between 0.2 and 1.0 with a period of 160 samples, so a 480-sample frame
    // holds three loud and three quiet stretches.
    x[i] = static_cast<i32>(std::lround(amp * z * (0.6 + 0.4 * std::sin(2 * kPi * i / 160.0)) / 40));
  }
  return x;
}

// Preprocessing in double: mean (truncated), pre-emphasis 7946/8192 and a Q13 window.
std::vector<double> preprocess_ref(const std::vector<i32>& x, const std::vector<i16>& w) {
  const int n = static_cast<int>(x.size());
  double sum = 0;
  for (i32 v : x) sum += v;
  const double mean = std::trunc(sum / n);
  std::vector<double> c(n), y(n);
  for (int i = 0; i < n; ++i) c[i] = x[i] - mean;
  // Nothing is rounded here except the mean, so the distance to a kernel's output is the kernel's
  // own rounding error. The first sample has no predecessor and is scaled by 246 = 8192 - 7946, as
  // if the sample before it had been equal.
  for (int i = n - 1; i >= 1; --i) y[i] = c[i] - c[i - 1] * 7946 / 8192;
  y[0] = c[0] * 246 / 8192;
  for (int i = 0; i < n; ++i) y[i] = y[i] * w[i] / 8192;
  return y;
}

class FrontendKernels : public KernelPathTest {};
KV_INSTANTIATE_KERNEL_PATHS(FrontendKernels);

// Naive loops of the kernels' integer rules, 64-bit exact with explicit clamps.
struct Flag {
  // Sticky like the kernels' overflow flag: it is set once a value had to be clamped and is not
  // reset. A value exactly on a bound passes without setting it.
  bool set = false;
  i64 clamp(i64 v, i64 lo, i64 hi) {
    if (v < lo || v > hi) set = true;
    return std::clamp(v, lo, hi);
  }
  i32 sat32(i64 v) { return static_cast<i32>(clamp(v, INT32_MIN, INT32_MAX)); }
  i16 sat16(i64 v) { return static_cast<i16>(clamp(v, -32768, 32767)); }
};
i32 naive_preprocess(std::vector<i32>& x, const std::vector<i16>& w, Flag& f) {
  const int n = static_cast<int>(x.size());
  i32 sum = 0;
  // Saturates after each addition, so the order of samples matters: INT32_MAX, 1, -1 ends at
  // INT32_MAX - 1, while the exact sum is INT32_MAX. A kernel that adds in a different order has
  // to reproduce this result and the flag.
  for (i32 v : x) sum = f.sat32(i64{sum} + v);
  const i32 mean = divide_int32(sum, n);
  for (i32& v : x) v = f.sat32(i64{v} - mean);
  // Runs from the end so that x[i - 1] is still the value before emphasis; going upwards would
  // feed results back into the filter. The shift floors, so a predecessor of -1 gives -7946 >> 13
  // = -1 and raises the sample by 1.
  for (int i = n - 1; i >= 1; --i) x[i] = f.sat32(i64{x[i]} - ((i64{x[i - 1]} * 7946) >> 13));
  // Needs no clamp, since multiplying by 246 / 8192 only brings the value closer to zero or to -1.
  x[0] = static_cast<i32>((i64{x[0]} * 246) >> 13);
  for (int i = 0; i < n; ++i) x[i] = f.sat32((i64{w[i]} * x[i]) >> 13);
  return mean;
}
void naive_filter_bank(const std::vector<u32>& power, i32* bands, Flag& f) {
  std::fill(bands, bands + 22, 0);
  for (int k = 1; k < 256; ++k) {
    // The magnitude is limited to 16 bits before it is weighted, which keeps m << 12 below 2^27
    // and so inside 32 bits.
    const i32 m = f.sat16(sqrt_compute(static_cast<i32>(power[k]), 41, 36));
    const i32 w = (aMelWeightL16Q15[k] * m) >> 3;
    const int b = aMelIndex[k];
    // Each bin's m << 12 is split between band b and the band above it. Index -1 has only the
    // upper share, which goes to band 0, and index 21 has only the lower share, as there is no
    // band 22. Without the two conditions these bins would write outside the array.
    if (b >= 0) bands[b] = f.sat32(i64{bands[b]} + w);
    if (b <= 20) bands[b + 1] = f.sat32(i64{bands[b + 1]} + (m << 12) - w);
  }
}
void naive_dct(const i32* lb, i16* c, Flag& f) {
  for (int i = 0; i < 12; ++i) {
    i16 acc = 0;
    // Two clamps per step, first on the term and then on the running sum, so once something
    // saturates the order of j affects the result. The shift floors too: a product of -1
    // contributes -1, not 0.
    for (int j = 0; j < 22; ++j) acc = f.sat16(i64{acc} + f.sat16((i64{lb[j]} * aDctTableL16Q15[i][j]) >> 18));
    c[i] = acc;
  }
}

TEST_P(FrontendKernels, PreprocessMatchesNaiveLoop) {
  std::mt19937 rng(21);
  // The signed shift sets the range: 0 keeps all 32 bits, 16 leaves -32768 to 32767. Large words
  // exercise the clamps, small ones the plain rounding.
  auto random_words = [&](int n, int shift) {
    std::vector<i32> v(n);
    for (i32& x : v) x = static_cast<i32>(rng()) >> shift;
    return v;
  };
  auto random_window = [&](int n) {
    std::vector<i16> w(n);
    for (i16& x : w) x = static_cast<i16>(rng());
    return w;
  };
  struct Row {
    std::vector<i32> x;
    std::vector<i16> w;
  };
  std::vector<Row> rows = {{chirp(8000), hamming_q13(kFrame)}, {speech_like(1, 6000), hamming_q13(kFrame)}};
  // Lengths just below, at and just above 8 and 16 check how a kernel handles samples left over
  // after whole blocks. The random windows also permit length 1, for which hamming_q13 would
  // divide by zero.
  for (int n : {1, 2, 7, 8, 9, 15, 17, 480, 512})
    for (int shift : {0, 4, 16}) rows.push_back({random_words(n, shift), random_window(n)});
  std::vector<i32> loud(kFrame);
  // The running sum goes INT32_MIN, -1, INT32_MAX - 1, -2, INT32_MAX - 2 and clamps at the sixth
  // sample.
  for (int i = 0; i < kFrame; ++i) loud[i] = (i % 3) ? INT32_MAX : INT32_MIN;  // the sum saturates
  rows.push_back({loud, hamming_q13(kFrame)});
  // Alternating +-b: emphasised values near the window's saturation bounds, which lie at
  // b + 7946 b / 8192 = 2^29 for the window -32768 and a little above for 32767.
  const i32 b0 = static_cast<i32>((i64{1} << 29) * 8192 / 16138);
  // Steps by 1 from b0 - 40 to b0 + 40, across the bound of the window -32768, then jumps to b0 +
  // 4520 and b0 + 9000. The bound of the window 32767 lies about 8317 above b0, between those last
  // two.
  for (i32 b = b0 - 40; b <= b0 + 9000; b += (b < b0 + 40 ? 1 : 4480)) {
    std::vector<i32> x(16);
    // An even number of alternating values sums to zero, so the mean is 0 and the values reach the
    // pre-emphasis unchanged.
    for (int i = 0; i < 16; ++i) x[i] = i % 2 ? -b : b;
    for (i16 w : {i16{-32768}, i16{32767}}) rows.push_back({x, std::vector<i16>(16, w)});
  }
  for (const Row& r : rows) {
    const int n = static_cast<int>(r.x.size());
    std::vector<i32> expect = r.x, got = r.x;
    Flag f;
    const i32 mean = naive_preprocess(expect, r.w, f);
    // Cleared directly before the kernel call, after the naive loop and its helpers have run, so
    // the flag read below belongs to the kernel alone.
    clearOverflow();
    EXPECT_EQ(kenvarLib_preprocess(got.data(), static_cast<i16>(n), r.w.data()), mean) << n;
    EXPECT_EQ(got, expect) << n;
    EXPECT_EQ(isOverflow(), f.set ? 1u : 0u) << n;
  }
}

TEST_P(FrontendKernels, FilterBankMatchesNaiveLoop) {
  std::mt19937 rng(22);
  std::vector<std::vector<u32>> spectra;
  for (int shift : {0, 1, 8, 16, 24}) {
    std::vector<u32> p(256);
    for (u32& v : p) v = rng() >> shift;  // from 0 to 2^32 - 1 (above 2^31 - 1: no magnitude)
    spectra.push_back(p);
  }
  // Every binary scale, its neighbours and the mantissas that round up to 16 bits.
  std::vector<u32> scales;
  // Adding ~0u wraps around to subtracting 1, so k = 4 gives 16, 17 and 15, and k = 0 also gives a
  // power of zero.
  for (int k = 0; k < 31; ++k)
    for (u32 d : {0u, 1u, ~0u}) scales.push_back((1u << k) + d);
  for (int k = 0; k < 31; ++k) scales.push_back((0x7FFF8000u >> k) | 1u);
  for (size_t i = 0; i < scales.size(); i += 255) {
    std::vector<u32> p(256, 0);
    // Values start at bin 1 because bin 0 feeds no band and would hide whatever is put there. That
    // leaves 255 usable bins per spectrum, which is the stride of the outer loop.
    for (size_t j = 0; j < 255 && i + j < scales.size(); ++j) p[1 + j] = scales[i + j];
    spectra.push_back(p);
  }
  spectra.push_back(std::vector<u32>(256, 0x7FFFFFFFu));  // every band saturates
  std::vector<u32> bin0(256, 0);
  bin0[0] = 0x3FFFFFFFu;  // would flag its rounding, but bin 0 has no band
  // Has to stay the last spectrum: the check after the loop reads the flag that this run leaves
  // behind.
  spectra.push_back(bin0);
  for (size_t s = 0; s < spectra.size(); ++s) {
    i32 expect[22], got[22];
    Flag f;
    naive_filter_bank(spectra[s], expect, f);
    clearOverflow();
    kenvarLib_get_filter_bank(spectra[s].data(), got);
    for (int b = 0; b < 22; ++b) EXPECT_EQ(got[b], expect[b]) << "spectrum " << s << " band " << b;
    EXPECT_EQ(isOverflow(), f.set ? 1u : 0u) << "spectrum " << s;
  }
  EXPECT_EQ(isOverflow(), 0u);  // the bin-0 case
}

TEST_P(FrontendKernels, LogFilterBankMatchesLogCompute) {
  std::vector<i32> values = {INT32_MIN, -1, 0, 1, 127, 128, 129, INT32_MAX};
  for (int k = 0; k < 31; ++k)
    for (i32 d : {-1, 0, 1}) values.push_back((i32{1} << k) + d);
  std::mt19937 rng(23);
  // The random shift of 0 to 30 spreads the values over all magnitudes. Without it nearly all
  // would be close to full scale and the small inputs would hardly be tried.
  for (int i = 0; i < 400; ++i) values.push_back(static_cast<i32>(rng()) >> (rng() % 31));
  for (size_t i = 0; i < values.size(); i += 22) {
    i32 b[22] = {};
    // The 501 values fill 22 calls completely, and the last call gets 17 values plus five zeros,
    // which must come out as 0.
    for (size_t j = 0; j < 22 && i + j < values.size(); ++j) b[j] = values[i + j];
    i32 expect[22];
    // Computed before the call because the kernel overwrites b. Inputs below 128, negative ones
    // included, are defined as 0 and do not reach the logarithm.
    for (int j = 0; j < 22; ++j) expect[j] = b[j] < 128 ? 0 : log_compute(b[j], 24, 20, 11356);
    clearOverflow();
    kenvarLib_log_filter_bank(b);
    for (int j = 0; j < 22; ++j) EXPECT_EQ(b[j], expect[j]) << (i + j);
    EXPECT_EQ(isOverflow(), 0u);
  }
}

TEST_P(FrontendKernels, DctMatchesNaiveLoop) {
  std::mt19937 rng(24);
  for (int trial = 0; trial < 200; ++trial) {
    i32 lb[22];
    // A shift of 0 gives full-range inputs, 8 gives 24-bit values, 15 leaves -65536 to 65535 and
    // 17 leaves -16384 to 16383, so the trials run from heavy clamping down to ordinary sums.
    const int shift = trial % 4 == 0 ? 0 : trial % 4 == 1 ? 8 : trial % 4 == 2 ? 15 : 17;
    for (i32& v : lb) v = static_cast<i32>(rng()) >> shift;
    i16 expect[12], got[12];
    Flag f;
    naive_dct(lb, expect, f);
    clearOverflow();
    kenvarLib_DCT(lb, got);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(got[i], expect[i]) << trial << " c" << i + 1;
    EXPECT_EQ(isOverflow(), f.set ? 1u : 0u) << trial;
  }
}

TEST_P(FrontendKernels, PreprocessAgainstDouble) {
  const std::vector<i16> w = hamming_q13(kFrame);
  for (const std::vector<i32>& x : {chirp(8000), speech_like(1, 6000), speech_like(2, 200)}) {
    std::vector<i32> frame = x;
    clearOverflow();
    double sum = 0;
    for (i32 v : x) sum += v;
    EXPECT_EQ(kenvarLib_preprocess(frame.data(), kFrame, w.data()), static_cast<i32>(std::trunc(sum / kFrame)));
    EXPECT_EQ(isOverflow(), 0u);
    const std::vector<double> ref = preprocess_ref(x, w);
    for (int i = 0; i < kFrame; ++i) EXPECT_NEAR(frame[i], ref[i], 2.0) << i;  // two floors
  }
  // A constant frame becomes all zero and returns its value.
  std::vector<i32> flat(512, -1234);
  // The sum is 512 * -1234 = -631808 and divides exactly, so each sample is zero once the mean is
  // removed and stays zero through the emphasis and the window.
  EXPECT_EQ(kenvarLib_preprocess(flat.data(), 512, hamming_q13(512).data()), -1234);
  for (i32 v : flat) EXPECT_EQ(v, 0);
  // Saturating sums and differences raise the flag.
  std::vector<i32> loud(kFrame, 0);
  // Neighbours are exact opposites, so the running sum returns to 0 and the mean is 0. The flag
  // then comes from the pre-emphasis, where INT32_MAX minus about -0.97 * INT32_MAX does not fit.
  for (int i = 0; i < kFrame; ++i) loud[i] = (i % 2) ? INT32_MAX : INT32_MIN + 1;
  clearOverflow();
  kenvarLib_preprocess(loud.data(), kFrame, w.data());
  EXPECT_EQ(isOverflow(), 1u);
  // With a length of 0 neither pointer may be read, and the mean is defined as 0 instead of
  // dividing by zero.
  EXPECT_EQ(kenvarLib_preprocess(nullptr, 0, nullptr), 0);
}

TEST_P(FrontendKernels, PowerSpectrumExact) {
  std::mt19937 rng(4);
  std::uniform_int_distribution<i32> d(INT32_MIN, INT32_MAX);
  std::vector<i64> bins(256);
  for (int k = 0; k < 256; ++k) {
    const int scale = k % 4 == 0 ? 0 : k % 4 == 1 ? 12 : 16;  // small, medium and saturating bins
    bins[k] = s64_complex_s32_s32(d(rng) >> scale, d(rng) >> scale);
  }
  // The shift by 8 floors, so -255 becomes -1 while 255 becomes 0, and the power is 1. Rounding
  // toward zero would give 0.
  bins[0] = s64_complex_s32_s32(-255, 255);  // scales to -1 and 0
  std::vector<u32> power(256);
  clearOverflow();
  kenvarLib_get_power_spectrum(bins.data(), power.data());
  bool any = false;
  for (int k = 0; k < 256; ++k) {
    // Both parts are scaled down before squaring, as the kernel does. Shifting the finished sum of
    // squares would keep low bits that the kernel drops.
    const i64 re = s32_real_s64(bins[k]) >> 8, im = s32_imag_s64(bins[k]) >> 8;
    const i64 p = re * re + im * im;
    any |= p > INT32_MAX;
    EXPECT_EQ(power[k], static_cast<u32>(std::min<i64>(p, INT32_MAX))) << k;
  }
  EXPECT_EQ(power[0], 1u);
  // Proves that at least one random bin really exceeded the limit, so that the flag check below
  // means something.
  EXPECT_TRUE(any);
  EXPECT_EQ(isOverflow(), 1u);
}

TEST_P(FrontendKernels, FilterBankAgainstDouble) {
  // Power only in bin 1 (magnitude m) adds (m << 12) - ((19705 m) >> 3) to band 0 alone.
  std::vector<u32> power(256, 0);
  power[1] = 100 * 100;
  // Filled with -7 so that a band the kernel adds to without clearing it first, or does not write
  // at all, shows up.
  std::vector<i32> bands(22, -7);
  kenvarLib_get_filter_bank(power.data(), bands.data());
  // With m = 100 this is 409600 - (1970500 >> 3) = 409600 - 246312 = 163288.
  EXPECT_EQ(bands[0], (100 << 12) - ((19705 * 100) >> 3));
  for (int b = 1; b < 22; ++b) EXPECT_EQ(bands[b], 0);
  // A smooth spectrum: magnitudes within the square root's 0.22 % of the double sums.
  for (int k = 0; k < 256; ++k) power[k] = static_cast<u32>(1e6 * (1.5 + std::sin(k / 9.0)) + 77 * k);
  kenvarLib_get_filter_bank(power.data(), bands.data());
  std::vector<double> ref(22, 0.0);
  for (int k = 1; k < 256; ++k) {
    const double m = std::sqrt(double(power[k]));
    const double wt = aMelWeightL16Q15[k] / 32768.0 * m * 4096;
    if (aMelIndex[k] >= 0) ref[aMelIndex[k]] += wt;
    if (aMelIndex[k] <= 20) ref[aMelIndex[k] + 1] += m * 4096 - wt;
  }
  for (int b = 0; b < 22; ++b) EXPECT_NEAR(bands[b] / ref[b], 1.0, 0.0023) << b;
  // Magnitudes above 32767 saturate.
  std::fill(power.begin(), power.end(), 0x7FFFFFFFu);
  clearOverflow();
  kenvarLib_get_filter_bank(power.data(), bands.data());
  EXPECT_EQ(isOverflow(), 1u);
}

TEST_P(FrontendKernels, LogFilterBank) {
  std::vector<i32> b = {0, -5, 127, 128, 256, 128000, INT32_MAX, 1000, 5000, 20000, 1 << 20, 1 << 26,
                        129, 300, 777, 4096, 65536, 1234567, 99999999, 3, 150, 160};
  const std::vector<i32> in = b;
  kenvarLib_log_filter_bank(b.data());
  EXPECT_EQ(b[0], 0);
  EXPECT_EQ(b[1], 0);
  EXPECT_EQ(b[2], 0);
  EXPECT_EQ(b[3], 0);
  // The scale is 2048 ln(x / 128): 256 gives 2048 ln 2 = 1419.6. For 128000 the exact value is
  // 14147.1 and the kernel gives 14145, inside the tolerance of about 5.7 used below.
  EXPECT_EQ(b[4], 1419);
  EXPECT_EQ(b[5], 14145);
  for (int i = 0; i < 22; ++i) {
    if (in[i] < 128) continue;
    EXPECT_NEAR(b[i], 2048 * std::log(in[i] / 128.0), 2048 * 1.8e-3 + 2) << in[i];
  }
}

TEST_P(FrontendKernels, DctLifterAndC0) {
  std::mt19937 rng(8);
  std::uniform_int_distribution<i32> d(0, 30000);
  for (int trial = 0; trial < 50; ++trial) {
    std::vector<i32> lb(22);
    for (auto& v : lb) v = d(rng);
    std::vector<i16> c(12);
    clearOverflow();
    kenvarLib_DCT(lb.data(), c.data());
    for (int i = 0; i < 12; ++i) {
      double exact = 0, ideal = 0;
      for (int j = 0; j < 22; ++j) {
        exact += lb[j] * double(aDctTableL16Q15[i][j]) / (1 << 18);
        ideal += lb[j] * std::sqrt(2.0 / 22) * std::cos(kPi * (i + 1) * (j + 0.5) / 22) / 8;
      }
      EXPECT_LE(c[i], exact + 1e-9);       // each of the 22 terms is floored
      // A floor loses less than 1 per term, so 22 terms together lose less than 22.
      EXPECT_GT(c[i], exact - 22);
      EXPECT_NEAR(c[i], ideal, 24.0);      // plus the truncated table
    }
    EXPECT_EQ(isOverflow(), 0u);
    std::vector<i16> lifted = c;
    kenvarLib_weight_cepstrum(lifted.data());
    bool clamped = false;
    for (int i = 0; i < 12; ++i) {
      // The window is in Q11, so 2048 is a gain of 1. std::floor matches the arithmetic right
      // shift for negative products, where a plain cast would round toward zero.
      const double v = std::floor(double(aCepsWindowL16Q11[i]) * c[i] / 2048);
      clamped |= v > 32767 || v < -32768;
      EXPECT_EQ(lifted[i], std::clamp(v, -32768.0, 32767.0));
    }
    EXPECT_EQ(isOverflow(), clamped ? 1u : 0u);
    clearOverflow();
    i32 s = 0;
    for (i32 v : lb) s += v >> 5;
    EXPECT_EQ(kenvarLib_get_c0(lb.data()), static_cast<i16>(std::floor(s * 9880.0 / 8192)));
    double sum = 0;
    for (i32 v : lb) sum += v;
    // 9880 / 8192 is 4 sqrt(2 / 22), and with the >> 5 this makes the overall factor sqrt(2 / 22)
    // / 8. The 22 shifts lose less than 22 * 1.206 = 26.5 and the last floor less than 1, hence
    // 28.
    EXPECT_NEAR(kenvarLib_get_c0(lb.data()), sum / 8 * std::sqrt(2.0 / 22), 28.0);
    EXPECT_EQ(isOverflow(), 0u);
  }
  // Saturation of the terms, the sums and the lifter.
  std::vector<i32> big(22, INT32_MAX);
  std::vector<i16> c(12);
  clearOverflow();
  kenvarLib_DCT(big.data(), c.data());
  EXPECT_EQ(isOverflow(), 1u);
  std::vector<i16> ceps(12, 32767);
  clearOverflow();
  kenvarLib_weight_cepstrum(ceps.data());
  // The lifter gain 1 + 11 sin(pi (i + 1) / 22) peaks at index 10 with 12, so a full-scale input
  // must clamp there.
  EXPECT_EQ(ceps[10], 32767);
  EXPECT_EQ(isOverflow(), 1u);
  clearOverflow();
  // The sum is narrowed to 16 bits by wrapping, not by clamping: 22 * 32767 = 720874 becomes -22,
  // and the expected result is floor(-22 * 9880 / 8192) = -27.
  EXPECT_EQ(kenvarLib_get_c0(big.data()), static_cast<i16>(std::floor(static_cast<i16>(22 * 32767) * 9880.0 / 8192)));
}

TEST_P(FrontendKernels, ChainOnRealFrames) {
  // Each kernel of the per-frame chain, fed by the previous fixed-point kernel, against the
  // same step in double; and the strong mel bands against an all-double chain.
  const std::vector<i16> w = hamming_q13(kFrame);
  const std::vector<std::vector<i32>> frames = {chirp(8000), chirp(500), speech_like(3, 8000), speech_like(4, 1500),
                                                speech_like(5, 300)};
  for (size_t f = 0; f < frames.size(); ++f) {
    std::vector<i32> frame(kFft, 0);
    std::copy(frames[f].begin(), frames[f].end(), frame.begin());
    clearOverflow();
    kenvarLib_preprocess(frame.data(), kFrame, w.data());
    const std::vector<double> pre = preprocess_ref(frames[f], w);
    for (int i = 0; i < kFrame; ++i) ASSERT_NEAR(frame[i], pre[i], 2.0) << f << " " << i;

    // Real FFT with the input pairs right after the 256 output bins (bin 256 overwrites the
    // first pair).
    std::vector<i64> buf(512);
    // Even samples become real parts and odd samples imaginary parts, so 512 real samples travel
    // as 256 complex values. The last 32 samples are the zero padding.
    for (int i = 0; i < 256; ++i) buf[256 + i] = s64_complex_s32_s32(frame[2 * i], frame[2 * i + 1]);
    kenvarLib_realft(buf.data() + 256, buf.data());
    double l1 = 0;
    for (i32 v : frame) l1 += std::abs(v);
    std::vector<std::complex<double>> exact(257), ideal(257);
    for (int k = 0; k <= 256; ++k) {
      for (int j = 0; j < kFft; ++j) {
        // Reducing j * k modulo the transform length keeps the angle within one turn, so
        // std::polar does not lose precision on large arguments.
        const std::complex<double> wk = std::polar(1.0, -2 * kPi * ((j * k) % kFft) / kFft);
        exact[k] += double(frame[j]) * wk;
        if (j < kFrame) ideal[k] += pre[j] * wk;
      }
      const std::complex<double> got(s32_real_s64(buf[k]), s32_imag_s64(buf[k]));
      EXPECT_LT(std::abs(got - exact[k]), 5 * (l1 / 16384 + 2)) << f << " bin " << k;
    }

    std::vector<u32> power(256);
    kenvarLib_get_power_spectrum(buf.data(), power.data());
    std::vector<i32> bands(22);
    kenvarLib_get_filter_bank(power.data(), bands.data());
    std::vector<double> ref_bands(22, 0.0), ideal_bands(22, 0.0);
    for (int k = 1; k < 256; ++k) {
      const int b = aMelIndex[k];
      const double share = aMelWeightL16Q15[k] / 32768.0;
      const double m = std::min(32767.0, std::sqrt(double(power[k])));
      // Dividing by 256 stands for the >> 8 that the power spectrum applies to each part, and the
      // limit of 32767 for the filter bank's clamp.
      const double mi = std::min(32767.0, std::abs(ideal[k]) / 256);
      if (b >= 0) {
        ref_bands[b] += share * m * 4096;
        ideal_bands[b] += share * mi * 4096;
      }
      if (b <= 20) {
        ref_bands[b + 1] += (1 - share) * m * 4096;
        ideal_bands[b + 1] += (1 - share) * mi * 4096;
      }
    }
    for (int b = 0; b < 22; ++b) {
      // Square root within 0.22 % and half a unit per bin of the integer magnitude.
      EXPECT_NEAR(bands[b], ref_bands[b], 0.0023 * ref_bands[b] + 0.6 * 4096 * 12) << f << " band " << b;
      // Strong bands of the all-double chain: the >> 8 and integer magnitudes cost little.
      if (ideal_bands[b] > 2e6) {
        EXPECT_NEAR(bands[b] / ideal_bands[b], 1.0, 0.01) << f << " band " << b;
      }
    }

    std::vector<i32> logb = bands;
    kenvarLib_log_filter_bank(logb.data());
    for (int b = 0; b < 22; ++b) {
      if (bands[b] < 128) {
        EXPECT_EQ(logb[b], 0);
      } else {
        EXPECT_NEAR(logb[b], 2048 * std::log(bands[b] / 128.0), 2048 * 1.8e-3 + 2) << f << " band " << b;
      }
    }

    std::vector<i16> ceps(12);
    kenvarLib_DCT(logb.data(), ceps.data());
    for (int i = 0; i < 12; ++i) {
      double s = 0;
      for (int j = 0; j < 22; ++j) s += logb[j] * std::sqrt(2.0 / 22) * std::cos(kPi * (i + 1) * (j + 0.5) / 22) / 8;
      EXPECT_NEAR(ceps[i], s, 24.0) << f << " c" << i + 1;
    }
    std::vector<i16> lifted = ceps;
    kenvarLib_weight_cepstrum(lifted.data());
    for (int i = 0; i < 12; ++i)
      EXPECT_NEAR(lifted[i], ceps[i] * (1 + 11 * std::sin(kPi * (i + 1) / 22)), 1.0 + std::abs(ceps[i]) * 1e-3);
    double sum = 0;
    for (i32 v : logb) sum += v;
    EXPECT_NEAR(kenvarLib_get_c0(logb.data()), sum / 8 * std::sqrt(2.0 / 22), 28.0) << f;
    // The flag is cleared once per frame, before the first kernel, so this covers the whole chain:
    // realistic frames must not saturate in any step.
    EXPECT_EQ(isOverflow(), 0u) << f;
  }
}

}  // namespace
