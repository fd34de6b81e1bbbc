// The settings of the recording checks, enrollment and user-defined-keyword functions: the
// parameter store's values (or their defaults), replaced by the fields of an installed override
// block. Each resolver serves one set of readers. While its block is installed it logs the two
// "JNILOG" debug notices naming the function it serves (the phoneme limits log nothing).
//
//   kvapi::KeywordCheckSettings s;
//   if (u32 rc = kvapi::resolve_keyword_check_settings(callerEpd, &s); rc != 0) return rc;
//
// The end-point-detection record in force is copied into the answer: the caller's, the block's
// or the batch defaults, by each resolver's rule. Statuses: 0, or 1 when memory is short.
#pragma once

#include "kenvarsoundmodel2vendor.h"

#pragma GCC visibility push(hidden)

namespace kvapi {

// verifyUserRecording and verifyUserRecordingExt. Record: the caller's when given, else the
// training block's while installed, else the batch defaults.
struct KeywordCheckSettings {
  u32 splitMargin;
  u32 choppingCheck;
  u32 choppingThreshold;
  u32 clippingCheck;
  u32 clippedCountThreshold;
  float clippedRatioThreshold;
  i32 guardFrames;
  u32 zeroFramePadding;
  u32 numZeroFrames;
  float noisySnrThreshold;
  kenvar_epd_params epd;
};
u32 resolve_keyword_check_settings(const kenvar_epd_params* caller, KeywordCheckSettings* out);

// createUserKeywordModel. Record: the training block's while installed, else the caller's, else
// the batch defaults. The block's augmentation record only when its flag is set.
struct EnrollmentSettings {
  u32 splitMargin;
  u32 keywordEndTrimming;
  i32 guardFrames;
  u32 numCleanRecordings;
  float noisySnrThreshold;
  u32 zeroFramePadding;
  u32 numZeroFrames;
  bool hasAugmentation;
  ada_params augmentation;  // zero unless hasAugmentation
  kenvar_epd_params epd;
};
u32 resolve_enrollment_settings(const kenvar_epd_params* caller, EnrollmentSettings* out);

// checkUserRecording (margin, phoneme limits and record from the block) and
// checkRecordingsQuality (margin and record). Record: the block's while installed, else the
// caller's, else the batch defaults. Lengths and consistency settings always from the store.
enum class UdkCheck { kCheckUserRecording, kCheckRecordingsQuality };
struct UdkCheckSettings {
  u32 splitMargin;
  u32 minPhonemes;
  u32 maxPhonemes;
  u32 minSegmentSamples;
  u32 maxSegmentSamples;
  i32 consistencyPercentileBegin;
  i32 consistencyPercentileEnd;
  float consistencyThresholdOneSeed;
  float consistencyThresholdSeveralSeeds;
  i32 numSeedRecordings;
  kenvar_epd_params epd;
};
u32 resolve_udk_check_settings(UdkCheck reader, const kenvar_epd_params* caller, UdkCheckSettings* out);

// getUserDefinedKeywordSize (margin and record) and createUserDefinedKeywordModel (also the
// normalisation switch and the two augmentation records, each only when its flag is set).
enum class UdkBuild { kSize, kCreation };
struct UdkBuildSettings {
  u32 splitMargin;
  u32 recordingNormalisation;
  bool hasKeywordAugmentation;
  ada_params keywordAugmentation;
  bool hasUserAugmentation;
  ada_params userAugmentation;
  kenvar_epd_params epd;
};
u32 resolve_udk_build_settings(UdkBuild reader, const kenvar_epd_params* caller, UdkBuildSettings* out);

// A copy of the store's batch or online end-point-detection defaults: 0, or 1 when memory is
// short.
enum class EpdDefaults { kBatch, kOnline };
u32 copy_epd_defaults(EpdDefaults which, kenvar_epd_params* out);

// getUserDefinedKeywordApproxSize.
struct PhonemeLimits {
  u32 minPhonemes;
  u32 maxPhonemes;
};
PhonemeLimits resolve_phoneme_limits();

}  // namespace kvapi

#pragma GCC visibility pop
