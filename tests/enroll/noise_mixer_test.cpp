// Noise mixer operations, noise profiles and the built-in data.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "NoiseMixer.h"
#include "tests/enroll/pitch_direct_form.h"

namespace {

// A sine at a sampling rate of 16000 Hz, rounded to the nearest integer. The amplitude must stay
// within the range of a short, since nothing clamps it here.
KenvarUserRecording toneRecording(u32 n, double hz, double amp) {
  std::vector<short> v(n);
  for (u32 i = 0; i < n; ++i) v[i] = static_cast<short>(std::lround(amp * std::sin(2 * M_PI * hz * i / 16000.0)));
  return KenvarUserRecording(v.data(), n);
}

// The mean square in decibels relative to a sample value of 1, not to full scale: a constant 1000
// gives 60. Callers that need full scale as the reference subtract 20 * log10(32768), about 90.3.
// Digital silence gives minus infinity.
double powerDb(const short* s, u32 n) {
  double sum = 0;
  for (u32 i = 0; i < n; ++i) sum += double(s[i]) * s[i];
  return 10.0 * std::log10(sum / n);
}

// Returns the sample of largest magnitude with its sign, so callers take the absolute value where
// the sign is irrelevant. The first one wins a tie, and an empty recording gives 0. The comparison
// is done in int because the magnitude of -32768 does not fit in a short.
short peakOf(const KenvarUserRecording& r) {
  short p = 0;
  for (u32 i = 0; i < r.numSamples; ++i)
    if (std::abs(int(r.samples[i])) > std::abs(int(p))) p = r.samples[i];
  return p;
}

TEST(NoiseMixer, MixNoiseHitsTheSnr) {
  const KenvarUserRecording speech = toneRecording(32000, 350.0, 5000.0);
  const KenvarUserRecording noises[] = {KenvarUserRecording(car_noise_default, car_noise_size_default),
                                        KenvarUserRecording(party_noise_default, party_noise_size_default),
                                        KenvarUserRecording(radio_noise_default, radio_noise_size_default)};
  for (const KenvarUserRecording& noise : noises) {
    for (float snr : {0.0f, 5.0f, 10.0f, 20.0f}) {
      const KenvarUserRecording mixed = NoiseMixer::MixNoise(speech, noise, snr, 0);
      ASSERT_EQ(mixed.numSamples, speech.numSamples);
      // The added noise is what the mix holds beyond the speech; its power over the speech's
      // span against the whole noise's power gives the noise's share of the scale.
      std::vector<short> added(mixed.numSamples);
      // The subtraction recovers the scaled noise only as long as the mix does not saturate, which
      // is why the speech has an amplitude of just 5000.
      for (u32 i = 0; i < mixed.numSamples; ++i) added[i] = static_cast<short>(mixed.samples[i] - speech.samples[i]);
      const double gainDb = powerDb(added.data(), mixed.numSamples) - powerDb(noise.samples.get(), mixed.numSamples);
      // Here the noise's power is taken over the whole clip and not over the speech's span. A 5000
      // amplitude sine has about 71 dB, so at an SNR of 10 a clip of 60 dB has to be raised by
      // about 1 dB.
      const double want = powerDb(speech.samples.get(), speech.numSamples) - snr -
                          powerDb(noise.samples.get(), noise.numSamples);
      EXPECT_NEAR(gainDb, want, 0.1) << snr;
    }
  }
}

TEST(NoiseMixer, MixNoiseEdges) {
  const KenvarUserRecording speech = toneRecording(1000, 300.0, 20000.0);
  const KenvarUserRecording same = speech.clone();
  // Same power: g = 10^(-snr/20), here at 6 dB.
  const KenvarUserRecording m = NoiseMixer::MixNoise(speech, same, 6.0f, 0);
  // g is about 0.501, so a speech sample of 10000 becomes 15011.87 and is cut to 15011. The
  // largest sum is about 30024, so this part stays clear of the clamp.
  const double g = std::pow(10.0, -6.0 / 20.0);
  for (u32 i = 0; i < 1000; i += 31)
    EXPECT_EQ(m.samples[i], kenvar_test::clampShort(std::trunc(g * speech.samples[i] + speech.samples[i])));
  // Saturation.
  const KenvarUserRecording loud = NoiseMixer::MixNoise(speech, same, -10.0f, 0);
  // At -10 dB the noise is scaled by about 3.16, so a peak of 20000 would reach about 83000. Which
  // limit is reported depends on the side that clips, hence both are accepted.
  EXPECT_EQ(peakOf(loud) == 32767 || peakOf(loud) == -32768, true);
  // A noise one sample short, or an empty speech: empty.
  const KenvarUserRecording shortNoise(speech.samples.get(), 999);
  EXPECT_EQ(NoiseMixer::MixNoise(speech, shortNoise, 10.0f, 0).numSamples, 0u);
  EXPECT_EQ(NoiseMixer::MixNoise(KenvarUserRecording(), same, 10.0f, 0).numSamples, 0u);
  // A silent noise: the speech itself, not NaN.
  const std::vector<short> zeros(1000, 0);
  // The power of silence is minus infinity, so a gain computed from it would be infinite, and
  // infinity times a zero sample is NaN. The result must be an equal copy in a buffer of its own.
  const KenvarUserRecording silent(zeros.data(), 1000);
  const KenvarUserRecording copy = NoiseMixer::MixNoise(speech, silent, 10.0f, 0);
  ASSERT_EQ(copy.numSamples, 1000u);
  EXPECT_EQ(std::memcmp(copy.samples.get(), speech.samples.get(), 2000), 0);
  EXPECT_NE(copy.samples.get(), speech.samples.get());
  // Normalised.
  EXPECT_EQ(std::abs(peakOf(NoiseMixer::MixNoise(speech, same, 10.0f, 1))), 8192);
}

TEST(NoiseMixer, PowerAndBestIdx) {
  const std::vector<short> k(50, 1000), z(50, 0);
  // 1000 squared is 1e6, which is 60 dB. Silence gives the logarithm of zero and thus an infinity,
  // while a length of 0 divides zero by zero and gives NaN.
  EXPECT_NEAR(NoiseMixer::GetPowerSignal(k.data(), 50), 60.0, 1e-12);
  EXPECT_EQ(NoiseMixer::GetPowerSignal(KenvarUserRecording(k.data(), 50)), NoiseMixer::GetPowerSignal(k.data(), 50));
  EXPECT_TRUE(std::isinf(NoiseMixer::GetPowerSignal(z.data(), 50)));
  EXPECT_TRUE(std::isnan(NoiseMixer::GetPowerSignal(k.data(), 0)));
  EXPECT_TRUE(std::isnan(NoiseMixer::GetPowerSignal(KenvarUserRecording())));

  const KenvarUserRecording a = toneRecording(400, 123.0, 9000.0);
  // The pattern is samples 61 to 140 of the tone. A period of 123 Hz lasts about 130 samples, so
  // the next equally good alignment would only come near 191 and the expected answer is clear.
  std::vector<short> b(a.samples.get() + 61, a.samples.get() + 141);
  EXPECT_EQ(NoiseMixer::GetBestIdx(a.samples.get(), b.data(), 80), 61);
  EXPECT_EQ(NoiseMixer::GetBestIdx(a.samples.get(), b.data(), 0), 0);
}

TEST(NoiseMixer, TempoLengths) {
  struct Case {
    u32 n;
    float f;
    u32 want;
  };
  // The expected lengths are whole multiples of 720, namely 17, 31, 22 and 1 times, unless the
  // input length divided by the factor is smaller: 850 / 1.3 is 653.8, so 653 remain. 799 samples
  // are one too few and give an empty result.
  const Case cases[] = {{16000, 1.3f, 12240}, {16000, 0.7f, 22320}, {16000, 1.0f, 15840},
                        {800, 0.7f, 720},     {799, 0.7f, 0},       {850, 1.3f, 653}};
  for (const Case& c : cases) {
    const KenvarUserRecording r = toneRecording(c.n, 440.0, 7000.0);
    const KenvarUserRecording t = NoiseMixer::getTempoShiftedSample(r, c.f, 0);
    EXPECT_EQ(t.numSamples, c.want) << c.n << " at " << c.f;
    EXPECT_LE(t.numSamples, static_cast<u32>(static_cast<float>(c.n) / c.f));
    // An empty result has a peak of 0 and cannot be normalised to 8192, so the case of 799 samples
    // is left out.
    if (c.want != 0) {
      EXPECT_EQ(std::abs(peakOf(NoiseMixer::getTempoShiftedSample(r, c.f, 1))), 8192);
    }
  }
}

TEST(NoiseMixer, LevelAndNormalisation) {
  struct Case {
    short peak, want;
  };
  // The level moves by a factor of the square root of 10, or 10 dB, and the direction depends on
  // the input: 16384 / 3.1623 gives 5181, while 1000 * 3.1623 gives 3162.
  for (const Case& c : {Case{16384, 5181}, Case{1000, 3162}, Case{-16384, -5181}}) {
    const std::vector<short> v = {0, static_cast<short>(c.peak / 4), c.peak};
    const KenvarUserRecording in(v.data(), 3);
    const KenvarUserRecording out = NoiseMixer::getLevelShiftedSample(in);
    EXPECT_EQ(out.samples[2], c.want);
    EXPECT_EQ(in.samples[2], c.peak);  // input untouched
  }
  // The peak here has a magnitude of 32768, which a short cannot hold, so this also covers the
  // search for the peak. Scaling it to 8192 is a division by 4, which turns 100 into 25.
  const std::vector<short> v = {-32768, 100, 2};
  const KenvarUserRecording r(v.data(), 3);
  const KenvarUserRecording n = NoiseMixer::getNormalizedSample(r);
  EXPECT_EQ(n.samples[0], -8192);
  EXPECT_EQ(n.samples[1], 25);
  EXPECT_EQ(r.samples[0], -32768);
  EXPECT_EQ(NoiseMixer::getLevelShiftedSample(KenvarUserRecording()).numSamples, 0u);
}

TEST(NoiseMixer, PitchShift) {
  const KenvarUserRecording r = toneRecording(7000, 600.0, 9000.0);
  const KenvarUserRecording p = NoiseMixer::getPitchShiftedSample(r, const_cast<double*>(pitch_shift_filter_default), 420, 13, 14, 0);
  ASSERT_EQ(p.numSamples, 13u * 7000u / 14u);
  // The reference computes the filter directly, and the bytes must be equal, not merely close. A
  // faster arrangement of the filter therefore has to keep the rounding of each sample.
  const std::vector<short> direct = kenvar_test::pitchShiftDirect(r.samples.get(), 7000, pitch_shift_filter_default, 420, 13, 14, true);
  EXPECT_EQ(std::memcmp(p.samples.get(), direct.data(), direct.size() * sizeof(short)), 0);
  // 14 samples are the shortest input that gives a full group of 13. A missing filter or a factor
  // of 0 gives an empty recording.
  const KenvarUserRecording fourteen = toneRecording(14, 600.0, 9000.0);
  EXPECT_EQ(NoiseMixer::getPitchShiftedSample(fourteen, const_cast<double*>(pitch_shift_filter_default), 420, 13, 14, 0).numSamples, 13u);
  EXPECT_EQ(NoiseMixer::getPitchShiftedSample(r, nullptr, 420, 13, 14, 0).numSamples, 0u);
  EXPECT_EQ(NoiseMixer::getPitchShiftedSample(r, const_cast<double*>(pitch_shift_filter_default), 420, 0, 14, 0).numSamples, 0u);
  EXPECT_EQ(std::abs(peakOf(NoiseMixer::getPitchShiftedSample(r, const_cast<double*>(pitch_shift_filter_default), 420, 13, 14, 1))), 8192);
}

TEST(NoiseMixer, ConvolutionAndReverb) {
  std::vector<short> impulse(4200, 0);
  // With a single sample of 10000 at the start, output k is simply tap k times 10000. This shows
  // that only every 16th tap is used, and the 200 samples beyond the 4000 taps show that the
  // output ends in zeros.
  impulse[0] = 10000;
  const KenvarUserRecording r(impulse.data(), 4200);
  const KenvarUserRecording c = NoiseMixer::conv(r, reverb_response_default, 4000);
  ASSERT_EQ(c.numSamples, 4200u);
  for (u32 k = 0; k < 4200; ++k) {
    const short want = k < 4000 && k % 16 == 0 ? static_cast<short>(std::trunc(reverb_response_default[k] * 10000.0f)) : 0;
    ASSERT_EQ(c.samples[k], want) << k;
  }
  // 100 samples: taps 0 .. 96 only.
  std::vector<float> h(reverb_response_default, reverb_response_default + 4000);
  // All taps that must not contribute are set to 0.9, a value large enough to change the output
  // visibly if one were read. For 100 samples the next tap on the grid, 112, has no input sample
  // left to act on.
  for (int j = 0; j < 4000; ++j) if (j > 96 || j % 16 != 0) h[j] = 0.9f;
  h[0] = 0.25f;
  h[32] = -0.5f;
  const KenvarUserRecording x = toneRecording(100, 700.0, 12000.0);
  const KenvarUserRecording y = NoiseMixer::conv(x, h.data(), 4000);
  for (u32 k = 0; k < 100; ++k) {
    float acc = 0.0f;
    // The sum is built in float and in rising tap order. Another order or a wider type could round
    // differently and change the truncated sample, which is compared exactly.
    for (u32 j = 0; j <= 96 && j <= k; j += 16) acc = acc + h[j] * static_cast<float>(x.samples[k - j]);
    EXPECT_EQ(y.samples[k], static_cast<short>(std::trunc(acc))) << k;
  }
  const KenvarUserRecording speech = toneRecording(8000, 500.0, 8000.0);
  EXPECT_EQ(std::abs(peakOf(NoiseMixer::getReverbSample(speech, 1))), 8192);
  const KenvarUserRecording shifted = NoiseMixer::getReverbSample(speech, 0);
  EXPECT_EQ(shifted.numSamples, 8000u);
  EXPECT_NE(peakOf(shifted), 0);
}

TEST(KenvarNoiseProfile, SharingAndAssignment) {
  const KenvarUserRecording noise(car_noise_default, 1000);
  zeb::vector<float> snrs;
  snrs.push_back(5.0f);
  snrs.push_back(10.0f);
  KenvarNoiseProfile p(noise, snrs);
  // The profile holds the same sample buffer as the recording it was built from, and copies of the
  // profile share it too. The SNR list is separate for each copy, so changing it in q leaves p as
  // it was.
  EXPECT_EQ(p.getNoise().samples.get(), noise.samples.get());
  EXPECT_EQ(p.getNumSnrs(), 2u);
  EXPECT_EQ(p.getSnr(1), 10.0f);
  // An index past the end or below zero reads as 0 instead of failing, so a caller cannot tell it
  // from a real SNR of 0 dB.
  EXPECT_EQ(p.getSnr(2), 0.0f);
  EXPECT_EQ(p.getSnr(-1), 0.0f);
  KenvarNoiseProfile q(p);
  EXPECT_EQ(q.getNoise().samples.get(), noise.samples.get());
  q.snrs[0] = 1.0f;
  EXPECT_EQ(p.getSnr(0), 5.0f);
  const KenvarNoiseProfile empty;
  EXPECT_EQ(empty.noise.numSamples, 0u);
  // The trap: assigning a profile without SNRs keeps the target's list (only the noise moves).
  q = empty;
  EXPECT_EQ(q.getNoise().numSamples, 0u);
  EXPECT_EQ(q.getNumSnrs(), 2u);
  KenvarNoiseProfile fresh;
  EXPECT_EQ(fresh.getNumSnrs(), 0u);
}

TEST(NoiseData, ClipsAndRoomResponse) {
  struct Clip {
    const char* name;
    const short* data;
    u32 size, want;
  };
  // The order car, music, party, radio is that of the parallel default tables checked below.
  // Moving a clip in one table without the other would pair its samples with a wrong size.
  const Clip clips[] = {{"car", car_noise_default, car_noise_size_default, 80000},
                        {"music", music_noise_default, music_noise_size_default, 80000},
                        {"party", party_noise_default, party_noise_size_default, 106976},
                        {"radio", radio_noise_default, radio_noise_size_default, 80000}};
  for (int i = 0; i < 4; ++i) {
    const Clip& c = clips[i];
    EXPECT_EQ(c.size, c.want) << c.name;
    EXPECT_EQ(noise_zad_default[i], c.data);
    EXPECT_EQ(noise_size_zad_default[i], c.size);
    const double rms = powerDb(c.data, c.size) - 20.0 * std::log10(32768.0);
    EXPECT_GE(rms, -28.0) << c.name;
    EXPECT_LE(rms, -20.0) << c.name;
    int peak = 0;
    for (u32 k = 0; k < c.size; ++k) peak = std::max(peak, std::abs(int(c.data[k])));
    EXPECT_LT(20.0 * std::log10(peak / 32768.0), -3.0) << c.name;
    // Only whole seconds are compared: the party clip of 106976 samples has six of them, and its
    // last 10976 samples are covered by the overall level alone.
    for (u32 s = 0; s + 16000 <= c.size; s += 16000)  // stationary: every second near the clip's level
      EXPECT_NEAR(powerDb(c.data + s, 16000) - 20.0 * std::log10(32768.0), rms, 6.0) << c.name << " at " << s;
  }
  EXPECT_EQ(noise_udk_default, party_noise_default);
  EXPECT_EQ(noise_udk_keyword_default, party_noise_default);
  EXPECT_EQ(noise_matching_score_default[0], car_noise_default);
  EXPECT_EQ(noise_matching_score_default[1], party_noise_default);
  EXPECT_EQ(noise_size_matching_score_default[0], 80000u);
  EXPECT_EQ(noise_size_matching_score_default[1], 106976u);

  // The response must be silent up to its strongest tap, which is exactly 0.5 at 140, and every
  // other tap must stay below that.
  int best = 0;
  for (int j = 0; j < 4000; ++j) {
    if (std::fabs(reverb_response_default[j]) > std::fabs(reverb_response_default[best])) best = j;
    if (j < 140) {
      EXPECT_EQ(reverb_response_default[j], 0.0f) << j;
    }
    if (j != 140) {
      EXPECT_LT(std::fabs(reverb_response_default[j]), 0.5f) << j;
    }
  }
  EXPECT_EQ(best, 140);
  EXPECT_EQ(reverb_response_default[140], 0.5f);
  int reflections = 0;
  // The scan starts at 144 = 9 * 16 and goes in steps of 16, so it counts only reflections on the
  // taps that the convolution uses.
  for (int j = 144; j < 600; j += 16) reflections += reverb_response_default[j] != 0.0f;
  EXPECT_GT(reflections, 5);
}

}  // namespace
