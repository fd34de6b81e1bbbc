/*
 * Tests the speaker matcher and its anti-spoofing classifier against recorded clips and against
 * the same formulas worked out in double precision. A shared fixture enrolls one clip on top of
 * the built-in background mixture; most matcher tests turn that user into model bytes and load
 * them through a helper that first asks for the workspace size and then initialises. A scoring run
 * goes reinit, process, finalize, in that order, and the outcome is read from the state or through
 * getresult. The anti-spoofing tests need no audio: they write spectra or features straight into
 * the state and compare the score with a hand-made SVM sum.
 */
#include "neural/vop2_match/vop2_match.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "neural/vop2_data/vop2_data.h"
#include "support/vop2_clips.h"
#include "support/zazaridiru2_model_builder.h"

namespace {

std::vector<i16> clip(const std::string& name) { return kvtest::vop2_clip(name); }

kvtest::Vop2Gmm builtin_gmm() {
  Vop2UbmType u{};
  // EXPECT is used because gtest's ASSERT macros return without a value, which a function
  // returning a mixture cannot do.
  EXPECT_EQ(Zazaridiru2_model_decode_ubm_sized(vop2::default_ubm(), VOP2_UBM_BYTES, &u), 0u);
  return kvtest::vop2_gmm_from(u.gmm);
}

// Per-mixture log densities log w + log N(x; mu, 1/lambda) in double.
std::vector<double> log_density(const kvtest::Vop2Gmm& g, const std::vector<float>& w, const std::vector<float>& means,
                                const float* x) {
  // g supplies the sizes and inverse variances only. Weights and means are passed apart, so the
  // background and the adapted user can be scored with the same variances. A weight of zero gives
  // minus infinity, which lse can absorb as long as another entry is finite.
  std::vector<double> l(g.m);
  for (u32 m = 0; m < g.m; ++m) {
    double s = std::log(double(w[m])) - 0.5 * g.d * std::log(2 * M_PI);
    for (u32 d = 0; d < g.d; ++d) {
      const double lam = g.inv_vars[m * g.d + d], dx = x[d] - double(means[m * g.d + d]);
      s += 0.5 * std::log(lam) - 0.5 * dx * dx * lam;
    }
    l[m] = s;
  }
  return l;
}

// Taking out the maximum first keeps exp from underflowing to zero for every mixture, since log
// densities in 60 dimensions can lie far below zero. For {-1000, -1000}, mx is -1000, s is 2 and
// the result is about -999.31. The list must hold at least one value, because the maximum is
// dereferenced.
double lse(const std::vector<double>& l) {
  const double mx = *std::max_element(l.begin(), l.end());
  double s = 0;
  for (double v : l) s += std::exp(v - mx);
  return mx + std::log(s);
}

// Keeps the model bytes, the workspace and the state together, because after init the state points
// into the other two. The unique_ptr member rules out copies, which would otherwise still point at
// the first object's memory.
struct Matcher {
  explicit Matcher(const std::vector<u8>& model_bytes) : model(model_bytes) {
    rec = {16000, static_cast<u32>(model.size()), model.data()};
    // A null workspace makes init report the size it needs. If the model is refused here, ws stays
    // null, code keeps the reason and the state is not usable, which the lifecycle test relies on.
    code = Zazaridiru2_match_init(&st, &rec, nullptr, &size);
    if (code != 0) return;
    ws.reset(new u8[size]);
    code = Zazaridiru2_match_init(&st, &rec, ws.get(), &size);
  }
  // Starts with a reinit so that one Matcher can score several clips without the audio of the
  // previous one adding up. The codes of reinit and process are dropped; the caller sees what
  // finalize reports.
  u32 run(const std::vector<i16>& x) {
    Zazaridiru2_match_reinit(&st);
    Zazaridiru2_match_process(&st, x.data(), static_cast<i32>(x.size()));
    return Zazaridiru2_match_finalize(&st);
  }
  std::vector<u8> model;
  Vop2ModelRecordType rec{};
  Vop2MatchDataType st{};
  std::unique_ptr<u8[]> ws;
  u32 size = 0;
  u32 code = 0;
};

// A user model enrolled on one clip: MAP-adapted means and weights (relevance 16) from the
// clip's speech frames and their averaged power spectrum.
kvtest::Vop2User enroll(const kvtest::Vop2Gmm& g, const std::vector<i16>& x) {
  // Uses the same feature extraction type that the matcher embeds as fe, so enrollment and scoring
  // agree on frames, normalisation and speech decisions.
  Vop2FeatureExtractionDataType fe{};
  std::unique_ptr<u8[]> ws(new u8[VOP2_FE_WORKSPACE_BYTES]);
  Zazaridiru2_feature_extraction_init(&fe, ws.get(), nullptr);
  Zazaridiru2_feature_extraction_reinit(&fe, 0);
  Zazaridiru2_feature_extraction_process(&fe, x.data(), static_cast<i32>(x.size()));
  EXPECT_EQ(Zazaridiru2_feature_extraction_finalize(&fe), 0u);
  // Sufficient statistics of the MAP step: n is the soft frame count per mixture, f the
  // posterior-weighted sum of the features, and power the summed spectrum per bin.
  std::vector<double> n(g.m, 0.0), f(g.m * g.d, 0.0), power(256, 0.0);
  int frames = 0;
  for (int t = 0; t < fe.finalised_frames; ++t) {
    // Non-speech frames count towards nothing. The clip must hold at least one speech frame,
    // because frames is a divisor further down.
    if (!fe.speech[t]) continue;
    ++frames;
    for (int k = 0; k < 256; ++k) power[k] += fe.spectra[t][k];
    const auto l = log_density(g, g.weights, g.means, fe.normalised[t]);
    const double tot = lse(l);
    for (u32 m = 0; m < g.m; ++m) {
      // Posterior of mixture m for this frame. Over the mixtures these add up to 1, so the entries
      // of n add up to frames.
      const double p = std::exp(l[m] - tot);
      n[m] += p;
      for (u32 d = 0; d < g.d; ++d) f[m * g.d + d] += p * fe.normalised[t][d];
    }
  }
  kvtest::Vop2User u;
  // The user's own mixture keeps the background means and variances; only its weights are changed
  // below. The moved means go into adapted_means.
  u.gmm = g;
  u.adapted_means = g.means;
  double ws_sum = 0;
  for (u32 m = 0; m < g.m; ++m) {
    // Share of the new data against the background. With relevance 16, a mixture that saw 16
    // frames gets 0.5, one that saw 48 gets 0.75, and one that saw none gets 0.
    const double a = n[m] / (n[m] + 16.0);
    for (u32 d = 0; d < g.d; ++d) {
      const size_t i = m * g.d + d;
      // Without the guard, an unseen mixture would compute 0/0 and store NaN; it keeps the
      // background mean instead.
      if (n[m] > 0) u.adapted_means[i] = static_cast<float>(a * f[i] / n[m] + (1 - a) * g.means[i]);
    }
    // Since a differs between mixtures, these blends do not add up to 1. Their sum is gathered
    // after the cast to float and divided out in the next loop.
    u.gmm.weights[m] = static_cast<float>(a * n[m] / frames + (1 - a) * g.weights[m]);
    ws_sum += u.gmm.weights[m];
  }
  for (float& w : u.gmm.weights) w = static_cast<float>(w / ws_sum);
  // Average power per bin over the speech frames. The replay check compares a tested clip with
  // this spectrum, so the enrollment clip itself comes out with an energy ratio near 1.
  for (int k = 0; k < 256; ++k) u.spectrum.push_back(static_cast<float>(power[k] / frames));
  return u;
}

// Members are initialised in the order they are declared, so ubm and a1 have to stand before user,
// whose enrollment reads both.
struct Fixture {
  kvtest::Vop2Gmm ubm = builtin_gmm();
  std::vector<i16> a1 = clip("speaker_a_1.raw"), a2 = clip("speaker_a_2.raw"), b1 = clip("speaker_b_1.raw");
  kvtest::Vop2User user = enroll(ubm, a1);
};

// Built on first use and then shared by the tests, which saves enrolling again for each one. Tests
// that need a variation change a copy of the user or clip, so the result does not depend on test
// order.
Fixture& fixture() {
  static Fixture f;
  return f;
}

TEST(Vop2Match, GenuineSpeakerScoresAboveAnother) {
  auto& fx = fixture();
  ASSERT_GT(fx.a1.size(), 30000u);
  Matcher mt(kvtest::vop2_user_model(fx.user));
  ASSERT_EQ(mt.code, 0u);
  const std::vector<i16> b2 = clip("speaker_b_2.raw");
  // Neighbours say the same phrase, first the enrolled speaker and then the other. a1 is the
  // enrollment clip itself, so the second pair is the one that tries a recording the model has not
  // seen.
  const std::vector<i16>* clips[4] = {&fx.a1, &fx.b1, &fx.a2, &b2};
  float s[4];
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(mt.run(*clips[i]), 0u) << i;
    Vop2MatchResultType r{};
    ASSERT_EQ(Zazaridiru2_match_getresult(&mt.st, &r), 0u);
    s[i] = r.speaker_score;
  }
  // Each phrase scores higher from the enrolled speaker than from the other one.
  EXPECT_GT(s[0], s[1]);
  EXPECT_GT(s[2], s[3]);
}

TEST(Vop2Match, ScoresAgainstADoublePrecisionReference) {
  auto& fx = fixture();
  Matcher mt(kvtest::vop2_user_model(fx.user));
  ASSERT_EQ(mt.code, 0u);
  ASSERT_EQ(mt.run(fx.a2), 0u);
  // The reference reads the matcher's own frames, so a difference below points at the scoring
  // arithmetic and not at feature extraction.
  const auto& fe = mt.st.fe;
  double sum = 0, on = 0, off = 0;
  int n_on = 0, n_off = 0;
  for (int t = 0; t < fe.finalised_frames; ++t) {
    double band = 0;
    for (int b = 0; b < 40; ++b) {
      double e = 0;
      // The bin range of a band is half open, and its weights are stored from index 0, hence the
      // subtraction of the first bin.
      for (int j = vop2_band_bins[b][0]; j < vop2_band_bins[b][1]; ++j) {
        e += double(vop2_band_weights[b][j - vop2_band_bins[b][0]]) * fe.spectra[t][j];
      }
      // The small floor keeps the logarithm finite when a band holds no energy.
      band += std::log(e + 1e-5);
    }
    band /= 40;
    // Loudness is the mean log band energy of speech frames minus that of the other frames, so the
    // clip must contain both kinds. Only speech frames go into the likelihood sum.
    if (!fe.speech[t]) {
      off += band;
      ++n_off;
      continue;
    }
    on += band;
    ++n_on;
    // Log likelihood ratio of user against background. Both sides take the background's variances
    // and differ in weights and means, so a positive value means the frame fits the user better.
    sum += lse(log_density(fx.ubm, fx.user.gmm.weights, fx.user.adapted_means, fe.normalised[t])) -
           lse(log_density(fx.ubm, fx.ubm.weights, fx.ubm.means, fe.normalised[t]));
  }
  const double loud = on / n_on - off / n_off;
  EXPECT_NEAR(mt.st.loudness, loud, 1e-3);
  Vop2ImposterFeatureType im{};
  Zazaridiru2_model_decode_imposter_feature_sized(vop2::default_imposters(), VOP2_IMPOSTER_BYTES, &im);
  std::vector<double> d;
  // The sign is turned round here, background minus user. After sorting, the smallest values
  // belong to the imposter vectors that look most like the user. At least 100 vectors are needed,
  // because d[99] is read.
  for (u32 k = 0; k < im.count; ++k) {
    const float* x = im.data + k * 60;
    d.push_back(lse(log_density(fx.ubm, fx.ubm.weights, fx.ubm.means, x)) -
                lse(log_density(fx.ubm, fx.user.gmm.weights, fx.user.adapted_means, x)));
  }
  std::sort(d.begin(), d.end());
  double imp = 0;
  for (double v : d) {
    // The comparison is strict, so with distinct values d[0] to d[98] are added, 99 in all, while
    // the divisor stays 100. Subtracting makes the result positive when those vectors prefer the
    // user model.
    if (v < d[99]) imp -= v / 100;
  }
  EXPECT_NEAR(mt.st.imposter_score, imp, 2e-3 * std::fabs(imp) + 1e-3);
  // Version 220: loudness factor 1.
  const double ref = sum / (n_on + 1) - loud - imp + 3.0;
  // The reference divides the likelihood sum by the speech frame count plus one, so 99 speech
  // frames divide by 100. The tolerance joins a relative and a fixed part, which keeps it
  // meaningful when the score is near zero.
  EXPECT_NEAR(mt.st.result.speaker_score, ref, 1e-2 * std::fabs(ref) + 1e-2);
}

// The imposter score depends on the model and not on the audio, so finalize may keep it while more
// samples arrive, and only reinit clears it.
TEST(Vop2Match, ImposterScoreOncePerReset) {
  auto& fx = fixture();
  Matcher mt(kvtest::vop2_user_model(fx.user));
  ASSERT_EQ(mt.run(fx.a2), 0u);
  const float imp = mt.st.imposter_score;
  EXPECT_NE(imp, 0.0f);
  mt.st.imposters.count = 1;  // a recomputation would change it
  // Goes on without a reinit, so the frame count grows and finalize has to score again instead of
  // returning early.
  Zazaridiru2_match_process(&mt.st, fx.a2.data(), 4000);
  ASSERT_EQ(Zazaridiru2_match_finalize(&mt.st), 0u);
  EXPECT_EQ(mt.st.imposter_score, imp);
  EXPECT_EQ(Zazaridiru2_match_finalize(&mt.st), 0u);  // already finalised at this frame count
  ASSERT_EQ(Zazaridiru2_match_reinit(&mt.st), 0u);
  EXPECT_EQ(mt.st.imposter_score, 0.0f);
  EXPECT_EQ(mt.st.imposters.count, 500u);  // decoded again
}

TEST(Vop2Match, InitAndLifecycleCodes) {
  auto& fx = fixture();
  auto good = kvtest::vop2_user_model(fx.user);
  Vop2MatchDataType st{};
  u32 size = 0;
  EXPECT_EQ(Zazaridiru2_match_init(&st, nullptr, nullptr, &size), 5u);
  Vop2ModelRecordType null_model{16000, 10, nullptr};
  EXPECT_EQ(Zazaridiru2_match_init(&st, &null_model, nullptr, &size), 5u);
  // A refused record still leaves the enroll part at its defaults, with the mixture pointer on the
  // built-in background.
  EXPECT_EQ(st.enroll.one, 1u);
  EXPECT_EQ(st.enroll.ubm, vop2::default_ubm());
  // A case overwrites one 32-bit word of a valid model at byte offset at. The user's mixture block
  // begins at byte 56, so offsets 60 and 64 lie inside it, while 0, 4 and 8 belong to the outer
  // header.
  struct Case {
    const char* name;
    size_t at;
    u32 value;
    u32 code;
  };
  const Case cases[] = {{"magic", 0, 7, 121}, {"version", 4, 199, 122}, {"mixtures", 60, 0, 120},
                        {"dimension 59", 64, 59, 120}, {"total", 8, 0xFFFFFF, 120}};
  for (const auto& c : cases) {
    // A fresh copy per case keeps the damage of one row out of the next.
    auto b = good;
    kvtest::put_u32(b, c.at, c.value);
    Matcher m(b);
    EXPECT_EQ(m.code, c.code) << c.name;
    EXPECT_EQ(Zazaridiru2_match_reinit(&m.st), 2u) << c.name;
  }
  Matcher mt(good);
  ASSERT_EQ(mt.code, 0u);
  EXPECT_EQ(mt.st.marker, 3744u);
  // Sum of the workspace parts, 2310272 bytes for this model. The 944 equals the anti-spoofing
  // memory checked by the AntiSpoof helper. A change to any buffer in the workspace has to be
  // carried into this sum.
  EXPECT_EQ(mt.size, 863568u + 4 * 256 + 8 * 256 * 60 + 1600 * 256 + 944 + 2120 + 910136);
  // The mixture is used in place, inside the caller's bytes, so the model buffer must live as long
  // as the state.
  EXPECT_EQ(mt.st.enroll.ubm, mt.model.data() + 56);
  EXPECT_EQ(mt.st.as_model.num_sv, 47);
  EXPECT_EQ(mt.st.thresholds.speaker_threshold, 50.0f);
  // Values before anything is scored: -1024 stands for no combined score and -1 for no decision.
  EXPECT_EQ(mt.st.result.combined_score, -1024.0f);
  EXPECT_EQ(mt.st.result.speaker_decision, -1);
  EXPECT_EQ(Zazaridiru2_match_finalize(&mt.st), 6u);
  std::vector<i16> zeros(8000, 2);  // kept (RMS 2) but flat: no speech frame
  Zazaridiru2_match_process(&mt.st, zeros.data(), 8000);
  // Frames exist but none is speech, which is told apart from the 6 returned above when no audio
  // came at all.
  EXPECT_EQ(Zazaridiru2_match_finalize(&mt.st), 0xFFFFFFFFu);

  Vop2MatchDataType raw{};
  Vop2MatchResultType r{};
  EXPECT_EQ(Zazaridiru2_match_reinit(&raw), 2u);
  EXPECT_EQ(Zazaridiru2_match_process(&raw, zeros.data(), 10), 2u);
  EXPECT_EQ(Zazaridiru2_match_finalize(&raw), 2u);
  EXPECT_EQ(Zazaridiru2_match_getresult(&raw, &r), 2u);
  // Initialised without a workspace: sizes only.
  Matcher probe(good);
  // probe only lends its valid record. The state sized gets just the sizing call, so a 0 from init
  // does not by itself mean that the state can run.
  Vop2MatchDataType sized{};
  EXPECT_EQ(Zazaridiru2_match_init(&sized, &probe.rec, nullptr, &size), 0u);
  EXPECT_EQ(Zazaridiru2_match_reinit(&sized), 2u);
}

TEST(Vop2Match, ScoreParametersByVersion) {
  auto& fx = fixture();
  auto u = fx.user;
  for (u32 v : {200u, 201u, 220u}) {
    u.header.version = v;
    Matcher mt(kvtest::vop2_user_model(u));
    ASSERT_EQ(mt.code, 0u);
    EXPECT_EQ(mt.st.speaker_weight, v == 200 ? 0.5f : 1.0f);
    EXPECT_EQ(mt.st.offset, v == 200 ? -3.0f : -2.5f);
    EXPECT_EQ(mt.st.scale, v == 200 ? 30.0f : 20.0f);
    EXPECT_EQ(mt.st.tbx_weight, 0.1f);
  }
  // u still carries version 220 from the last pass of the loop. Identifiers 8 to 11 are the whole
  // accepted range, and 7 and 12 test its two edges.
  Matcher mt(kvtest::vop2_user_model(u));
  const float vals[4] = {2.0f, 3.0f, 4.0f, 5.0f};
  for (int id = 8; id <= 11; ++id) EXPECT_EQ(Zazaridiru2_match_set_param(&mt.st, id, vals[id - 8]), 0u);
  EXPECT_EQ(mt.st.speaker_weight, 2.0f);
  EXPECT_EQ(mt.st.tbx_weight, 5.0f);
  EXPECT_EQ(Zazaridiru2_match_set_param(&mt.st, 7, 1.0f), 5u);
  EXPECT_EQ(Zazaridiru2_match_set_param(&mt.st, 12, 1.0f), 5u);
  EXPECT_EQ(Zazaridiru2_match_set_param(nullptr, 8, 1.0f), 5u);
}

TEST(Vop2Match, ResultLogic) {
  auto& fx = fixture();
  Matcher mt(kvtest::vop2_user_model(fx.user));  // version 220: weight 1, offset -2.5, scale 20
  // Without a tbx score the speaker score is held against the threshold of 50; with one, the
  // combined score is. Speaker 7 with tbx 20 gives 20 (-2.5 + 9 * 0.5) = 40 and fails, while
  // speaker 8 gives exactly 50 and passes, so the limit is inclusive. The anti-spoofing decision
  // is -1 when switched off and otherwise passes from 0.0 up. The final decision needs the speaker
  // to pass and anti-spoofing not to fail.
  struct Case {
    bool tbx;
    u32 as_on;
    float speaker, tbx_score, as_score;
    float combined;
    i32 as_decision, speaker_decision;
    u32 decision;
  };
  // Combined = 20 (-2.5 + (speaker + 0.1 tbx) 0.5).
  const Case cases[] = {
      {false, 1, 60, 0, 0.5f, -1024, 1, 1, 1},   {false, 1, 60, 0, -0.5f, -1024, 0, 1, 0},
      {false, 1, 40, 0, 0.5f, -1024, 1, 0, 0},   {false, 0, 60, 0, -0.5f, -1024, -1, 1, 1},
      {false, 0, 50, 0, -1.0f, -1024, -1, 1, 1}, {true, 1, 7, 20, 0.0f, 40, 1, 0, 0},
      {true, 1, 8, 20, 0.0f, 50, 1, 1, 1},       {true, 1, 10, 30, 0.0f, 80, 1, 1, 1},
      {true, 1, 10, 30, -0.1f, 80, 0, 1, 0},     {true, 0, 10, 30, -0.1f, 80, -1, 1, 1},
      {true, 0, 2, 0, 1.0f, -30, -1, 0, 0},
  };
  for (const auto& c : cases) {
    // Drops the tbx score of the previous row, which would otherwise switch a later row to the
    // combined score.
    ASSERT_EQ(Zazaridiru2_match_reinit(&mt.st), 0u);
    Vop2ThresholdConfigType cfg{50.0f, c.as_on, 0.0f};
    ASSERT_EQ(Zazaridiru2_match_set_threshold_config(&mt.st, &cfg), 0u);
    if (c.tbx) Zazaridiru2_match_set_tbx_uv_score(&mt.st, c.tbx_score);
    // Scores are planted directly in the state, so no audio is needed. This works because
    // getresult derives the combined score and the decisions from them when it is called.
    mt.st.result.speaker_score = c.speaker;
    mt.st.result.as_score = c.as_score;
    Vop2MatchResultType r{};
    ASSERT_EQ(Zazaridiru2_match_getresult(&mt.st, &r), 0u);
    SCOPED_TRACE(testing::Message() << c.tbx << " " << c.as_on << " " << c.speaker << " " << c.as_score);
    EXPECT_FLOAT_EQ(r.combined_score, c.combined);
    EXPECT_EQ(r.as_decision, c.as_decision);
    EXPECT_EQ(r.speaker_decision, c.speaker_decision);
    EXPECT_EQ(r.decision, c.decision);
    EXPECT_EQ(r.speaker_score, c.speaker);
    float got = -1;
    Zazaridiru2_match_get_tbx_uv_score(&mt.st, &got);
    EXPECT_EQ(got, c.tbx ? c.tbx_score : 0.0f);
  }
  // update_decision keeps the combined score.
  mt.st.result.combined_score = 100.0f;
  // The last row left speaker 2 and tbx 0, which would combine to -30 and be rejected. A decision
  // of 1 shows that the stored 100 was compared instead.
  ASSERT_EQ(Zazaridiru2_match_update_decision(&mt.st), 0u);
  EXPECT_EQ(mt.st.result.speaker_decision, 1);
}

TEST(Vop2Match, ThresholdOutOfRangeKeepsTheOldOne) {
  auto& fx = fixture();
  Matcher mt(kvtest::vop2_user_model(fx.user));
  // The lower limit of -32768 is itself accepted. The two refused configurations also differ in
  // their anti-spoofing fields, so the checks below show that a refusal changes none of the three
  // values.
  Vop2ThresholdConfigType good{-32768.0f, 0, 2.0f}, bad{40000.0f, 1, 0.0f}, low{-32769.0f, 1, 0.0f};
  EXPECT_EQ(Zazaridiru2_match_set_threshold_config(&mt.st, &good), 0u);
  EXPECT_EQ(Zazaridiru2_match_set_threshold_config(&mt.st, &bad), 2u);
  EXPECT_EQ(Zazaridiru2_match_set_threshold_config(&mt.st, &low), 2u);
  EXPECT_EQ(mt.st.thresholds.speaker_threshold, -32768.0f);
  EXPECT_EQ(mt.st.thresholds.as_enable, 0u);
  EXPECT_EQ(mt.st.thresholds.as_threshold, 2.0f);
}

TEST(Vop2Match, WeakReplayIsRejected) {
  auto& fx = fixture();
  Matcher mt(kvtest::vop2_user_model(fx.user));
  auto quiet = fx.a1;
  for (auto& v : quiet) v = static_cast<i16>(v / 3);  // energy 1/9 of the enrollment
  ASSERT_EQ(mt.run(quiet), 0u);
  // The ratio is enrolled energy over tested energy, so a clip at a third of the amplitude lands
  // near 9. From 5 upwards the score is fixed at -1, and the clip is rejected whatever its speaker
  // score.
  EXPECT_GE(mt.st.as_state->energy_ratio, 5.0f);
  Vop2MatchResultType r{};
  Zazaridiru2_match_getresult(&mt.st, &r);
  EXPECT_EQ(r.as_score, -1.0f);
  EXPECT_EQ(r.as_decision, 0);
  EXPECT_EQ(r.decision, 0u);
  // The enrollment clip itself passes the replay check.
  ASSERT_EQ(mt.run(fx.a1), 0u);
  EXPECT_NEAR(mt.st.as_state->energy_ratio, 1.0f, 0.05);
  EXPECT_GT(mt.st.result.as_score, 0.0f);
}

// Loads the built-in anti-spoofing model. The size is reported in bytes while mem holds floats,
// hence the division by 4. mem is handed to init by pointer and has to stay alive as long as st.
struct AntiSpoof {
  AntiSpoof() {
    as_model_decoder_sized(vop2::default_anti_spoofing(), VOP2_AS_MODEL_BYTES, &model);
    u32 size = 0;
    AntiSpoofing_get_size(&model, &size);
    EXPECT_EQ(size, 944u);
    mem.resize(size / 4);
    EXPECT_EQ(AntiSpoofing_init_vop2(&model, &st, mem.data()), 0u);
  }
  AsModelType model{};
  AntiSpoofingDataType st{};
  std::vector<float> mem;
};

TEST(Vop2AntiSpoofing, EqualSpectraScoreAboveZero) {
  AntiSpoof a;
  EXPECT_EQ(a.st.num_sv, 47u);
  // Model numbers are fixed point with 16 fractional bits, so 5433 reads as about 0.083.
  EXPECT_FLOAT_EQ(a.st.rho, 5433.0f / 65536);
  EXPECT_EQ(a.st.gamma, 0.25f);
  EXPECT_EQ(a.st.flag_threshold, 0.0f);
  EXPECT_EQ(a.st.features[2], -1e10f);
  std::vector<float> e(256);
  for (int k = 0; k < 256; ++k) e[k] = 100.0f + 50.0f * std::sin(0.3f * k) * std::sin(0.3f * k);
  AntiSpoofing_set_enroll_data_vop2(&a.st, e.data());
  // test_spectrum holds a sum over frames. Twice the enrolled spectrum over 2 frames averages back
  // to the same spectrum, so the ratio is 1 and all four features are 0.
  for (int k = 0; k < 256; ++k) a.st.test_spectrum[k] = 2 * e[k];
  a.st.frames = 2;
  AntiSpoofingResultType r{};
  ASSERT_EQ(AntiSpoofing_get_anti_spoofing_check_result(&a.st, &r), 0u);
  EXPECT_NEAR(a.st.energy_ratio, 1.0f, 1e-5);
  for (float f : a.st.features) EXPECT_NEAR(f, 0.0f, 1e-5);
  EXPECT_GT(r.score, 0.0f);
  EXPECT_EQ(r.flag, 1u);
}

TEST(Vop2AntiSpoofing, SvmAgainstTheFormula) {
  // With no support vectors the kernel sum is empty and the score is just minus rho: 3 * 65536
  // reads as 3.0, giving -3. The energy ratio of 1 keeps the replay limit out of the way.
  AsModelType none{};
  none.dim = 4;
  none.rho = 3 * 65536;
  AntiSpoofingDataType st{};
  float mem[2];
  ASSERT_EQ(AntiSpoofing_init_vop2(&none, &st, mem), 0u);
  st.energy_ratio = 1.0f;
  AntiSpoofingResultType r{};
  AntiSpoofing_get_svm_score(&st, &r);
  EXPECT_EQ(r.score, -3.0f);
  EXPECT_EQ(r.flag, 0u);

  kvtest::AsModel d;
  // In fixed point these are rho -0.25, gamma 0.5, coefficients 1 and -2, and two support vectors
  // of four values each, stored one after the other.
  d.n = 2;
  d.rho = -65536 / 4;
  d.gamma = 65536 / 2;
  d.coefs = {65536, -2 * 65536};
  d.svs = {65536, 0, 0, 0, 0, 65536 / 2, 0, 65536};
  auto bytes = kvtest::as_model_bytes(d);
  AsModelType m{};
  ASSERT_EQ(as_model_decoder(bytes.data(), &m), 0u);
  u32 mem_bytes = 0;
  AntiSpoofing_get_size(&m, &mem_bytes);
  // Two vectors of four floats take 32 bytes and two coefficients take 8.
  EXPECT_EQ(mem_bytes, 32u + 8u);
  std::vector<float> mem2(mem_bytes / 4);
  ASSERT_EQ(AntiSpoofing_init_vop2(&m, &st, mem2.data()), 0u);
  const float f[4] = {0.5f, 0.25f, -1.0f, 2.0f};
  std::memcpy(st.features, f, sizeof f);
  // Just under the limit of 5, so the SVM still decides. The squared distances are 5.3125 and
  // 2.3125, which gives about 0.070 - 0.629 + 0.25 = -0.309. The same features at a ratio of
  // exactly 5.0 give -1 below.
  st.energy_ratio = 4.9f;
  AntiSpoofing_get_svm_score(&st, &r);
  auto k = [&](const double* sv) {
    double s = 0;
    for (int j = 0; j < 4; ++j) s += (f[j] - sv[j]) * (f[j] - sv[j]);
    return std::exp(-0.5 * s);
  };
  const double sv0[4] = {1, 0, 0, 0}, sv1[4] = {0, 0.5, 0, 1};
  EXPECT_NEAR(r.score, 1.0 * k(sv0) - 2.0 * k(sv1) + 0.25, 1e-6);
  st.energy_ratio = 5.0f;
  AntiSpoofing_get_svm_score(&st, &r);
  EXPECT_EQ(r.score, -1.0f);
  EXPECT_EQ(r.flag, 0u);

  AsModelType dim3 = m;
  dim3.dim = 3;
  EXPECT_EQ(AntiSpoofing_init_vop2(&dim3, &st, mem2.data()), 7u);
  EXPECT_EQ(AntiSpoofing_init_vop2(&m, nullptr, mem2.data()), 2u);
  EXPECT_EQ(AntiSpoofing_init_vop2(&m, &st, nullptr), 2u);
  EXPECT_EQ(AntiSpoofing_reinit(nullptr), 2u);
  EXPECT_EQ(AntiSpoofing_set_enroll_data_vop2(&st, nullptr), 2u);
  u32 size = 7;
  // A null model writes 0 over the 7 and so does not leave an old size behind.
  AntiSpoofing_get_size(nullptr, &size);
  EXPECT_EQ(size, 0u);
}

TEST(Vop2AntiSpoofing, FeaturesAndTheFlatSpectrumFallback) {
  AntiSpoof a;
  std::vector<float> e(256, 10.0f), t(256);
  for (int k = 0; k < 256; ++k) t[k] = 5.0f + 0.1f * static_cast<float>(k);
  for (int pass = 0; pass < 2; ++pass) {
    // With a flat enrolled spectrum there is no peak in bins 3 to 10, and feature 3 falls back to
    // an eighth of the log ratio of their sums. With the peak it is the log ratio at bin 6 alone:
    // the scaled test value is about 3.18, so log10(30 / 3.18) is about 0.975.
    if (pass == 1) e[6] = 30.0f;  // a local peak in bins 3 to 10
    AntiSpoofing_reinit(&a.st);
    AntiSpoofing_set_enroll_data_vop2(&a.st, e.data());
    std::memcpy(a.st.test_spectrum, t.data(), 1024);
    a.st.frames = 1;
    AntiSpoofingResultType r{};
    AntiSpoofing_get_anti_spoofing_check_result(&a.st, &r);
    std::vector<double> E(256), T(256);
    double se = 0, st = 0;
    for (int k = 0; k < 256; ++k) {
      E[k] = e[k] + 1e-5;
      T[k] = t[k] + 1e-5;
      se += E[k];
      st += T[k];
    }
    // Scales the test spectrum to the enrolled total, so the features compare shape only; the
    // difference in level is left to energy_ratio.
    for (double& v : T) v *= se / st;
    // Both ends are included here, unlike the band table in the matcher test.
    auto sum = [](const std::vector<double>& x, int lo, int hi) {
      double s = 0;
      for (int k = lo; k <= hi; ++k) s += x[k];
      return s;
    };
    // Centre of gravity of bins 0 to 36, with bins counted from 1 so that bin 0 also carries
    // weight.
    auto cen = [&](const std::vector<double>& x) {
      double n = 0;
      for (int k = 0; k <= 36; ++k) n += (k + 1) * x[k];
      return n / sum(x, 0, 36);
    };
    EXPECT_NEAR(a.st.energy_ratio, se / st, 1e-5);
    EXPECT_NEAR(a.st.features[0], cen(T) - cen(E), 1e-3);
    EXPECT_NEAR(a.st.features[1], std::log10(sum(E, 0, 9) / sum(T, 0, 9)), 1e-5);
    EXPECT_NEAR(a.st.features[2], std::log10((sum(E, 0, 9) / sum(E, 10, 15)) / (sum(T, 0, 9) / sum(T, 10, 15))), 1e-5);
    const double f3 = pass == 0 ? 0.125 * std::log10(sum(E, 3, 10) / sum(T, 3, 10)) : std::log10(E[6] / T[6]);
    EXPECT_NEAR(a.st.features[3], f3, 1e-5) << pass;
  }
  // No frame: the spectrum is not divided.
  AntiSpoofing_reinit(&a.st);
  AntiSpoofing_get_averaged_power_spectrum(&a.st);
  // The flag is set even with no frame, and the zeros stay zeros where a division by the frame
  // count would give NaN.
  EXPECT_EQ(a.st.averaged, 1u);
  EXPECT_EQ(a.st.test_spectrum[0], 0.0f);
}

}  // namespace
