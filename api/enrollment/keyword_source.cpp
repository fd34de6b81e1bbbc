/*
 * Turns a caller's model into one detection setup, then finds the best-scoring segment of a
 * recording with it. open() has to succeed first, because it fixes the engine, the keyword entry,
 * the phrase and the GMM pointer that the later runs read. split_recording cuts a recording into
 * speech segments, and best_keyword_segment hands those with enough SNR to the engine and keeps
 * the highest score.
 */
#include "api/enrollment/keyword_source.h"

#include <cstring>
#include <limits>

#include "EndPointDetection.h"
#include "api/reading/api_args.h"
#include "api/reading/container_types.h"
#include "enroll/runs/user_keyword_runs.h"
#include "enroll/zad_runs/zad_runs.h"

namespace kvapi {

u32 KeywordSource::open(kenvar_model_type* model, const char* phrase, KeywordUse use) {
  if (u32 rc = caller_.read(model); rc != KENVAR_SUCCESS) return rc;
  if (caller_.kind() != xmo::KIND_KEYWORD_MODEL) return open_container(phrase, use);
  copy_name(phrase_, phrase);
  if (caller_.keyword_model().findKeywordIdByName(phrase_) < 0) return KENVAR_UNKNOWN_KEYWORD;
  gmm_ = &caller_.keyword_model();
  return KENVAR_SUCCESS;
}

u32 KeywordSource::open_container(const char* phrase, KeywordUse use) {
  KenvarBigSoundModel& c = caller_.container();
  if (u32 rc = c.findKeywordIdBySpell(phrase); rc != KENVAR_SUCCESS) return rc;
  const u32 indicator = c.getIndicator();
  if (use != KeywordUse::kCheck && (indicator & kTypeUserModel) != 0) return KENVAR_CORRUPT_MODEL;
  const u16 type = (indicator & kTypeAlternativeKeywordModel) != 0 ? kTypeAlternativeKeywordModel : kTypeKeywordModel;
  if (c.getIndividualModelInfo(type, &entry_) != KENVAR_SUCCESS) return KENVAR_CORRUPT_MODEL;
  if (is_gmm_entry(entry_)) return use_gmm_entry(entry_, use);
  if (!is_neural_entry(entry_) || entry_.data == nullptr || entry_.size == 0) return KENVAR_CORRUPT_MODEL;
  engine_ = Engine::kNeural;
  // A check stops before the companion lookup, so for a neural entry has_companion() stays false
  // and gmm() stays null even if the container holds a companion.
  if (use == KeywordUse::kCheck) return KENVAR_SUCCESS;
  // The companion: a missing one is refused as the lookup answers it.
  if (u32 rc = c.getIndividualModelInfo(kTypeCompanion, &companion_); rc != KENVAR_SUCCESS) return rc;
  has_companion_ = true;
  // With a GMM companion the engine stays neural: segments are still picked by the neural run,
  // while gmm() hands out the companion for training.
  if (!is_gmm_entry(companion_)) return KENVAR_SUCCESS;
  gmm_is_companion_ = true;
  return use_gmm_entry(companion_, use);
}

u32 KeywordSource::use_gmm_entry(const _IndividualSoundModelInfo& entry, KeywordUse use) {
  entry_model_.emplace();
  if (u32 rc = read_keyword_model(*entry_model_, entry.data, entry.size, Bytes::kInPlace); rc != KENVAR_SUCCESS)
    return rc;
  // The stored name of keyword 0 takes the place of the caller's spelling, because the GMM calls
  // are given phrase() to find the keyword in this model.
  if (entry_model_->getKeywordSpell(0, phrase_) != KENVAR_SUCCESS) return KENVAR_CORRUPT_MODEL;
  if (use == KeywordUse::kEnrollment && entry_model_->isEnsemble()) return KENVAR_CORRUPT_MODEL;
  gmm_ = &*entry_model_;
  return KENVAR_SUCCESS;
}

namespace {

struct RunResult {
  float score = -1e10f;
  short confidence = -1;
  int endFrame = -1;
  short length = -1;
};

// The keyword-only run of the source's engine over one segment.
u32 run_keyword(KeywordSource& src, const KenvarUserRecording& segment, ZeroFrames zeroFrames, RunResult* r) {
  switch (src.engine()) {
    case Engine::kGmm:
      return xmo::runsUserKeywordDetection(xmo::KENVAR_RUN_KEYWORD, *src.gmm(), segment, src.phrase(), nullptr,
                                           &r->confidence, &r->score, &r->endFrame, &r->length, 0);
    case Engine::kNeural: {
      const _IndividualSoundModelInfo& e = src.keyword_entry();
      const kenvar_model_type model{e.data, e.size};
      return xmo::runZadXs(&model, segment, 0, 1, zeroFrames.enabled, zeroFrames.count, &r->score, &r->confidence,
                           &r->endFrame, &r->length);
    }
  }
  return KENVAR_FAILURE;
}

}  // namespace

u32 best_keyword_segment(KeywordSource& src, const zeb::vector<KenvarUserRecordingSegment>& segments,
                         float snrThreshold, ZeroFrames zeroFrames, BestSegment* best) {
  *best = BestSegment{};
  for (u32 s = 0; s < segments.size(); ++s) {
    // Written as a negated test so that a NaN SNR is skipped too, along with a value exactly at
    // the threshold.
    if (!(segments[s].snr > snrThreshold)) continue;
    RunResult r;
    if (u32 rc = run_keyword(src, segments[s].recording, zeroFrames, &r); rc != KENVAR_SUCCESS) return rc;
    // The first segment that runs is taken whatever its score, and a later one has to beat it:
    // scores 2, 5, 5 keep index 1.
    if (best->found && !(r.score > best->score)) continue;
    *best = BestSegment{true, s, r.score, r.confidence, r.endFrame, r.length};
  }
  // Success with best->found still false means that no segment passed the SNR threshold, so
  // callers test both.
  return KENVAR_SUCCESS;
}

zeb::vector<KenvarUserRecordingSegment> split_recording(const KenvarUserRecording& recording,
                                                        const kenvar_epd_params& epd, u32 margin) {
  endpoint_detector_param_type params;
  // The byte copy below relies on both structs having the same layout; this guards their size, not
  // the order of their fields.
  static_assert(sizeof params == sizeof epd);
  std::memcpy(&params, &epd, sizeof params);
  // A plain cast would turn a margin of 4294967295 into -1, so larger values are capped at the int
  // maximum.
  const int m = margin > static_cast<u32>(std::numeric_limits<int>::max()) ? std::numeric_limits<int>::max()
                                                                           : static_cast<int>(margin);
  return KenvarUserRecordingSpliter::split(recording, &params, m);
}

}  // namespace kvapi
