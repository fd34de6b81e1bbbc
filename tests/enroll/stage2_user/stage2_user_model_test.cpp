// Second-stage user models: sizes, augmentation settings from the caller's record, argument
// checks, speaker-verifier enrollment against a direct enrollment, the merged model, enrollment
// and verification through the DNN verifier, and the score average.
#include "enroll/stage2_user/stage2_user_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "NoiseMixer.h"
#include "Stage2UVCore.h"
#include "neural/dnnuv/dnnuv.h"
#include "neural/vop2_format/vop2_format.h"
#include "support/dnn_model_builder.h"
#include "support/float_engine_unload.h"
#include "support/model_builder.h"
#include "support/nn_network_builders.h"
#include "support/vop2_clips.h"

namespace {

using Recordings = zeb::vector<KenvarUserRecording>;

KenvarUserRecording recording(const std::vector<i16>& pcm) {
  return KenvarUserRecording(pcm.data(), static_cast<u32>(pcm.size()));
}

Recordings recordings(const std::vector<std::vector<i16>>& clips) {
  Recordings v;
  for (const std::vector<i16>& c : clips) v.push_back(recording(c));
  return v;
}

std::vector<i16> clip(const std::string& name) {
  std::vector<i16> x = kvtest::vop2_clip(name);
  EXPECT_FALSE(x.empty()) << name;
  return x;
}

Recordings speaker(const std::vector<std::string>& names) {
  std::vector<std::vector<i16>> clips;
  for (const std::string& n : names) clips.push_back(clip(n));
  return recordings(clips);
}

// One voice for `samples` samples: one clip followed by the start of another.
std::vector<i16> joined(const std::string& first, const std::string& second, size_t samples) {
  std::vector<i16> x = clip(first), y = clip(second);
  x.insert(x.end(), y.begin(), y.end());
  x.resize(samples);
  return x;
}

ada_params augmentation(i32 noise, float snr, u8 pitch, u8 tempo, u8 level) {
  ada_params a{};
  a.stage2NoiseIndex = noise;
  a.stage2Snr = snr;
  a.pitchUp = pitch;
  a.tempoChange = tempo;
  a.levelShift = level;
  return a;
}

// Speaker-verifier enrollment driven directly: the reference for the glue.
struct DirectEnrollment {
  Vop2EnrollParamType param{};
  Vop2EnrollDataType st{};
  std::unique_ptr<u8[]> ws;
  DirectEnrollment() {
    Zazaridiru2_enroll_load_default_param(&param);
    i32 n = 0;
    EXPECT_EQ(Zazaridiru2_enroll_init(&st, &param, nullptr, &n), 0u);
    ws.reset(new u8[static_cast<size_t>(n)]);
    EXPECT_EQ(Zazaridiru2_enroll_init(&st, &param, ws.get(), nullptr), 0u);
  }
  u32 modelSize() {
    i32 n = 0;
    Zazaridiru2_enroll_model_get_buffersize(&st, &n);
    return static_cast<u32>(n);
  }
  // The status of the first failing step, or 0 with the model in `model`.
  u32 run(const Recordings& recs, i32 normalise, _Vop2AdaParamType* settings, std::vector<u8>* model) {
    for (size_t i = 0; i < recs.size(); ++i) {
      std::vector<i16> x(recs[i].samples.get(), recs[i].samples.get() + recs[i].numSamples);
      if (u32 r = Zazaridiru2_enroll_process(&st, x.data(), static_cast<i32>(x.size()), normalise)) return r;
      if (u32 r = Zazaridiru2_enroll_finalize_one_recording(&st, settings)) return r;
    }
    model->assign(modelSize(), 0);
    return Zazaridiru2_enroll_model_serialize(&st, model->data());
  }
};

u32 speaker_model_size() { return DirectEnrollment().modelSize(); }

TEST(Stage2UserModel, Sizes) {
  const u32 v = speaker_model_size();
  ASSERT_GT(v, 0u);
  // The merged model of a 5000-byte keyword model and the user model, as the writer sizes it.
  std::vector<u8> keyword(5000, 1), user(v, 2);
  Vop3ModelPartType k{keyword.data(), 5000, xmo::kStage2MergedKeywordEntry};
  Vop3ModelPartType u{user.data(), v, xmo::kStage2MergedUserEntry};
  Vop3ModelPartType* parts[2] = {&k, &u};
  u32 merged = 0;
  ASSERT_EQ(revavovevi3_api_get_merged_binary_model_size(parts, 2, &merged), 0u);
  EXPECT_EQ(merged, v + 5096);

  struct Case {
    unsigned type, extra;
    u32 size;
  } cases[] = {{2, 5000, 5000}, {2, 0, 0}, {1, 0, v}, {1, 5000, merged}, {3, 5000, 0}, {0, 7, 0}};
  for (const Case& c : cases) {
    unsigned size = 0xDEADBEEF;
    EXPECT_EQ(xmo::get2ndStageUserModelSize(c.type, c.extra, &size), 0u) << c.type << " " << c.extra;
    EXPECT_EQ(size, c.size) << c.type << " " << c.extra;
  }
  // A merged size past 32 bits.
  unsigned size = 0;
  EXPECT_EQ(xmo::get2ndStageUserModelSize(1, 0xFFFFFFF0u, &size), 2u);
}

// Every clip in the settings with its whole length in bytes, and the caller's fields.
TEST(Stage2UserModel, AugmentationSettings) {
  const short* const clips[4] = {car_noise_default, music_noise_default, party_noise_default, radio_noise_default};
  const u32 samples[4] = {80000, 80000, 106976, 80000};
  for (i32 n = 0; n < 4; ++n) {
    ada_params a = augmentation(n, 7.5f + static_cast<float>(n), 1, 0, 1);
    xmo::Stage2Augmentation s;
    ASSERT_EQ(xmo::stage2Augmentation(a, 3, &s), 0u);
    EXPECT_EQ(s.params.noise_size, 2 * samples[n]) << n;
    ASSERT_NE(s.params.noise, clips[n]);  // a copy
    EXPECT_EQ(std::memcmp(s.params.noise, clips[n], 2 * samples[n]), 0) << n;
    EXPECT_EQ(s.params.last_noisy, 3u);
    EXPECT_EQ(s.params.snr, a.stage2Snr);
    EXPECT_EQ(s.params.pitch, 1u);
    EXPECT_EQ(s.params.tempo, 0u);
    EXPECT_EQ(s.params.level, 1u);
  }
  for (i32 n : {-1, 4, 1000}) {
    xmo::Stage2Augmentation s;
    EXPECT_EQ(xmo::stage2Augmentation(augmentation(n, 6, 0, 0, 0), 1, &s), 2u) << n;
    EXPECT_EQ(s.params.noise, nullptr);
  }
}

// A noise index outside 0..3 fails before enrollment: nothing is written.
TEST(Stage2UserModel, BadNoiseIndex) {
  const Recordings recs = speaker({"speaker_a_1.raw"});
  for (i32 n : {-1, 4}) {
    ada_params a = augmentation(n, 6, 0, 0, 0);
    std::vector<u8> out(speaker_model_size(), 0x5A);
    kenvar_model_type m{out.data(), static_cast<u32>(out.size())};
    EXPECT_EQ(xmo::create2ndStageUserModel(1, nullptr, 1, recs, 0, 1, &a, &m), 2u) << n;
    EXPECT_EQ(out, std::vector<u8>(out.size(), 0x5A));
  }
}

TEST(Stage2UserModel, ArgumentChecks) {
  const Recordings one = speaker({"speaker_a_1.raw"});
  Recordings with_empty = one;
  with_empty.push_back(KenvarUserRecording());
  std::vector<u8> buffer(64, 0), model(64, 1);
  kenvar_model_type out{buffer.data(), 64}, no_data{nullptr, 64}, no_size{buffer.data(), 0};
  kenvar_model_type stage2{model.data(), 64};
  struct Create {
    unsigned type, count;
    const Recordings* recs;
    kenvar_model_type* out;
  } creates[] = {{1, 1, &one, nullptr},   {1, 2, &one, &out},       {1, 1, &one, &no_data},
                 {1, 1, &one, &no_size},  {1, 2, &with_empty, &out}, {2, 1, &one, nullptr},
                 {2, 0, &one, &out},      {2, 1, &one, &no_size},   {3, 1, &one, nullptr}};
  for (const Create& c : creates) {
    EXPECT_EQ(xmo::create2ndStageUserModel(c.type, &stage2, c.count, *c.recs, 0, 0, nullptr, c.out), 2u)
        << c.type << " " << c.count;
  }
  // Type 2 without a model.
  EXPECT_EQ(xmo::create2ndStageUserModel(2, nullptr, 1, one, 0, 0, nullptr, &out), 2u);
  // Any other type does nothing.
  EXPECT_EQ(xmo::create2ndStageUserModel(3, &stage2, 1, one, 0, 0, nullptr, &out), 0u);
  EXPECT_EQ(buffer, std::vector<u8>(64, 0));

  kenvar_model_type empty_model{model.data(), 0}, null_model{nullptr, 64};
  struct Score {
    kenvar_model_type* model;
    unsigned count;
    const Recordings* recs;
    bool score;
  } scores[] = {{&stage2, 0, &one, true},       {nullptr, 1, &one, true},   {&stage2, 1, &one, false},
                {&stage2, 2, &one, true},       {&empty_model, 1, &one, true}, {&null_model, 1, &one, true},
                {&stage2, 2, &with_empty, true}};
  for (const Score& c : scores) {
    short s = 123;
    EXPECT_EQ(xmo::getStage2UserMatchingScore(c.model, c.count, *c.recs, c.score ? &s : nullptr), 2u) << c.count;
    EXPECT_EQ(s, 123);
  }
  // A model no verifier recognises.
  short s = 123;
  EXPECT_EQ(xmo::getStage2UserMatchingScore(&stage2, 1, one, &s), 1u);
  EXPECT_EQ(s, 123);
}

TEST(Stage2UserModel, ScoreAverage) {
  struct Case {
    std::vector<i32> words;
    i16 mean;
  } cases[] = {{{70, 80, 91}, 80},
               {{-70, -80, -91}, -80},             // toward zero
               {{30000, 30000, 30000}, 30000},     // the sum needs 32 bits
               {{-32768, -32768}, -32768},
               {{0x10046, 80, 91}, 80},            // only the score word's low 16 bits count
               {{5}, 5}};
  for (const Case& c : cases) {
    xmo::Stage2ScoreSum sum;
    i64 plain = 0;
    for (i32 w : c.words) {
      sum.add(w);
      plain += static_cast<i16>(w & 0xFFFF);
    }
    EXPECT_EQ(sum.mean(static_cast<unsigned>(c.words.size())), c.mean);
    EXPECT_EQ(static_cast<i64>(c.mean), plain / static_cast<i64>(c.words.size()));
  }
}

// Three- and 3.5-second recordings enroll with every built-in clip. A record that carried only
// the clip's sample count in bytes would reach half the clip: 2.5 s, 3.3 s for the party clip.
TEST(Stage2UserModel, LongRecordingsEnrollWithEveryClip) {
  const u32 v = speaker_model_size();
  for (size_t samples : {48000u, 56000u}) {
    const Recordings recs = recordings({joined("speaker_a_1.raw", "speaker_a_2.raw", samples)});
    for (i32 n = 0; n < 4; ++n) {
      ada_params a = augmentation(n, 10, 0, 0, 0);
      std::vector<u8> out(v, 0);
      kenvar_model_type m{out.data(), v};
      EXPECT_EQ(xmo::create2ndStageUserModel(1, nullptr, 1, recs, 1, 1, &a, &m), 0u) << n << " " << samples;

      xmo::Stage2Augmentation half;
      ASSERT_EQ(xmo::stage2Augmentation(a, 1, &half), 0u);
      half.params.noise_size /= 2;
      std::vector<u8> unused;
      const bool short_half = half.params.noise_size / 2 < samples;
      EXPECT_EQ(DirectEnrollment().run(recs, 1, &half.params, &unused), short_half ? VOP2_ENROLL_EMPTY_NOISE : 0u)
          << n << " " << samples;
    }
  }
}

// The speaker model is what a direct enrollment with the same settings writes, and it scores
// its own voice above another one.
TEST(Stage2UserModel, SpeakerModelRoundTrip) {
  const Recordings enrol = speaker({"speaker_a_1.raw", "speaker_a_2.raw", "speaker_a_3.raw"});
  const u32 v = speaker_model_size();
  struct Case {
    bool ada;
    unsigned normalise, augment;
  } cases[] = {{false, 0, 0}, {true, 1, 2}};
  std::vector<u8> model;
  for (const Case& c : cases) {
    ada_params a = augmentation(2, 12, 1, 0, 0);
    std::vector<u8> out(v, 0);
    kenvar_model_type m{out.data(), v};
    ASSERT_EQ(xmo::create2ndStageUserModel(1, nullptr, 3, enrol, c.normalise, c.augment, c.ada ? &a : nullptr, &m),
              0u);
    xmo::Stage2Augmentation s;
    ASSERT_EQ(xmo::stage2Augmentation(a, c.augment, &s), 0u);
    std::vector<u8> want;
    ASSERT_EQ(DirectEnrollment().run(enrol, static_cast<i32>(c.normalise), c.ada ? &s.params : nullptr, &want), 0u);
    EXPECT_EQ(out, want) << c.ada;
    model = out;
  }
  // The wrong output size.
  std::vector<u8> small(v - 1);
  kenvar_model_type m{small.data(), v - 1};
  EXPECT_EQ(xmo::create2ndStageUserModel(1, nullptr, 3, enrol, 0, 0, nullptr, &m), 2u);

  // Without a first-stage score the verifier's combined score is its floor for every voice; the
  // average is that of each recording scored by a core of its own. The model normalises its
  // input, the caller's recordings stay as they were.
  kenvar_model_type user{model.data(), v};
  const Recordings same = speaker({"speaker_a_4.raw", "speaker_a_5.raw"});
  const std::vector<i16> kept(same[0].samples.get(), same[0].samples.get() + same[0].numSamples);
  short same_score = 0;
  ASSERT_EQ(xmo::getStage2UserMatchingScore(&user, 2, same, &same_score), 0u);
  EXPECT_EQ(std::vector<i16>(same[0].samples.get(), same[0].samples.get() + same[0].numSamples), kept);
  i64 sum = 0;
  for (size_t i = 0; i < same.size(); ++i) {
    Stage2UVCore core;
    ASSERT_EQ(core.initialize(model.data(), v), 0);
    std::vector<i16> x(same[i].samples.get(), same[i].samples.get() + same[i].numSamples);
    ASSERT_EQ(core.processBuffer(x.data(), static_cast<u32>(x.size()), 0), 0);
    i32 score = 0, decision = 0;
    ASSERT_EQ(core.getResult(&score, &decision), 0);
    sum += score;
    // After the reset there is no result to read.
    ASSERT_EQ(core.reinitialize(), 0);
    EXPECT_EQ(core.getResult(&score, &decision), 1);
  }
  EXPECT_EQ(same_score, static_cast<short>(sum / 2));
}

// The merged model holds the keyword model and the user model, in this order.
TEST(Stage2UserModel, MergedWithKeywordModel) {
  kvtest::ModelBuilder b;
  b.keyword("hello there");
  b.user("speaker one").active_all();
  std::vector<u8> keyword = b.build();
  const Recordings enrol = speaker({"speaker_a_1.raw", "speaker_a_2.raw", "speaker_a_3.raw"});
  const u32 v = speaker_model_size();
  unsigned size = 0;
  ASSERT_EQ(xmo::get2ndStageUserModelSize(1, static_cast<unsigned>(keyword.size()), &size), 0u);
  std::vector<u8> out(size, 0xEE), plain(v, 0);
  kenvar_model_type gmm{keyword.data(), static_cast<u32>(keyword.size())};
  kenvar_model_type merged{out.data(), size}, alone{plain.data(), v};
  ASSERT_EQ(xmo::create2ndStageUserModel(1, &gmm, 3, enrol, 0, 0, nullptr, &merged), 0u);
  ASSERT_EQ(xmo::create2ndStageUserModel(1, nullptr, 3, enrol, 0, 0, nullptr, &alone), 0u);

  Vop3ModelRecordType rec{out.data(), size};
  Vop3ModelPartType parts[4]{};
  u32 count = 4;
  u8* reserved = nullptr;
  ASSERT_EQ(vop3_parse_models(&rec, parts, &count, &reserved), 0u);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(parts[0].type, 4097u);
  EXPECT_EQ(std::vector<u8>(parts[0].data, parts[0].data + parts[0].size), keyword);
  EXPECT_EQ(parts[1].type, 4098u);
  EXPECT_EQ(std::vector<u8>(parts[1].data, parts[1].data + parts[1].size), plain);

  // Scored with the keyword model's first-stage score: the enrolled voice above another one.
  kenvar_model_type both{out.data(), size};
  short same = 0, other = 0;
  ASSERT_EQ(xmo::getStage2UserMatchingScore(&both, 2, speaker({"speaker_a_4.raw", "speaker_a_5.raw"}), &same), 0u);
  ASSERT_EQ(xmo::getStage2UserMatchingScore(&both, 2, speaker({"speaker_b_4.raw", "speaker_b_5.raw"}), &other), 0u);
  EXPECT_GT(same, other);

  // Too small for both entries.
  std::vector<u8> small(size - 1);
  kenvar_model_type cut{small.data(), size - 1};
  EXPECT_EQ(xmo::create2ndStageUserModel(1, &gmm, 3, enrol, 0, 0, nullptr, &cut), 2u);
}

class Stage2UserDnn : public testing::Test {
 protected:
  void SetUp() override { kvtest::unload_float_engine(); }
  void TearDown() override { kvtest::unload_float_engine(); }
};

TEST_F(Stage2UserDnn, EnrolThenVerify) {
  kvtest::DnnModelBuilder b;
  b.setNetwork(kvtest::dnn_embedder_network());
  b.setCohort(kvtest::dnn_tone_cohort(13, 30, 64));
  b.setLevel(50);
  b.setScratch(0);
  std::vector<u8> empty = b.write();
  const u32 n = static_cast<u32>(empty.size());
  unsigned size = 0;
  ASSERT_EQ(xmo::get2ndStageUserModelSize(2, n, &size), 0u);
  ASSERT_EQ(size, n);

  kenvar_model_type given{empty.data(), n};
  const std::vector<u8> before = empty;
  std::vector<u8> user(n, 0);
  kenvar_model_type out{user.data(), n};
  const Recordings enrol = recordings({kvtest::dnn_tones(500, 1500, 1), kvtest::dnn_tones(500, 1500, 2), kvtest::dnn_tones(500, 1500, 3)});
  ASSERT_EQ(xmo::create2ndStageUserModel(2, &given, 3, enrol, 0, 0, nullptr, &out), 0u);
  EXPECT_EQ(empty, before);  // the core works on its own copy
  const Uv* enrolled = reinterpret_cast<const Uv*>(user.data() + DNNUV_STATE_OFFSET);
  EXPECT_NE(enrolled->user[0], 0.0f);
  const std::vector<float> table = kvtest::dnn_plain_table(&enrolled->cohort[0][0], enrolled->user);
  EXPECT_EQ(std::memcmp(enrolled->table, table.data(), sizeof enrolled->table), 0);

  kenvar_model_type model{user.data(), n};
  short same = 0, other = 0;
  ASSERT_EQ(xmo::getStage2UserMatchingScore(&model, 2, recordings({kvtest::dnn_tones(500, 1500, 7), kvtest::dnn_tones(500, 1500, 8)}), &same),
            0u);
  ASSERT_EQ(xmo::getStage2UserMatchingScore(&model, 2, recordings({kvtest::dnn_tones(2200, 3300, 7), kvtest::dnn_tones(2200, 3300, 8)}),
                                            &other),
            0u);
  EXPECT_GE(same, 90);
  EXPECT_LE(other, 20);

  // The wrong output size; silence, which the verifier refuses.
  std::vector<u8> small(n - 1);
  kenvar_model_type cut{small.data(), n - 1};
  EXPECT_EQ(xmo::create2ndStageUserModel(2, &given, 3, enrol, 0, 0, nullptr, &cut), 2u);
  const Recordings silence = recordings({std::vector<i16>(DNNUV_WINDOW, 0)});
  EXPECT_EQ(xmo::create2ndStageUserModel(2, &given, 1, silence, 0, 0, nullptr, &out), 1u);
  short s = 77;
  EXPECT_EQ(xmo::getStage2UserMatchingScore(&model, 1, silence, &s), 1u);
  EXPECT_EQ(s, 77);
}

}  // namespace
