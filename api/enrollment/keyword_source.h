// The keyword a recording check, an enrollment size or an enrollment runs on: a caller's keyword
// model, or the keyword entry of a caller's container (type 32 when present, else type 1) with
// the container's other entries, decoded by one set of rules. The detection run over a segment
// is dispatched by the entry's engine from here.
//
//   kvapi::KeywordSource src;
//   if (u32 rc = src.open(model, phrase, kvapi::KeywordUse::kEnrollment); rc != 0) return rc;
//   kvapi::BestSegment best;
//   rc = kvapi::best_keyword_segment(src, segments, snrThreshold, zeroFrames, &best);
#pragma once

#include <optional>

#include "KenvarBigSoundModel.h"
#include "KenvarSoundModel.h"
#include "KenvarUserRecording.h"
#include "api/reading/model_reading.h"
#include "kenvarsoundmodel2vendor.h"
#include "xmo_api.h"
#include "model/container/xmo_model.h"
#include "zeb/zeb_vector.h"

#pragma GCC visibility push(hidden)

namespace kvapi {

// Recording checks take any keyword entry; sizes and enrollments refuse a container that holds a
// user already (23), and enrollments also an ensemble keyword model (23) and a neural keyword
// entry without its type-16 companion (the lookup's 2).
enum class KeywordUse { kCheck, kSize, kEnrollment };

enum class Engine { kGmm, kNeural };

class KeywordSource {
 public:
  // getSoundModelVersion's statuses; 3 an unknown keyword (keyword model); the container's
  // phrase lookup status; 23 an unusable container; 6 any other kind.
  u32 open(kenvar_model_type* model, const char* phrase, KeywordUse use);

  u8 kind() const { return caller_.kind(); }
  bool is_container() const { return kind() != xmo::KIND_KEYWORD_MODEL; }
  Engine engine() const { return engine_; }
  // The GMM keyword model that runs (GMM engine) or is trained; null when there is none.
  KenvarSoundModel* gmm() { return gmm_; }
  // The phrase the GMM model knows the keyword by (its keyword 0 inside a container).
  char* phrase() { return phrase_; }
  KenvarBigSoundModel& container() { return caller_.container(); }
  // The keyword entry of a container and, when present, its type-16 companion.
  const _IndividualSoundModelInfo& keyword_entry() const { return entry_; }
  bool has_companion() const { return has_companion_; }
  const _IndividualSoundModelInfo& companion() const { return companion_; }
  // The GMM model is a neural keyword model's companion.
  bool gmm_is_companion() const { return gmm_is_companion_; }

 private:
  u32 open_container(const char* phrase, KeywordUse use);
  // Decodes a GMM entry in place as the model to run or train; its keyword 0 becomes the phrase.
  u32 use_gmm_entry(const _IndividualSoundModelInfo& entry, KeywordUse use);

  CallerModel caller_;
  std::optional<KenvarSoundModel> entry_model_;
  KenvarSoundModel* gmm_ = nullptr;
  Engine engine_ = Engine::kGmm;
  char phrase_[KENVAR_MAX_STRING_BYTES] = {};
  _IndividualSoundModelInfo entry_{};
  _IndividualSoundModelInfo companion_{};
  bool has_companion_ = false;
  bool gmm_is_companion_ = false;
};

// An entry of kind 3 with second field 0: a GMM keyword model.
inline bool is_gmm_entry(const _IndividualSoundModelInfo& e) {
  return e.kind == KENVAR_ENTRY_GMM_KEYWORD && e.second == 0;
}
// An entry of kind 5 or 6 with second field 0: a neural keyword model.
inline bool is_neural_entry(const _IndividualSoundModelInfo& e) {
  return (e.kind == KENVAR_ENTRY_NEURAL_KEYWORD_A || e.kind == KENVAR_ENTRY_NEURAL_KEYWORD_B) && e.second == 0;
}

// Zero-frame padding of the neural runs.
struct ZeroFrames {
  u32 enabled;
  u32 count;
};

// The segment whose keyword score is the highest (the first of equal ones) among those whose SNR
// is strictly above the threshold. endFrame is a frame of that segment.
struct BestSegment {
  bool found = false;
  u32 index = 0;
  float score = 0.0f;
  short confidence = -1;
  int endFrame = -1;
  short length = -1;
};
// 0, or the first non-zero status of a detection run (the neural run for a neural keyword entry,
// the keyword-only GMM run otherwise).
u32 best_keyword_segment(KeywordSource& src, const zeb::vector<KenvarUserRecordingSegment>& segments,
                         float snrThreshold, ZeroFrames zeroFrames, BestSegment* best);

// The recording's speech segments by the batch end-point detector with the record, each widened
// by `margin` frames.
zeb::vector<KenvarUserRecordingSegment> split_recording(const KenvarUserRecording& recording,
                                                        const kenvar_epd_params& epd, u32 margin);

}  // namespace kvapi

#pragma GCC visibility pop
