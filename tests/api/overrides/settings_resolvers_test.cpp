// The settings resolvers: store defaults, stored values and installed blocks, the notices, the
// end-point-detection record in force and the augmentation records.
#include <cstring>
#include <string>
#include <vector>

#include <android/log.h>
#include <gtest/gtest.h>

#include "EndPointDetection.h"
#include "ParamParser.h"
#include "api/overrides/settings_resolvers.h"
#include "kenvarsoundmodel2vendor.h"
#include "platform/log_capture.h"
#include "support/override_fixtures.h"
#include "support/override_state_test.h"

namespace {

using kvtest::OverrideStateTest;

// Every field of each answer in declaration order (the record and augmentation compared apart).
std::vector<double> fields(const kvapi::KeywordCheckSettings& s) {
  // Widening to double lets one vector hold integers, flags and floats. A float keeps its exact
  // value, so expectations must be written as double(0.004f), because plain 0.004 is a different
  // double.
  return {double(s.splitMargin),     double(s.choppingCheck), double(s.choppingThreshold),
          double(s.clippingCheck),   double(s.clippedCountThreshold), double(s.clippedRatioThreshold),
          double(s.guardFrames),     double(s.zeroFramePadding),  double(s.numZeroFrames),
          double(s.noisySnrThreshold)};
}
std::vector<double> fields(const kvapi::EnrollmentSettings& s) {
  return {double(s.splitMargin),       double(s.keywordEndTrimming), double(s.guardFrames),
          double(s.numCleanRecordings), double(s.noisySnrThreshold), double(s.zeroFramePadding),
          double(s.numZeroFrames),     double(s.hasAugmentation)};
}
std::vector<double> fields(const kvapi::UdkCheckSettings& s) {
  return {double(s.splitMargin),
          double(s.minPhonemes),
          double(s.maxPhonemes),
          double(s.minSegmentSamples),
          double(s.maxSegmentSamples),
          double(s.consistencyPercentileBegin),
          double(s.consistencyPercentileEnd),
          double(s.consistencyThresholdOneSeed),
          double(s.consistencyThresholdSeveralSeeds),
          double(s.numSeedRecordings)};
}
std::vector<double> fields(const kvapi::UdkBuildSettings& s) {
  // Only the two augmentation flags appear here; the augmentation bytes need a memcmp of their
  // own.
  return {double(s.splitMargin), double(s.recordingNormalisation), double(s.hasKeywordAugmentation),
          double(s.hasUserAugmentation)};
}
std::vector<double> fields(const kvapi::PhonemeLimits& s) { return {double(s.minPhonemes), double(s.maxPhonemes)}; }

// Every resolver's answer for a null caller record, with its record in force.
struct Answers {
  // The braces zero each answer before its resolver runs, so a field the resolver leaves unwritten
  // compares as zero and not as stack garbage.
  kvapi::KeywordCheckSettings check{};
  kvapi::EnrollmentSettings enroll{};
  // The two checks are kept apart because an installed block changes their phoneme limits
  // differently.
  kvapi::UdkCheckSettings udkSingle{}, udkSet{};
  kvapi::UdkBuildSettings udkSize{}, udkCreate{};
  kvapi::PhonemeLimits phonemes{};
};
// Statuses are checked with EXPECT because ASSERT cannot be used in a function that returns a
// value. The order of the calls matters: the notices test expects its log lines in this same
// order.
Answers resolve_all(const kenvar_epd_params* caller = nullptr) {
  Answers a;
  EXPECT_EQ(kvapi::resolve_keyword_check_settings(caller, &a.check), 0u);
  EXPECT_EQ(kvapi::resolve_enrollment_settings(caller, &a.enroll), 0u);
  EXPECT_EQ(kvapi::resolve_udk_check_settings(kvapi::UdkCheck::kCheckUserRecording, caller, &a.udkSingle), 0u);
  EXPECT_EQ(kvapi::resolve_udk_check_settings(kvapi::UdkCheck::kCheckRecordingsQuality, caller, &a.udkSet), 0u);
  EXPECT_EQ(kvapi::resolve_udk_build_settings(kvapi::UdkBuild::kSize, caller, &a.udkSize), 0u);
  EXPECT_EQ(kvapi::resolve_udk_build_settings(kvapi::UdkBuild::kCreation, caller, &a.udkCreate), 0u);
  // Takes no caller record and returns the limits directly, so there is no status to check.
  a.phonemes = kvapi::resolve_phoneme_limits();
  return a;
}

// The expected fields of one scenario, resolver by resolver.
struct Expected {
  std::vector<double> check, enroll, udkSingle, udkSet, udkSize, udkCreate, phonemes;
};

// One comparison per answer, so a failure names the resolver whose fields differ.
void expect_fields(const Answers& a, const Expected& e) {
  EXPECT_EQ(fields(a.check), e.check);
  EXPECT_EQ(fields(a.enroll), e.enroll);
  EXPECT_EQ(fields(a.udkSingle), e.udkSingle);
  EXPECT_EQ(fields(a.udkSet), e.udkSet);
  EXPECT_EQ(fields(a.udkSize), e.udkSize);
  EXPECT_EQ(fields(a.udkCreate), e.udkCreate);
  EXPECT_EQ(fields(a.phonemes), e.phonemes);
}

// A bytewise comparison: floats must match bit for bit, and any padding counts too.
bool same_record(const kenvar_epd_params& a, const kenvar_epd_params& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Gives the record that the resolvers fall back on when there is neither a caller record nor a
// block. The detector hands over a heap object, which is deleted here once its bytes are copied.
kenvar_epd_params batch_defaults() {
  endpoint_detector_param_type* d = EndPointDetection::createDefaultEpdParamsForBatch();
  kenvar_epd_params r;
  // Relies on the detector's own parameter type starting with the same layout as the public
  // record.
  std::memcpy(&r, d, sizeof r);
  delete d;
  return r;
}

// Every key the resolvers read, with a value that differs from its default.
void load_store_values() {
  ParamParser p;
  p.setInt32U("xmo_enable_recording_chopping_checker_default", 1);
  p.setInt32U("xmo_chopped_sample_checking_threshold_default", 11);
  p.setInt32U("xmo_enable_recording_clipping_checker_default", 1);
  p.setInt32U("xmo_clipped_sample_checking_threshold_number", 222);
  p.setFloat("xmo_clipped_sample_checking_threshold_ratio", 0.25f);
  // A negative count is deliberate: it must come back as -7, neither clamped nor read as unsigned.
  p.setInt32("num_guard_frames_for_keyword_detection_default", -7);
  // Stored as an integer although the setting can hold a fraction, as the 7.5 from the training
  // block shows. This one key feeds both the keyword checks and enrollment.
  p.setInt32("end_point_detection_param_for_batch_snrThresholds_for_noisy_default", 9);
  p.setInt32U("bEnableKeywordEndDetection", 0);
  // The guard frames of enrollment have this key of their own, so 13 lands there while -7 lands in
  // the keyword checks.
  p.setInt32("num_guard_frames_for_keyword_end_detection", 13);
  p.setInt32U("num_clean_recordings", 3);
  p.setInt32U("xmo_min_phoneme_length", 4);
  p.setInt32U("xmo_max_phoneme_length", 40);
  p.setInt32U("xmo_udk_min_num_samples_check_user_recording", 3200);
  p.setInt32U("xmo_udk_max_num_samples_check_user_recording", 96000);
  p.setInt32("consistency_percentile_recording_check_begin", 5);
  p.setInt32("consistency_percentile_recording_check_end", 80);
  p.setFloat("consistency_threshold_one_userseed_check", 1.5f);
  p.setFloat("consistency_threshold_two_userseed_check", 0.5f);
  p.setInt32("consistency_num_seed_recording", 3);
  // The values reach the resolvers by way of a serialized blob: size it, write it, then load it
  // with loadConfParams. Setting them on p alone would not change what the resolvers read.
  std::vector<u8> blob(p.getSerializedModelSize());
  // A failed ASSERT leaves this helper but not the calling test, which would then go on with the
  // store's defaults.
  ASSERT_EQ(p.serialize(blob.data()), 0u);
  ASSERT_EQ(loadConfParams(blob.data(), static_cast<u32>(blob.size())), 0u);
}

// Takes the block by value, so a temporary can be passed and xmoSet gets the non-const pointer it
// wants. The bytes may die on return because installing copies them.
void install(std::vector<u8> block, i32 id) {
  ASSERT_EQ(xmoSet(nullptr, id, block.data(), static_cast<u32>(block.size())), 0u);
}

// What both checks answer from the stored values. The leading 0 is the split margin, for which
// load_store_values sets no key, so it stays at its default.
const std::vector<double> kStoreUdk = {0, 4, 40, 3200, 96000, 5, 80, 1.5, 0.5, 3};

// Neither the resolvers nor xmoSet are given a handle here, so stored values and blocks are shared
// state and each test depends on the fixture for a clean start.
class SettingsResolvers : public OverrideStateTest {};

TEST_F(SettingsResolvers, StoreDefaultsStoredValuesAndBlockValues) {
  const Answers defaults = resolve_all();
  // Rows follow the member order of Expected, and numbers the order in fields(). In the first row
  // the split margin is 30, the chopping check is off with threshold 8, and the clipping check is
  // off with limits 160 and 0.004. Enrollment starts with 20 guard frames against 30 for the
  // keyword checks.
  expect_fields(defaults, {{30, 0, 8, 0, 160, double(0.004f), 30, 1, 180, 6},
                           {30, 1, 20, 5, 6, 1, 180, 0},
                           {0, 3, 45, 4800, 144000, 0, 90, double(1.23f), double(0.73f), 2},
                           {0, 3, 45, 4800, 144000, 0, 90, double(1.23f), double(0.73f), 2},
                           {0, 0, 0, 0},
                           {0, 0, 0, 0},
                           {3, 45}});

  load_store_values();
  // Settings without a loaded key keep their defaults: split margin 30, zero-frame padding on and
  // 180 zero frames. The noisy threshold 9 shows up in both of the first two rows.
  expect_fields(resolve_all(), {{30, 1, 11, 1, 222, 0.25, -7, 1, 180, 9},
                                {30, 0, 13, 3, 9, 1, 180, 0},
                                kStoreUdk,
                                kStoreUdk,
                                {0, 0, 0, 0},
                                {0, 0, 0, 0},
                                {4, 40}});

  // Both blocks over the stored values: every row set comes from its block; the segment
  // lengths and consistency settings stay the store's.
  install(kvtest::training_block(), XMO_ID_TRAINING_OVERRIDES);
  // Installed after the stored values are loaded, so each number below shows which of the two
  // sources wins.
  install(kvtest::udk_block(), XMO_ID_UDK_OVERRIDES);
  const Answers blocks = resolve_all();
  // The single-recording check takes phoneme limits 7 and 33 from the block, as the phoneme
  // resolver does, while the recordings-quality check stays at the stored 4 and 40. The build
  // resolvers share split margin 6, but normalisation and the augmentation flags reach creation
  // and not the size query. Guard frames -3 and threshold 7.5 serve both the keyword checks and
  // enrollment.
  expect_fields(blocks, {{41, 1, 17, 1, 99, 0.125, -3, 0, 64, 7.5},
                         {41, 0, -3, 2, 7.5, 0, 64, 1},
                         {5, 7, 33, 3200, 96000, 5, 80, 1.5, 0.5, 3},
                         {5, 4, 40, 3200, 96000, 5, 80, 1.5, 0.5, 3},
                         {6, 0, 0, 0},
                         {6, 1, 1, 1},
                         {7, 33}});
  // The seeds 3, 11 and 29 keep the three augmentation records distinct, so a record copied from
  // the wrong place in a block fails the comparison.
  const std::vector<u8> ada = kvtest::ada_bytes(3), first = kvtest::ada_bytes(11), second = kvtest::ada_bytes(29);
  EXPECT_EQ(std::memcmp(&blocks.enroll.augmentation, ada.data(), ada.size()), 0);
  EXPECT_EQ(std::memcmp(&blocks.udkCreate.keywordAugmentation, first.data(), first.size()), 0);
  EXPECT_EQ(std::memcmp(&blocks.udkCreate.userAugmentation, second.data(), second.size()), 0);
}

TEST_F(SettingsResolvers, NoticesNameTheFunctionOnlyWhileTheBlockIsInstalled) {
  platform_log::startCapture();
  platform_log::clearCaptured();
  resolve_all();
  // With no block installed the resolvers must stay silent, which also leaves the capture empty
  // for the second half.
  EXPECT_TRUE(platform_log::captured().empty());
  install(kvtest::training_block(), XMO_ID_TRAINING_OVERRIDES);
  install(kvtest::udk_block(), XMO_ID_UDK_OVERRIDES);
  resolve_all();
  std::vector<std::string> texts;
  for (const auto& e : platform_log::captured()) {
    EXPECT_EQ(e.priority, ANDROID_LOG_DEBUG);
    EXPECT_EQ(e.tag, "JNILOG");
    texts.push_back(e.text);
  }
  platform_log::stopCapture();
  std::vector<std::string> expected;
  // Twelve lines are expected, two for each of six resolver calls, in the call order of
  // resolve_all. Reordering the calls there means reordering these names.
  for (const char* f : {"_verifyUserRecording", "_createUserKeywordModel", "_checkUserRecording",
                        "_checkRecordingsQuality", "_getUserDefinedKeywordSize", "_createUserDefinedKeywordModel"}) {
    expected.push_back(std::string(f) + " - internal parameters are updated\n");
    expected.push_back(std::string(f) + " - EPD parameters are updated\n");
  }
  EXPECT_EQ(texts, expected);  // the phoneme limits log nothing
}

// The record in force for a caller record or none, without and with the blocks.
TEST_F(SettingsResolvers, EndPointDetectionRecordPrecedence) {
  // Different seeds make the caller's record and those of the two blocks differ, so a match
  // identifies the source.
  const kenvar_epd_params caller = kvtest::epd_record(5.0f), batch = batch_defaults();
  const kenvar_epd_params block8 = kvtest::epd_record(100.0f), block9 = kvtest::epd_record(200.0f);
  struct Case {
    bool blocks;
    bool withCaller;
    kenvar_epd_params check, enroll, udk;
  };
  const Case cases[] = {
      {false, false, batch, batch, batch},
      {false, true, caller, caller, caller},
      {true, false, block8, block8, block9},
      {true, true, caller, block8, block9},  // only the keyword checks keep the caller's record
  };
  // Nothing uninstalls a block between cases, so the cases without blocks must come first in the
  // table. The last case merely installs the same blocks again.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "blocks " << c.blocks << " caller " << c.withCaller);
    if (c.blocks) {
      install(kvtest::training_block(), XMO_ID_TRAINING_OVERRIDES);
      install(kvtest::udk_block(), XMO_ID_UDK_OVERRIDES);
    }
    const Answers a = resolve_all(c.withCaller ? &caller : nullptr);
    EXPECT_TRUE(same_record(a.check.epd, c.check));
    EXPECT_TRUE(same_record(a.enroll.epd, c.enroll));
    // The four keyword-building and checking answers follow one rule: the block's record, else the
    // caller's, else the batch default.
    for (const kenvar_epd_params* r : {&a.udkSingle.epd, &a.udkSet.epd, &a.udkSize.epd, &a.udkCreate.epd})
      EXPECT_TRUE(same_record(*r, c.udk));
  }
}

TEST_F(SettingsResolvers, AugmentationOnlyWithItsFlag) {
  install(kvtest::training_block(0), XMO_ID_TRAINING_OVERRIDES);
  // The first argument is the keyword augmentation flag and the second the user one; here only the
  // user record is switched on.
  install(kvtest::udk_block(0, 1), XMO_ID_UDK_OVERRIDES);
  Answers a = resolve_all();
  EXPECT_FALSE(a.enroll.hasAugmentation);
  // The answer was zeroed by resolve_all, so all-zero bytes mean that nothing of the block's
  // augmentation reached it.
  const std::vector<u8> zero(sizeof(ada_params), 0);
  EXPECT_EQ(std::memcmp(&a.enroll.augmentation, zero.data(), zero.size()), 0);  // bytes 116.. ignored
  EXPECT_FALSE(a.udkCreate.hasKeywordAugmentation);
  EXPECT_TRUE(a.udkCreate.hasUserAugmentation);
  // Replaces the block with the flags swapped, to show that each flag governs its own record
  // alone.
  install(kvtest::udk_block(1, 0), XMO_ID_UDK_OVERRIDES);
  a = resolve_all();
  EXPECT_TRUE(a.udkCreate.hasKeywordAugmentation);
  EXPECT_FALSE(a.udkCreate.hasUserAugmentation);
}

// Each block serves only its own readers.
TEST_F(SettingsResolvers, EachBlockLeavesTheOtherReadersAlone) {
  load_store_values();
  // The reference answers: stored values loaded, no block installed.
  const Answers store = resolve_all();
  install(kvtest::udk_block(), XMO_ID_UDK_OVERRIDES);
  Answers a = resolve_all();
  EXPECT_EQ(fields(a.check), fields(store.check));
  EXPECT_EQ(fields(a.enroll), fields(store.enroll));
  EXPECT_TRUE(same_record(a.check.epd, store.check.epd));
  // Drops the first block so that the second half sees the training block alone. The stored values
  // are loaded again because the reference answers were taken with them in place.
  kvtest::reset_override_state();
  load_store_values();
  install(kvtest::training_block(), XMO_ID_TRAINING_OVERRIDES);
  a = resolve_all();
  EXPECT_EQ(fields(a.udkSingle), fields(store.udkSingle));
  EXPECT_EQ(fields(a.udkCreate), fields(store.udkCreate));
  EXPECT_EQ(fields(a.phonemes), fields(store.phonemes));
  EXPECT_TRUE(same_record(a.udkSingle.epd, store.udkSingle.epd));
}

}  // namespace
