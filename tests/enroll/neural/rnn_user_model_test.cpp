// Neural user model: the silence padding of a recording, the argument checks, and enrollment of
// padded recordings into the command grammar of a small acoustic-model container, which then
// recognises the keyword on the tone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "enroll/rnn_user/rnn_user_model.h"
#include "neural/aml/aml.h"
#include "support/aml_container_builder.h"

namespace {

// Sample i is 1 + i % 1000, so the values run from 1 to 1000 and start again at 1. A zero in the
// padded output can therefore only come from the padding, never from a sample of the recording.
KenvarUserRecording ramp(u32 n) {
  std::vector<i16> pcm(n);
  for (u32 i = 0; i < n; ++i) pcm[i] = static_cast<i16>(1 + i % 1000);  // never zero
  return KenvarUserRecording(pcm.data(), n);
}

TEST(RnnPadding, LengthsAndPlacement) {
  const struct {
    u32 samples;
    unsigned userDefined;
    u32 lead, total;
  } cases[] = {
      {16000, 0, 6400, 24000},   // 22400 extended to the minimum
      {16000, 1, 4800, 32000},   // 4800 + 16000 + 11200
      {17600, 0, 6400, 24000},   // exactly the minimum
      {20000, 0, 6400, 26400},
      {100, 1, 4800, 24000},     // 16100 extended
      {30000, 1, 4800, 46000},
      {16000, 2, 6400, 24000},   // only flag 1 is a user-defined keyword
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.samples << " samples, flag " << c.userDefined);
    const KenvarUserRecording r = ramp(c.samples);
    xmo::RnnPadded p;
    ASSERT_TRUE(xmo::padRnnRecording(r, c.userDefined, &p));
    ASSERT_EQ(p.count, c.total);
    // Every output sample is checked, so a lead that is off by one fails even when the total is
    // right. For 16000 samples with flag 1 the recording must fill 4800 to 20799, and both 0 to
    // 4799 and 20800 to 31999 must be zero.
    for (u32 i = 0; i < p.count; ++i) {
      const i16 want = (i >= c.lead && i < c.lead + c.samples) ? r.samples.get()[i - c.lead] : 0;
      ASSERT_EQ(p.samples[i], want) << "sample " << i;
    }
  }
}

TEST(RnnPadding, LengthBeyond32BitsIsRefused) {
  KenvarUserRecording r = ramp(10);
  // Only the count is changed; the buffer still holds 10 samples, so a copy made before the check
  // would read far past it. In 32-bit arithmetic the sum would wrap: 4294967195 + 6400 gives 6299,
  // which would look like a short recording to be extended to 24000.
  r.numSamples = 0xFFFFFFFFu - 100;  // padded length past 32 bits, refused before any copy
  xmo::RnnPadded p;
  EXPECT_FALSE(xmo::padRnnRecording(r, 1, &p));
  EXPECT_FALSE(xmo::padRnnRecording(r, 0, &p));
  EXPECT_EQ(p.samples, nullptr);
}

// The small enrollment container with the features floored: the padding is digital silence,
// whose log-mel features are -inf.
kvtest::AmlParts floored_parts() {
  // The decision level lies halfway between the quiet and the loud feature, and the floor lies one
  // full gap below the quiet one. With quiet 2 and loud 10 these would be 6 and -6, so padded
  // silence falls clearly on the quiet side while staying finite.
  kvtest::AmlParts p = kvtest::aml_enroll_parts();
  const float quiet = kvtest::aml_mean_feature(0), loud = kvtest::aml_mean_feature(8000);
  kvtest::AmlGemmNet net = kvtest::aml_loudness_net(0.5f * (quiet + loud));
  net.has_floor = true;
  net.feature_floor = quiet - (loud - quiet);
  p.network = kvtest::aml_gemm_network(net);
  return p;
}

// The member order matters, because members are initialised in the order they are declared: the
// image is placed from the container's bytes, and the model record then points into that image.
// aml() is a view of the same memory, so it shows what an enrollment has written there.
struct Container {
  kvtest::AmlContainer c = kvtest::aml_container(floored_parts());
  kvtest::NnPlacedImage placed{c.bytes, 0};
  kenvar_acoustic_model_type model{placed.data(), static_cast<u32>(placed.size())};
  const Aml* aml() const { return reinterpret_cast<const Aml*>(model.data + AML_INSTANCE_OFFSET); }
};

// The quiet part comes first, then the loud one, at 16 samples per millisecond: tone(100, 500) has
// 600 * 16 = 9600 samples.
KenvarUserRecording tone(i32 quiet_ms, i32 loud_ms) {
  const std::vector<i16> pcm = kvtest::aml_pcm(quiet_ms, loud_ms);
  return KenvarUserRecording(pcm.data(), static_cast<u32>(pcm.size()));
}

zeb::vector<KenvarUserRecording> recordings(std::initializer_list<KenvarUserRecording> list) {
  zeb::vector<KenvarUserRecording> v;
  for (const KenvarUserRecording& r : list) v.push_back(r);
  return v;
}

char kKeyword[] = "hello there";

TEST(RnnUserModel, EnrolledKeywordIsRecognisedOnTheTone) {
  Container m;
  // 0.6 s recordings: too short for enrollment as they are, long enough once padded.
  const zeb::vector<KenvarUserRecording> recs = recordings({tone(100, 500), tone(200, 400), tone(50, 550)});
  ASSERT_EQ(recs[0].numSamples, 9600u);
  // By the rule of the padding test, flag 1 turns 9600 samples into 4800 + 9600 + 11200 = 25600,
  // which is above the 24000 minimum.
  ASSERT_EQ(xmo::createRnnUserModel(&m.model, nullptr, 3, recs, kKeyword, 1), 0u);

  void* h = nullptr;
  // The engine is started from the very bytes that were enrolled, so the keyword must be found in
  // the container image itself.
  ASSERT_EQ(aml_init(&h, 0, 0, 0, m.model.data, m.model.size), 0u);
  Fst_V2P1* f1 = static_cast<Aml*>(h)->fst1;
  EXPECT_EQ(f1->num_finals, 1 + 3);
  const i32 id = symboltable_lookup_v2p1(f1->output_symbols, kKeyword);
  ASSERT_GT(id, 0);
  // Arcs 0 and 1 precede the enrolled ones, so the three recordings own arcs 2 to 4. All three
  // carry the same output symbol, as they are samples of one keyword.
  for (i32 k = 2; k < 5; ++k) {
    EXPECT_EQ(f1->arcs[k].input, 2u);  // the tone's class
    EXPECT_EQ(static_cast<i32>(f1->arcs[k].output), id);
  }
  std::vector<i16> noise = kvtest::aml_pcm(1500, 0);
  u32 s = 0;
  // The stream goes in as whole blocks of 160 samples, 320 bytes each, and stops at the first
  // non-zero status. 1500 ms are 24000 samples, or 150 blocks.
  for (size_t i = 0; i + 160 <= noise.size() && s == 0; i += 160) s = aml_process(h, 0, noise.data() + i, 0, 320);
  EXPECT_EQ(s, 0u);
  // The handle is initialised again so that the tone starts a new stream instead of continuing the
  // quiet one. The loop below also relies on s still being 0; with any other value it would not
  // feed a single block.
  ASSERT_EQ(aml_init_internal(h), 0u);
  std::vector<i16> pcm = kvtest::aml_pcm(300, 500);
  for (size_t i = 0; i + 160 <= pcm.size() && s == 0; i += 160) s = aml_process(h, 0, pcm.data() + i, 0, 320);
  EXPECT_EQ(s, 3u);
  AmlResult res{};
  u32 written = 0;
  ASSERT_EQ(aml_get(h, 6, &res, sizeof res, &written), 0u);
  EXPECT_STREQ(res.text, kKeyword);
}

TEST(RnnUserModel, AThresholdModelWithDataRestartsTheCommandGrammar) {
  Container m;
  const zeb::vector<KenvarUserRecording> two = recordings({tone(300, 700), tone(200, 800)});
  const zeb::vector<KenvarUserRecording> one = recordings({tone(300, 700)});
  ASSERT_EQ(xmo::createRnnUserModel(&m.model, nullptr, 2, two, kKeyword, 0), 0u);
  ASSERT_EQ(m.aml()->fst1->num_arcs, 2 + 2);
  u8 marker[16] = {};
  // The first two records each lack one half of a usable model, the size or the data pointer. Only
  // the third has both.
  kenvar_threshold_model_type sized_zero{marker, 0}, no_data{nullptr, 16}, given{marker, sizeof marker};
  ASSERT_EQ(xmo::createRnnUserModel(&m.model, &sized_zero, 1, one, kKeyword, 0), 0u);
  ASSERT_EQ(xmo::createRnnUserModel(&m.model, &no_data, 1, one, kKeyword, 0), 0u);
  EXPECT_EQ(m.aml()->fst1->num_arcs, 2 + 4);  // neither counts as given: commands accumulate
  ASSERT_EQ(xmo::createRnnUserModel(&m.model, &given, 1, one, kKeyword, 0), 0u);
  // Only the one new command is left beside the two fixed arcs, so the four commands collected
  // before were dropped.
  EXPECT_EQ(m.aml()->fst1->num_arcs, 2 + 1);
}

TEST(RnnUserModel, Statuses) {
  Container m;
  // This snapshot is taken before the first call and compared after each case. All cases share one
  // container, so a refused call that had already written to it would be noticed at once.
  const std::vector<u8> pristine = m.placed.bytes();
  const zeb::vector<KenvarUserRecording> good = recordings({tone(300, 700)});
  // The count passed with this list is 2 and matches it, so the status can only come from the
  // empty second recording.
  const zeb::vector<KenvarUserRecording> with_empty = recordings({tone(300, 700), KenvarUserRecording()});
  KenvarUserRecording huge = ramp(10);
  huge.numSamples = 0xFFFFFFFFu - 100;
  const zeb::vector<KenvarUserRecording> too_long = recordings({huge});
  zeb::vector<KenvarUserRecording> many;
  // Each of these recordings is acceptable alone and the count passed matches the list, which
  // leaves their number as the only reason for the refusal.
  for (int i = 0; i < 21; ++i) many.push_back(tone(300, 700));
  // The junk has the size of the real container, so it has to be refused for its content and not
  // for its length.
  std::vector<u8> junk(m.model.size, 0x5a);
  kenvar_acoustic_model_type no_data{nullptr, m.model.size}, no_size{m.model.data, 0},
      not_a_container{junk.data(), static_cast<u32>(junk.size())};

  const struct {
    const char* what;
    kenvar_acoustic_model_type* acoustic;
    unsigned count;
    const zeb::vector<KenvarUserRecording>* recs;
    // In the table, 2 stands for arguments that are missing, empty or inconsistent, and 1 for
    // complete arguments that still cannot be enrolled.
    u32 status;
  } cases[] = {
      {"no acoustic model", nullptr, 1, &good, 2},
      {"count differs", &m.model, 2, &good, 2},
      {"no data", &no_data, 1, &good, 2},
      {"size 0", &no_size, 1, &good, 2},
      {"recording without samples", &m.model, 2, &with_empty, 2},
      {"padded length past 32 bits", &m.model, 1, &too_long, 1},
      {"21 recordings", &m.model, 21, &many, 1},
      {"not a container", &not_a_container, 1, &good, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(xmo::createRnnUserModel(c.acoustic, nullptr, c.count, *c.recs, kKeyword, 1), c.status);
    EXPECT_EQ(m.placed.bytes(), pristine);
  }
}

}  // namespace
