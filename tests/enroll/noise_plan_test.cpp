// Augmentation plan: the copies made for each purpose and record, read from the log lines, and
// the noise profiles of the parameter store.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "ParamParser.h"
#include "enroll/plan/noise_plan.h"
#include "platform/log_capture.h"

namespace {

using Lines = std::vector<std::string>;

// The amplitude of 4000 is far below full scale, which leaves room for added noise.
KenvarUserRecording tone(u32 n, double hz) {
  std::vector<short> v(n);
  for (u32 i = 0; i < n; ++i) v[i] = static_cast<short>(std::lround(4000 * std::sin(2 * M_PI * hz * i / 16000.0)));
  return KenvarUserRecording(v.data(), n);
}

zeb::vector<KenvarUserRecording> recordings(int n) {
  zeb::vector<KenvarUserRecording> v;
  v.resize(static_cast<unsigned long>(n));  // zero-filled slots are empty recordings
  // Each recording has its own length and pitch, 16000 samples at 300 Hz, then 16800 at 350 Hz and
  // so on, so that a copy made from the wrong one can be told apart.
  for (int i = 0; i < n; ++i) v[static_cast<unsigned long>(i)] = tone(16000 + 800 * static_cast<u32>(i), 300 + 50 * i);
  return v;
}

zeb::vector<float> floats(std::initializer_list<float> l) {
  zeb::vector<float> v;
  for (float f : l) v.push_back(f);
  return v;
}

// Fresh empty parameter store for the test.
struct PlanTest : ::testing::Test {
  // The store is one instance for the whole process and mixNoise takes its noise profiles from it.
  // It is destroyed before and after each test so that profiles stored by one cannot replace the
  // built-in ones in another.
  void SetUp() override { ParamParserSingleton::destroyInstance(); }
  void TearDown() override { ParamParserSingleton::destroyInstance(); }

  // Runs mixNoise and answers (result, log lines); the copies go to out.
  Lines run(u32 purpose, int recs, unsigned normalise, unsigned augment, ada_params* ada, zeb::vector<float> snrs,
            u32* result = nullptr) {
    const zeb::vector<KenvarUserRecording> in = recordings(recs);
    platform_log::startCapture();
    // A test may call run several times, so lines captured earlier are dropped before the call.
    // The copies in out are not dropped, because appending is part of what is tested; callers
    // empty it themselves.
    platform_log::clearCaptured();
    const u32 r = xmo::mixNoise(static_cast<xmo::kenvar_noise_mix_purpose>(purpose), in, out, normalise, augment, ada,
                                snrs);
    Lines lines;
    for (const auto& e : platform_log::captured()) {
      EXPECT_EQ(e.tag, "JNILOG");
      // Priority 6 is the error level of the Android log.
      EXPECT_EQ(e.priority, 6);
      lines.push_back(e.text);
    }
    platform_log::stopCapture();
    if (result != nullptr) *result = r;
    return lines;
  }
  zeb::vector<KenvarUserRecording> out;
};

std::string comp(const char* c) { return std::string("SNR compensation: ") + c + "\n"; }
// The numbers are the recording and the clean repeat, both from 0: C(1, 0) is the first clean copy
// of the second recording.
std::string C(int r, int k) { return "_Stage1UV_" + std::to_string(r) + "_ADA_type_C" + std::to_string(k) + "\n"; }
// The numbers are the recording, the noise profile and the SNR after compensation, written as an
// integer. N(0, 1, 7) is the first recording mixed with the second profile at 7 dB.
std::string N(int r, int p, int snr) {
  return "_Stage1UV_" + std::to_string(r) + "_ADA_type_N" + std::to_string(p) + "_" + std::to_string(snr) + "\n";
}
std::string V(int r, const char* kind) { return "_Stage1UV_" + std::to_string(r) + "_ADA_type_" + kind + "\n"; }

// With all bytes zero, every switch is off and every count is 0, so each test sets only the fields
// it is about.
ada_params blank() {
  ada_params a;
  std::memset(&a, 0, sizeof a);
  return a;
}

TEST_F(PlanTest, CopiesByPurposeAndRecord) {
  ada_params tempo = blank();
  tempo.tempoChange = 1;
  ada_params variants = blank();
  variants.levelShift = variants.pitchUp = variants.reverb = 1;
  ada_params eleven = blank();
  // Only slot 1 is enabled, yet the expected lines name profile 0: profiles are numbered in the
  // order they are collected and not by their slot in the record.
  eleven.noiseEnable[1] = 1;
  eleven.numSnrPerNoise[1] = 11;
  for (int k = 0; k < 10; ++k) eleven.snrPerNoise[1][k] = k;
  std::memset(eleven.reserved2, 0x7F, sizeof eleven.reserved2);  // would be an 11th SNR
  eleven.numCleanRepeat = 1;

  struct Case {
    const char* what;
    u32 purpose;
    int recs;
    unsigned normalise, augment;
    ada_params* ada;
    zeb::vector<float> snrs;
    Lines expect;
  };
  // The compensation fits 20 minus the mean SNR, held between 0 and 10, and is 0 for an empty
  // list. The mean of 10, 14 and 30 is 18, which gives 2 and moves the built-in 12 and 24 to 14
  // and 26. A mean of 25 gives 0, and a mean of 5 gives 10 rather than 15.
  Lines zad = {comp("2.000000")};
  for (int r = 0; r < 2; ++r)
    for (int p = 0; p < 4; ++p) {
      zad.push_back(N(r, p, 14));
      zad.push_back(N(r, p, 26));
    }
  // The augment count is 2, so only the first two of three recordings are mixed with noise. The
  // third gets a single clean copy.
  zad.push_back(C(2, 0));
  Lines elevenLines = {comp("0.000000"), C(0, 0)};
  for (int k = 0; k < 10; ++k) elevenLines.push_back(N(0, 0, k));
  const Case cases[] = {
      {"purpose 0, SNRs 10 14 30", 0, 3, 0, 2, nullptr, floats({10, 14, 30}), zad},
      {"purpose 1", 1, 2, 0, 1, nullptr, floats({15}),
       {comp("5.000000"), C(0, 0), N(0, 0, 8), N(0, 0, 17), C(1, 0)}},
      {"purpose 2", 2, 1, 0, 1, nullptr, {}, {comp("0.000000"), N(0, 0, 5), N(0, 0, 12)}},
      {"purpose 3", 3, 1, 0, 1, nullptr, floats({18}), {comp("2.000000"), N(0, 0, 2), N(0, 1, 5)}},
      {"tempo only", 4, 2, 0, 0, &tempo, {},
       {comp("0.000000"), C(0, 0), V(0, "TS"), V(0, "TF"), C(1, 0), V(1, "TS"), V(1, "TF")}},
      {"level, pitch, reverb", 0, 1, 0, 0, &variants, {}, {comp("0.000000"), C(0, 0), V(0, "L"), V(0, "PU"), V(0, "R")}},
      {"normalised: no level", 0, 1, 1, 0, &variants, {}, {comp("0.000000"), C(0, 0), V(0, "PU"), V(0, "R")}},
      {"a count of 11 reads 10", 0, 1, 0, 1, &eleven, {}, elevenLines},
      {"mean 25", 3, 1, 0, 0, nullptr, floats({20, 30}), {comp("0.000000"), C(0, 0)}},
      {"mean 5", 3, 1, 0, 0, nullptr, floats({5}), {comp("10.000000"), C(0, 0)}},
  };
  for (const Case& c : cases) {
    out.resize(0);
    out.resize(1);  // out is appended to, not cleared
    u32 result = 9;
    const Lines lines = run(c.purpose, c.recs, c.normalise, c.augment, c.ada, c.snrs, &result);
    EXPECT_EQ(result, 0u) << c.what;
    EXPECT_EQ(lines, c.expect) << c.what;
    // One slot was there before, and each logged line stands for one copy except the compensation
    // line, which is the first.
    EXPECT_EQ(out.size(), 1 + c.expect.size() - 1) << c.what;
    EXPECT_EQ(out[0].numSamples, 0u) << c.what;
  }
}

TEST_F(PlanTest, CopiesHoldWhatTheOperationsMake) {
  ada_params tempo = blank();
  tempo.tempoChange = 1;
  // The record enables no noise and asks for no clean repeat, so although the augment count is 1
  // only the two tempo copies are made.
  run(1, 1, 0, 1, &tempo, {});
  // No noise profiles with the record: clean repeats (0), then the tempo copies.
  ASSERT_EQ(out.size(), 2u);
  const KenvarUserRecording in = recordings(1)[0];
  EXPECT_EQ(out[0].numSamples, NoiseMixer::getTempoShiftedSample(in, 0.7f, 0).numSamples);
  // The slower copy, made with the factor 0.7, comes first and is longer than the input; the
  // faster one is shorter.
  EXPECT_GT(out[0].numSamples, in.numSamples);
  EXPECT_LT(out[1].numSamples, in.numSamples);

  out.resize(0);  // assigning an empty vector would keep the copies
  run(3, 1, 0, 1, nullptr, {});
  ASSERT_EQ(out.size(), 2u);
  const KenvarUserRecording car(car_noise_default, car_noise_size_default);
  // The first built-in profile for purpose 3 is the car noise at 0 dB, and an empty SNR list adds
  // no compensation, so a direct mix at 0 dB must give the same bytes.
  const KenvarUserRecording mixed = NoiseMixer::MixNoise(in, car, 0.0f, 0);
  ASSERT_EQ(out[0].numSamples, mixed.numSamples);
  EXPECT_EQ(std::memcmp(out[0].samples.get(), mixed.samples.get(), mixed.numSamples * sizeof(short)), 0);
}

TEST_F(PlanTest, UnknownPurposeWithoutRecordDoesNothing) {
  u32 result = 0;
  // Purpose 4 is accepted in the tempo case above, where a record says what to make. Without one
  // there is nothing to choose from, so not even the compensation line is logged.
  const Lines lines = run(4, 2, 0, 2, nullptr, floats({3}), &result);
  EXPECT_EQ(result, 1u);
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(out.size(), 0u);
}

// The names are stored under the prefix itself, the counts and SNR lists under keys derived from
// it, such as NOISE_FOR_ZAD_snr_per_noise_1, and the samples under each noise's own name. The
// three lists may differ in length, which is how incomplete stores are made.
void storeProfiles(const char* prefix, const std::vector<std::string>& names, const std::vector<int>& counts,
                   const std::vector<std::vector<float>>& snrs) {
  ParamParser* p = ParamParserSingleton::getInstance();
  std::vector<zeb::string_t> n;
  for (const auto& s : names) n.emplace_back(s.c_str());
  p->setStringArray(prefix, n.data(), static_cast<u32>(n.size()));
  p->setInt32Array((std::string(prefix) + "_num_snr_per_noise").c_str(), counts.data(), static_cast<u32>(counts.size()));
  for (size_t i = 0; i < names.size(); ++i) {
    // 40000 samples are more than the recordings have, as a mix with a shorter noise would be
    // empty.
    std::vector<short> samples(40000);
    // The values lie between -1000 and 1000, and the multiplier differs for each name, 111 and
    // then 148, so two noises cannot be confused. The subtraction wraps in size_t, and the cast to
    // short brings back the negative value.
    for (size_t k = 0; k < samples.size(); ++k) samples[k] = static_cast<short>((k * (i + 3) * 37) % 2001 - 1000);
    p->setInt16Array(names[i].c_str(), samples.data(), static_cast<u32>(samples.size()));
  }
  for (size_t i = 0; i < snrs.size(); ++i)
    p->setFloatArray((std::string(prefix) + "_snr_per_noise_" + std::to_string(i)).c_str(), snrs[i].data(),
                     static_cast<u32>(snrs[i].size()));
}

TEST_F(PlanTest, StoreProfilesAreReadInOrder) {
  storeProfiles("NOISE_FOR_ZAD", {"hum_a", "hum_b"}, {1, 2}, {{5}, {7, 9}});
  const Lines lines = run(0, 1, 0, 1, nullptr, {});
  EXPECT_EQ(lines, (Lines{comp("0.000000"), N(0, 0, 5), N(0, 1, 7), N(0, 1, 9)}));
  ASSERT_EQ(out.size(), 3u);
  const ParamArray<short> b = ParamParserSingleton::getInstance()->getInt16Array("hum_b", nullptr, 0);
  // The third copy is the second noise at its second SNR. Comparing its samples shows that name,
  // clip and SNR list were matched by position, which the log line alone does not prove.
  const KenvarUserRecording expect =
      NoiseMixer::MixNoise(recordings(1)[0], KenvarUserRecording(b.data, b.count), 9.0f, 0);
  ASSERT_EQ(out[2].numSamples, expect.numSamples);
  EXPECT_EQ(std::memcmp(out[2].samples.get(), expect.samples.get(), expect.numSamples * sizeof(short)), 0);
}

TEST_F(PlanTest, IncompleteStoreFallsBackToBuiltIns) {
  struct Case {
    const char* what;
    std::vector<std::string> names;
    std::vector<int> counts;
    std::vector<std::vector<float>> snrs;
  } cases[] = {
      {"one count fewer", {"hum_a", "hum_b"}, {1}, {{5}, {7}}},
      {"SNR list of another length", {"hum_a"}, {2}, {{5}}},
      {"no SNR list", {"hum_a"}, {1}, {}},
  };
  for (const Case& c : cases) {
    // Without a new store the cases would mix: the SNR list left by an earlier case would complete
    // the last one, which is meant to have none.
    ParamParserSingleton::destroyInstance();
    storeProfiles("NOISE_FOR_ZAD", c.names, c.counts, c.snrs);
    zeb::vector<KenvarNoiseProfile> p;
    EXPECT_EQ(xmo::createNoiseProfiles("NOISE_FOR_ZAD", p), 1u) << c.what;
    EXPECT_EQ(p.size(), 0u);
    out.resize(0);  // assigning an empty vector would keep the copies
    const Lines lines = run(0, 1, 0, 1, nullptr, {});
    // These are the compensation line and four built-in profiles at two SNRs each. None of the
    // stored noises is used, not even one that is complete by itself.
    ASSERT_EQ(lines.size(), 9u) << c.what;
    EXPECT_EQ(lines[1], N(0, 0, 12));
    EXPECT_EQ(lines[8], N(0, 3, 24));
  }
}

TEST_F(PlanTest, CreateNoiseProfilesRefusals) {
  zeb::vector<KenvarNoiseProfile> p;
  EXPECT_EQ(xmo::createNoiseProfiles(nullptr, p), 1u);
  EXPECT_EQ(xmo::createNoiseProfiles("NOISE_FOR_UDK", p), 1u);  // empty store
  // A prefix whose derived keys exceed 254 characters.
  const std::string longPrefix(240, 'p');
  // The store is complete for this prefix, so only the key length can cause the refusal: 240
  // characters plus the 18 of _num_snr_per_noise make 258.
  storeProfiles(longPrefix.c_str(), {"hum_a"}, {1}, {{5}});
  EXPECT_EQ(xmo::createNoiseProfiles(longPrefix.c_str(), p), 1u);
  EXPECT_EQ(p.size(), 0u);
  storeProfiles("NOISE_FOR_UDK", {"hum_c"}, {0}, {{}});
  // A count of 0 with a stored empty SNR list: a profile without SNRs.
  ASSERT_EQ(xmo::createNoiseProfiles("NOISE_FOR_UDK", p), 0u);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].getNumSnrs(), 0u);
}

TEST(PlanDefaults, BuiltInProfilesAndTables) {
  struct Case {
    void (*load)(zeb::vector<KenvarNoiseProfile>&);
    std::vector<const short*> noises;
    std::vector<std::vector<float>> snrs;
  } cases[] = {
      {xmo::loadDefaultZADNoiseProfile,
       {car_noise_default, music_noise_default, party_noise_default, radio_noise_default},
       {{12, 24}, {12, 24}, {12, 24}, {12, 24}}},
      {xmo::loadDefaultUDKNoiseProfile, {party_noise_default}, {{3, 12}}},
      {xmo::loadDefaultUDKKeywordNoiseProfile, {party_noise_default}, {{5, 12}}},
      {xmo::loadDefaultMachingScoreNoiseProfile, {car_noise_default, party_noise_default}, {{0}, {3}}},
  };
  for (const Case& c : cases) {
    zeb::vector<KenvarNoiseProfile> p;
    // The loaders append, so one profile is put in first and the loaded ones are expected from
    // index 1 on.
    p.resize(1);
    c.load(p);
    ASSERT_EQ(p.size(), 1 + c.noises.size());
    for (size_t i = 0; i < c.noises.size(); ++i) {
      KenvarNoiseProfile& q = p[i + 1];
      EXPECT_EQ(q.getNoise().samples.get()[1234], c.noises[i][1234]);
      ASSERT_EQ(q.getNumSnrs(), c.snrs[i].size());
      for (size_t k = 0; k < c.snrs[i].size(); ++k) EXPECT_EQ(q.getSnr(static_cast<int>(k)), c.snrs[i][k]);
    }
  }
  EXPECT_EQ(noise_size_udk_default, 106976u);
  EXPECT_EQ(noise_size_udk_keyword_default, 106976u);
  EXPECT_STREQ(NOISE_FOR_ZAD_default[3], "radio_noise");
  EXPECT_STREQ(NOISE_FOR_MATCHING_SCORE_default[1], "party_noise");
  // Taking the size of an element shows that the names are fixed arrays of 128 characters and not
  // pointers.
  EXPECT_EQ(sizeof NOISE_FOR_UDK_default[0], 128u);
  EXPECT_STREQ(NOISE_FOR_UDK_KEYWORD_default[0], "party_noise");
}

}  // namespace
