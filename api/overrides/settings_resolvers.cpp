/*
 * Turns stored parameters, installed override blocks and the caller's record into one settings
 * answer per function. Apart from the phoneme limits, a resolver fills a zeroed local record with
 * its starting values, writes the block's fields over them, and settles the end-point-detection
 * record last. That last step can fail, because the batch defaults are allocated, so the answer is
 * copied out only after it succeeds. Blocks are looked up on every call, so a new install takes
 * effect at the next resolve.
 */
#include "api/overrides/settings_resolvers.h"

#include <android/log.h>

#include <cstring>
#include <new>

#include "EndPointDetection.h"
#include "ParamParser.h"
#include "api/overrides/override_blocks.h"

namespace kvapi {
namespace {

// copy_epd_defaults copies bytes from one type to the other. This catches a difference in size,
// but not fields that were reordered.
static_assert(sizeof(endpoint_detector_param_type) == sizeof(kenvar_epd_params));

const ParamParser& store() { return *ParamParserSingleton::getInstance(); }

void log_block_notices(const char* function) {
  __android_log_print(ANDROID_LOG_DEBUG, "JNILOG", "%s - internal parameters are updated\n", function);
  __android_log_print(ANDROID_LOG_DEBUG, "JNILOG", "%s - EPD parameters are updated\n", function);
}

// A copy of `record`, or of the batch defaults for null.
u32 caller_or_batch(const kenvar_epd_params* record, kenvar_epd_params* out) {
  // The caller's record is copied whole; its fields are not checked or mixed with defaults.
  if (record != nullptr) {
    std::memcpy(out, record, sizeof *out);
    return KENVAR_SUCCESS;
  }
  return copy_epd_defaults(EpdDefaults::kBatch, out);
}

// The block's record while it is installed, else the caller's or the batch defaults.
u32 block_first(const kenvar_epd_params* block, const kenvar_epd_params* caller, kenvar_epd_params* out) {
  // A null block covers both no install and a resolver that has no block to offer, and the choice
  // then falls to the caller's record.
  if (block == nullptr) return caller_or_batch(caller, out);
  std::memcpy(out, block, sizeof *out);
  return KENVAR_SUCCESS;
}

// Stored as an integer and converted, so the default 6 becomes 6.0f. The keyword check and
// enrollment share it as their starting value.
float noisy_snr_threshold() {
  return static_cast<float>(store().getInt32("end_point_detection_param_for_batch_snrThresholds_for_noisy_default", 6));
}

}  // namespace

// EndPointDetection returns a heap object that this function owns, so it is copied and then
// deleted. Running out of memory becomes a status instead of an exception, and out is written only
// on success.
u32 copy_epd_defaults(EpdDefaults which, kenvar_epd_params* out) {
  endpoint_detector_param_type* defaults = nullptr;
  try {
    defaults = which == EpdDefaults::kBatch ? EndPointDetection::createDefaultEpdParamsForBatch()
                                            : EndPointDetection::createDefaultEpdParamsForOnline();
  } catch (const std::bad_alloc&) {
    return KENVAR_FAILURE;
  }
  if (defaults == nullptr) return KENVAR_FAILURE;
  std::memcpy(out, defaults, sizeof *out);
  delete defaults;
  return KENVAR_SUCCESS;
}

// The only resolver here where the caller's record beats the block's. With both present, the
// scalar settings still come from the block while the end-point-detection record comes from the
// caller.
u32 resolve_keyword_check_settings(const kenvar_epd_params* caller, KeywordCheckSettings* out) {
  const ParamParser& s = store();
  KeywordCheckSettings r{};
  r.splitMargin = 30;
  r.choppingCheck = s.getInt32U("xmo_enable_recording_chopping_checker_default", 0);
  r.choppingThreshold = s.getInt32U("xmo_chopped_sample_checking_threshold_default", 8);
  r.clippingCheck = s.getInt32U("xmo_enable_recording_clipping_checker_default", 0);
  r.clippedCountThreshold = s.getInt32U("xmo_clipped_sample_checking_threshold_number", 160);
  r.clippedRatioThreshold = s.getFloat("xmo_clipped_sample_checking_threshold_ratio", 0.004f);
  r.guardFrames = s.getInt32("num_guard_frames_for_keyword_detection_default", 30);
  r.zeroFramePadding = 1;
  r.numZeroFrames = 180;
  r.noisySnrThreshold = noisy_snr_threshold();
  const kenvar_training_overrides* b = training_overrides();
  // An installed block replaces all ten scalar settings at once, zeros included; a field cannot be
  // left out to keep the store's value.
  if (b != nullptr) {
    log_block_notices("_verifyUserRecording");
    r.splitMargin = b->splitMargin;
    r.choppingCheck = b->choppingCheck;
    r.choppingThreshold = b->choppingThreshold;
    r.clippingCheck = b->clippingCheck;
    r.clippedCountThreshold = b->clippedCountThreshold;
    r.clippedRatioThreshold = b->clippedRatioThreshold;
    r.guardFrames = b->guardFrames;
    r.zeroFramePadding = b->zeroFramePadding;
    r.numZeroFrames = b->numZeroFrames;
    r.noisySnrThreshold = b->noisySnrThreshold;
  }
  // The caller's record wins; the block's only stands in for a null one.
  const u32 rc = caller != nullptr ? caller_or_batch(caller, &r.epd)
                                   : block_first(b != nullptr ? &b->epd : nullptr, nullptr, &r.epd);
  // Returning before the assignment leaves *out unchanged on failure.
  if (rc != KENVAR_SUCCESS) return rc;
  *out = r;
  return KENVAR_SUCCESS;
}

u32 resolve_enrollment_settings(const kenvar_epd_params* caller, EnrollmentSettings* out) {
  const ParamParser& s = store();
  EnrollmentSettings r{};
  r.splitMargin = 30;
  r.keywordEndTrimming = s.getInt32U("bEnableKeywordEndDetection", 1);
  r.guardFrames = s.getInt32("num_guard_frames_for_keyword_end_detection", 20);
  r.numCleanRecordings = s.getInt32U("num_clean_recordings", 5);
  r.noisySnrThreshold = noisy_snr_threshold();
  r.zeroFramePadding = 1;
  r.numZeroFrames = 180;
  r.hasAugmentation = false;
  const kenvar_training_overrides* b = training_overrides();
  if (b != nullptr) {
    log_block_notices("_createUserKeywordModel");
    r.splitMargin = b->splitMargin;
    r.keywordEndTrimming = b->keywordEndTrimming;
    r.guardFrames = b->guardFrames;
    r.numCleanRecordings = b->numCleanRecordings;
    r.noisySnrThreshold = b->noisySnrThreshold;
    r.zeroFramePadding = b->zeroFramePadding;
    r.numZeroFrames = b->numZeroFrames;
    // With the flag clear, the block's augmentation bytes are ignored and the zeroed record stays.
    if (b->augmentationEnabled != 0) {
      r.hasAugmentation = true;
      r.augmentation = b->augmentation;
    }
  }
  // The block goes first here, so a caller's record is ignored while a training block is
  // installed.
  if (u32 rc = block_first(b != nullptr ? &b->epd : nullptr, caller, &r.epd); rc != KENVAR_SUCCESS) return rc;
  *out = r;
  return KENVAR_SUCCESS;
}

u32 resolve_udk_check_settings(UdkCheck reader, const kenvar_epd_params* caller, UdkCheckSettings* out) {
  const ParamParser& s = store();
  UdkCheckSettings r{};
  // Without a block the margin is 0 here, not the 30 used by the keyword check and enrollment.
  r.splitMargin = 0;
  r.minPhonemes = s.getInt32U("xmo_min_phoneme_length", 3);
  r.maxPhonemes = s.getInt32U("xmo_max_phoneme_length", 45);
  r.minSegmentSamples = s.getInt32U("xmo_udk_min_num_samples_check_user_recording", 4800);
  r.maxSegmentSamples = s.getInt32U("xmo_udk_max_num_samples_check_user_recording", 144000);
  r.consistencyPercentileBegin = s.getInt32("consistency_percentile_recording_check_begin", 0);
  r.consistencyPercentileEnd = s.getInt32("consistency_percentile_recording_check_end", 90);
  r.consistencyThresholdOneSeed = s.getFloat("consistency_threshold_one_userseed_check", 1.23f);
  r.consistencyThresholdSeveralSeeds = s.getFloat("consistency_threshold_two_userseed_check", 0.73f);
  r.numSeedRecordings = s.getInt32("consistency_num_seed_recording", 2);
  const kenvar_udk_overrides* b = udk_overrides();
  if (b != nullptr) {
    const bool single = reader == UdkCheck::kCheckUserRecording;
    log_block_notices(single ? "_checkUserRecording" : "_checkRecordingsQuality");
    r.splitMargin = b->checkSplitMargin;
    // The recordings-quality check keeps the store's limits. If the block says 5 and the store has
    // no value, that reader still uses a minimum of 3.
    if (single) {
      r.minPhonemes = b->minPhonemes;
      r.maxPhonemes = b->maxPhonemes;
    }
  }
  if (u32 rc = block_first(b != nullptr ? &b->epd : nullptr, caller, &r.epd); rc != KENVAR_SUCCESS) return rc;
  *out = r;
  return KENVAR_SUCCESS;
}

u32 resolve_udk_build_settings(UdkBuild reader, const kenvar_epd_params* caller, UdkBuildSettings* out) {
  // No store values are read here: without a block the margin and switches stay zero and both
  // augmentations stay off.
  UdkBuildSettings r{};
  const kenvar_udk_overrides* b = udk_overrides();
  if (b != nullptr) {
    const bool creation = reader == UdkBuild::kCreation;
    log_block_notices(creation ? "_createUserDefinedKeywordModel" : "_getUserDefinedKeywordSize");
    r.splitMargin = b->splitMargin;
    // The size query takes only the margin and the end-point-detection record from the block, so
    // its normalisation and augmentation fields stay zero.
    if (creation) {
      r.recordingNormalisation = b->recordingNormalisation;
      if (b->augmentationEnabled != 0) {
        r.hasKeywordAugmentation = true;
        r.keywordAugmentation = b->augmentation;
      }
      if (b->userAugmentationEnabled != 0) {
        r.hasUserAugmentation = true;
        r.userAugmentation = b->userAugmentation;
      }
    }
  }
  if (u32 rc = block_first(b != nullptr ? &b->epd : nullptr, caller, &r.epd); rc != KENVAR_SUCCESS) return rc;
  *out = r;
  return KENVAR_SUCCESS;
}

PhonemeLimits resolve_phoneme_limits() {
  // The block supplies both limits together, and the store is then not read.
  if (const kenvar_udk_overrides* b = udk_overrides(); b != nullptr) return {b->minPhonemes, b->maxPhonemes};
  const ParamParser& s = store();
  return {s.getInt32U("xmo_min_phoneme_length", 3), s.getInt32U("xmo_max_phoneme_length", 45)};
}

}  // namespace kvapi
