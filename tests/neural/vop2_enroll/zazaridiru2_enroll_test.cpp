// Speaker-verifier enrollment: copies per recording, limits, MAP adaptation, statistics and the
// written user model.
#include "neural/vop2_enroll/zazaridiru2_enroll.h"

#include <android/log.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "neural/vop2_data/vop2_data.h"
#include "platform/log_capture.h"
#include "support/zazaridiru2_model_builder.h"

namespace {

// Loads a raw clip as 16-bit samples in the host's byte order. The path is built from this source
// file's own location, so the working directory does not matter. A file that cannot be opened
// gives an empty vector, and an odd last byte is dropped because the size is halved.
std::vector<i16> clip(const std::string& name) {
  std::string dir = __FILE__;
  dir = dir.substr(0, dir.rfind('/')) + "/../../data/vop2/";
  std::ifstream f(dir + name, std::ios::binary);
  std::vector<char> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<i16> x(b.size() / 2);
  std::memcpy(x.data(), b.data(), 2 * x.size());
  return x;
}

// 0.75 s of speech from the middle of a clip: short enough for many copies.
std::vector<i16> short_speech() {
  // The range is not checked, so the clip must hold at least 20000 samples. The 12000 samples
  // taken are 0.75 s at 16 kHz.
  const auto x = clip("speaker_a_1.raw");
  return std::vector<i16>(x.begin() + 8000, x.begin() + 20000);
}

// Runs initialisation in two passes and owns the workspace that the enrollment state works in. A
// failure in the first pass leaves ws empty, so a test should look at code before it uses st.
struct Enroller {
  explicit Enroller(u8* ubm = nullptr) {
    Zazaridiru2_enroll_load_default_param(&param);
    if (ubm) param.ubm = ubm;
    // With a null workspace this call only checks the parameters and reports the bytes needed. The
    // second call gets the buffer and sets up the state.
    code = Zazaridiru2_enroll_init(&st, &param, nullptr, &size);
    if (code != 0) return;
    ws.reset(new u8[size]);
    code = Zazaridiru2_enroll_init(&st, &param, ws.get(), nullptr);
  }
  // Takes the samples by value because the process call wants a mutable pointer, so the caller can
  // pass the same recording again. The result of the process call is dropped, and only the
  // finalize code comes back.
  u32 add(std::vector<i16> x, _Vop2AdaParamType* settings, i32 normalise = 0) {
    Zazaridiru2_enroll_process(&st, x.data(), static_cast<i32>(x.size()), normalise);
    return Zazaridiru2_enroll_finalize_one_recording(&st, settings);
  }
  std::vector<u8> model() {
    i32 n = 0;
    Zazaridiru2_enroll_model_get_buffersize(&st, &n);
    // The 0xAB fill makes any byte the serializer leaves unwritten show up in a comparison, where
    // a zero fill could hide it.
    std::vector<u8> out(static_cast<size_t>(n), 0xAB);
    EXPECT_EQ(Zazaridiru2_enroll_model_serialize(&st, out.data()), 0u);
    return out;
  }
  Vop2EnrollParamType param{};
  Vop2EnrollDataType st{};
  std::unique_ptr<u8[]> ws;
  i32 size = 0;
  u32 code = 0;
};

// Pitch and tempo swap places between this argument list and the struct. The noise length is in
// bytes, hence twice the sample count.
_Vop2AdaParamType settings(u32 last_noisy, u32 tempo, u32 pitch, u32 level) {
  return {last_noisy, 6.0f, const_cast<i16*>(vop2::default_noise()), 2 * VOP2_NOISE_SAMPLES, pitch, tempo, level};
}

TEST(Zazaridiru2Enroll, WorkspaceAndModelSizes) {
  Enroller e;
  ASSERT_EQ(e.code, 0u);
  // This is the size formula of the next test taken at 256 mixtures: 1727136 + 123904 + 3064 +
  // 78848 + 616 + 4730880 + 409600 + 721648 = 7795696. A change to the workspace layout has to
  // update both places.
  EXPECT_EQ(e.size, 7795696);
  i32 n = 0;
  EXPECT_EQ(Zazaridiru2_enroll_model_get_buffersize(&e.st, &n), 0u);
  EXPECT_EQ(n, 910136);
  u32 v = 0;
  // A null output asks only for the size, which must agree with the other size query.
  EXPECT_EQ(Zazaridiru2_model_serialize(&e.st, nullptr, &v), 0u);
  EXPECT_EQ(v, 910136u);
}

// Missing pointers give 5, while a background model that is present but has an unusable shape
// gives 120.
TEST(Zazaridiru2Enroll, InitRefusesMissingOrBadBackgroundModels) {
  Vop2EnrollParamType p{};
  Zazaridiru2_enroll_load_default_param(&p);
  EXPECT_EQ(p.one, 1u);
  Vop2EnrollDataType st{};
  i32 n = 0;
  Vop2EnrollParamType no_ubm = p, no_imp = p;
  no_ubm.ubm = nullptr;
  no_imp.imposters = nullptr;
  EXPECT_EQ(Zazaridiru2_enroll_init(&st, &no_ubm, nullptr, &n), 5u);
  EXPECT_EQ(Zazaridiru2_enroll_init(&st, &no_imp, nullptr, &n), 5u);
  EXPECT_EQ(Zazaridiru2_enroll_init(&st, nullptr, nullptr, &n), 5u);

  struct Case {
    bool whole_model;
    u32 m, d;
    u32 code;
  };
  // The model may be a bare mixture section or a whole model. A dimension other than 60 is refused
  // in both forms, and so are mixture counts of 0 and 10001.
  const Case cases[] = {{false, 2, 60, 0},  {true, 3, 60, 0},   {false, 0, 60, 120}, {false, 2, 1001, 120},
                        {false, 2, 59, 120}, {true, 3, 30, 120}, {false, 10001, 60, 120}};
  for (const Case& c : cases) {
    // Counts outside 1 to 3 are never built for real. One mixture is generated and the count field
    // is then overwritten, at byte 4 of a bare section or byte 36 of a whole model, so 0 and 10001
    // exist only in the header.
    const kvtest::Vop2Gmm g = kvtest::vop2_random_gmm(c.m >= 1 && c.m <= 3 ? c.m : 1, c.d, 3);
    std::vector<u8> bytes = c.whole_model ? kvtest::vop2_ubm_model({{}, g, 0x55424D43u, {}}) : kvtest::vop2_gmm_section(g);
    if (c.m != g.m) kvtest::put_u32(bytes, c.whole_model ? 36 : 4, c.m);
    Vop2EnrollParamType q = p;
    q.ubm = bytes.data();
    Vop2EnrollDataType s{};
    EXPECT_EQ(Zazaridiru2_enroll_init(&s, &q, nullptr, &n), c.code) << c.whole_model << " " << c.m << "x" << c.d;
    if (c.code == 0) {
      EXPECT_EQ(s.ubm.num_mixtures, c.m);
      // Each block is rounded up to 8 bytes before it is added. With 3 mixtures the second term is
      // 12 + 1440 = 1452, which becomes 1456, and 77 * 12 = 924 becomes 928. The factor 77 is the
      // copy limit, 11 recordings of 7 copies.
      EXPECT_EQ(static_cast<u64>(n), 2ull * 863568 + ((4 * c.m + 8 * c.m * 60 + 7) & ~7u) + 944 + 2120 +
                                         ((77 * 4 * c.m + 7) & ~7u) + 616 + 77 * ((4 * c.m * 60 + 7) & ~7u) +
                                         1600 * c.m + 48 + 721600);
    }
  }
}

// Copies one recording adds, by its settings.
TEST(Zazaridiru2Enroll, CopiesPerRecording) {
  struct Case {
    const char* what;
    bool with_settings;
    _Vop2AdaParamType s;
    i32 normalise;
    i32 copies;
  };
  // Three copies are the base. Tempo adds two, pitch one and level one, but the level copy is left
  // out for normalised recordings. A last_noisy of 0 removes the noise copy, so everything else
  // gives 7 - 1 = 6.
  const Case cases[] = {
      {"no settings: clean, noise, reverberation", false, {}, 0, 3},
      {"settings, nothing on", true, settings(11, 0, 0, 0), 0, 3},
      {"tempo", true, settings(11, 1, 0, 0), 0, 5},
      {"pitch", true, settings(11, 0, 1, 0), 0, 4},
      {"level", true, settings(11, 0, 0, 1), 0, 4},
      {"level with normalised recordings", true, settings(11, 0, 0, 1), 1, 3},
      {"everything", true, settings(11, 1, 1, 1), 0, 7},
      {"everything, no noise copy", true, settings(0, 1, 1, 1), 0, 6},
  };
  const auto x = short_speech();
  for (const Case& c : cases) {
    Enroller e;
    _Vop2AdaParamType s = c.s;
    EXPECT_EQ(e.add(x, c.with_settings ? &s : nullptr, c.normalise), 0u) << c.what;
    EXPECT_EQ(e.st.copies, c.copies) << c.what;
    EXPECT_EQ(e.st.recordings, 1) << c.what;
    // A successful finalize empties the sample buffer, unlike the failures tested further down.
    EXPECT_EQ(e.st.fe.buffered_samples, 0) << c.what;
    EXPECT_EQ(e.st.normalised, static_cast<u32>(c.normalise)) << c.what;
  }
}

TEST(Zazaridiru2Enroll, ElevenRecordingsFillTheCopiesAndATwelfthIsRefused) {
  const auto x = short_speech();
  {
    Enroller e;
    _Vop2AdaParamType s = settings(11, 1, 1, 1);
    // 11 recordings with all 7 copies fill the 77 slots exactly. The twelfth must fail without
    // changing either count.
    for (int r = 0; r < 11; ++r) ASSERT_EQ(e.add(x, &s), 0u) << r;
    EXPECT_EQ(e.st.copies, 77);
    EXPECT_EQ(e.add(x, &s), 102u);
    EXPECT_EQ(e.st.copies, 77);
    EXPECT_EQ(e.st.recordings, 11);
    // Reinit clears the counts on the same workspace, so enrollment can start again without
    // another init.
    Zazaridiru2_enroll_reinit(&e.st);
    EXPECT_EQ(e.st.recordings, 0);
    EXPECT_EQ(e.st.copies, 0);
    EXPECT_EQ(e.add(x, &s), 0u);
  }
  {
    Enroller e;
    _Vop2AdaParamType s = settings(3, 0, 0, 0);
    for (int r = 0; r < 11; ++r) ASSERT_EQ(e.add(x, &s), 0u) << r;
    // Only the first three recordings get a noise copy: 3 * 3 + 8 * 2 = 25.
    EXPECT_EQ(e.st.copies, 3 * 3 + 8 * 2);
  }
}

TEST(Zazaridiru2Enroll, FailuresKeepWhatTheyShould) {
  const auto x = short_speech();
  Enroller e;
  std::vector<i16> y = x;
  EXPECT_EQ(Zazaridiru2_enroll_process(&e.st, y.data(), -1), 100u);
  EXPECT_EQ(Zazaridiru2_enroll_process(&e.st, y.data(), -1, 1), 100u);
  // The second refused call asked for normalisation. The flag must stay 0 because the length is
  // checked before anything is stored.
  EXPECT_EQ(e.st.normalised, 0u);
  EXPECT_EQ(Zazaridiru2_enroll_finalize_one_recording(&e.st), 101u);  // nothing buffered
  std::vector<i16> flat(8000, 0);
  EXPECT_EQ(e.add(flat, nullptr), 101u);  // frames but no speech
  EXPECT_EQ(e.st.recordings, 0);
  EXPECT_EQ(e.st.fe.buffered_samples, 8000);  // not cleared
  // Needed because the 8000 zeros are still buffered and would otherwise sit in front of the next
  // recording.
  Zazaridiru2_enroll_reinit(&e.st);

  // A noise one sample shorter than the recording: the recording and its clean copy stay counted.
  std::vector<i16> noise(x.size() - 1, 100);
  _Vop2AdaParamType s{11, 6.0f, noise.data(), static_cast<u32>(2 * noise.size()), 0, 0, 0};
  EXPECT_EQ(e.add(x, &s), 2u);
  EXPECT_EQ(e.st.recordings, 1);
  EXPECT_EQ(e.st.copies, 1);
  EXPECT_EQ(e.st.fe.buffered_samples, static_cast<i32>(x.size()));
}

// The number in each tag is the count of recordings at the time of logging. The clean copy is
// logged before its recording is counted, so the first recording shows 0 for C and 1 for its other
// six copies. The order of the lines is also the order in which the copies are made.
TEST(Zazaridiru2Enroll, LogsEachCopyUnderItsTag) {
  const auto x = short_speech();
  Enroller e;
  _Vop2AdaParamType s = settings(11, 1, 1, 1);
  platform_log::clearCaptured();
  platform_log::startCapture();
  e.add(x, &s);
  e.add(x, &s);
  platform_log::stopCapture();
  // The texts are moved into a local list before the capture is cleared, and lines with another
  // tag or priority are left out.
  std::vector<std::string> lines;
  for (const auto& l : platform_log::captured()) {
    if (l.tag == "JNILOG" && l.priority == ANDROID_LOG_ERROR) lines.push_back(l.text);
  }
  platform_log::clearCaptured();
  const std::vector<std::string> want = {
      "_Stage2UV_0_ADA_type_C\n",  "_Stage2UV_1_ADA_type_N1\n", "_Stage2UV_1_ADA_type_R\n",
      "_Stage2UV_1_ADA_type_TS\n", "_Stage2UV_1_ADA_type_TF\n", "_Stage2UV_1_ADA_type_PU\n",
      "_Stage2UV_1_ADA_type_L\n",  "_Stage2UV_1_ADA_type_C\n",  "_Stage2UV_2_ADA_type_N1\n",
      "_Stage2UV_2_ADA_type_R\n",  "_Stage2UV_2_ADA_type_TS\n", "_Stage2UV_2_ADA_type_TF\n",
      "_Stage2UV_2_ADA_type_PU\n", "_Stage2UV_2_ADA_type_L\n"};
  EXPECT_EQ(lines, want);
}

// A two-mixture background model: the statistics of a real recording against a double
// reference, then MAP on fixed statistics against a hand computation.
TEST(Zazaridiru2Enroll, StatisticsAndMapAdaptation) {
  kvtest::Vop2Gmm g = kvtest::vop2_random_gmm(2, 60, 11);
  std::vector<u8> section = kvtest::vop2_gmm_section(g);
  Enroller e(section.data());
  ASSERT_EQ(e.code, 0u);

  auto x = short_speech();
  Zazaridiru2_enroll_process(&e.st, x.data(), static_cast<i32>(x.size()));
  // Feature extraction and accumulation are called directly, so only one copy is made and its
  // normalised frames can still be read for the reference.
  ASSERT_EQ(Zazaridiru2_feature_extraction_finalize(&e.st.fe), 0u);
  ASSERT_EQ(Zazaridiru2_enroll_accumulate_stat(&e.st, e.st.fe), 0u);
  double n_ref[2] = {0, 0};
  std::vector<double> f_ref(120, 0.0);
  for (i32 t = 0; t < e.st.fe.spectrum_frames; ++t) {
    const float* v = e.st.fe.normalised[t];
    double l[2];
    for (int m = 0; m < 2; ++m) {
      // Log weight plus the log density of a diagonal Gaussian. The constant is 60 / 2 = 30 times
      // log(2 pi), and the loop adds the terms for each dimension.
      double s = std::log(double(g.weights[m])) - 30 * std::log(2 * M_PI);
      for (int d = 0; d < 60; ++d) {
        const double lam = g.inv_vars[m * 60 + d], dx = v[d] - double(g.means[m * 60 + d]);
        s += 0.5 * std::log(lam) - 0.5 * dx * dx * lam;
      }
      l[m] = s;
    }
    // The larger score is taken out before exponentiating. Scores over 60 dimensions can be so low
    // that both exponentials would become 0 and the posterior 0 / 0.
    const double mx = std::max(l[0], l[1]), tot = mx + std::log(std::exp(l[0] - mx) + std::exp(l[1] - mx));
    for (int m = 0; m < 2; ++m) {
      const double p = std::exp(l[m] - tot);
      n_ref[m] += p;
      for (int d = 0; d < 60; ++d) f_ref[m * 60 + d] += p * v[d];
    }
  }
  ASSERT_GT(e.st.fe.spectrum_frames, 30);
  for (int m = 0; m < 2; ++m) {
    // The posteriors of a frame sum to 1, so the counts grow with the recording and the tolerance
    // is scaled by the number of frames.
    EXPECT_NEAR(e.st.zero_order[m], n_ref[m], 1e-3 * e.st.fe.spectrum_frames) << m;
    for (int d = 0; d < 60; ++d) EXPECT_NEAR(e.st.first_order[0][m * 60 + d], f_ref[m * 60 + d], 2e-2) << m << " " << d;
  }

  // Fixed statistics in three copies; mixture 1 untouched.
  e.st.copies = 3;
  const float n0[3] = {4.0f, 2.5f, 1.5f};
  for (int c = 0; c < 3; ++c) {
    e.st.zero_order[2 * c] = n0[c];
    e.st.zero_order[2 * c + 1] = 0.0f;
    for (int d = 0; d < 60; ++d) {
      // Each sum is its count times the same mean, so the pooled mean is 0.1 * d - 2 whatever the
      // split between copies.
      e.st.first_order[c][d] = n0[c] * (0.1f * d - 2.0f);
      e.st.first_order[c][60 + d] = 0.0f;
    }
  }
  ASSERT_EQ(Zazaridiru2_enroll_map_adaptation(&e.st), 0u);
  // The counts pool to 4 + 2.5 + 1.5 = 8, so the data weighs 8/9 and the background mean 1/9.
  const double n = 8.0, alpha = n / (n + 1.0);
  for (int d = 0; d < 60; ++d) {
    const double mean = alpha * (0.1 * d - 2.0) + (1 - alpha) * g.means[d];
    // The adapted means replace the sums of copy 0, and the adapted weights replace its counts.
    EXPECT_NEAR(e.st.first_order[0][d], mean, 1e-5) << d;
    // A mixture without counts must keep its background mean exactly, not just closely.
    EXPECT_EQ(e.st.first_order[0][60 + d], g.means[60 + d]) << d;
  }
  const double w0 = g.weights[0] + 2.0, w1 = g.weights[1];
  EXPECT_NEAR(e.st.zero_order[0], w0 / (w0 + w1), 1e-6);
  // The background weights sum to 1, so the total before normalising is 3 and the untouched
  // mixture keeps a third of its weight.
  EXPECT_NEAR(e.st.zero_order[1], g.weights[1] / 3.0, 1e-6);
  // Once only.
  const float kept = e.st.zero_order[0];
  // A second run would read the adapted means as sums and the weights as counts, so it must change
  // nothing.
  Zazaridiru2_enroll_map_adaptation(&e.st);
  EXPECT_EQ(e.st.zero_order[0], kept);
}

TEST(Zazaridiru2Enroll, WrittenModelMatchesAnIndependentWriterAndIsStable) {
  const auto x = short_speech();
  Enroller e;
  ASSERT_EQ(e.add(x, nullptr), 0u);
  ASSERT_EQ(e.add(clip("speaker_a_2.raw"), nullptr, 1), 0u);
  const i32 frames = e.st.as_state->frames;
  ASSERT_GT(frames, 0);
  std::vector<double> spectrum(256, 0.0);
  // Copied before the first write, so the expected average starts from the raw sum.
  const std::vector<float> test_sum(e.st.as_state->test_spectrum, e.st.as_state->test_spectrum + 256);
  const std::vector<u8> first = e.model();
  EXPECT_EQ(e.model(), first);  // neither adapted nor averaged again

  Vop2UbmType u{};
  ASSERT_EQ(Zazaridiru2_model_decode_ubm_sized(vop2::default_ubm(), VOP2_UBM_BYTES, &u), 0u);
  kvtest::Vop2User want;
  want.gmm = kvtest::vop2_gmm_from(u.gmm);
  // Must be read after the model has been written, because only then do these buffers hold adapted
  // weights and means instead of statistics.
  want.gmm.weights.assign(e.st.zero_order, e.st.zero_order + 256);
  want.adapted_means.assign(e.st.first_order[0], e.st.first_order[0] + 256 * 60);
  // The division is done in float because the models are compared byte for byte.
  for (int k = 0; k < 256; ++k) want.spectrum.push_back(test_sum[k] / static_cast<float>(frames));
  want.enroll_count = 2;
  want.normalised = 1;
  EXPECT_EQ(first, kvtest::vop2_user_model(want));

  Vop2UserModelType um{};
  ASSERT_EQ(Zazaridiru2_model_decode_user_model_sized(const_cast<u8*>(first.data()), static_cast<u32>(first.size()), &um), 0u);
  EXPECT_EQ(um.enroll_count, 2u);
  EXPECT_EQ(um.normalised, 1u);
  // 256 floats of 4 bytes.
  u8 as[1024];
  EXPECT_EQ(vpt_model_anti_spoofing_information_serializer_vop2(&e.st, as), 0u);
  EXPECT_EQ(std::memcmp(as, first.data() + um.as_spectrum_offset, 1024), 0);
  // The adapted means moved and the weights still sum to 1.
  double wsum = 0, moved = 0;
  for (int m = 0; m < 256; ++m) wsum += want.gmm.weights[m];
  // Guards against a writer that just returns the background means, which would still pass the
  // byte comparison since the expected means come from the same state.
  for (size_t i = 0; i < want.adapted_means.size(); ++i) moved += std::fabs(want.adapted_means[i] - u.gmm.means[i]);
  EXPECT_NEAR(wsum, 1.0, 1e-5);
  EXPECT_GT(moved, 1.0);
}

}  // namespace
