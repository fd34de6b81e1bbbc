// Sizing and creating a user-defined keyword through the API on synthetic phone sounds with the
// language model fitted to them; the created container is read back through the directory, the
// keyword-model reader and a direct second-stage enrollment.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "EndPointDetection.h"
#include "KenvarSoundModel.h"
#include "KenvarUserRecording.h"
#include "ParamParser.h"
#include "enroll/stage2_user/stage2_user_model.h"
#include "enroll/udk_builder/udk_sound_fixture.h"
#include "kenvarsoundmodel2vendor.h"
#include "platform/log_capture.h"
#include "support/aml_container_builder.h"
#include "support/merged_lm_writer.h"
#include "support/override_state_test.h"

namespace {

char kPhrase[] = "hello there";
char kUser[] = "wake up";

// Built on first use and then shared, so the model is written once for all tests. Callers that
// need a mutable buffer take a copy.
const std::vector<u8>& fittedBlob() {
  static const std::vector<u8> blob = kvtest::udk_write(udk_sound::fittedModel());
  return blob;
}

// The seed goes into the unit lengths and, moved by 500, into the synthesis, so takes of the same
// units can differ from one another.
std::vector<short> word(const std::vector<int>& units, u32 seed) {
  return udk_sound::sequencePcm(units, udk_sound::jittered(units.size(), 20, 4, seed), 30, 500 + seed);
}

// Three layers in the form the API wants: pcm owns the samples, recs point into pcm and ptrs point
// into recs. Moving a Takes keeps the vectors' buffers and so the pointers, but a copy would still
// point into its source.
struct Takes {
  explicit Takes(std::vector<std::vector<short>> p) : pcm(std::move(p)) {
    for (auto& x : pcm) recs.push_back({x.data(), static_cast<u32>(x.size())});
    // Needs its own loop after recs is complete, because push_back may move the records and leave
    // earlier pointers dangling.
    for (auto& r : recs) ptrs.push_back(&r);
  }
  u32 n() const { return static_cast<u32>(ptrs.size()); }
  std::vector<std::vector<short>> pcm;
  std::vector<kenvar_user_recording> recs;
  std::vector<kenvar_user_recording*> ptrs;
};

Takes threeTakes() {
  const std::vector<int> units = {1, 4, 2, 5, 3, 1};
  return Takes({word(units, 1), word(units, 2), word(units, 3)});
}

class UdkKeywordBuild : public kvtest::OverrideStateTest {
 protected:
  void SetUp() override {
    OverrideStateTest::SetUp();
    // Each test gets its own copy of the shared blob. lm points into that member, so resizing blob
    // would leave lm dangling.
    blob = fittedBlob();
    lm = {blob.data(), static_cast<u32>(blob.size())};
  }
  // Passes the same arguments as create, so the two results can be compared. Both read the lm
  // member, and a test switches language models by pointing lm elsewhere.
  u32 exactSize(Takes& t, u32* size) {
    return getUserDefinedKeywordSize(nullptr, kPhrase, kUser, nullptr, t.n(), t.ptrs.data(), &lm, size);
  }
  // The length of out is the capacity offered. Unlike the merge of language, acoustic and
  // threshold models, the creation writes into the caller's buffer, so the result is read from out
  // and the local record can be dropped.
  u32 create(Takes& t, std::vector<u8>& out, u16* score) {
    kenvar_model_type o{out.data(), static_cast<u32>(out.size())};
    return createUserDefinedKeywordModel(nullptr, kPhrase, kUser, nullptr, t.n(), t.ptrs.data(), &lm, &o, score);
  }
  std::vector<u8> blob;
  kenvar_language_model_type lm{};
};

TEST_F(UdkKeywordBuild, ExactSizeIsTheCreatedContainerAndTheReadBackMatches) {
  Takes t = threeTakes();
  u32 size = 0;
  ASSERT_EQ(exactSize(t, &size), 0u);
  // The 64 spare bytes are offered as capacity too, so the fill check below shows that the
  // creation stops at its own length and not at the caller's.
  std::vector<u8> out(size + 64, 0xEE);
  u16 score = 0;
  testing::internal::CaptureStdout();
  const u32 st1 = create(t, out, &score);
  // Has to come before the ASSERT: a return with the capture still open would make the next
  // CaptureStdout abort the test program.
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(st1, 0u);
  kenvar_model_type c{out.data(), size};
  u32 written = 0;
  ASSERT_EQ(getBinaryModelSize(&c, &written), 0u);
  EXPECT_EQ(written, size);
  EXPECT_EQ(std::vector<u8>(out.begin() + size, out.end()), std::vector<u8>(64, 0xEE));

  kenvar_sound_model_info info{};
  ASSERT_EQ(querySoundModel(&c, &info), 0u);
  EXPECT_EQ(info.version, 0x300u);
  xmo_parsed_info dir{};
  ASSERT_EQ(xmoGet(&c, XMO_ID_DIRECTORY, &dir, sizeof dir, &written), 0u);
  ASSERT_EQ(dir.numModels, 2u);  // the keyword and the second stage, no neural user model
  EXPECT_EQ(dir.models[0].type, 1u);
  EXPECT_EQ(dir.models[0].kind, 3u);
  EXPECT_EQ(dir.models[1].type, 4u);
  EXPECT_EQ(dir.models[1].kind, 3u);
  unsigned stage2Size = 0;
  ASSERT_EQ(xmo::get2ndStageUserModelSize(1, 0, &stage2Size), 0u);
  ASSERT_EQ(dir.models[1].size, stage2Size);
  // 456 bytes are everything besides the two entries' data. The version 0x400 container below has
  // 472, the 16 extra being its third directory entry.
  EXPECT_EQ(size, dir.models[0].size + stage2Size + 456);
  // The second stage is the speaker enrollment of the longest segment of each take.
  {
    endpoint_detector_param_type* epd = EndPointDetection::createDefaultEpdParamsForBatch();
    zeb::vector<KenvarUserRecording> longest;
    for (kenvar_user_recording& r : t.recs) {
      zeb::vector<KenvarUserRecordingSegment> segs = KenvarUserRecordingSpliter::split(KenvarUserRecording(&r), epd, 0);
      ASSERT_GT(segs.size(), 0u);
      // Starts with the first segment and moves on only for a strictly longer one, so a tie keeps
      // the earliest.
      u32 best = 0;
      for (u32 i = 1; i < segs.size(); ++i)
        if (segs[i].recording.numSamples > segs[best].recording.numSamples) best = i;
      longest.push_back(segs[best].recording);
    }
    // The default parameters are handed over to the caller, who releases them once the last split
    // is done.
    delete epd;
    std::vector<u8> direct(stage2Size);
    kenvar_model_type d{direct.data(), stage2Size};
    ASSERT_EQ(xmo::create2ndStageUserModel(1, nullptr, 3, longest, 0, 3, nullptr, &d), 0u);
    // Comparing whole byte ranges works because enrolling the same segments again gives identical
    // bytes.
    EXPECT_EQ(std::vector<u8>(dir.models[1].data, dir.models[1].data + stage2Size), direct);
  }
  KenvarSoundModel k;
  // The entry gets its own buffer, separate from the container, and is used again as the input of
  // the threshold tuning below.
  std::vector<u8> entry(dir.models[0].data, dir.models[0].data + dir.models[0].size);
  ASSERT_EQ(k.readFrom(entry.data(), static_cast<u32>(entry.size())), 0u);
  EXPECT_EQ(k.getNumKeywords(), 1);
  EXPECT_TRUE(k.isUserDefinedKeyword(0));
  EXPECT_EQ(k.getNumActiveUserModels(), 1);
  EXPECT_TRUE(k.isStripped());
  EXPECT_EQ(k.findUserIdByName(kUser), 0);
  kenvar_sound_model_header h{};
  ASSERT_EQ(getSoundModelHeader(&c, &h), 0u);
  EXPECT_EQ(h.model_indicator, 5u);
  // Pairs with the successful getSoundModelHeader call above.
  releaseSoundModelHeader(&h);

  // The same creation again: the same bytes and score.
  std::vector<u8> again(size, 0);
  u16 score2 = 0;
  testing::internal::CaptureStdout();
  const u32 st2 = create(t, again, &score2);
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(st2, 0u);
  EXPECT_EQ(again, std::vector<u8>(out.begin(), out.begin() + size));
  EXPECT_EQ(score2, score);

  // One byte short: 21, the buffer untouched.
  std::vector<u8> small(size - 1, 0x5A);
  testing::internal::CaptureStdout();
  const u32 st3 = create(t, small, &score2);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(st3, 21u);
  EXPECT_EQ(small, std::vector<u8>(size - 1, 0x5A));

  // The type-1 entry re-tunes through the API.
  std::vector<short> quiet = udk_sound::sequencePcm({}, {}, 60, 7);
  kenvar_user_recording q{quiet.data(), static_cast<u32>(quiet.size())};
  kenvar_model_type in{entry.data(), static_cast<u32>(entry.size())};
  // The tuned model is given no more room than its input, so tuning must not make it grow.
  std::vector<u8> tuned(entry.size());
  kenvar_model_type o{tuned.data(), static_cast<u32>(tuned.size())};
  testing::internal::CaptureStdout();
  const u32 st4 = tuneUserDefinedKeywordModelThreshold(&in, kPhrase, &q, &o);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(st4, 0u);
}

// With an acoustic and a threshold model the container is version 0x400 and carries the
// enrolled copy of the acoustic model as type 8; the caller's container is left as it was.
TEST_F(UdkKeywordBuild, AcousticAndThresholdModelsAddTheNeuralUserModel) {
  kvtest::AmlParts parts = kvtest::aml_enroll_parts();
  const std::vector<u8> am = kvtest::aml_container(parts).bytes, tm = kvtest::pattern_bytes(32, 4);
  std::vector<u8> merged = kvtest::merged_lm(fittedBlob(), am, tm);
  const std::vector<u8> before = merged;
  // lm now points at the merged container, so both helpers use it. merged is a local and has to
  // stay alive and unresized until they return.
  lm = {merged.data(), static_cast<u32>(merged.size())};
  Takes t = threeTakes();
  u32 size = 0, bare = 0;
  ASSERT_EQ(exactSize(t, &size), 0u);
  // No spare bytes this time: the computed size itself has to be enough for the creation.
  std::vector<u8> out(size, 0xEE);
  u16 score = 0;
  testing::internal::CaptureStdout();
  const u32 st = create(t, out, &score);
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(st, 0u);
  // Enrollment changes acoustic model bytes, so this shows that it worked on a copy and not inside
  // the caller's container.
  EXPECT_EQ(merged, before);
  kenvar_model_type c{out.data(), size};
  kenvar_sound_model_info info{};
  ASSERT_EQ(querySoundModel(&c, &info), 0u);
  EXPECT_EQ(info.version, 0x400u);
  EXPECT_EQ(info.size, size);
  xmo_parsed_info dir{};
  u32 written = 0;
  ASSERT_EQ(xmoGet(&c, XMO_ID_DIRECTORY, &dir, sizeof dir, &written), 0u);
  ASSERT_EQ(dir.numModels, 3u);
  EXPECT_EQ(dir.models[0].type, 1u);
  EXPECT_EQ(dir.models[1].type, 8u);
  EXPECT_EQ(dir.models[1].kind, 3u);
  EXPECT_EQ(dir.models[2].type, 4u);
  EXPECT_EQ(dir.models[2].kind, 3u);
  // 472 is the 456 of the two-entry container plus 16 for the third directory entry.
  EXPECT_EQ(size, dir.models[0].size + dir.models[1].size + dir.models[2].size + 472);
  ASSERT_EQ(dir.models[1].size, am.size());
  // The size is equal but the bytes must differ; an equal copy would mean that the takes had no
  // effect on the model.
  EXPECT_NE(std::vector<u8>(dir.models[1].data, dir.models[1].data + am.size()), am);  // enrolled
  // The bare language model sizes the same keyword without the acoustic part and its entry.
  std::vector<u8> b = fittedBlob();
  lm = {b.data(), static_cast<u32>(b.size())};
  ASSERT_EQ(exactSize(t, &bare), 0u);
  // The 32 bytes of the threshold model are not in the sum: it selects no entry of its own and
  // adds nothing to the size.
  EXPECT_EQ(size, bare + am.size() + 16);
}

// While block 9 is installed its record replaces the caller's (the fixture's finds no speech) and
// each function logs its two notices.
TEST_F(UdkKeywordBuild, BlockRecordReplacesTheCallers) {
  Takes t = threeTakes();
  // Installed without a model, so the block applies to the calls that follow and not to one
  // container.
  ASSERT_EQ(xmoSet(nullptr, XMO_ID_UDK_OVERRIDES, kvtest::udk_block().data(), kvtest::kUdkBlockBytes), 0u);
  platform_log::startCapture();
  platform_log::clearCaptured();
  u32 size = 0;
  std::vector<u8> out(1 << 20);
  kenvar_model_type o{out.data(), static_cast<u32>(out.size())};
  u16 score = 0;
  // The same takes succeed without the block. 14 is also what pure silence gives in a later test,
  // so the speech is lost to the replaced record and not to the takes.
  EXPECT_EQ(exactSize(t, &size), 14u);
  EXPECT_EQ(createUserDefinedKeywordModel(nullptr, kPhrase, kUser, nullptr, t.n(), t.ptrs.data(), &lm, &o, &score), 14u);
  std::vector<std::string> texts;
  // Tag and text are joined so that one comparison covers both.
  for (const auto& e : platform_log::captured()) texts.push_back(e.tag + ":" + e.text);
  platform_log::stopCapture();
  const std::vector<std::string> expected = {
      "JNILOG:_getUserDefinedKeywordSize - internal parameters are updated\n",
      "JNILOG:_getUserDefinedKeywordSize - EPD parameters are updated\n",
      "JNILOG:_createUserDefinedKeywordModel - internal parameters are updated\n",
      "JNILOG:_createUserDefinedKeywordModel - EPD parameters are updated\n"};
  // Equality of the whole list also fixes the order and rules out further messages: the sizing
  // call's pair comes first, then the creation's.
  EXPECT_EQ(texts, expected);
}

// A longest segment of 5440 samples is left out of the keyword, one of 5600 (the next whole frame)
// is kept: one "UDK keyword snr" notice per kept segment.
TEST_F(UdkKeywordBuild, SegmentsFrom5441SamplesAreKept) {
  const std::vector<int> units = {1, 4, 2, 5, 3, 1};
  for (int frames : {33, 34}) {
    SCOPED_TRACE(frames);
    // Integer division gives 16 + 17 frames for 33 and 17 + 17 for 34, so the total stays exact.
    // At 160 samples a frame, 5440 and 5600 samples are 34 and 35 frames, so the detected segment
    // is one frame longer than the sound. The other two takes are full words and stay in both
    // passes.
    Takes t({udk_sound::sequencePcm({2, 4}, {frames / 2, frames - frames / 2}, 30, 77), word(units, 1), word(units, 2)});
    std::vector<u8> out(1 << 20);
    kenvar_model_type o{out.data(), static_cast<u32>(out.size())};
    u16 score = 0;
    platform_log::startCapture();
    platform_log::clearCaptured();
    testing::internal::CaptureStdout();
    // The status is ignored on purpose, as the number of notices is the whole result here.
    createUserDefinedKeywordModel(nullptr, kPhrase, kUser, nullptr, t.n(), t.ptrs.data(), &lm, &o, &score);
    testing::internal::GetCapturedStdout();
    int kept = 0;
    // rfind with position 0 can only match at the start, so this is a prefix test.
    for (const auto& e : platform_log::captured()) kept += e.text.rfind("UDK keyword snr: ", 0) == 0 ? 1 : 0;
    platform_log::stopCapture();
    EXPECT_EQ(kept, frames == 33 ? 2 : 3);
  }
}

TEST_F(UdkKeywordBuild, ShortSegmentsAreLeftOutOfSizeAndCreation) {
  const std::vector<int> units = {1, 4, 2, 5, 3, 1};
  // A single 20-frame unit gives a segment under 5441 samples.
  Takes mixed({word({2}, 9), word(units, 1), word(units, 2)}), full({word(units, 1), word(units, 2)});
  // No take is long enough here, so nothing is left to build from. That gives 16, which is
  // distinct from the 14 for takes without any speech.
  Takes shortOnly({word({2}, 9), word({4}, 10)});
  u32 a = 0, b = 0, c = 0;
  EXPECT_EQ(exactSize(mixed, &a), 0u);
  EXPECT_EQ(exactSize(full, &b), 0u);
  // Equal sizes mean that the short take vanishes from the calculation instead of causing an error
  // or adding bytes.
  EXPECT_EQ(a, b);
  EXPECT_EQ(exactSize(shortOnly, &c), 16u);
  std::vector<u8> out(1 << 20);
  u16 score = 0;
  EXPECT_EQ(create(shortOnly, out, &score), 16u);
  Takes silence({udk_sound::sequencePcm({}, {}, 100, 4)});
  EXPECT_EQ(exactSize(silence, &c), 14u);
  EXPECT_EQ(create(silence, out, &score), 14u);
}

TEST_F(UdkKeywordBuild, ApproximateSize) {
  // A language model with room for 20 phonemes (3 states each).
  std::vector<u8> big = kvtest::udk_write(kvtest::udk_free_loop_model(64, 2, true, 17));
  kenvar_language_model_type bare{big.data(), static_cast<u32>(big.size())};
  std::vector<u8> merged = kvtest::merged_lm(big, kvtest::pattern_bytes(100, 1), kvtest::pattern_bytes(50, 2));
  kenvar_language_model_type m{merged.data(), static_cast<u32>(merged.size())};
  // Sets the stored maximum to the model's own room, 20. A phoneme count of 0 stands for that
  // maximum, which is why s0 and s20 must agree.
  ParamParserSingleton::getInstance()->setInt32U("xmo_max_phoneme_length", 20);
  u32 s0 = 0, s20 = 0, s3 = 0, s4 = 0, ms20 = 0, unused = 0;
  ASSERT_EQ(getUserDefinedKeywordApproxSize(kPhrase, kUser, &bare, &s0, 0), 0u);
  ASSERT_EQ(getUserDefinedKeywordApproxSize(kPhrase, kUser, &bare, &s20, 20), 0u);
  ASSERT_EQ(getUserDefinedKeywordApproxSize(kPhrase, kUser, &bare, &s3, 3), 0u);
  ASSERT_EQ(getUserDefinedKeywordApproxSize(kPhrase, kUser, &bare, &s4, 4), 0u);
  ASSERT_EQ(getUserDefinedKeywordApproxSize(kPhrase, kUser, &m, &ms20, 20), 0u);
  EXPECT_EQ(s0, s20);
  EXPECT_GT(s4, s3);
  // The 50 bytes of the threshold part are not counted.
  EXPECT_EQ(ms20, s20 + 100 + 16);  // the acoustic part and one more directory entry
  struct Case {
    u32 phonemes, status;
  } cases[] = {{2, 2}, {1, 2}, {23, 1}, {5462, 2}, {0xFFFFFFFFu, 2}};
  // 2 is below the smallest accepted count, 3. 23 is in range but more than the model has room
  // for, which gives 1. The two huge counts give 2 instead, so they are stopped before the
  // question of room arises.
  for (const Case& k : cases) {
    EXPECT_EQ(getUserDefinedKeywordApproxSize(kPhrase, kUser, &bare, &unused, k.phonemes), k.status) << k.phonemes;
  }
  EXPECT_EQ(getUserDefinedKeywordApproxSize(nullptr, kUser, &bare, &unused, 3), 2u);
  EXPECT_EQ(getUserDefinedKeywordApproxSize(kPhrase, nullptr, &bare, &unused, 3), 2u);
  EXPECT_EQ(getUserDefinedKeywordApproxSize(kPhrase, kUser, nullptr, &unused, 3), 2u);
  EXPECT_EQ(getUserDefinedKeywordApproxSize(kPhrase, kUser, &bare, nullptr, 3), 2u);
  // The pointer and size are valid, so the refusal must come from the contents.
  std::vector<u8> junk = kvtest::pattern_bytes(64, 3);
  kenvar_language_model_type j{junk.data(), 64};
  EXPECT_EQ(getUserDefinedKeywordApproxSize(kPhrase, kUser, &j, &unused, 3), 2u);

  // Block 9: its limits (minimum 7, maximum 33 in the fixture block) replace the store's.
  ASSERT_EQ(xmoSet(nullptr, XMO_ID_UDK_OVERRIDES, kvtest::udk_block().data(), kvtest::kUdkBlockBytes), 0u);
  u32 b7 = 0;
  // 6 lies above the stored minimum, as 3 and 4 were accepted earlier, so the refusal shows that
  // the block's minimum of 7 is in force.
  EXPECT_EQ(getUserDefinedKeywordApproxSize(kPhrase, kUser, &bare, &unused, 6), 2u);
  EXPECT_EQ(getUserDefinedKeywordApproxSize(kPhrase, kUser, &bare, &b7, 7), 0u);
  // The same call with 0 succeeded while the maximum was 20. Now 0 stands for 33, which is more
  // than the 20 that the model holds.
  EXPECT_EQ(getUserDefinedKeywordApproxSize(kPhrase, kUser, &bare, &unused, 0), 1u);  // 33 phonemes do not fit
}

TEST_F(UdkKeywordBuild, ArgumentRefusals) {
  Takes t = threeTakes();
  // The vector starts as zeros and is shared by the refused creations, so one comparison at the
  // end shows that none of them wrote to it.
  std::vector<u8> out(1 << 20);
  kenvar_model_type o{out.data(), static_cast<u32>(out.size())}, zeroOut{out.data(), 0}, nullOut{nullptr, 10};
  u16 score = 0;
  u32 size = 0;
  // A good take comes first, so the null is found only if the whole array is checked and not just
  // its first element.
  std::vector<kenvar_user_recording*> withNull = {t.ptrs[0], nullptr};
  kenvar_language_model_type noData{nullptr, 10}, zero{blob.data(), 0};
  EXPECT_EQ(getUserDefinedKeywordSize(nullptr, nullptr, kUser, nullptr, t.n(), t.ptrs.data(), &lm, &size), 2u);
  EXPECT_EQ(getUserDefinedKeywordSize(nullptr, kPhrase, nullptr, nullptr, t.n(), t.ptrs.data(), &lm, &size), 2u);
  EXPECT_EQ(getUserDefinedKeywordSize(nullptr, kPhrase, kUser, nullptr, 0, t.ptrs.data(), &lm, &size), 2u);
  EXPECT_EQ(getUserDefinedKeywordSize(nullptr, kPhrase, kUser, nullptr, 2, withNull.data(), &lm, &size), 2u);
  EXPECT_EQ(getUserDefinedKeywordSize(nullptr, kPhrase, kUser, nullptr, t.n(), t.ptrs.data(), &noData, &size), 2u);
  EXPECT_EQ(getUserDefinedKeywordSize(nullptr, kPhrase, kUser, nullptr, t.n(), t.ptrs.data(), &zero, &size), 2u);
  EXPECT_EQ(getUserDefinedKeywordSize(nullptr, kPhrase, kUser, nullptr, t.n(), t.ptrs.data(), &lm, nullptr), 2u);
  EXPECT_EQ(createUserDefinedKeywordModel(nullptr, kPhrase, kUser, nullptr, t.n(), t.ptrs.data(), &lm, &zeroOut, &score), 2u);
  EXPECT_EQ(createUserDefinedKeywordModel(nullptr, kPhrase, kUser, nullptr, t.n(), t.ptrs.data(), &lm, &nullOut, &score), 2u);
  // The score output is required: a null pointer there is refused and not taken as a wish to skip
  // the score.
  EXPECT_EQ(createUserDefinedKeywordModel(nullptr, kPhrase, kUser, nullptr, t.n(), t.ptrs.data(), &lm, &o, nullptr), 2u);
  EXPECT_EQ(createUserDefinedKeywordModel(nullptr, kPhrase, kUser, nullptr, 2, withNull.data(), &lm, &o, &score), 2u);
  EXPECT_EQ(createUserDefinedKeywordModel(nullptr, kPhrase, kUser, nullptr, t.n(), t.ptrs.data(), &noData, &o, &score), 2u);
  std::vector<u8> junk = kvtest::pattern_bytes(64, 3);
  kenvar_language_model_type j{junk.data(), 64};
  // Here the language model passes the pointer and size checks and fails on its contents, with the
  // same status 2.
  EXPECT_EQ(createUserDefinedKeywordModel(nullptr, kPhrase, kUser, nullptr, t.n(), t.ptrs.data(), &j, &o, &score), 2u);
  EXPECT_EQ(out, std::vector<u8>(1 << 20, 0));
}

}  // namespace
