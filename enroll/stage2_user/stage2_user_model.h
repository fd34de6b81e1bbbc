// Second-stage user models: the speaker verifier's user model built from a user's recordings
// (optionally merged with a GMM keyword model), or a stage-2 core's verifier model after it has
// enrolled them, and the average verification score of recordings against such a model.
//
//   unsigned size; xmo::get2ndStageUserModelSize(1, 0, &size);
//   kenvar_model_type out{buffer, size};
//   xmo::create2ndStageUserModel(1, nullptr, 3, recordings, 1, 1, &ada, &out);
//   short score; xmo::getStage2UserMatchingScore(&out, 3, recordings, &score);
//
// Statuses: 0 success; 1 failure; 2 bad argument or a size that does not match; 23 a model the
// verifier cannot use; a speaker-verifier enrollment status or the core's status unchanged.
#pragma once

#include <memory>

#include "KenvarUserRecording.h"
#include "kenvar/kenvar_export.h"
#include "kenvar/kenvar_types.h"
#include "kenvarsoundmodel2vendor.h"
#include "neural/vop2_enroll/zazaridiru2_enroll.h"

namespace xmo {

// Second-stage model types.
constexpr unsigned kStage2SpeakerEnrollment = 1;
constexpr unsigned kStage2CoreEnrollment = 2;

// Entry types of the merged model.
constexpr u32 kStage2MergedKeywordEntry = 4097;
constexpr u32 kStage2MergedUserEntry = 4098;

// Augmentation settings of a speaker-verifier enrollment and the noise copy they point to.
struct Stage2Augmentation {
  _Vop2AdaParamType params{};
  std::unique_ptr<i16[]> noise;
};
// Settings from the caller's record: 0; 2 for a noise index outside 0..3; 1 when the noise
// cannot be copied. The whole clip is copied and its byte length recorded.
u32 stage2Augmentation(const ada_params& ada, unsigned augmentCount, Stage2Augmentation* out);

// Sum of 16-bit scores kept in 32 bits; the mean truncates toward zero.
struct Stage2ScoreSum {
  i32 sum = 0;
  void add(i32 scoreWord) { sum += static_cast<i16>(scoreWord); }
  i16 mean(unsigned count) const { return static_cast<i16>(sum / static_cast<i64>(count)); }
};

KENVAR_EXPORT u32 get2ndStageUserModelSize(unsigned type, unsigned extra, unsigned* size);
KENVAR_EXPORT u32 create2ndStageUserModel(unsigned type, kenvar_model_type* stage2Model, unsigned count,
                                          const zeb::vector<KenvarUserRecording>& recordings,
                                          unsigned normaliseRecordings, unsigned augmentCount, ada_params* ada,
                                          kenvar_model_type* out);
KENVAR_EXPORT u32 getStage2UserMatchingScore(kenvar_model_type* stage2Model, unsigned count,
                                             const zeb::vector<KenvarUserRecording>& recordings, short* score);

}  // namespace xmo
