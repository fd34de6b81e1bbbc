/*
 * Checks the built-in default data against rules it must satisfy. Model blobs go through the sized
 * decoders first, and their values are then read through the pointers in the decoded records.
 * Values that depend on others, such as the mixture constants and the filter taps, are computed
 * again in double precision and compared within a tolerance.
 */
#include "neural/vop2_data/vop2_data.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "neural/vop2_format/vop2_format.h"

namespace {

// Copying the four bytes avoids a float load from model data that may not be aligned.
float at(const float* p, size_t i) {
  float v;
  std::memcpy(&v, p + i, 4);
  return v;
}

TEST(Vop2Data, BackgroundModelHeaderAndConstants) {
  Vop2UbmType u{};
  ASSERT_EQ(Zazaridiru2_model_decode_ubm_sized(vop2::default_ubm(), VOP2_UBM_BYTES, &u), 0u);
  EXPECT_EQ(u.header.version, 200u);
  EXPECT_EQ(u.header.size, VOP2_UBM_BYTES);
  EXPECT_EQ(u.tag, VOP2_TAG_UBM);
  EXPECT_EQ(u.gmm_offset, 32u);
  EXPECT_EQ(u.gmm.tag, VOP2_TAG_GMM);
  ASSERT_EQ(u.gmm.num_mixtures, 256u);
  ASSERT_EQ(u.gmm.dim, 60u);
  double wsum = 0;
  for (u32 m = 0; m < 256; ++m) {
    const double w = at(u.gmm.weights, m);
    ASSERT_GT(w, 0.0);
    wsum += w;
    // log g is -D/2 * log(2 pi) plus half the sum of log lam; -30 is -60/2. Meanwhile c gathers
    // the part of the exponent that does not depend on the input.
    double lg = -30.0 * std::log(2.0 * M_PI), c = 0;
    for (u32 d = 0; d < 60; ++d) {
      const double lam = at(u.gmm.inv_vars, m * 60 + d), mu = at(u.gmm.means, m * 60 + d);
      ASSERT_GT(lam, 0.0);
      lg += 0.5 * std::log(lam);
      c += mu * mu * lam;
    }
    const double g = at(u.gmm.gconsts, m);
    EXPECT_NEAR(std::log(g), lg, 1e-5) << m;
    // consts is on the -2 log scale, hence the factor on log w + log g.
    c -= 2.0 * (std::log(w) + std::log(g));
    EXPECT_NEAR(at(u.gmm.consts, m), c, 1e-5 * std::fabs(c) + 1e-4) << m;
  }
  EXPECT_NEAR(wsum, 1.0, 1e-5);
}

TEST(Vop2Data, ImpostersAndAntiSpoofingModel) {
  Vop2ImposterFeatureType im{};
  ASSERT_EQ(Zazaridiru2_model_decode_imposter_feature_sized(vop2::default_imposters(), VOP2_IMPOSTER_BYTES, &im), 0u);
  EXPECT_EQ(im.header.version, 200u);
  EXPECT_EQ(im.header.size, VOP2_IMPOSTER_BYTES);
  EXPECT_EQ(im.tag, VOP2_TAG_IMP);
  EXPECT_EQ(im.data_offset, 40u);
  EXPECT_EQ(im.count, 500u);
  EXPECT_EQ(im.dim, 60u);
  for (u32 i = 0; i < 500 * 60; ++i) ASSERT_TRUE(std::isfinite(at(im.data, i)));

  AsModelType as{};
  ASSERT_EQ(as_model_decoder_sized(vop2::default_anti_spoofing(), VOP2_AS_MODEL_BYTES, &as), 0u);
  EXPECT_EQ(as.header.version, 1u);
  EXPECT_EQ(as.header.payload_size, VOP2_AS_MODEL_BYTES - 16);
  EXPECT_EQ(as.dim, 4);
  EXPECT_EQ(as.num_sv, 47);
  EXPECT_EQ(as.rho, 5433);
  EXPECT_EQ(as.gamma, 16384);
  // 47 vectors of 4 values at 4 bytes take 752 bytes and must end exactly where the model ends.
  EXPECT_EQ(reinterpret_cast<u8*>(as.svs) + 4 * 47 * 4, vop2::default_anti_spoofing() + VOP2_AS_MODEL_BYTES);
}

TEST(Vop2Data, NoiseAndRoomResponse) {
  const i16* n = vop2::default_noise();
  double e = 0;
  for (u32 i = 0; i < VOP2_NOISE_SAMPLES; ++i) e += double(n[i]) * n[i];
  EXPECT_GT(std::sqrt(e / VOP2_NOISE_SAMPLES), 100.0);
  const float* h = vop2::default_reverb();
  EXPECT_EQ(h[0], 1.0f);
  double head = 0, tail = 0;
  for (u32 i = 1; i < 1000; ++i) head += double(h[i]) * h[i];
  for (u32 i = 7000; i < VOP2_REVERB_TAPS; ++i) tail += double(h[i]) * h[i];
  EXPECT_GT(head, 0.0);
  EXPECT_LT(tail, head * 1e-3);  // decays
}

// Power series: term k is term k - 1 times (x / 2k) squared. For x = 2 it starts 1 + 1 + 0.25.
double bessel_i0(double x) {
  double s = 1, term = 1;
  for (int k = 1; k < 60; ++k) {
    term *= (x / (2 * k)) * (x / (2 * k));
    s += term;
  }
  return s;
}

TEST(Vop2Data, PitchFilterFollowsItsRule) {
  const double* h = vop2::default_pitch_filter();
  // A Kaiser-windowed sinc. beta is Kaiser's formula for 40 dB, where 19 = 40 - 21. The centre
  // 209.5 falls between two taps, so tap n mirrors tap 419 - n.
  const double fc = 16.23 / 476.0, beta = 0.5842 * std::pow(19.0, 0.4) + 0.07886 * 19.0, c = 209.5;
  double v[VOP2_PITCH_TAPS], sum = 0, dc = 0;
  for (u32 n = 0; n < VOP2_PITCH_TAPS; ++n) {
    const double x = 2 * fc * (n - c);
    const double sinc = x == 0 ? 1 : std::sin(M_PI * x) / (M_PI * x);
    v[n] = sinc * bessel_i0(beta * std::sqrt(std::fmax(0.0, 1 - ((n - c) / c) * ((n - c) / c))));
    sum += v[n];
  }
  for (u32 n = 0; n < VOP2_PITCH_TAPS; ++n) {
    EXPECT_NEAR(h[n], v[n] / sum, 1e-12) << n;
    EXPECT_EQ(h[n], h[VOP2_PITCH_TAPS - 1 - n]) << n;
    dc += h[n];
  }
  EXPECT_NEAR(dc, 1.0, 1e-12);
}

}  // namespace
