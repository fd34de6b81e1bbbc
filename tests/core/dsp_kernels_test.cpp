// The shared audio kernels, with the rule arguments of both mixers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "core/dsp/dsp_kernels.h"
#include "core/dsp/pitch_shift_filter.h"
#include "tests/core/kernel_path_param.h"
#include "tests/enroll/pitch_direct_form.h"

namespace {

using kv::dsp::LevelGainRule;
using kv::dsp::PitchShiftRule;

// Steps a 32-bit congruential generator that wraps modulo 2^32, so equal arguments reproduce the
// same samples. The upper 17 bits, taken modulo 2*amp+1 and lowered by amp, land in [-amp, amp].
// With the default amp the modulus is 65535 and -32768 does not occur, so cases that need that
// value set it by hand. An amp above 32767 would no longer fit the cast to short.
std::vector<short> randomPcm(u32 n, u32 seed, int amp = 32767) {
  std::vector<short> v(n);
  for (short& s : v) {
    seed = seed * 1664525u + 1013904223u;
    s = static_cast<short>(static_cast<int>(seed >> 15) % (2 * amp + 1) - amp);
  }
  return v;
}

// Samples are spaced for a 16 kHz rate, so 440 Hz has about 36.4 samples per period and 500 Hz
// exactly 32. Rounding to nearest keeps the wave symmetric; amp must stay within 32767 for the
// cast to hold.
std::vector<short> tone(u32 n, double hz, double amp) {
  std::vector<short> v(n);
  for (u32 i = 0; i < n; ++i) v[i] = static_cast<short>(std::lround(amp * std::sin(2 * M_PI * hz * i / 16000.0)));
  return v;
}

// TEST_P cases on this fixture repeat for each parameter the macro below supplies, while the plain
// TEST cases run once.
class DspLanes : public KernelPathTest {};
KV_INSTANTIATE_KERNEL_PATHS(DspLanes);

TEST(DspKernels, PeakNormalisation) {
  struct Case {
    std::vector<short> in;
    std::vector<short> want;
  };
  // The largest magnitude is brought to 8192 and the other samples follow with the same gain,
  // truncated toward zero. In the second row the gain is 8.192, so 3 becomes 24.576 and is stored
  // as 24. The first row needs the magnitude of -32768, which does not fit a short, and silence
  // must stay silence although no gain can be derived from a zero peak.
  const Case cases[] = {
      {{-32768, 16384, 1}, {-8192, 4096, 0}},
      {{1000, -500, 3}, {8192, -4096, 24}},
      {{0, 0, 0}, {0, 0, 0}},
      {{32767, -32767}, {8192, -8192}},
  };
  for (const Case& c : cases) {
    // The kernel works in place, so the constant table is copied first.
    std::vector<short> v = c.in;
    kv::dsp::peak_normalise(v.data(), static_cast<u32>(v.size()));
    EXPECT_EQ(v, c.want);
  }
  // An empty buffer may come with a null pointer and has peak 0.
  EXPECT_EQ(kv::dsp::peak_magnitude(nullptr, 0), 0u);
}

TEST(DspKernels, LevelShiftUnderBothRules) {
  struct Case {
    short peak;
    short want;  // the shifted peak
  };
  // The gain depends on the peak: the loud rows shrink by about 0.316 (16384 to 5181) and the
  // quiet ones grow by about 3.162 (1000 to 3162). The full-scale rows cover both signs, since
  // 32768 exists only as a negative sample.
  const Case cases[] = {{16384, 5181}, {1000, 3162}, {3000, 9486}, {32767, 10361}, {-32768, -10362}};
  for (LevelGainRule rule : {LevelGainRule::kTargetInFloat, LevelGainRule::kQuotientInFloat}) {
    for (const Case& c : cases) {
      // The peak sits in the middle, after a sample of half its size, so a kernel that took the
      // first sample as the peak would pick a wrong gain.
      std::vector<short> in = {static_cast<short>(c.peak / 2), c.peak, 0};
      // The 77s show whether the trailing zero is really written.
      std::vector<short> out(3, 77);
      kv::dsp::level_shift(in.data(), 3, out.data(), rule);
      EXPECT_NEAR(out[1], c.want, 1) << c.peak << " rule " << static_cast<int>(rule);
      EXPECT_EQ(out[2], 0);
    }
    // Silence has no peak to scale from, yet the output must be filled with zeros, not left at 5.
    std::vector<short> silent(4, 0), out(4, 5);
    kv::dsp::level_shift(silent.data(), 4, out.data(), rule);
    EXPECT_EQ(out, silent);
  }
  // The two figures exactly, under both rules.
  for (LevelGainRule rule : {LevelGainRule::kTargetInFloat, LevelGainRule::kQuotientInFloat}) {
    short in[2] = {16384, 1000}, out[2];
    // Each sample is passed as a clip of length one, so it is its own peak. In one call of two
    // samples, 1000 would get the gain chosen for 16384.
    kv::dsp::level_shift(in, 1, out, rule);
    kv::dsp::level_shift(in + 1, 1, out + 1, rule);
    EXPECT_EQ(out[0], 5181);
    EXPECT_EQ(out[1], 3162);
  }
}

TEST_P(DspLanes, TempoLengths) {
  struct Case {
    u32 n;
    float f;
    u32 want;
  };
  // Lengths are whole blocks of 720 samples unless the capacity is smaller: 16000 at 1.3 gives 17
  // blocks, or 12240, while 850 at 1.3 stops at 653, the truncated quotient 850 / 1.3. An input of
  // 799 samples is too short for one block and 800 is just enough. Zero, negative and NaN factors
  // give no output.
  const Case cases[] = {
      {16000, 1.3f, 12240}, {16000, 0.7f, 22320}, {16000, 1.0f, 15840}, {800, 0.7f, 720},
      {799, 1.0f, 0},       {850, 1.3f, 653},     {935, 1.3f, 719},     {20000, 0.7f, 28080},
      {16000, 0.0f, 0},     {16000, -1.0f, 0},    {16000, NAN, 0},
  };
  for (const Case& c : cases) {
    std::vector<short> x = tone(c.n, 440.0, 8000.0);
    const u32 cap = kv::dsp::tempo_capacity(c.n, c.f);
    // One extra element past the capacity keeps a known pattern, so a write beyond the promised
    // size shows up. It also leaves the vector non-empty when the capacity is 0.
    std::vector<short> out(cap + 1, 0x5A5A);
    const u32 got = kv::dsp::tempo_overlap_add(x.data(), c.n, c.f, out.data());
    EXPECT_EQ(got, c.want) << c.n << " at " << c.f;
    EXPECT_LE(got, cap);
    EXPECT_EQ(out[cap], 0x5A5A) << "wrote past the capacity";
    // The first 720 samples have nothing before them to blend with and must be a bit-exact copy of
    // the input. Shorter results, such as 719, are left out of this check.
    if (got >= 720) {
      EXPECT_EQ(std::memcmp(out.data(), x.data(), 720 * sizeof(short)), 0);
    }
  }
  EXPECT_EQ(kv::dsp::tempo_capacity(16000, 1.3f), 12307u);
  EXPECT_EQ(kv::dsp::tempo_capacity(16000, 0.7f), 22857u);
}

TEST(DspKernels, TempoKeepsThePitch) {
  std::vector<short> x = tone(32000, 440.0, 8000.0);
  // Plain resampling would move the tone to 440 * f, that is 308 or 572 Hz, far outside the
  // tolerance of 13.2 Hz. A pass therefore means the duration changed without the pitch.
  for (float f : {0.7f, 1.3f}) {
    std::vector<short> out(kv::dsp::tempo_capacity(32000, f));
    const u32 n = kv::dsp::tempo_overlap_add(x.data(), 32000, f, out.data());
    int crossings = 0;
    // Zero counts as non-negative, so a sample of exactly 0 on the way through does not add a
    // second crossing. Two crossings make one cycle.
    for (u32 i = 1; i < n; ++i) crossings += (out[i - 1] < 0) != (out[i] < 0);
    const double hz = crossings / 2.0 / (n / 16000.0);
    EXPECT_NEAR(hz, 440.0, 440.0 * 0.03) << f;
  }
}

TEST(DspKernels, NoiseMixGainAndSaturation) {
  std::vector<short> speech = tone(4000, 300.0, 6000.0);
  std::vector<short> noise = randomPcm(4000, 7, 3000);
  std::vector<short> out(4000);
  for (float snr : {0.0f, 6.0f, 20.0f}) {
    ASSERT_TRUE(kv::dsp::noise_mix(speech.data(), 4000, noise.data(), 4000, snr, out.data()));
    double ps = 0, pn = 0;
    // The sums are kept in double because the energy of 4000 samples can exceed 32 bits. Both
    // signals have the same length, so the ratio of sums equals the ratio of mean powers.
    for (int i = 0; i < 4000; ++i) ps += double(speech[i]) * speech[i], pn += double(noise[i]) * noise[i];
    // The noise is first brought to the speech level and then lowered by snr decibels in
    // amplitude: 20 dB gives a factor of 0.1, 0 dB leaves the levels equal.
    const double g = std::sqrt(ps / pn) * std::pow(10.0, -snr / 20.0);
    // The sum is truncated once, after adding; truncating the scaled noise on its own would differ
    // by one on some samples. The comparison is exact, on every 97th sample.
    for (int i = 0; i < 4000; i += 97) EXPECT_EQ(out[i], kenvar_test::clampShort(std::trunc(g * noise[i] + speech[i])));
  }
  // At -20 dB the noise ends up ten times stronger than the constant 30000, a gain of roughly 26
  // on samples up to 20000. Sums then run far past both ends of the 16-bit range, and clamping
  // must reach 32767 as well as -32768.
  std::vector<short> loud(100, 30000), hiss = randomPcm(100, 3, 20000);
  std::vector<short> o(100);
  ASSERT_TRUE(kv::dsp::noise_mix(loud.data(), 100, hiss.data(), 100, -20.0f, o.data()));
  int top = 0, bottom = 0;
  for (short s : o) top += s == 32767, bottom += s == -32768;
  EXPECT_GT(top, 0);
  EXPECT_GT(bottom, 0);
  // Noise that is one sample shorter than the speech is refused; it is not repeated or padded.
  EXPECT_FALSE(kv::dsp::noise_mix(loud.data(), 100, hiss.data(), 99, 0.0f, o.data()));
  // Silent noise has zero power, so the gain formula would divide by zero. The call must still
  // succeed and return the speech unchanged.
  std::vector<short> quiet(100, 0);
  ASSERT_TRUE(kv::dsp::noise_mix(loud.data(), 100, quiet.data(), 100, 10.0f, o.data()));
  EXPECT_EQ(o, loud);
}

TEST(DspKernels, PitchShiftLengthsAndLimits) {
  const double* h = pitch_shift_filter_default;
  // The first member limits the length, with 0 for no limit: 102401 samples pass under the first
  // rule and give 0 under the second.
  const PitchShiftRule mixer{0, true}, capped{102400, false};
  struct Case {
    u32 n, taps, up, down;
    u32 mixerWant, cappedWant;
  };
  // The length is n * up / down rounded down, so 16000 * 13 / 14 gives 14857 and a single sample
  // gives 0. The limit covers the output too: 100000 samples are within 102400, but their 107692
  // results are not. The last row is refused even without a limit; its product with 13 is 5.2e9,
  // more than 32 bits hold. A zero tap count or factor also gives 0.
  const Case cases[] = {
      {14, 420, 13, 14, 13, 13},         {16000, 420, 13, 14, 14857, 14857}, {1, 420, 13, 14, 0, 0},
      {0, 420, 13, 14, 0, 0},            {100, 0, 13, 14, 0, 0},            {100, 420, 0, 14, 0, 0},
      {100, 420, 13, 0, 0, 0},           {102400, 420, 13, 14, 95085, 95085}, {102401, 420, 13, 14, 95086, 0},
      {100000, 420, 14, 13, 107692, 0},  {400000000, 420, 13, 14, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kv::dsp::pitch_shift_length(c.n, h, c.taps, c.up, c.down, mixer), c.mixerWant) << c.n;
    EXPECT_EQ(kv::dsp::pitch_shift_length(c.n, h, c.taps, c.up, c.down, capped), c.cappedWant) << c.n;
  }
  EXPECT_EQ(kv::dsp::pitch_shift_length(100, nullptr, 420, 13, 14, mixer), 0u);
}

TEST_P(DspLanes, PitchShiftEqualsTheDirectForm) {
  struct Case {
    const char* name;
    std::vector<short> x;
    u32 up, down;
    std::vector<double> taps;
  };
  std::vector<double> big(420);
  for (int i = 0; i < 420; ++i) big[i] = pitch_shift_filter_default[i] * 40.0;  // overflows 16 bits
  // Seven taps without symmetry: a kernel that walked the filter in the wrong direction would
  // still pass with the symmetric default filter, but not with this one.
  std::vector<double> odd = {0.3, -0.2, 0.9, 0.1, -0.7, 0.05, 0.6};
  // The rows cover long and short filters, both directions of rate change and an input of 14
  // samples, far shorter than the 420 taps, where the filter overhangs the signal at both ends.
  // Constant -32768 also leaves the 16-bit range, since the steady level rises by about 14/13 to
  // roughly -35289.
  const std::vector<Case> cases = {
      {"random", randomPcm(3000, 11), 13, 14, std::vector<double>(pitch_shift_filter_default, pitch_shift_filter_default + 420)},
      {"full scale", std::vector<short>(2000, -32768), 13, 14, std::vector<double>(pitch_shift_filter_default, pitch_shift_filter_default + 420)},
      {"alternating full scale", [] { std::vector<short> v(1500); for (size_t i = 0; i < v.size(); ++i) v[i] = i % 2 ? 32767 : -32768; return v; }(), 13, 14, big},
      {"short filter, other factors", randomPcm(997, 5), 3, 2, odd},
      {"down-sampling", randomPcm(1200, 9), 2, 7, odd},
      {"few samples", randomPcm(14, 2), 13, 14, std::vector<double>(pitch_shift_filter_default, pitch_shift_filter_default + 420)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both overflow behaviours are compared with the reference, which takes the same flag.
    for (bool clamp : {true, false}) {
      const PitchShiftRule rule{0, clamp};
      const u32 taps = static_cast<u32>(c.taps.size());
      const u32 n = static_cast<u32>(c.x.size());
      // The length comes first because it sizes the output buffer; the scratch area needs one
      // double per input sample.
      const u32 len = kv::dsp::pitch_shift_length(n, c.taps.data(), taps, c.up, c.down, rule);
      std::vector<short> got(len);
      std::vector<double> scratch(n);
      kv::dsp::pitch_shift(c.x.data(), n, c.taps.data(), taps, c.up, c.down, rule, got.data(), scratch.data());
      EXPECT_EQ(got, kenvar_test::pitchShiftDirect(c.x.data(), n, c.taps.data(), taps, c.up, c.down, clamp));
    }
  }
}

TEST(DspKernels, PitchShiftRaisesAToneBy14Over13) {
  const u32 n = 16000;
  std::vector<short> x = tone(n, 500.0, 8000.0);
  const PitchShiftRule rule{0, true};
  // Fewer samples played at the same rate mean a higher pitch: 16000 samples become 14857, and 500
  // Hz becomes about 538.5 Hz.
  const u32 len = kv::dsp::pitch_shift_length(n, pitch_shift_filter_default, 420, 13, 14, rule);
  ASSERT_EQ(len, 13u * n / 14u);
  std::vector<short> out(len);
  std::vector<double> scratch(n);
  kv::dsp::pitch_shift(x.data(), n, pitch_shift_filter_default, 420, 13, 14, rule, out.data(), scratch.data());
  auto crossings = [](const std::vector<short>& v, size_t from, size_t to) {
    int c = 0;
    for (size_t i = from + 1; i < to; ++i) c += (v[i - 1] < 0) != (v[i] < 0);
    return c;
  };
  // Both windows start at sample 1000, past the filter's run-in, and end inside the shorter
  // output. The input has about 750 crossings there, so one miscounted crossing moves the ratio by
  // about 0.0014 and the tolerance of 0.005 allows only a few.
  const double in = crossings(x, 1000, 13000) / 12000.0;
  const double shifted = crossings(out, 1000, 13000) / 12000.0;
  EXPECT_NEAR(shifted / in, 14.0 / 13.0, 0.005);
  // Unity-gain filter times D over U zeros: the level is about 14/13 of the input's.
  double pi = 0, po = 0;
  for (u32 i = 2000; i < 12000; ++i) pi += double(x[i]) * x[i], po += double(out[i]) * out[i];
  EXPECT_NEAR(std::sqrt(po / pi), 14.0 / 13.0, 0.03);
}

TEST(DspKernels, PitchFilterFollowsItsFormula) {
  const double fc = 16.23 / 476.0;
  const double beta = 0.5842 * std::pow(19.0, 0.4) + 0.07886 * 19.0;
  std::vector<double> v(420);
  double sum = 0;
  for (int i = 0; i < 420; ++i) {
    // The centre lies between taps 209 and 210, so x is at least 0.5 in magnitude and the sinc
    // below does not hit 0 / 0. At both ends x / 209.5 is exactly 1 in magnitude, which keeps the
    // square root's argument at 0.
    const double x = i - 209.5;
    const double arg = 2.0 * fc * x;
    const double sinc = std::sin(M_PI * arg) / (M_PI * arg);
    // A sinc under a Kaiser window. The window's usual divisor, the Bessel function of beta, is
    // left out because dividing by the sum cancels any constant factor.
    v[i] = sinc * std::cyl_bessel_i(0.0, beta * std::sqrt(1.0 - (x / 209.5) * (x / 209.5)));
    sum += v[i];
  }
  double total = 0;
  for (int i = 0; i < 420; ++i) {
    EXPECT_NEAR(pitch_shift_filter_default[i], v[i] / sum, 1e-13) << i;
    // The symmetry is exact to the bit, unlike the match with the formula, which depends on the
    // math library's rounding.
    EXPECT_EQ(pitch_shift_filter_default[i], pitch_shift_filter_default[419 - i]);
    total += pitch_shift_filter_default[i];
  }
  EXPECT_NEAR(total, 1.0, 1e-12);
}


// Direct every-16th-tap convolution in float, ascending taps.
std::vector<short> convReference(const std::vector<short>& x, const std::vector<float>& h) {
  // Taps at or beyond the input length cannot meet a sample, so they are cut off here; the test j
  // <= k below treats samples before the start as zero.
  const size_t n = x.size(), m = std::min(n, h.size());
  std::vector<short> out(n);
  for (size_t k = 0; k < n; ++k) {
    float acc = 0.0f;
    // Float addition is not associative, so the order of the terms is part of the result. The sums
    // must be formed in this order for the exact comparison in the test to hold.
    for (size_t j = 0; j < m && j <= k; j += 16) acc = acc + h[j] * static_cast<float>(x[k - j]);
    out[k] = kenvar_test::clampShort(std::trunc(static_cast<double>(acc)));
  }
  return out;
}

TEST_P(DspLanes, ConvolutionUsesEverySixteenthTap) {
  std::vector<float> h(4000);
  u32 seed = 1;
  // The upper 12 bits give 0 to 4095, which become taps in [-0.5, 0.5).
  for (float& t : h) seed = seed * 1664525u + 1013904223u, t = static_cast<float>(static_cast<int>(seed >> 20) - 2048) / 4096.0f;
  // The sizes straddle the tap spacing and the filter length: 17 is the first length that reaches
  // tap 16, 2500 is shorter than the 4000 taps and 5000 is longer.
  for (u32 n : {1u, 17u, 100u, 2500u, 5000u}) {
    std::vector<short> x = randomPcm(n, n, 20000);
    std::vector<short> out(n);
    // The kernel is given two floats of work space per sample.
    std::vector<float> work(2 * n);
    kv::dsp::conv_every16(x.data(), n, h.data(), 4000, out.data(), work.data());
    EXPECT_EQ(out, convReference(x, h)) << n;
  }
  // 100 samples: only taps 0, 16, ..., 96 matter.
  std::vector<float> sparse(4000, 0.0f);
  for (int j = 0; j <= 96; j += 16) sparse[j] = h[j];
  std::vector<float> other(h);
  // Taps that must not count are set to 1000, so reading even one of them would change the output
  // visibly.
  for (int j = 0; j < 4000; ++j)
    if (j % 16 != 0 || j > 96) other[j] = 1000.0f;
  std::vector<short> x = randomPcm(100, 3, 3000);
  std::vector<short> a(100), b(100);
  std::vector<float> work(200);
  kv::dsp::conv_every16(x.data(), 100, sparse.data(), 4000, a.data(), work.data());
  kv::dsp::conv_every16(x.data(), 100, other.data(), 4000, b.data(), work.data());
  EXPECT_EQ(a, b);
  // A response off the multiples of 16 leaves silence.
  std::vector<float> off(4000, 0.0f);
  off[1] = off[17] = off[140] = 0.5f;
  kv::dsp::conv_every16(x.data(), 100, off.data(), 4000, a.data(), work.data());
  EXPECT_EQ(a, std::vector<short>(100, 0));
}

u32 lagReference(const std::vector<short>& a, const std::vector<short>& b) {
  // Sums start against 2^31, so a lag is accepted only below that limit; if none qualifies, the
  // result stays 0.
  float best = 2147483648.0f;
  u32 lag = 0;
  for (u32 l = 0; l < 160; ++l) {
    float sum = 0.0f;
    for (size_t i = 0; i < b.size(); ++i) {
      // Positions past the end of a count as silence, so the difference there is just the negated
      // b sample.
      const double d = static_cast<double>(l + i < a.size() ? a[l + i] : 0) - b[i];
      // The square is added in double and rounded to float at each step. Keeping the whole sum in
      // double could order two close lags differently.
      sum = static_cast<float>(sum + d * d);
    }
    // The strict comparison keeps the earliest of equal lags.
    if (sum < best) best = sum, lag = l;
  }
  return lag;
}

TEST_P(DspLanes, BestLag) {
  std::vector<short> a = randomPcm(400, 21, 12000);
  // An exact slice of a, 80 samples from index 37, gives a sum of 0 at lag 37.
  std::vector<short> b(a.begin() + 37, a.begin() + 117);
  EXPECT_EQ(kv::dsp::best_lag(a.data(), a.size(), b.data(), 80), 37u);
  std::vector<short> periodic(400);
  for (int i = 0; i < 400; ++i) periodic[i] = static_cast<short>((i % 40) * 300 - 6000);
  std::vector<short> pb(periodic.begin() + 7, periodic.begin() + 87);
  EXPECT_EQ(kv::dsp::best_lag(periodic.data(), periodic.size(), pb.data(), 80), 7u);  // the first of 7, 47, ...
  // A difference of 65535 squares to about 4.29e9, so the very first term already exceeds 2^31.
  // With 300 samples even lag 159 stays inside the buffer, and no silence lowers a sum.
  std::vector<short> full(300, 32767), opposite(80, -32768);
  EXPECT_EQ(kv::dsp::best_lag(full.data(), full.size(), opposite.data(), 80), 0u);  // no sum below 2^31
  for (u32 seed = 1; seed < 6; ++seed) {
    std::vector<short> x = randomPcm(260, seed, 30000), y = randomPcm(80, seed + 100, 30000);
    EXPECT_EQ(kv::dsp::best_lag(x.data(), x.size(), y.data(), 80), lagReference(x, y));
    // Reads past the available samples give 0.
    std::vector<short> shortA(x.begin(), x.begin() + 150);
    EXPECT_EQ(kv::dsp::best_lag(shortA.data(), shortA.size(), y.data(), 80), lagReference(shortA, y));
  }
  // Differences of at most 2000 over 300 samples sum to no more than 1.2e9, so each lag stays
  // below the 2^31 limit and the comparison really decides. The 600 samples cover the last
  // position read, 159 + 299.
  std::vector<short> longB = randomPcm(300, 8, 1000), longA = randomPcm(600, 9, 1000);
  EXPECT_EQ(kv::dsp::best_lag(longA.data(), longA.size(), longB.data(), 300), lagReference(longA, longB));
}

TEST_P(DspLanes, FirSquareSumsPerLane) {
  std::vector<float> w(400), h(23);
  u32 seed = 4;
  for (float& v : w) seed = seed * 1664525u + 1013904223u, v = static_cast<float>(static_cast<int>(seed >> 17) - 16384);
  for (size_t j = 0; j < h.size(); ++j) h[j] = 0.05f * static_cast<float>(j % 7) - 0.1f;
  // The counts include whole groups of eight and remainders: 13 outputs put two squares in lanes 0
  // to 4 and one in the rest. The largest count reads w up to index 321.
  for (u32 outputs : {1u, 8u, 13u, 64u, 300u}) {
    // Non-zero starting values show that the kernel adds to the lanes and does not overwrite them.
    float lanes[8] = {1.0f, 2.0f, 0, 0, 0, 0, 0, 3.0f};
    float want[8] = {1.0f, 2.0f, 0, 0, 0, 0, 0, 3.0f};
    kv::dsp::fir_square_sums(w.data(), outputs, h.data(), 23, lanes);
    for (u32 k = 0; k < outputs; ++k) {
      float y = 0.0f;
      // The newest sample for output k is w[k + 22], so 22 samples of history precede it. For j >
      // k the unsigned difference wraps, and adding 22 brings it back into range.
      for (u32 j = 0; j < 23; ++j) y = y + h[j] * w[k - j + 22];
      // Squares are added to lane k % 8 in ascending k; a different grouping would round
      // differently and fail the exact check.
      want[k % 8] = want[k % 8] + y * y;
    }
    for (int l = 0; l < 8; ++l) EXPECT_EQ(lanes[l], want[l]) << outputs << " lane " << l;
  }
}

}  // namespace
