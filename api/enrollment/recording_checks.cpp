// Checks of a keyword recording before enrollment, where a keyword ends, and level statistics.
#include <cmath>
#include <cstdlib>

#include "KenvarUserRecording.h"
#include "ParamParser.h"
#include "api/enrollment/keyword_source.h"
#include "api/overrides/settings_resolvers.h"
#include "api/reading/api_args.h"
#include "enroll/runs/user_keyword_runs.h"
#include "kenvarsoundmodel2vendor.h"
#include "xmo_api.h"

namespace {

// Samples per frame: it converts between the frame numbers of the detection runs and sample
// positions, so 16000 samples are 100 frames.
constexpr i64 kFrame = 160;

// Just the two extreme values count as clipped; -32767 does not.
bool is_clipped(i16 x) { return x == 32767 || x == -32768; }

// Maps the -1 of a run without a result to 0 and caps the top, so 130 becomes 100. A result of 0
// also switches off the clipping and cut-off checks below.
u16 clamp_confidence(short c) { return static_cast<u16>(c < 0 ? 0 : (c > 100 ? 100 : c)); }

// The clipping rule over the keyword span of a segment: 28, or 0 (also for an empty span).
u32 clipping_status(const KenvarUserRecordingSegment& seg, const kvapi::BestSegment& best,
                    const kvapi::KeywordCheckSettings& s) {
  // The end frame is relative to the segment, so the span is bounded by the segment's own sample
  // count, not the recording's.
  const kvapi::SampleSpan span = kvapi::keyword_span(best.endFrame, best.length, s.guardFrames, seg.recording.numSamples);
  if (span.empty()) return KENVAR_SUCCESS;
  const i16* x = seg.recording.samples.get();
  u64 clipped = 0;
  // Both ends of the span are inclusive.
  for (i64 i = span.first; i <= span.last; ++i) clipped += is_clipped(x[i]) ? 1 : 0;
  const float ratio = static_cast<float>(clipped) / static_cast<float>(span.count());
  // Either limit is enough to refuse the recording, and a value equal to its limit passes. With 16
  // clipped samples in a span of 1600 the ratio is 0.01.
  return ratio > s.clippedRatioThreshold || clipped > s.clippedCountThreshold ? u32{KENVAR_KEYWORD_CLIPPED}
                                                                            : u32{KENVAR_SUCCESS};
}

// verifyUserRecording (quality null) and verifyUserRecordingExt (quality given).
u32 check_keyword_recording(kenvar_model_type* model, char* keyword, kenvar_epd_params* epd,
                            kenvar_user_recording* recording, u32 noisy, qualityCheckResult_t* quality,
                            u16* confidence) {
  if (!kvapi::model_ok(model) || keyword == nullptr || recording == nullptr || recording->data == nullptr ||
      recording->numSamples == 0)
    return KENVAR_BAD_ARGUMENT;
  kvapi::KeywordSource src;
  if (u32 rc = src.open(model, keyword, kvapi::KeywordUse::kCheck); rc != KENVAR_SUCCESS) return rc;
  kvapi::KeywordCheckSettings s;
  if (u32 rc = kvapi::resolve_keyword_check_settings(epd, &s); rc != KENVAR_SUCCESS) return rc;
  if (quality != nullptr) {
    // The record is reset once the model and the settings are accepted, so an earlier failure
    // leaves the caller's record untouched. Later early returns leave these defaults in the fields
    // not yet filled.
    setDefaultQualityCheckResult(quality);
    // This replaces the threshold that the segment search below uses, so it has to come before
    // that search.
    if (noisy != 0) s.epd.snrThresholds = s.noisySnrThreshold;
  }

  const KenvarUserRecording rec(recording);
  const zeb::vector<KenvarUserRecordingSegment> segments = kvapi::split_recording(rec, s.epd, s.splitMargin);
  if (segments.size() == 0) return KENVAR_NO_SPEECH;
  if (quality != nullptr) quality->isSpeechFound = 1;

  kvapi::BestSegment best;
  const u32 rc = kvapi::best_keyword_segment(src, segments, s.epd.snrThresholds,
                                             kvapi::ZeroFrames{s.zeroFramePadding, s.numZeroFrames}, &best);
  if (rc != KENVAR_SUCCESS) return rc;
  // The quality record still says that the SNR is below the threshold here, because that default
  // is cleared further down, once a segment was chosen.
  if (!best.found) return KENVAR_LOW_SNR;
  const KenvarUserRecordingSegment& seg = segments[best.index];
  const u16 conf = clamp_confidence(best.confidence);
  // The keyword's end as a frame of the whole recording.
  const i64 end = i64{best.endFrame} + seg.beginFrame;
  // Filled before the clipping and cut-off checks, so a recording refused by one of them still
  // reports its levels and positions.
  if (quality != nullptr) {
    quality->isSnrBelowThreshold = 0;
    quality->snr = seg.snr;
    quality->beginFrame = seg.beginFrame;
    quality->endFrame = seg.endFrame;
    quality->speechBeginFrame = seg.speechBeginFrame;
    quality->speechEndFrame = seg.speechEndFrame;
    segmentedRecordingStats_t stats{};
    getSegmentStats(seg.recording, &stats);
    quality->peakLevel = stats.peakLevel;
    quality->rmsLevel = stats.rmsLevel;
    quality->numClippedSamples = stats.numClippedSamples;
    quality->clippedPercentage = stats.clippedPercentage;
    quality->keywordConfidenceLevel = conf;
    // The start is inclusive: an end at frame 120 with a length of 50 gives 71 to 120.
    quality->keywordStartFrame = static_cast<i32>(end - best.length + 1);
    quality->keywordEndFrame = static_cast<i32>(end);
  }

  // With confidence 0 there is no credible keyword position to test, so both checks are skipped
  // and the call succeeds; the caller has to look at the confidence as well as the status.
  if (s.clippingCheck != 0 && conf > 0) {
    if (seg.recording.numSamples == 0) return KENVAR_NO_SPEECH;
    if (u32 clip = clipping_status(seg, best, s); clip != KENVAR_SUCCESS) return clip;
  }
  if (s.choppingCheck != 0 && conf > 0) {
    // Frames are needed on both sides of the keyword. A recording of 32000 samples has 200 frames;
    // an end at 190 and a length of 60 leave 130 before and 10 after, so a threshold of 15 refuses
    // it and one of 10 lets it pass.
    const i64 threshold = s.choppingThreshold;
    if (threshold > end - best.length || threshold > i64{recording->numSamples} / kFrame - end)
      return KENVAR_KEYWORD_CUT_OFF;
  }
  if (confidence != nullptr) *confidence = conf;
  return KENVAR_SUCCESS;
}

}  // namespace

// Levels are in decibels relative to full scale. An empty recording leaves the caller's record as
// it was, and an all-zero one gives minus infinity for both levels.
void getSegmentStats(const KenvarUserRecording& recording, segmentedRecordingStats_t* stats) {
  const u32 n = recording.numSamples;
  if (stats == nullptr || n == 0) return;
  const i16* x = recording.samples.get();
  double sum = 0.0;
  i32 peak = 0;
  u32 clipped = 0;
  for (u32 i = 0; i < n; ++i) {
    // The two divisors map -32768 and 32767 to exactly -1 and 1, so neither sign exceeds full
    // scale.
    const double v = x[i] < 0 ? x[i] / 32768.0 : x[i] / 32767.0;
    sum += v * v;
    // Widened before taking the absolute value, since 32768 does not fit in 16 bits.
    const i32 a = std::abs(static_cast<i32>(x[i]));
    if (a > peak) peak = a;
    clipped += is_clipped(x[i]) ? 1 : 0;
  }
  stats->rmsLevel = static_cast<float>(20.0 * std::log10(std::sqrt(sum / n)));
  // A peak of 16384 is half of full scale and gives about -6.02.
  stats->peakLevel = static_cast<float>(20.0 * std::log10(peak / 32768.0));
  stats->numClippedSamples = clipped;
  stats->clippedPercentage = static_cast<float>(100.0 * clipped / n);
}

extern "C" {

// The negative frames and levels mark values that were not measured, and the SNR flag starts as
// failed until a segment passes. Returns its argument, null included.
qualityCheckResult_t* setDefaultQualityCheckResult(qualityCheckResult_t* q) {
  if (q == nullptr) return nullptr;
  *q = qualityCheckResult_t{};
  q->isSpeechFound = 0;
  q->isSnrBelowThreshold = 1;
  q->snr = -32768.0f;
  q->beginFrame = q->endFrame = q->speechBeginFrame = q->speechEndFrame = -1;
  q->keywordConfidenceLevel = 0;
  q->peakLevel = q->rmsLevel = -32768.0f;
  q->numClippedSamples = 0;
  q->clippedPercentage = 0.0f;
  q->keywordStartFrame = q->keywordEndFrame = -1;
  return q;
}

u32 verifyUserRecording(kenvar_model_type* model, char* keyword, kenvar_epd_params* epd,
                        kenvar_user_recording* recording, u16* confidence) {
  if (confidence == nullptr) return KENVAR_BAD_ARGUMENT;
  return check_keyword_recording(model, keyword, epd, recording, 0, nullptr, confidence);
}

// The confidence is delivered in the quality record, which is why none is passed on separately.
u32 verifyUserRecordingExt(kenvar_model_type* model, char* keyword, kenvar_epd_params* epd,
                           kenvar_user_recording* recording, u32 noisy, qualityCheckResult_t* quality) {
  if (quality == nullptr) return KENVAR_BAD_ARGUMENT;
  return check_keyword_recording(model, keyword, epd, recording, noisy, quality, nullptr);
}

// Runs the keyword detection once over the whole recording, without splitting it or testing its
// SNR, so the end frame needs no segment offset. Frame 100 is reported as sample 16000; on failure
// the output stays unwritten.
u32 findKeywordEndPosition(kenvar_model_type* model, char* keyword, kenvar_user_recording* recording,
                           u32* endSample) {
  if (!kvapi::model_ok(model) || keyword == nullptr || recording == nullptr || recording->data == nullptr ||
      recording->numSamples == 0 || endSample == nullptr)
    return KENVAR_BAD_ARGUMENT;
  KenvarSoundModel m;
  if (u32 rc = kvapi::read_keyword_model(m, model->data, model->size, kvapi::Bytes::kInPlace); rc != KENVAR_SUCCESS)
    return rc;
  kvapi::CallerName phrase(keyword);
  const KenvarUserRecording rec(recording);
  short level = -1;
  float score = -1e10f;
  int end = -1;
  short length = -1;
  if (u32 rc = xmo::runsUserKeywordDetection(xmo::KENVAR_RUN_KEYWORD, m, rec, phrase.get(), nullptr, &level, &score,
                                             &end, &length, 0);
      rc != KENVAR_SUCCESS)
    return rc;
  // The parameter can raise the lowest accepted level. Its default of 0 adds nothing, because
  // levels of 0 and below are refused anyway.
  const short floor = ParamParserSingleton::getInstance()->getInt8U("RudirEredazMultiKWParamSensitivity", 0);
  if (level <= 0 || level < floor) return KENVAR_UNKNOWN_KEYWORD;
  *endSample = static_cast<u32>(static_cast<i64>(end) * kFrame);
  return KENVAR_SUCCESS;
}

}  // extern "C"
