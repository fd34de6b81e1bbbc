// Recording checks of user-defined keywords on synthetic phone sounds and a language model fitted
// to them. References: the splitter and the keyword creator run directly on the same recording.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "EndPointDetection.h"
#include "ParamParser.h"
#include "UserDefinedKeywordCreator.h"
#include "enroll/udk_builder/udk_sound_fixture.h"
#include "kenvarsoundmodel2vendor.h"
#include "platform/log_capture.h"
#include "support/merged_lm_writer.h"
#include "support/override_state_test.h"

namespace {

// Each test builds synthetic recordings, passes them to checkUserRecording or
// checkRecordingsQuality, and compares the status and the SNR with what Reference measured on the
// same samples. Limits under test are placed just around those measured lengths and state counts,
// so the cases follow the fixture's sounds instead of fixed numbers. The limits reach the checks
// through process-wide state, either ParamParserSingleton or the block given to xmoSet, so a test
// must set that state before it makes the call. The encoded model is built once and copied
// wherever a writable pointer is needed.
const std::vector<u8>& lmBlob() {
  static const std::vector<u8> blob = kvtest::udk_write(udk_sound::fittedModel());
  return blob;
}

// The seed feeds both the jitter and, offset by 500, the synthesis, so different seeds give
// different takes of one phrase. Equal arguments must give equal samples: RecordingSets compares
// the SNR of two separate word(kPhrase, 12) results exactly.
std::vector<short> word(const std::vector<int>& units, u32 seed) {
  return udk_sound::sequencePcm(units, udk_sound::jittered(units.size(), 20, 4, seed), 30, 500 + seed);
}

const std::vector<int> kPhrase = {1, 4, 2, 5, 3, 1};

// Turns the internal default record into the struct that the API takes, so a test can change one
// field and leave the others at their defaults.
kenvar_epd_params batchDefaults() {
  std::unique_ptr<endpoint_detector_param_type> p(EndPointDetection::createDefaultEpdParamsForBatch());
  kenvar_epd_params r;
  // The bytes are copied between two separate types, so the sizes must agree. The check stops the
  // build when only one of them grows; the order of the fields has to be kept in step by hand.
  static_assert(sizeof r == sizeof *p);
  std::memcpy(&r, p.get(), sizeof r);
  return r;
}

// What the check should see: the longest segment (margin 0, batch defaults) and its decode.
struct Reference {
  explicit Reference(const std::vector<short>& pcm) {
    std::unique_ptr<endpoint_detector_param_type> p(EndPointDetection::createDefaultEpdParamsForBatch());
    const zeb::vector<KenvarUserRecordingSegment> segs = KenvarUserRecordingSpliter::split(udk_sound::recording(pcm), p.get(), 0);
    count = segs.size();
    // Without a segment the remaining fields stay zero, and nothing is decoded.
    if (count == 0) return;
    u64 best = 0;
    for (u64 i = 1; i < segs.size(); ++i) {
      // The strict comparison keeps the first of equally long segments: lengths 8000, 9000, 9000
      // select index 1.
      if (segs[i].recording.numSamples > segs[best].recording.numSamples) best = i;
    }
    samples = segs[best].recording.numSamples;
    snr = segs[best].snr;
    // The model struct needs a writable pointer, hence the copy. It is declared before the
    // creator, so it is destroyed after it.
    std::vector<u8> blob = lmBlob();
    kenvar_language_model_type lm{blob.data(), static_cast<u32>(blob.size())};
    UserDefinedKeywordCreator c;
    // A fatal ASSERT cannot be used in a constructor, because it expands to a return with a value.
    EXPECT_TRUE(c.init(&lm, -5.0f, 1.0f, 12.0f));
    zeb::vector<KenvarUserRecording> one;
    one.push_back(segs[best].recording);
    zeb::vector<int> labels;
    c.getLongestStateSequence(one, labels);
    // This counts states, while the limits are given in phonemes. The cases below compare it with
    // three times a limit.
    states = static_cast<u32>(labels.size());
  }
  u64 count = 0;
  u32 samples = 0;
  float snr = 0.0f;
  u32 states = 0;
};

class UdkRecordingChecks : public kvtest::OverrideStateTest {
 protected:
  void SetUp() override {
    OverrideStateTest::SetUp();
    // lm points into this copy, so blob must not be resized or reassigned once lm is set.
    blob = lmBlob();
    lm = {blob.data(), static_cast<u32>(blob.size())};
  }
  // The store's setters keep a key once set: each case starts from an empty store.
  static void setStore(const char* k1, u32 v1, const char* k2, u32 v2) {
    // Destroying the store drops every key, so both limits of a case must go into one call. A
    // second setStore call would lose the first pair.
    ParamParserSingleton::destroyInstance();
    ParamParserSingleton::getInstance()->setInt32U(k1, v1);
    ParamParserSingleton::getInstance()->setInt32U(k2, v2);
  }
  // A maxPhonemes of 0 leaves the configured maximum in force, and a null epd passes no record of
  // the caller's own. The recording struct borrows pcm and counts samples, not bytes.
  u32 checkOne(std::vector<short>& pcm, u32 maxPhonemes, float* snr, kenvar_epd_params* epd = nullptr) {
    kenvar_user_recording r{pcm.data(), static_cast<u32>(pcm.size())};
    return checkUserRecording(&lm, epd, &r, snr, maxPhonemes);
  }
  u32 checkSet(std::vector<std::vector<short>>& pcms, float* snr) {
    std::vector<kenvar_user_recording> recs;
    for (auto& p : pcms) recs.push_back({p.data(), static_cast<u32>(p.size())});
    std::vector<kenvar_user_recording*> ptrs;
    // The addresses are taken only when recs is complete. Taken inside the first loop, they would
    // dangle as soon as push_back moved the elements.
    for (auto& r : recs) ptrs.push_back(&r);
    return checkRecordingsQuality(&lm, nullptr, static_cast<u32>(ptrs.size()), ptrs.data(), snr);
  }
  std::vector<u8> blob;
  kenvar_language_model_type lm{};
};

TEST_F(UdkRecordingChecks, SegmentLengthLimits) {
  std::vector<short> pcm = word(kPhrase, 1);
  const Reference ref(pcm);
  ASSERT_EQ(ref.count, 1u);
  // Too few states also give status 16, the same as a segment that is too short, which would blur
  // the length cases.
  ASSERT_GT(ref.states, 9u);
  // Both length limits are inclusive. If L were 20000, a minimum of 20000 passes and 20001 gives
  // 16, while a maximum of 20000 passes and 19999 gives 17.
  const u32 L = ref.samples;
  struct Case {
    u32 minSamples, maxSamples, status;
  } cases[] = {
      {4800, 144000, 0},  // defaults
      {L, 144000, 0},     // an only segment of exactly the minimum is not too short
      {L + 1, 144000, 16},
      {4800, L, 0},
      {4800, L - 1, 17},
      {L - 1, L + 1, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.minSamples << ".." << k.maxSamples);
    setStore("xmo_udk_min_num_samples_check_user_recording", k.minSamples,
             "xmo_udk_max_num_samples_check_user_recording", k.maxSamples);
    float snr = -1.0f;
    EXPECT_EQ(checkOne(pcm, 0, &snr), k.status);
    // A refusal must leave the caller's value alone, so the preset -1.0f has to survive. On
    // success the match is exact, as both sides measure the same samples.
    EXPECT_EQ(snr, k.status == 0 ? ref.snr : -1.0f);
  }
}

TEST_F(UdkRecordingChecks, PhonemeLimitsAgainstDecodedStates) {
  std::vector<short> pcm = word(kPhrase, 2);
  const Reference ref(pcm);
  const u32 n = ref.states;
  ASSERT_GT(n, 9u);
  // For n = 20 this gives 6 and 7, as 18 < 20 <= 21. For n = 21 it gives 6 and 7 again, and 21 = 3
  // x 7 is then refused as a minimum but accepted as a maximum.
  const u32 below = (n - 1) / 3, atOrAbove = (n + 2) / 3;  // 3 below < n <= 3 atOrAbove
  struct Case {
    u32 storeMin, storeMax, callerMax, status;
  } cases[] = {
      {3, 45, 0, 0},
      {below, 45, 0, 0},
      {atOrAbove, 45, 0, 16},         // n <= 3 x min
      {3, atOrAbove, 0, 0},
      {3, below, 0, 17},              // n > 3 x max
      {3, below, atOrAbove, 0},       // the caller's maximum replaces the configured one
      {3, 45, below, 17},
      {atOrAbove + 1, 45, atOrAbove, 2},  // minimum above the caller's maximum
  };
  // With n = 20 the last case has a minimum of 8 and a caller's maximum of 7. It returns 2 and not
  // 16, although 20 <= 24, so contradictory limits take precedence over the state count.
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.storeMin << " " << k.storeMax << " " << k.callerMax);
    setStore("xmo_min_phoneme_length", k.storeMin, "xmo_max_phoneme_length", k.storeMax);
    float snr = -1.0f;
    EXPECT_EQ(checkOne(pcm, k.callerMax, &snr), k.status);
  }
}

TEST_F(UdkRecordingChecks, SingleRecordingRefusals) {
  std::vector<short> pcm = word(kPhrase, 3), silence = udk_sound::sequencePcm({}, {}, 100, 4);
  float snr = 0.0f;
  kenvar_epd_params strict = batchDefaults();
  // No segment reaches this threshold, so speech is found and then refused with 15. The silent
  // recording has no segment at all and gives 14.
  strict.snrThresholds = 1000.0f;
  EXPECT_EQ(checkOne(pcm, 0, &snr, &strict), 15u);
  EXPECT_EQ(checkOne(silence, 0, &snr), 14u);
  // Each broken argument has one bad field, pointer or length, and is passed with otherwise valid
  // ones, so a status of 2 can be traced to that field.
  kenvar_user_recording r{pcm.data(), static_cast<u32>(pcm.size())}, noData{nullptr, 100}, none{pcm.data(), 0};
  kenvar_language_model_type noLm{nullptr, 10}, zeroLm{blob.data(), 0};
  EXPECT_EQ(checkUserRecording(&lm, nullptr, nullptr, &snr, 0), 2u);
  EXPECT_EQ(checkUserRecording(&lm, nullptr, &noData, &snr, 0), 2u);
  EXPECT_EQ(checkUserRecording(&lm, nullptr, &none, &snr, 0), 2u);
  EXPECT_EQ(checkUserRecording(&lm, nullptr, &r, nullptr, 0), 2u);
  EXPECT_EQ(checkUserRecording(nullptr, nullptr, &r, &snr, 0), 2u);
  EXPECT_EQ(checkUserRecording(&noLm, nullptr, &r, &snr, 0), 2u);
  EXPECT_EQ(checkUserRecording(&zeroLm, nullptr, &r, &snr, 0), 2u);
  // A language model the creator refuses, and a container of unknown magic.
  std::vector<u8> junk = kvtest::bare_lm_bytes(64, 9), unknown = kvtest::pattern_bytes(64, 9);
  kenvar_language_model_type j{junk.data(), 64}, u{unknown.data(), 64};
  EXPECT_EQ(checkUserRecording(&j, nullptr, &r, &snr, 0), 2u);
  EXPECT_EQ(checkUserRecording(&u, nullptr, &r, &snr, 0), 2u);
}

TEST_F(UdkRecordingChecks, MergedContainerServesAsWellAsTheBareModel) {
  std::vector<short> pcm = word(kPhrase, 5);
  const Reference ref(pcm);
  std::vector<u8> merged = kvtest::merged_lm(lmBlob(), kvtest::pattern_bytes(40, 1), kvtest::pattern_bytes(30, 2));
  kenvar_language_model_type m{merged.data(), static_cast<u32>(merged.size())};
  kenvar_user_recording r{pcm.data(), static_cast<u32>(pcm.size())};
  float snr = -1.0f;
  EXPECT_EQ(checkUserRecording(&m, nullptr, &r, &snr, 0), 0u);
  // The SNR depends on the audio, so it shows that the same segment was chosen. That the model
  // inside the container was usable shows in the status above.
  EXPECT_EQ(snr, ref.snr);
}

TEST_F(UdkRecordingChecks, BlockSuppliesLimitsAndRecord) {
  std::vector<short> pcm = word(kPhrase, 6);
  const Reference ref(pcm);
  // Three times this value is at least the state count, so as a minimum it refuses the recording
  // with 16.
  const u32 atOrAbove = (ref.states + 2) / 3;
  std::vector<u8> block = kvtest::udk_block();
  kvtest::put<u32>(block, 0, 0);
  kvtest::put(block, 20, batchDefaults());
  kvtest::put<u32>(block, 8, atOrAbove);  // minimum phonemes
  kvtest::put<u32>(block, 12, 45);
  ASSERT_EQ(xmoSet(nullptr, XMO_ID_UDK_OVERRIDES, block.data(), kvtest::kUdkBlockBytes), 0u);
  platform_log::startCapture();
  platform_log::clearCaptured();
  float snr = 0.0f;
  kenvar_epd_params strict = batchDefaults();
  strict.snrThresholds = 1000.0f;  // replaced by the block's record
  // The caller's strict record alone would give 15. Status 16 therefore proves two things: the
  // block's record let the segment through, and the block's minimum then refused it.
  EXPECT_EQ(checkOne(pcm, 0, &snr, &strict), 16u);
  std::vector<std::vector<short>> one = {pcm};
  // The same recording passes here although the block's minimum has just refused it in checkOne.
  EXPECT_EQ(checkSet(one, &snr), 0u);
  std::vector<std::string> texts;
  for (const auto& e : platform_log::captured()) texts.push_back(e.tag + ":" + e.text);
  platform_log::stopCapture();
  const std::vector<std::string> expected = {
      "JNILOG:_checkUserRecording - internal parameters are updated\n",
      "JNILOG:_checkUserRecording - EPD parameters are updated\n",
      "JNILOG:_checkRecordingsQuality - internal parameters are updated\n",
      "JNILOG:_checkRecordingsQuality - EPD parameters are updated\n"};
  // Comparing the whole list fixes the order and the number of messages: two for each call,
  // internal parameters first. One extra captured message fails the test.
  EXPECT_EQ(texts, expected);
  // The block's own record (speech onset at 201 dB) finds no speech whatever the caller passes.
  ASSERT_EQ(xmoSet(nullptr, XMO_ID_UDK_OVERRIDES, kvtest::udk_block().data(), kvtest::kUdkBlockBytes), 0u);
  kenvar_epd_params lax = batchDefaults();
  // Without speech the result is 14, whatever the SNR threshold or the phoneme limits are.
  EXPECT_EQ(checkOne(pcm, 0, &snr, &lax), 14u);
}

TEST_F(UdkRecordingChecks, RecordingSets) {
  // Every accepted set below ends with take 12, because the SNR reported for a set is that of its
  // last recording.
  const Reference ref(word(kPhrase, 12));
  struct Case {
    const char* name;
    std::vector<std::vector<short>> pcms;
    u32 status;
  } cases[] = {
      {"one recording", {word(kPhrase, 12)}, 0},
      {"two takes", {word(kPhrase, 11), word(kPhrase, 12)}, 0},
      {"three takes", {word(kPhrase, 10), word(kPhrase, 11), word(kPhrase, 12)}, 0},
      {"another phrase among three", {word({5, 5, 3, 3, 2, 2}, 10), word(kPhrase, 11), word(kPhrase, 12)}, 18},
      {"last too short to decode", {word(kPhrase, 11), word({1}, 12)}, 16},
      {"an earlier one without speech", {udk_sound::sequencePcm({}, {}, 100, 4), word(kPhrase, 12)}, 14},
  };
  // The cases are not const because the API takes writable sample pointers.
  for (Case& k : cases) {
    SCOPED_TRACE(k.name);
    float snr = -1.0f;
    // The phrase that differs and the silent recording both come first in their sets, so a sound
    // last recording does not make up for a bad earlier one.
    EXPECT_EQ(checkSet(k.pcms, &snr), k.status);
    if (k.status == 0) {
      EXPECT_EQ(snr, ref.snr);
    }
  }
}

TEST_F(UdkRecordingChecks, SeedCountMustLeaveARecordingToJudge) {
  std::vector<std::vector<short>> three = {word(kPhrase, 10), word(kPhrase, 11), word(kPhrase, 12)};
  // There must be at least one seed, and at least one recording must remain after the seeds. With
  // three recordings, 3 leaves none, 4 asks for more than there are, and 0 and -1 give no seed.
  for (i32 seeds : {0, 3, 4, -1}) {
    ParamParserSingleton::destroyInstance();
    ParamParserSingleton::getInstance()->setInt32("consistency_num_seed_recording", seeds);
    float snr = -1.0f;
    EXPECT_EQ(checkSet(three, &snr), 2u) << seeds;
    EXPECT_EQ(snr, -1.0f);
  }
  // The store still holds -1 from the last pass and keeps a key once set, so without this the
  // value 1 would not take effect.
  ParamParserSingleton::destroyInstance();
  ParamParserSingleton::getInstance()->setInt32("consistency_num_seed_recording", 1);
  float snr = -1.0f;
  EXPECT_EQ(checkSet(three, &snr), 0u);
  std::vector<kenvar_user_recording*> bad = {nullptr};
  kenvar_language_model_type zero{blob.data(), 0};
  EXPECT_EQ(checkRecordingsQuality(&lm, nullptr, 1, bad.data(), &snr), 2u);
  // The array pointer is valid here, so it is the count of 0 that is refused.
  EXPECT_EQ(checkRecordingsQuality(&lm, nullptr, 0, bad.data(), &snr), 2u);
  EXPECT_EQ(checkRecordingsQuality(&zero, nullptr, 1, bad.data(), &snr), 2u);
}

}  // namespace
