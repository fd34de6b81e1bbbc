// Checks of the recordings of a user-defined keyword: one recording against the length and
// phoneme limits, and a set of recordings for length and consistency with each other.

#include <memory>

#include "KenvarAudioFeatureBuffer.h"
#include "KenvarUserRecording.h"
#include "enroll/consistency/RecordingConsistencyCheck.h"
#include "enroll/features/RudirEredazFeatureExtraction.h"
#include "UserDefinedKeywordCreator.h"
#include "api/overrides/settings_resolvers.h"
#include "api/reading/api_args.h"
#include "api/udk/merged_container.h"
#include "api/udk/udk_segments.h"
#include "kenvarsoundmodel2vendor.h"

namespace {

// The segments of a recording and the facts the checks judge.
struct SegmentSummary {
  zeb::vector<KenvarUserRecordingSegment> segments;
  u64 longest = 0;  // the longest segment (the first of equal length)
  u32 shortestSamples = 0;
  bool anyInside = false;  // a segment strictly between the two length limits
  const KenvarUserRecordingSegment& best() const { return segments[longest]; }
};

// 0 with the summary, 14 for a recording without a segment.
u32 split_and_summarise(kenvar_user_recording* record, kvapi::UdkCheckSettings& s, SegmentSummary& out) {
  out.segments = kvapi::split_recording(record, s.epd, s.splitMargin);
  if (out.segments.size() == 0) return KENVAR_NO_SPEECH;
  out.longest = kvapi::longest_segment(out.segments);
  out.shortestSamples = out.segments[0].recording.numSamples;
  for (u64 i = 0; i < out.segments.size(); ++i) {
    const u32 n = out.segments[i].recording.numSamples;
    if (n < out.shortestSamples) out.shortestSamples = n;
    if (n > s.minSegmentSamples && n < s.maxSegmentSamples) out.anyInside = true;
  }
  return KENVAR_SUCCESS;
}

// Lengths and SNR of the longest segment: 17 too long, 16 too short, 15 too quiet, else 0. With
// `unlessOneInside` a segment strictly between the limits passes the lengths.
u32 judge_lengths_and_snr(const SegmentSummary& sum, const kvapi::UdkCheckSettings& s, bool unlessOneInside) {
  const KenvarUserRecordingSegment& longest = sum.best();
  if (!unlessOneInside || !sum.anyInside) {
    if (longest.recording.numSamples > s.maxSegmentSamples) return KENVAR_RECORDING_TOO_LONG;
    if (sum.shortestSamples < s.minSegmentSamples) return KENVAR_RECORDING_TOO_SHORT;
  }
  return longest.snr < s.epd.snrThresholds ? KENVAR_LOW_SNR : KENVAR_SUCCESS;
}

// The number of states of the longest sequence decoded from the segment; -1 when the language
// model is refused.
i64 decoded_states(kenvar_language_model_type* container, const KenvarUserRecording& segment, u32* status) {
  kvapi::MergedParts parts;
  if (u32 rc = kvapi::read_merged_container(container, &parts); rc != KENVAR_SUCCESS) {
    *status = rc;
    return -1;
  }
  UserDefinedKeywordCreator creator;
  if (!kvapi::init_keyword_creator(creator, &parts.language)) {
    *status = KENVAR_BAD_ARGUMENT;
    return -1;
  }
  zeb::vector<KenvarUserRecording> one;
  one.push_back(segment);
  zeb::vector<int> labels;
  creator.getLongestStateSequence(one, labels);
  return static_cast<i64>(labels.size());
}


}  // namespace

extern "C" {

u32 checkUserRecording(kenvar_language_model_type* lm, kenvar_epd_params* epd, kenvar_user_recording* recording,
                       float* snr, u32 maxPhonemes) {
  if (kvapi::check_recordings(&recording, 1) != KENVAR_SUCCESS || snr == nullptr || lm == nullptr ||
      lm->data == nullptr || lm->size == 0) {
    return KENVAR_BAD_ARGUMENT;
  }
  kvapi::UdkCheckSettings s;
  if (u32 rc = kvapi::resolve_udk_check_settings(kvapi::UdkCheck::kCheckUserRecording, epd, &s); rc != KENVAR_SUCCESS) {
    return rc;
  }
  if (maxPhonemes != 0) s.maxPhonemes = maxPhonemes;
  if (s.minPhonemes > s.maxPhonemes) return KENVAR_BAD_ARGUMENT;

  SegmentSummary sum;
  if (u32 rc = split_and_summarise(recording, s, sum); rc != KENVAR_SUCCESS) return rc;
  if (u32 rc = judge_lengths_and_snr(sum, s, true); rc != KENVAR_SUCCESS) return rc;
  const KenvarUserRecordingSegment& longest = sum.best();

  u32 status = KENVAR_SUCCESS;
  const i64 states = decoded_states(lm, longest.recording, &status);
  if (states < 0) return status;
  if (states <= 3 * i64{s.minPhonemes}) return KENVAR_RECORDING_TOO_SHORT;
  if (states > 3 * i64{s.maxPhonemes}) return KENVAR_RECORDING_TOO_LONG;
  *snr = longest.snr;
  return KENVAR_SUCCESS;
}

u32 checkRecordingsQuality(kenvar_language_model_type* lm, kenvar_epd_params* epd, u32 numRecordings,
                           kenvar_user_recording** recordings, float* snr) {
  if (lm == nullptr || lm->data == nullptr || lm->size == 0 || snr == nullptr) return KENVAR_BAD_ARGUMENT;
  if (u32 rc = kvapi::check_recordings(recordings, numRecordings); rc != KENVAR_SUCCESS) return rc;
  kvapi::UdkCheckSettings s;
  if (u32 rc = kvapi::resolve_udk_check_settings(kvapi::UdkCheck::kCheckRecordingsQuality, epd, &s);
      rc != KENVAR_SUCCESS) {
    return rc;
  }
  // With more than two recordings the configured seeds must leave a recording to judge.
  if (numRecordings > 2 && (s.numSeedRecordings < 1 || s.numSeedRecordings > 2 ||
                            static_cast<u32>(s.numSeedRecordings) >= numRecordings)) {
    return KENVAR_BAD_ARGUMENT;
  }

  SegmentSummary sum;
  if (u32 rc = split_and_summarise(recordings[numRecordings - 1], s, sum); rc != KENVAR_SUCCESS) return rc;
  if (u32 rc = judge_lengths_and_snr(sum, s, false); rc != KENVAR_SUCCESS) return rc;
  const KenvarUserRecordingSegment& longest = sum.best();
  u32 status = KENVAR_SUCCESS;
  const i64 states = decoded_states(lm, longest.recording, &status);
  if (states < 0) return status;
  if (states < 10) return KENVAR_RECORDING_TOO_SHORT;
  *snr = longest.snr;
  if (numRecordings == 1) return KENVAR_SUCCESS;

  // The fully checked recording first (the seed), then the others in order.
  zeb::vector<KenvarUserRecording> kept;
  kept.push_back(longest.recording);
  for (u32 i = 0; i + 1 < numRecordings; ++i) {
    const zeb::vector<KenvarUserRecordingSegment> segments = kvapi::split_recording(recordings[i], s.epd, s.splitMargin);
    if (segments.size() == 0) return KENVAR_NO_SPEECH;
    kept.push_back(segments[kvapi::longest_segment(segments)].recording);
  }
  zeb::vector<KenvarAudioFeatureBuffer> features;
  for (u64 i = 0; i < kept.size(); ++i) {
    RudirEredazFeatureExtraction fx;
    if (fx.Init() != 0) return KENVAR_FAILURE;
    features.push_back(fx.ExtractionFeatures(kept[i], 2));
    fx.Release();
    if (features[i].getNumFrames() == 0) return KENVAR_RECORDING_TOO_SHORT;
  }
  RecordingConsistencyCheck consistency;
  const bool pair = numRecordings == 2;
  const int seeds = pair ? 1 : s.numSeedRecordings;
  const int answer = consistency.check(features, s.consistencyPercentileBegin, s.consistencyPercentileEnd,
                                       pair ? s.consistencyThresholdOneSeed : s.consistencyThresholdSeveralSeeds,
                                       seeds);
  return answer == static_cast<int>(numRecordings) - seeds ? KENVAR_SUCCESS : KENVAR_RECORDINGS_INCONSISTENT;
}

}  // extern "C"
