// Second-stage augmentation: noise at a target SNR, reverberation, level, tempo and pitch.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "core/dsp/pitch_shift_filter.h"
#include "neural/vop2_recording/zazaridiru2_noise_mixer.h"
#include "tests/enroll/pitch_direct_form.h"

namespace {

using Mixer = Zazaridiru2NoiseMixer;
using Recording = Zazaridiru2UserRecording;

Recording randomRecording(u32 n, int amp, u32 seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> d(-amp, amp);
  std::vector<short> v(n);
  for (short& s : v) s = static_cast<short>(d(rng));
  return Recording(v.data(), n);
}

Recording toneRecording(u32 n, double hz, double amp) {
  std::vector<short> v(n);
  for (u32 i = 0; i < n; ++i) v[i] = static_cast<short>(std::lround(amp * std::sin(2 * M_PI * hz * i / 16000.0)));
  return Recording(v.data(), n);
}

// An empty recording is answered first, so no pointer arithmetic is done on a buffer that may be
// null.
std::vector<short> contents(const Recording& r) {
  return r.numSamples == 0 ? std::vector<short>() : std::vector<short>(r.samples.get(), r.samples.get() + r.numSamples);
}

int peakOf(const Recording& r) {
  int p = 0;
  // Widening to int before taking the absolute value lets -32768 count as 32768.
  for (u32 i = 0; i < r.numSamples; ++i) p = std::max(p, std::abs(int(r.samples[i])));
  return p;
}

// Mean square of the samples. n must not be 0.
double power(const short* s, u32 n) {
  double sum = 0;
  for (u32 i = 0; i < n; ++i) sum += double(s[i]) * s[i];
  return sum / n;
}

// The mixer takes a mutable pointer, but this table is shared by the tests and must not be
// written.
double* builtInFilter() { return const_cast<double*>(pitch_shift_filter_default); }

TEST(Zazaridiru2NoiseMixer, MixNoiseMeetsTheRequestedSnr) {
  const Recording speech = toneRecording(16000, 330.0, 4000.0);
  // The noise runs 6000 samples past the speech and is louder there: its power is the whole
  // clip's, not that of the part that is mixed in.
  Recording noise = randomRecording(22000, 1500, 5);
  for (u32 i = 16000; i < 22000; ++i) noise.samples[i] = static_cast<short>(noise.samples[i] * 2);
  const double ps = power(speech.samples.get(), 16000), pn = power(noise.samples.get(), 22000);
  for (float snr : {-5.0f, 0.0f, 6.0f, 20.0f}) {
    // None of the four levels clips. Even at -5 dB the gain is about 4.3, which puts the noise
    // near 6500 on top of a tone of 4000, so the added part stays linear in the noise.
    const Recording mixed = Mixer::MixNoise(speech, noise, snr, 0);
    ASSERT_EQ(mixed.numSamples, 16000u);
    // The least-squares gain of the added part over the noise gives the power it was mixed at.
    double an = 0, nn = 0;
    // Projecting the added part on the noise averages out the rounding of single samples, which
    // makes the narrow tolerance below possible.
    for (u32 i = 0; i < 16000; ++i) {
      const double added = double(mixed.samples[i]) - speech.samples[i];
      an += added * noise.samples[i];
      nn += double(noise.samples[i]) * noise.samples[i];
    }
    const double gain = an / nn;
    // Using only the power of the first 16000 noise samples would shift the result by about 2.6
    // dB, far outside 0.01.
    EXPECT_NEAR(10.0 * std::log10(ps / (gain * gain * pn)), snr, 0.01) << snr;
    if (snr == 6.0f) {
      // Gain is an amplitude ratio, so 6 dB is 10^(-6/20) = 10^-0.3.
      EXPECT_NEAR(gain / (std::sqrt(ps / pn) * std::pow(10.0, -0.3)), 1.0, 1e-3);
    }
  }
  // Normalising brings the peak to 8192, a quarter of full scale.
  EXPECT_EQ(peakOf(Mixer::MixNoise(speech, noise, 0.0f, 1)), 8192);
}

TEST(Zazaridiru2NoiseMixer, MixNoiseEdges) {
  const Recording speech = toneRecording(1000, 300.0, 20000.0);
  // A noise one sample short, or an empty speech: empty.
  EXPECT_EQ(Mixer::MixNoise(speech, Recording(speech.samples.get(), 999), 10.0f, 0).numSamples, 0u);
  EXPECT_EQ(Mixer::MixNoise(Recording(), speech, 10.0f, 0).numSamples, 0u);
  // Saturation at both ends.
  const Recording loud = Mixer::MixNoise(speech, speech, -20.0f, 0);
  EXPECT_EQ(*std::max_element(loud.samples.get(), loud.samples.get() + 1000), 32767);
  EXPECT_EQ(*std::min_element(loud.samples.get(), loud.samples.get() + 1000), -32768);
  // A silent noise gives the speech (normalised when asked), never a NaN turned into samples.
  const Recording silent(nullptr, 1200);
  const Recording same = Mixer::MixNoise(speech, silent, 10.0f, 0);
  EXPECT_EQ(contents(same), contents(speech));
  // Even an unchanged result must have its own buffer.
  EXPECT_NE(same.samples.get(), speech.samples.get());
  EXPECT_EQ(contents(Mixer::MixNoise(speech, silent, 10.0f, 1)), contents(Mixer::getNormalizedSample(speech)));
}

TEST(Zazaridiru2NoiseMixer, Normalisation) {
  // The peak of 32768 gives a factor of 8192 / 32768 = 0.25. The 2 becomes 0.5 and ends as 0, so
  // halves are not rounded up.
  const std::vector<short> v = {-32768, 100, 2, 0};
  const Recording r(v.data(), 4);
  const Recording n = Mixer::getNormalizedSample(r);
  EXPECT_EQ(contents(n), (std::vector<short>{-8192, 25, 0, 0}));
  EXPECT_EQ(contents(r), v);
  // Silence has a peak of 0, which cannot be divided by, and must come back as zeros.
  EXPECT_EQ(contents(Mixer::getNormalizedSample(Recording(nullptr, 3))), std::vector<short>(3, 0));
}

TEST(Zazaridiru2NoiseMixer, ReverberationUsesEverySixteenthTap) {
  const Recording x = randomRecording(700, 9000, 3);
  // Taps only off multiples of 16: silence.
  std::vector<float> off(4000, 0.0f);
  for (u32 j = 0; j < 4000; ++j)
    if (j % 16 != 0) off[j] = 0.3f;
  EXPECT_EQ(contents(Mixer::zazaridiru2_conv(x, off.data(), 4000, 0, 0)), std::vector<short>(700, 0));
  // One tap of 1 at 0: the recording itself.
  std::vector<float> unit(4000, 0.0f);
  unit[0] = 1.0f;
  // A single unit tap adds neither scaling nor delay.
  EXPECT_EQ(contents(Mixer::zazaridiru2_conv(x, unit.data(), 4000, 0, 0)), contents(x));
  // Random taps against a double-precision sum (float sums may differ by one after truncation).
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> d(-0.2f, 0.2f);
  std::vector<float> h(900);
  for (float& t : h) t = d(rng);
  const Recording y = Mixer::zazaridiru2_conv(x, h.data(), 900, 0, 0);
  ASSERT_EQ(y.numSamples, 700u);
  for (u32 n = 0; n < 700; ++n) {
    double acc = 0;
    // Each used tap keeps its own delay, so tap 16 meets the sample 16 places back. k never passes
    // 699, which stays inside the 900 taps.
    for (u32 k = 0; k <= n; k += 16) acc += double(h[k]) * x.samples[n - k];
    // The sum is limited first and then cut towards zero, not rounded.
    const double want = std::trunc(std::clamp(acc, -32768.0, 32767.0));
    EXPECT_NEAR(y.samples[n], want, 1.0) << n;
  }
  // Normalise wins over the level flag; the level flag alone gives the level-shifted result.
  const Recording plain = Mixer::zazaridiru2_conv(x, h.data(), 900, 0, 0);
  // The fourth argument is the level flag and the fifth is normalise.
  EXPECT_EQ(contents(Mixer::zazaridiru2_conv(x, h.data(), 900, 1, 1)), contents(Mixer::getNormalizedSample(plain)));
  EXPECT_EQ(contents(Mixer::zazaridiru2_conv(x, h.data(), 900, 1, 0)), contents(Mixer::getLevelShiftedSample(plain)));
  EXPECT_EQ(Mixer::zazaridiru2_conv(Recording(), h.data(), 900, 0, 0).numSamples, 0u);
}

// The peak picks the gain: below -20 dBFS +10 dB, up to -15 +5 dB, up to -10 -5 dB, and above that
// -10 dB. Full scale is 32767, which puts the edges at 3276.7, 5826.9 and 10361.8. With 32768 the
// edge at -15 would be 5827.06, and the case of 5827 would land in the wrong class.
TEST(Zazaridiru2NoiseMixer, LevelShiftClasses) {
  struct Case {
    int peak;
    double shiftDb;
  };
  // Levels -6.02, -20.77, then each side of -20, -15 and -10 dBFS, and full scale.
  const Case cases[] = {{16384, -10}, {3000, 10},  {3276, 10},   {3277, 5},    {5826, 5},   {5827, -5},
                        {10361, -5},  {10362, -10}, {32767, -10}, {-32768, -10}, {-1000, 10}};
  for (const Case& c : cases) {
    // A third of the peak never sets the level itself, so it shows that the gain chosen from the
    // peak is applied to the other samples too.
    const int third = c.peak / 3;
    const std::vector<short> v = {0, static_cast<short>(third), static_cast<short>(c.peak), static_cast<short>(-7)};
    const Recording in(v.data(), 4);
    const Recording out = Mixer::getLevelShiftedSample(in);
    const double g = std::pow(10.0, c.shiftDb / 20.0);
    EXPECT_NEAR(out.samples[2], c.peak * g, 1.0) << c.peak;
    EXPECT_NEAR(out.samples[1], third * g, 1.0) << c.peak;
    EXPECT_EQ(out.samples[0], 0);
    EXPECT_EQ(contents(in), v);
  }
  // Silence stays silent (a copy), nothing gives nothing.
  EXPECT_EQ(contents(Mixer::getLevelShiftedSample(Recording(nullptr, 9))), std::vector<short>(9, 0));
  EXPECT_EQ(Mixer::getLevelShiftedSample(Recording()).numSamples, 0u);
}

TEST(Zazaridiru2NoiseMixer, TempoLengths) {
  struct Case {
    u32 n;
    float ratio;
    u32 want;
  };
  // The lengths follow the target n / ratio, cut to whole blocks of 720. 20000 / 0.7 is 28571,
  // which holds 39 blocks, or 28080. A target under one block is kept whole, as in 800 / 1.3 =
  // 615. Fewer than 800 samples, or a ratio that is not positive, give an empty result.
  const Case cases[] = {{799, 0.7f, 0},     {800, 0.7f, 720},   {20000, 0.7f, 28080}, {800, 1.3f, 615},
                        {850, 1.3f, 653},   {935, 1.3f, 719},   {16000, 1.3f, 12240}, {16000, 1.0f, 15840},
                        {16000, 0.0f, 0},   {16000, -1.0f, 0}};
  for (const Case& c : cases) {
    const Recording r = toneRecording(c.n, 440.0, 7000.0);
    const Recording t = Mixer::getTempoShiftedSample(r, c.ratio, 0);
    ASSERT_EQ(t.numSamples, c.want) << c.n << " at " << c.ratio;
    // Has to come before the next check, since a ratio of 0 or -1 would give a quotient that
    // cannot be converted to u32.
    if (c.want == 0) continue;
    EXPECT_LE(t.numSamples, static_cast<u32>(static_cast<float>(c.n) / c.ratio));
    const u32 head = std::min(720u, t.numSamples);
    // The start of the recording, up to one block of 720, is copied without change.
    EXPECT_EQ(std::memcmp(t.samples.get(), r.samples.get(), head * sizeof(short)), 0);
    EXPECT_EQ(peakOf(Mixer::getTempoShiftedSample(r, c.ratio, 1)), 8192);
  }
}

TEST(Zazaridiru2NoiseMixer, PitchShiftLengthsAndLimits) {
  const std::vector<double> shortFilter = {0.25, 0.5, 0.25};
  double* h = const_cast<double*>(shortFilter.data());
  struct Case {
    u32 n;
    double* filter;
    u16 taps, up, down;
    u32 want;
  };
  // The length is n * up / down rounded down, so 102400 * 13 / 14 gives 95085. Both input and
  // output may reach 102400 samples but not pass it: 51200 doubled fits and 51201 doubled does
  // not. 70000 * 65535 is about 4.59 billion, more than 32 bits hold, and gives an empty result.
  // So do a null filter, a zero among the counts, and a result of less than one sample.
  const Case cases[] = {
      {14, builtInFilter(), 420, 13, 14, 13},  {102400, h, 3, 13, 14, 95085}, {102401, h, 3, 1, 2, 0},
      {51200, h, 3, 2, 1, 102400},             {51201, h, 3, 2, 1, 0},        {70000, h, 3, 65535, 65535, 0},
      {1, h, 3, 1, 2, 0},                      {100, nullptr, 3, 13, 14, 0},  {100, h, 0, 13, 14, 0},
      {100, h, 3, 0, 14, 0},                   {100, h, 3, 13, 0, 0},         {0, h, 3, 13, 14, 0},
  };
  for (const Case& c : cases) {
    const Recording r = randomRecording(c.n, 3000, c.n);
    EXPECT_EQ(Mixer::getPitchShiftedSample(r, c.filter, c.taps, c.up, c.down, 0).numSamples, c.want) << c.n;
  }
}

TEST(Zazaridiru2NoiseMixer, PitchShiftEqualsTheLiteralFormula) {
  std::vector<double> loud(pitch_shift_filter_default, pitch_shift_filter_default + 420);
  for (double& t : loud) t *= 40.0;  // outputs saturate
  std::vector<double> other(31);
  std::mt19937 rng(4);
  std::uniform_real_distribution<double> d(-0.3, 0.3);
  for (double& t : other) t = d(rng);
  struct Case {
    u32 n;
    double* filter;
    u16 taps, up, down;
  };
  // Besides the usual 13/14 these cover clipped outputs, a ratio above 1 with an odd number of
  // taps, and a recording of 20 samples that is much shorter than the 420 taps.
  const Case cases[] = {{300, builtInFilter(), 420, 13, 14}, {457, builtInFilter(), 420, 13, 14},
                        {400, loud.data(), 420, 13, 14},     {350, other.data(), 31, 3, 2},
                        {20, builtInFilter(), 420, 13, 14}};
  for (const Case& c : cases) {
    const Recording r = randomRecording(c.n, 30000, c.n + c.taps);
    const Recording got = Mixer::getPitchShiftedSample(r, c.filter, c.taps, c.up, c.down, 0);
    // The comparison is exact, so a faster way of summing must still give the same sample after
    // rounding and clipping.
    EXPECT_EQ(contents(got),
              kenvar_test::pitchShiftDirect(r.samples.get(), c.n, c.filter, c.taps, c.up, c.down, false))
        << c.n << " " << c.taps;
  }
  // The same samples as the third case, since the seed is again 820, now with the normalise flag
  // on.
  const Recording r = randomRecording(400, 30000, 400 + 420);
  EXPECT_EQ(peakOf(Mixer::getPitchShiftedSample(r, builtInFilter(), 420, 13, 14, 1)), 8192);
}

TEST(Zazaridiru2NoiseMixer, PitchShiftScalesAConstantBy14Over13) {
  const std::vector<short> flat(3000, 1300);
  const Recording out = Mixer::getPitchShiftedSample(Recording(flat.data(), 3000), builtInFilter(), 420, 13, 14, 0);
  ASSERT_EQ(out.numSamples, 2785u);
  // Away from the filter's start-up and the zero tail.
  for (u32 k = 100; k < 2700; k += 37) EXPECT_NEAR(out.samples[k], 1300.0 * 14.0 / 13.0, 14.0) << k;
}

TEST(Zazaridiru2NoiseMixer, InputsStayUntouched) {
  const Recording x = randomRecording(2000, 8000, 21);
  const Recording noise = randomRecording(2500, 3000, 22);
  const std::vector<short> before = contents(x);
  std::vector<float> h(100, 0.01f);
  // The inputs are long enough for every operation to produce output: the noise is longer than the
  // speech, and 2000 samples are above the tempo minimum of 800. The flags that are set add a
  // final scaling, which must work on the result's buffer and not on the input.
  const Recording outs[] = {Mixer::MixNoise(x, noise, 5.0f, 1),
                            Mixer::getNormalizedSample(x),
                            Mixer::zazaridiru2_conv(x, h.data(), 100, 1, 0),
                            Mixer::getLevelShiftedSample(x),
                            Mixer::getTempoShiftedSample(x, 0.7f, 1),
                            Mixer::getPitchShiftedSample(x, builtInFilter(), 420, 13, 14, 1)};
  for (const Recording& o : outs) {
    // An empty result would pass the pointer check below without proving anything.
    EXPECT_NE(o.numSamples, 0u);
    EXPECT_NE(o.samples.get(), x.samples.get());
  }
  EXPECT_EQ(contents(x), before);
}

}  // namespace
