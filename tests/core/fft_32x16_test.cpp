// The 32x16 complex and real FFTs on every kernel path: bit for bit (overflow flag included)
// against golden vectors computed outside C++ (core/signal/gen_fft_golden.py), against a plain
// double-precision DFT, and the index and scaling rules; the exported butterflies.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <vector>

#include "core/signal/fft_32x16.h"
#include "core/fixed/fixed_basic_api.h"
#include "tests/core/fft_32x16_golden.h"
#include "tests/core/kernel_path_param.h"

namespace {

using cd = std::complex<double>;

i64 cx(i32 re, i32 im) { return s64_complex_s32_s32(re, im); }
// 32-bit parts convert to double without loss, so later comparisons see only the transform's own
// error.
cd to_cd(i64 w) { return {double(s32_real_s64(w)), double(s32_imag_s64(w))}; }

// The generator's inputs and random tables (see its docstring).
struct Lcg {
  u32 x;
  // The state advances before it is returned, so the seed itself is not used as a value.
  u32 next() { return x = x * 1664525u + 1013904223u; }
};
// Modes 0 to 2 shift the draw right arithmetically, giving signed values of 14, 24 or 32 bits.
// Mode 3 uses the top three bits to pick one of eight extreme values and does not touch the
// three-entry shift table.
i32 draw(Lcg& g, int mode) {
  static constexpr int kShift[3] = {18, 8, 0};
  static constexpr i32 kEdges[8] = {INT32_MIN, INT32_MAX, INT32_MIN + 1, -1, 0, 1, 1 << 30, -(1 << 30)};
  const u32 r = g.next();
  return mode == 3 ? kEdges[r >> 29] : static_cast<i32>(r) >> kShift[mode];
}
std::vector<i64> golden_inputs(u32 seed, int mode, int count) {
  Lcg g{seed};
  std::vector<i64> v(count);
  for (i64& w : v) {
    // The real part is drawn in its own statement because C++ does not fix the order in which
    // arguments are evaluated. Two draws inside one call could swap the parts and miss the golden
    // vectors.
    const i32 re = draw(g, mode);
    w = cx(re, draw(g, mode));
  }
  return v;
}
std::vector<i32> random_table(u32 seed, int count) {
  Lcg g{seed};
  std::vector<i32> t(count);
  for (i32& w : t) {
    // Two draws per entry: r supplies both 16-bit halves, while low bits of s decide whether a
    // half is replaced by -32768. That value has no positive counterpart in 16 bits, and its
    // square doubled does not fit 32 bits, which makes it a hard case for the twiddle products.
    const u32 r = g.next(), s = g.next();
    const i16 re = (s & 3) == 0 ? i16{-32768} : static_cast<i16>(r);
    const i16 im = (s & 12) == 0 ? i16{-32768} : static_cast<i16>(r >> 16);
    w = s32_complex_s16_s16(re, im);
  }
  return t;
}
// 64-bit FNV-1a over the words, lowest byte first. Bytes are taken by shifting, not from memory,
// so the hash does not depend on the machine's byte order.
u64 fnv1a(const i64* w, int count) {
  u64 h = 0xCBF29CE484222325ull;
  for (int i = 0; i < count; ++i)
    for (int b = 0; b < 8; ++b) {
      h ^= (static_cast<u64>(w[i]) >> (8 * b)) & 0xFF;
      h *= 0x100000001B3ull;
    }
  return h;
}

// The forward transform without any scaling, by direct summation: n equal samples of value a give
// n * a in bin 0.
std::vector<cd> dft(const std::vector<cd>& x) {
  const size_t n = x.size();
  std::vector<cd> w(n);
  for (size_t j = 0; j < n; ++j) w[j] = std::polar(1.0, -2 * std::numbers::pi * double(j) / double(n));
  std::vector<cd> X(n);
  for (size_t k = 0; k < n; ++k) {
    cd s = 0;
    // The product j * k is reduced modulo n, so one table of n roots serves all bins and the
    // angles stay within one turn.
    for (size_t j = 0; j < n; ++j) s += x[j] * w[(j * k) % n];
    X[k] = s;
  }
  return X;
}

// Split-step twiddles of an N-point real FFT: i e^(-2 pi i k / N) in Q15 (Wt2 for N = 512).
std::vector<i32> split_twiddles(int n) {
  std::vector<i32> t;
  // Entry 0 belongs to k = 1, so n = 512 gives 128 entries. The casts truncate: for n = 8, k = 1
  // gives 23169 in both halves and k = 2 gives 32767 and 0.
  for (int k = 1; k <= n / 4; ++k)
    t.push_back(s32_complex_s16_s16(static_cast<i16>(32767 * std::sin(2 * std::numbers::pi * k / n)),
                                    static_cast<i16>(32767 * std::cos(2 * std::numbers::pi * k / n))));
  return t;
}

class Fft32x16 : public KernelPathTest {};
KV_INSTANTIATE_KERNEL_PATHS(Fft32x16);

TEST_P(Fft32x16, MatchesGoldenVectors) {
  for (const fft_golden::Case& c : fft_golden::kCases) {
    SCOPED_TRACE(::testing::Message() << (c.real ? "real " : "complex ") << c.n << " table " << c.table << " mode "
                                      << c.mode);
    // A real transform of n samples takes them packed in pairs, as n / 2 complex words.
    const int points = c.real ? c.n / 2 : c.n;
    const std::vector<i64> in = golden_inputs(c.seed, c.mode, points);
    // The library table has 3072 entries, three quarters of the largest complex size, 4096; a
    // random table is made just as long as its transform needs.
    std::vector<i32> tw1(KenvarLib_Wt1, KenvarLib_Wt1 + 3072), tw2;
    if (c.table == 1) tw1 = random_table(c.seed + 1, 3 * points / 4);
    if (c.real) {
      if (c.table == 1) {
        tw2 = random_table(c.seed + 2, c.n / 4);
      } else if (c.n == 512) {
        tw2.assign(KenvarLib_Wt2, KenvarLib_Wt2 + 128);
      } else {
        const u32* t = fft_golden::split_table(c.n);
        // A missing table ends the test here, before the pointer is read.
        ASSERT_NE(t, nullptr);
        tw2.assign(t, t + c.n / 4);
      }
    }
    // A real transform yields both bin 0 and bin N/2, one word more than it reads.
    const int words = c.real ? points + 1 : points;
    // Real transforms also run in the front ends' layout, the input right after the output
    // bins (bin N/2 overwrites the first input pair).
    for (const bool packed : c.real ? std::vector<bool>{false, true} : std::vector<bool>{false}) {
      // For 512 real samples the separate layout has 257 output words followed by 256 input words.
      // The packed one has 512 words in total, with the input starting at word 256, which is also
      // the last output bin. The buffer is rebuilt for each layout, as the first run may have
      // overwritten its input.
      std::vector<i64> buf(packed ? 2 * points : points + words, 0x5A5A5A5A5A5A5A5All);
      i64* out = buf.data();
      i64* src = buf.data() + (packed ? points : words);
      std::copy(in.begin(), in.end(), src);
      // The flag keeps its state between calls, so it is cleared right before the transform whose
      // overflow is compared.
      clearOverflow();
      if (c.real) {
        kenvarLib_rfft_32x16(src, static_cast<i16>(c.n), tw1.data(), tw2.data(), out);
      } else {
        cmplxfft32x16(src, static_cast<i16>(c.n), tw1.data(), out);
      }
      EXPECT_EQ(isOverflow(), c.overflow) << "packed " << packed;
      // Some cases carry complete output words, which name the first wrong bin; the hash below
      // covers the cases without them too.
      if (c.out != nullptr) {
        for (int k = 0; k < words; ++k) ASSERT_EQ(static_cast<u64>(out[k]), c.out[k]) << "bin " << k << " packed " << packed;
      }
      EXPECT_EQ(fnv1a(out, words), c.hash) << "packed " << packed;
    }
  }
}

// Against the double DFT: each stage's twiddle product rounds and scales by at most about
// 2^-14 of the largest intermediate magnitude (bounded by the input's L1 norm), plus a unit
// of rounding; `cap`, when set, is the tighter "a few units per bin" of small inputs.
TEST_P(Fft32x16, MatchesDoubleDft) {
  struct Row {
    bool real;
    int n;
    int amp;
    double cap;
  };
  std::vector<Row> rows;
  // Complex sizes run from 4 to 4096. Real sizes run from 8 to 8192, so their half-size complex
  // transforms cover the same range.
  for (int n = 4; n <= 4096; n *= 2) rows.push_back({false, n, 3000, n <= 512 ? 64.0 : 0.0});
  for (int n : {16, 32, 64}) rows.push_back({false, n, 2000, 8.0});
  for (int n = 8; n <= 8192; n *= 2) rows.push_back({true, n, 3000, 0.0});
  std::mt19937 rng(1);
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::Message() << (r.real ? "real " : "complex ") << r.n << " amplitude " << r.amp);
    std::uniform_int_distribution<int> d(-r.amp, r.amp);
    std::vector<cd> x;
    std::vector<i64> in;
    const int points = r.real ? r.n / 2 : r.n;
    for (int i = 0; i < points; ++i) {
      const i32 re = d(rng), im = d(rng);
      in.push_back(cx(re, im));
      if (r.real) {
        // Both halves of a word become consecutive time samples, matching the way a real transform
        // reads its input.
        x.push_back(re);
        x.push_back(im);
      } else {
        x.push_back({double(re), double(im)});
      }
    }
    std::vector<i64> out(points + 1);
    clearOverflow();
    const std::vector<i32> tw2 = r.n == 512 ? std::vector<i32>(KenvarLib_Wt2, KenvarLib_Wt2 + 128) : split_twiddles(r.n);
    if (r.real) {
      kenvarLib_rfft_32x16(in.data(), static_cast<i16>(r.n), KenvarLib_Wt1, tw2.data(), out.data());
    } else {
      cmplxfft32x16(in.data(), static_cast<i16>(r.n), KenvarLib_Wt1, out.data());
    }
    EXPECT_EQ(isOverflow(), 0u);
    const std::vector<cd> X = dft(x);
    double l1 = 0;
    for (const cd& v : x) l1 += std::abs(v);
    // Half of log2(points), rounded down, plus one for the split step of real transforms. 256
    // points give 4 and 128 points give 3.
    const int stages = std::countr_zero(static_cast<unsigned>(points)) / 2 + (r.real ? 1 : 0);
    // For 4 complex points of amplitude 3000 the L1 norm is at most about 16971, so the bound is
    // about 1.04 + 2 units.
    double bound = stages * (l1 * std::ldexp(1.0, -14) + 2);
    if (r.cap > 0) bound = std::min(bound, r.cap);
    const int bins = r.real ? points + 1 : points;
    for (int k = 0; k < bins; ++k) EXPECT_LT(std::abs(to_cd(out[k]) - X[k]), bound) << "bin " << k;
    // The first and last bins of a real signal's spectrum are real. The imaginary parts must be
    // exactly zero here, not merely within the bound.
    if (r.real) {
      EXPECT_EQ(s32_imag_s64(out[0]), 0);
      EXPECT_EQ(s32_imag_s64(out[points]), 0);
    }
  }
}

TEST_P(Fft32x16, RealFftImpulseAndConstant) {
  for (i32 amp : {1, 1000, -1000, 16383}) {
    std::vector<i64> in(256, 0), out(257, -1);
    // An impulse at sample 0 has the same value in all 257 bins, so no rounding error is
    // tolerated.
    in[0] = cx(amp, 0);  // sample 0
    kenvarLib_realft(in.data(), out.data());
    for (int k = 0; k <= 256; ++k) {
      EXPECT_EQ(s32_real_s64(out[k]), amp) << k;
      EXPECT_EQ(s32_imag_s64(out[k]), 0) << k;
    }
    // Setting both halves of the words makes 512 equal samples. Their sum goes to bin 0, at most
    // 512 * 16383 = 8388096, and other bins may keep a few units of rounding.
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

TEST_P(Fft32x16, UnsupportedSizesWriteNothing) {
  std::vector<i64> in(8, cx(1, 1)), out(8, 77);
  // The real transform is called with twice each value, so it sees 4, 6, 12 and 16384 besides 0
  // and -8. A size of 8192 must be turned away before the first write, since the buffers hold just
  // 8 words.
  for (int n : {0, 2, 3, 6, 8192, -4}) {
    cmplxfft32x16(in.data(), static_cast<i16>(n), KenvarLib_Wt1, out.data());
    kenvarLib_rfft_32x16(in.data(), static_cast<i16>(2 * n), KenvarLib_Wt1, KenvarLib_Wt2, out.data());
  }
  for (i64 w : out) EXPECT_EQ(w, 77);
}

TEST(Fft32x16Butterflies, MatchGoldenVectors) {
  using Fn = void (*)(i64*);
  const struct {
    Fn fn;
    int words;
  } fns[4] = {{butterfly_radix4_32x16, 4},
              {butterfly_radix4_scaled_32x16, 4},
              {butterfly_radix2_32x16, 2},
              {butterfly_radix2_scaled_32x16, 2}};
  // The golden outputs of the four functions lie one after another, 4 + 4 + 2 + 2 words, and bit j
  // of the overflow mask belongs to function j.
  for (const fft_golden::ButterflyCase& c : fft_golden::kButterflies) {
    const std::vector<i64> in = golden_inputs(c.seed, c.mode, 4);
    const u64* expect = c.out;
    for (int j = 0; j < 4; ++j) {
      // The butterflies work in place, so each function starts from a fresh copy of the same
      // input.
      std::vector<i64> x = in;
      clearOverflow();
      fns[j].fn(x.data());
      EXPECT_EQ(isOverflow(), (c.overflow >> j) & 1) << "seed " << c.seed << " function " << j;
      for (int i = 0; i < fns[j].words; ++i) EXPECT_EQ(static_cast<u64>(x[i]), expect[i]) << "seed " << c.seed << " function " << j;
      expect += fns[j].words;
    }
  }
}

TEST(Fft32x16Butterflies, Rules) {
  // The scaled form halves sum and difference: (4 + 2) / 2 is 3 and (4 - 2) / 2 is 1.
  i64 x2[2] = {cx(4, 0), cx(2, 0)};
  butterfly_radix2_scaled_32x16(x2);
  EXPECT_EQ(x2[0], cx(3, 0));
  EXPECT_EQ(x2[1], cx(1, 0));
  // With unit twiddles the butterfly is the 4-point DFT of (a, c, b, d).
  const std::vector<i64> v = {cx(1, 2), cx(30, -4), cx(-5, 600), cx(7, 8)};
  i64 x[4] = {v[0], v[1], v[2], v[3]};
  butterfly_radix4_32x16(x);
  const std::vector<cd> X = dft({to_cd(v[0]), to_cd(v[2]), to_cd(v[1]), to_cd(v[3])});
  // The odd outputs come out multiplied by i, so they are turned back by -i before the comparison;
  // code that uses the butterfly has to account for that quarter turn.
  const cd minus_i(0, -1);
  EXPECT_LT(std::abs(to_cd(x[0]) - X[0]), 1e-9);
  EXPECT_LT(std::abs(to_cd(x[1]) * minus_i - X[1]), 1e-9);
  EXPECT_LT(std::abs(to_cd(x[2]) - X[2]), 1e-9);
  EXPECT_LT(std::abs(to_cd(x[3]) * minus_i - X[3]), 1e-9);
  // The scaled form is a quarter of it, to within the two halvings.
  std::mt19937 rng(9);
  std::uniform_int_distribution<int> d(-100000, 100000);
  for (int trial = 0; trial < 100; ++trial) {
    i64 a[4], b[4];
    for (int i = 0; i < 4; ++i) {
      const i32 re = d(rng);
      a[i] = b[i] = cx(re, d(rng));
    }
    butterfly_radix4_32x16(a);
    // Cleared after the unscaled call, so the check concerns the scaled butterfly alone.
    clearOverflow();
    butterfly_radix4_scaled_32x16(b);
    EXPECT_EQ(isOverflow(), 0u);
    for (int i = 0; i < 4; ++i) {
      EXPECT_NEAR(s32_real_s64(b[i]), s32_real_s64(a[i]) / 4.0, 1.0);
      EXPECT_NEAR(s32_imag_s64(b[i]), s32_imag_s64(a[i]) / 4.0, 1.0);
    }
  }
}

}  // namespace
