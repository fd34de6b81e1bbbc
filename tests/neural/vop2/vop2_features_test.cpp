/*
 * Tests the feature extractor stage by stage and then the mixture scoring that uses 60-value
 * frames. The extractor tests either push samples through process and finalize, or write one
 * stage's input arrays straight into the state and call that stage alone. Expected values come
 * from formulas recomputed in double precision. The scoring tests decode a generated model, give
 * the compute state its scratch memory and adapted means, and compare the results with the density
 * formula or with the plain loop on each supported kernel path.
 */
#include "neural/vop2_features/vop2_features.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "core/base/kernel_path.h"
#include "neural/vop2_features/vop2_gmm.h"
#include "support/zazaridiru2_model_builder.h"

namespace {

// Owns the workspace that the state is initialised with, so the buffer lives as long as the state.
// The order is fixed: init attaches the memory and reports its size, then reinit selects the mode.
// In these tests mode 0 keeps all input and mode 1 drops leading silence.
struct Extractor {
  Extractor(i32 mode) : ws(new u8[VOP2_FE_WORKSPACE_BYTES]) {
    u32 size = 0;
    Zazaridiru2_feature_extraction_init(&st, ws.get(), &size);
    // EXPECT is used because a fatal ASSERT returns from the function, which a constructor does
    // not allow.
    EXPECT_EQ(size, VOP2_FE_WORKSPACE_BYTES);
    Zazaridiru2_feature_extraction_reinit(&st, mode);
  }
  Vop2FeatureExtractionDataType st{};
  std::unique_ptr<u8[]> ws;
};

// A sine at a 16000 Hz sampling rate with up to 50 units of uniform noise on each sample. The
// fixed seed makes the signal the same on every run.
std::vector<i16> tone(size_t n, double hz, double amp, u32 seed = 1) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> jitter(-50, 50);
  std::vector<i16> x(n);
  for (size_t i = 0; i < n; ++i) x[i] = static_cast<i16>(amp * std::sin(2 * M_PI * hz * i / 16000.0) + jitter(rng));
  return x;
}

TEST(Vop2Features, FrameCounts) {
  // A frame spans 512 samples and the next one starts 256 later, so n >= 512 samples give n / 256
  // - 1 frames: 767 / 256 = 2 gives 1, and 768 / 256 = 3 gives 2. Input is capped at 102400
  // samples, or 399 frames, which is why 110000 gives no more.
  const struct {
    i32 samples;
    i32 frames;
  } cases[] = {{0, 0}, {255, 0}, {256, 0}, {511, 0}, {512, 1}, {767, 1}, {768, 2}, {102400, 399}, {110000, 399}};
  for (const auto& c : cases) {
    Extractor e(0);
    const auto x = tone(static_cast<size_t>(c.samples), 440, 3000);
    EXPECT_EQ(Zazaridiru2_feature_extraction_process(&e.st, x.data(), c.samples), 0u);
    EXPECT_EQ(e.st.available_frames, c.frames) << c.samples;
    EXPECT_EQ(e.st.spectrum_frames, c.frames) << c.samples;
    EXPECT_LE(e.st.buffered_samples, 102400);
  }
  Extractor e(0);
  const auto x = tone(1000, 440, 3000);
  EXPECT_EQ(Zazaridiru2_feature_extraction_process(&e.st, x.data(), -5), 0u);  // counts as none
  EXPECT_EQ(e.st.buffered_samples, 0);
  // Nothing was buffered, so finalize has no frame to work on and returns 6.
  EXPECT_EQ(Zazaridiru2_feature_extraction_finalize(&e.st), 6u);
}

TEST(Vop2Features, MatchingModeSkipsLeadingSilence) {
  Extractor e(1);
  std::vector<i16> zeros(320, 0);
  // The return value 1 means that only silence has come so far and nothing was stored.
  EXPECT_EQ(Zazaridiru2_feature_extraction_process(&e.st, zeros.data(), 320), 1u);
  EXPECT_EQ(Zazaridiru2_feature_extraction_process(&e.st, zeros.data(), 150), 1u);  // no complete block
  EXPECT_EQ(e.st.buffered_samples, 0);
  auto x = zeros;
  const auto speech = tone(2000, 300, 2000);
  x.insert(x.end(), speech.begin(), speech.end());
  EXPECT_EQ(Zazaridiru2_feature_extraction_process(&e.st, x.data(), static_cast<i32>(x.size())), 0u);
  // The 320 leading zeros are cut from the same call that brings the signal, so the buffer starts
  // exactly at speech[0].
  ASSERT_EQ(e.st.buffered_samples, 2000);
  EXPECT_EQ(e.st.samples[0], speech[0]);
  EXPECT_EQ(e.st.samples[1999], speech[1999]);
  // Once signal came, zeros are kept.
  EXPECT_EQ(Zazaridiru2_feature_extraction_process(&e.st, zeros.data(), 320), 0u);
  EXPECT_EQ(e.st.buffered_samples, 2320);
  // Enrollment mode keeps everything.
  Extractor en(0);
  EXPECT_EQ(Zazaridiru2_feature_extraction_process(&en.st, zeros.data(), 320), 0u);
  EXPECT_EQ(en.st.buffered_samples, 320);
}

TEST(Vop2Features, RmsAndKthSmallest) {
  const i16 a[4] = {3, -4, 3, -4};
  // The root is cut to an integer, not rounded: 3.54 gives 3, and 0.71 below gives 0.
  EXPECT_EQ(Zazaridiru2_check_rms(a, 4), 3u);  // sqrt(12.5)
  const i16 b[2] = {0, 1};
  EXPECT_EQ(Zazaridiru2_check_rms(b, 2), 0u);  // sqrt(0.5)
  float v[6] = {5, -1, 3, 3, 0, 9};
  // Both bounds are inclusive. In order the values are -1, 0, 3, 3, 5, 9, with the duplicate 3 in
  // the middle. The search reorders v in place, which the next two checks observe: -1 moves to the
  // front and 9 stays last.
  EXPECT_EQ(::kthSmallest(v, 0, 5, 3), 3.0f);
  EXPECT_EQ(v[0], -1.0f);
  EXPECT_EQ(v[5], 9.0f);
}

TEST(Vop2Features, SpectrumLevelAndEnergyOfOneFrame) {
  Extractor e(0);
  const auto x = tone(512, 1000, 8000, 3);
  Zazaridiru2_feature_extraction_process(&e.st, x.data(), 512);
  ASSERT_EQ(e.st.spectrum_frames, 1);
  double m1 = 0, m2 = 0, en = 0;
  for (int n = 0; n < 512; ++n) {
    // The level is the variance of the samples divided by 4, in decibels; subtracting the squared
    // mean removes any constant offset.
    m1 += x[n] / 4.0;
    m2 += (x[n] / 4.0) * (x[n] / 4.0);
    // Pre-emphasis subtracts 0.97 of the previous sample at a scale of 8. The first sample has no
    // predecessor and gets its own factor, 0.03 * 8192. The log of the summed squares is stored as
    // cepstral value 0.
    const double y = n == 0 ? 0.03 * 8192 * x[0] : 8.0 * x[n] - 0.97 * 8 * x[n - 1];
    en += y * y;
  }
  m1 /= 512;
  m2 /= 512;
  EXPECT_NEAR(e.st.levels[0], 10 * std::log10(m2 - m1 * m1), 1e-3);
  EXPECT_NEAR(e.st.cepstra[0][0], std::log(en), 1e-4);
  int best = 0;
  for (int k = 1; k < 256; ++k) {
    if (e.st.spectra[0][k] > e.st.spectra[0][best]) best = k;
  }
  EXPECT_EQ(best, 32);  // 1000 Hz / 31.25 Hz
}

TEST(Vop2Features, RelabelsThirtyFramesByTheEighteenthLevel) {
  Extractor e(0);
  e.st.spectrum_frames = 30;
  for (int t = 0; t < 5; ++t) e.st.levels[t] = -90.0f;
  // 7 and 25 share no factor, so (i * 7) % 25 visits each of the 25 slots once and the levels -20
  // to 4 are stored out of order.
  for (int i = 0; i < 25; ++i) e.st.levels[5 + (i * 7) % 25] = -20.0f + static_cast<float>(i);
  Zazaridiru2_feature_extraction_calculateVadBatch(&e.st);
  int speech = 0;
  for (int t = 0; t < 30; ++t) {
    speech += e.st.speech[t];
    // Five levels of -90 come first in sorted order, so the eighteenth smallest is the thirteenth
    // of the others: -20 + 12 = -8. Only levels strictly above it count as speech, which leaves -7
    // to 4, or 12 frames.
    EXPECT_EQ(e.st.speech[t], e.st.levels[t] > -8.0f ? 1 : 0) << t;
  }
  EXPECT_EQ(speech, 12);

  // Fewer frames than the minimum non-speech count: the threshold is the loudest level.
  Extractor s(0);
  s.st.spectrum_frames = 3;
  const float lv[3] = {-10, -5, -30};
  for (int t = 0; t < 3; ++t) s.st.levels[t] = lv[t];
  Zazaridiru2_feature_extraction_calculateVadBatch(&s.st);
  // The threshold is -5 here, and the strict comparison rejects even the frame that equals it.
  for (int t = 0; t < 3; ++t) EXPECT_EQ(s.st.speech[t], 0) << t;
}

TEST(Vop2Features, SilenceHasNoSpeechFrame) {
  Extractor e(0);
  std::vector<i16> zeros(4000, 0);
  // 4000 samples make 14 frames with the same level, so none stands out as speech. finalize then
  // gives the same code as calculateCMVN does without speech frames.
  Zazaridiru2_feature_extraction_process(&e.st, zeros.data(), 4000);
  EXPECT_EQ(Zazaridiru2_feature_extraction_finalize(&e.st), 0xFFFFFFFFu);
}

TEST(Vop2Features, RastaMatchesTheDifferenceEquation) {
  Extractor e(0);
  const int f = 40;
  std::mt19937 rng(4);
  std::uniform_real_distribution<float> u(-3, 3);
  for (int t = 0; t < f; ++t) {
    for (int c = 0; c < 20; ++c) e.st.cepstra[t][c] = u(rng);
  }
  e.st.spectrum_frames = f;
  Zazaridiru2_feature_extraction_applyRastaFilterBatch(&e.st);
  for (int c = 0; c < 20; ++c) {
    // The first four outputs stay 0 because the filter looks back four frames. The input weights
    // add up to 0, so a constant input contributes nothing once the filter runs. The reference
    // reads cepstra after the call, which therefore must leave them unchanged.
    std::vector<double> y(f, 0.0);
    for (int t = 4; t < f; ++t) {
      auto x = [&](int k) { return static_cast<double>(e.st.cepstra[k][c]); };
      y[t] = 0.2 * x(t) + 0.1 * x(t - 1) - 0.1 * x(t - 3) - 0.2 * x(t - 4) + 0.94 * y[t - 1];
    }
    for (int t = 0; t < f; ++t) ASSERT_NEAR(e.st.features[t][c], y[t], 1e-4) << c << " " << t;
  }
}

TEST(Vop2Features, DeltaOfARampIsFourTimesTheSlope) {
  Extractor e(0);
  const int f = 20;
  for (int t = 0; t < f; ++t) {
    for (int c = 0; c < 20; ++c) e.st.features[t][c] = 1.0f + 0.5f * static_cast<float>(c) * static_cast<float>(t);
  }
  // The last argument picks the order: 0 reads columns 0 to 19 and writes 20 to 39, 1 reads 20 to
  // 39 and writes 40 to 59. Input and output may be the same array, since the columns do not
  // overlap.
  Zazaridiru2_calculateDeltaCore(e.st.features, e.st.features, f, 0);
  for (int t = 3; t < f - 3; ++t) {
    // Differences over 1, 2 and 3 frames to each side have weights 0.25, 0.5 and 0.25. On a ramp
    // they span 2, 4 and 6 steps, giving 0.5 + 2 + 1.5 = 4 slopes.
    for (int c = 0; c < 20; ++c) EXPECT_FLOAT_EQ(e.st.features[t][20 + c], 4 * 0.5f * c) << t;
  }
  // Clamped at the ends: the first frame sees v[0] three times behind it.
  EXPECT_FLOAT_EQ(e.st.features[0][21], 0.5f * (0.25f * 3 + 0.5f * 2 + 0.25f * 1));
  Zazaridiru2_calculateDeltaCore(e.st.features, e.st.features, f, 1);
  EXPECT_FLOAT_EQ(e.st.features[10][41], 0.0f);  // a constant delta has no delta
}

TEST(Vop2Features, CmvnOverSpeechFrames) {
  Extractor e(0);
  const int f = 50;
  std::mt19937 rng(5);
  std::normal_distribution<float> u(3, 2);
  for (int t = 0; t < f; ++t) {
    // Every third frame is marked as non-speech, so 33 of the 50 frames feed the mean and the
    // deviation. Column 59 is constant to test a deviation of zero.
    e.st.speech[t] = (t % 3) != 0;
    for (int c = 0; c < 60; ++c) e.st.features[t][c] = c == 59 ? 7.0f : u(rng);
  }
  e.st.spectrum_frames = f;
  ASSERT_EQ(Zazaridiru2_feature_extraction_calculateCMVN(&e.st), 0u);
  for (int c = 0; c < 59; ++c) {
    double s1 = 0, s2 = 0, n = 0;
    for (int t = 0; t < f; ++t) {
      if (!e.st.speech[t]) continue;
      s1 += e.st.normalised[t][c];
      s2 += double(e.st.normalised[t][c]) * e.st.normalised[t][c];
      ++n;
    }
    EXPECT_NEAR(s1 / n, 0.0, 1e-5);
    EXPECT_NEAR(std::sqrt(s2 / n - (s1 / n) * (s1 / n)), 1.0, 1e-4);
  }
  EXPECT_EQ(e.st.normalised[0][59], 0.0f);  // a constant column: v - mean
  for (int t = 0; t < f; ++t) e.st.speech[t] = 0;
  EXPECT_EQ(Zazaridiru2_feature_extraction_calculateCMVN(&e.st), 0xFFFFFFFFu);
}

TEST(Vop2Features, FinalisesATone) {
  Extractor e(1);
  auto x = tone(16000, 500, 6000);
  // The lead drops to an amplitude of about 30. That is quiet but not silence, so mode 1 still
  // keeps it and all 16000 samples count: 16000 / 256 = 62 gives 61 frames. The first 14 frames
  // lie wholly in the lead.
  for (size_t i = 0; i < 4000; ++i) x[i] = static_cast<i16>(x[i] / 200);  // quiet lead
  ASSERT_EQ(Zazaridiru2_feature_extraction_process(&e.st, x.data(), 16000), 0u);
  ASSERT_EQ(Zazaridiru2_feature_extraction_finalize(&e.st), 0u);
  EXPECT_EQ(e.st.finalised_frames, 61);
  int speech = 0;
  for (int t = 0; t < 61; ++t) speech += e.st.speech[t];
  EXPECT_GT(speech, 30);
  EXPECT_EQ(e.st.speech[0], 0);
  for (int t = 0; t < 61; ++t) {
    for (int c = 0; c < 60; ++c) ASSERT_TRUE(std::isfinite(e.st.normalised[t][c]));
  }
}

TEST(Vop2Gmm, LogLikelihoodAgainstTheDensity) {
  auto g = kvtest::vop2_random_gmm(2, 3, 6);
  auto sec = kvtest::vop2_gmm_section(g);
  auto user = kvtest::vop2_user_from(g, 7);
  Vop2GmmType rec{};
  ASSERT_EQ(Zazaridiru2_model_decode_gmm_container(sec.data(), &rec), 0u);
  Vop2GmmComputeDataType st{};
  u32 size = 0;
  // With null scratch, init only reports the bytes needed: one float per mixture and two per mean
  // value, here 8 + 48 = 56. A second init passes the memory. reinit with the adapted means must
  // follow before scoring with them.
  ASSERT_EQ(Zazaridiru2_gmm_compute_init(&st, &rec, nullptr, &size), 0u);
  EXPECT_EQ(size, 4u * 2 + 8u * 2 * 3);
  std::vector<float> scratch(size / 4);
  Zazaridiru2_gmm_compute_init(&st, &rec, scratch.data(), &size);
  ASSERT_EQ(Zazaridiru2_gmm_compute_reinit(&st, user.adapted_means.data()), 0u);
  const float x[3] = {0.3f, -1.2f, 2.0f};
  for (int adapted = 0; adapted < 2; ++adapted) {
    float out[2];
    Zazaridiru2_gmm_compute_log_posterior_probabilities_one_frame(&st, x, adapted, out);
    double ref[2];
    for (int m = 0; m < 2; ++m) {
      // Log of weight times Gaussian density with diagonal covariance; 1.5 is D / 2 for D = 3. The
      // adapted pass swaps only the means and keeps the model's weights and inverse variances.
      double l = std::log(double(g.weights[m])) - 1.5 * std::log(2 * M_PI);
      for (int d = 0; d < 3; ++d) {
        const double lam = g.inv_vars[m * 3 + d];
        const double mu = adapted ? user.adapted_means[m * 3 + d] : g.means[m * 3 + d];
        l += 0.5 * std::log(lam) - 0.5 * (x[d] - mu) * (x[d] - mu) * lam;
      }
      ref[m] = l;
      EXPECT_NEAR(out[m], l, 1e-4) << adapted << " " << m;
    }
    float total = 0, post[2];
    Zazaridiru2_gmm_sum_log_prob_one_frame(&rec, out, post, &total);
    // The frame total is the log of the summed mixture likelihoods, and each posterior is a
    // mixture's share of that sum.
    const double lse = std::log(std::exp(ref[0]) + std::exp(ref[1]));
    EXPECT_NEAR(total, lse, 1e-4);
    EXPECT_NEAR(post[0], std::exp(ref[0] - lse), 1e-5);
    EXPECT_NEAR(post[0] + post[1], 1.0, 1e-5);
  }
  Vop2GmmComputeDataType none{};
  EXPECT_EQ(Zazaridiru2_gmm_compute_init(&none, nullptr, nullptr, &size), 5u);
  EXPECT_EQ(Zazaridiru2_gmm_compute_init(nullptr, &rec, nullptr, &size), 5u);
}

TEST(Vop2Gmm, ExponentialOnEveryPath) {
  std::vector<float> x;
  for (float v = -90.0f; v <= 0.5f; v += 0.0137f) x.push_back(v);
  std::vector<float> ref;
  for (auto path : {kv::KernelPath::kBaseline, kv::KernelPath::kAvx2}) {
    if (!kv::kernel_path_supported(path)) continue;
    kv::KernelPathOverride pin(path);
    std::vector<float> out(x.size());
    // Computes exp(x - 0.25) for each element. Results with an exponent below -87 are flushed to
    // exactly 0, and the rest must be within a relative error of 4e-7.
    vop2::exp_of(x.data(), 0.25f, static_cast<u32>(x.size()), out.data());
    for (size_t i = 0; i < x.size(); ++i) {
      const double e = std::exp(double(x[i] - 0.25f));
      if (x[i] - 0.25f < -87.0f) {
        ASSERT_EQ(out[i], 0.0f) << x[i];
      } else {
        ASSERT_NEAR(out[i], e, 4e-7 * e) << x[i];
      }
    }
    // The first supported path becomes the reference, and later ones must match it bit for bit.
    if (ref.empty()) ref = out;
    EXPECT_EQ(out, ref);  // the same on every path, the tail included
  }
}

TEST(Vop2Gmm, EveryPathEqualsThePlainLoop) {
  // 1, 7 and 13 are not multiples of a vector width of 8 floats, so they reach the loop tails; 256
  // is the size of the default background model.
  for (u32 m : {1u, 7u, 13u, 256u}) {
    auto g = kvtest::vop2_random_gmm(m, 60, m);
    auto sec = kvtest::vop2_gmm_section(g);
    auto user = kvtest::vop2_user_from(g, m + 1);
    Vop2GmmType rec{};
    ASSERT_EQ(Zazaridiru2_model_decode_gmm_container(sec.data(), &rec), 0u);
    Vop2GmmComputeDataType st{};
    u32 size = 0;
    Zazaridiru2_gmm_compute_init(&st, &rec, nullptr, &size);
    std::vector<float> scratch(size / 4);
    Zazaridiru2_gmm_compute_init(&st, &rec, scratch.data(), &size);
    Zazaridiru2_gmm_compute_reinit(&st, user.adapted_means.data());
    std::mt19937 rng(m);
    std::normal_distribution<float> u(0, 1.5f);
    float frames[3][60];
    float* rows[3];
    for (int t = 0; t < 3; ++t) {
      rows[t] = frames[t];
      for (float& v : frames[t]) v = u(rng);
    }
    for (auto path : {kv::KernelPath::kBaseline, kv::KernelPath::kAvx2}) {
      if (!kv::kernel_path_supported(path)) continue;
      kv::KernelPathOverride pin(path);
      for (int adapted = 0; adapted < 2; ++adapted) {
        std::vector<float> out(3 * m), ref(m);
        Zazaridiru2_gmm_compute_log_posterior_probabilities(&st, rows, 0, 0, 3, adapted, out.data());
        for (int t = 0; t < 3; ++t) {
          vop2::loglik_plain(st, frames[t], adapted != 0, ref.data());
          // Results are stored frame by frame, m values each. Equality is exact, so a kernel that
          // adds in a different order than loglik_plain would fail here.
          for (u32 k = 0; k < m; ++k) ASSERT_EQ(out[t * m + k], ref[k]) << m << " " << adapted << " " << k;
        }
        std::vector<float> totals(3);
        // The posterior output may be null when only the totals are wanted. Subtracting the total
        // from the last frame's scores must give probabilities that add up to 1.
        Zazaridiru2_gmm_sum_log_prob(&rec, out.data(), 0, 0, 3, nullptr, totals.data());
        double s = 0;
        for (u32 k = 0; k < m; ++k) s += std::exp(double(out[2 * m + k]) - totals[2]);
        EXPECT_NEAR(s, 1.0, 1e-4);
      }
    }
  }
}

}  // namespace
