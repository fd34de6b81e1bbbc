// User verification: every frame, each enabled active (keyword, user) pair adds its user score
// minus its impostor score to a ring; after a detection of keyword k the module averages each
// of k's pairs over exactly the keyword's frames (ending some frames before now when the
// keyword end was found later) and compares the average with the pair's threshold at its level.
//
// Fixed build (no suffix) over the version-5 model, float build (_f) over the FEx model. The
// arena holds, in order and each on an 8-byte boundary: the pair enable copy, the level
// indices, the rings (A x W scores, W the longest keyword plus its longest keyword-end wait)
// and the user scorer's arrays.
//
//   u32 size = 0;
//   MultipleUserVerification_get_size(&v5.configuration, &v5.keyword_model, &v5.user_physical_state, &size);
//   MultipleUserVerification_init(&uv, &v5.configuration, &v5.keyword_model, &v5.user_model,
//                                 &v5.user_physical_state, enable + K, sensitivity + K, arena);
//   every frame: MultipleUserVerification_process(&uv, frame);
//   on a detection of k: MultipleUserVerification_get_result(&uv, k, length, since_end, &header);
#pragma once

#include <cstddef>

#include "gmm/search/detection_result_types.h"
#include "gmm/search/model_check.h"
#include "gmm/search/physical_state_score.h"
#include "kenvar/kenvar_export.h"
#include "tbx/tbx_fex.h"
#include "tbx/tbx_model.h"

namespace gmm::verify {
// Results of user verification, both builds.
enum Result : u32 { kOk = 0, kRefused = 1, kNullArgument = model_check::kNullArgument, kBadModel = model_check::kBadModel };
}  // namespace gmm::verify

struct _MultipleUserVerificationDataType {
  const _TBX_ConfigurationTypeV5* configuration;
  const _TBX_UserModelTypeV5* user_model;
  u8* enable;             // [A]
  u16* threshold_levels;  // [A]
  u16 ring_length;        // W
  i16* rings;             // [A x W], ring a at a x W
  i16 ring_position;
  i16 frames_stored;
  _PhysicalStateDataType scorer;
};

struct _MultipleUserVerificationDataType_f {
  const _TBX_ConfigurationType_FEx* configuration;
  const _TBX_UserModelType_FEx* user_model;
  u8* enable;
  u16* threshold_levels;
  u16 ring_length;
  float* rings;
  i16 ring_position;
  i16 frames_stored;
  _PhysicalStateDataType_f scorer;
};

#define GMM_VERIFY_OFFSET(member, at)                                       \
  static_assert(offsetof(_MultipleUserVerificationDataType, member) == at && \
                offsetof(_MultipleUserVerificationDataType_f, member) == at)
GMM_VERIFY_OFFSET(configuration, 0);
GMM_VERIFY_OFFSET(user_model, 8);
GMM_VERIFY_OFFSET(enable, 16);
GMM_VERIFY_OFFSET(threshold_levels, 24);
GMM_VERIFY_OFFSET(ring_length, 32);
GMM_VERIFY_OFFSET(rings, 40);
GMM_VERIFY_OFFSET(ring_position, 48);
GMM_VERIFY_OFFSET(frames_stored, 50);
GMM_VERIFY_OFFSET(scorer, 56);
#undef GMM_VERIFY_OFFSET
static_assert(sizeof(_MultipleUserVerificationDataType) == 80 && sizeof(_MultipleUserVerificationDataType_f) == 80);
static_assert(offsetof(_TBX_UserModelTypeV5, user_model_num_user_state_per_keyword) ==
              offsetof(_TBX_UserModelType_FEx, user_model_num_user_state_per_keyword));

extern "C" {

// ---- Fixed build -------------------------------------------------------------------------

// Arena bytes: 4 for a null pointer, 6 for a model the detector refuses, else 0.
KENVAR_EXPORT u32 MultipleUserVerification_get_size(const _TBX_ConfigurationTypeV5* configuration,
                                                    const _TBX_KeywordModelTypeV5* keyword_model,
                                                    const _TBX_UserPhysicalStateTypeV5* physical_states, u32* size);
// Lays out the arena (8-byte aligned) and resets; enable and sensitivity hold A bytes each, the
// sensitivities clamped in place. 4 null model part, 6 refused model (a pair's user or
// impostor state outside the user states, ...), 1 any other refused argument, else 0.
KENVAR_EXPORT u32 MultipleUserVerification_init(_MultipleUserVerificationDataType* state,
                                                const _TBX_ConfigurationTypeV5* configuration,
                                                const _TBX_KeywordModelTypeV5* keyword_model,
                                                const _TBX_UserModelTypeV5* user_model,
                                                const _TBX_UserPhysicalStateTypeV5* physical_states, const u8* enable,
                                                u8* sensitivity, void* arena);
KENVAR_EXPORT u32 MultipleUserVerification_reinit(_MultipleUserVerificationDataType* state);
// One frame of 39 Q11 features into every enabled pair's ring; 0.
KENVAR_EXPORT u32 MultipleUserVerification_process(_MultipleUserVerificationDataType* state, const i16* frame);
// Averages and decisions of keyword k's pairs over `length` frames ending `since_end` frames
// before now (since_end is read as signed; a negative one counts as 0); 0.
KENVAR_EXPORT u32 MultipleUserVerification_get_result(_MultipleUserVerificationDataType* state, u16 keyword, u32 length,
                                                      u32 since_end, _MultipleUserVerificationResultType* header);
KENVAR_EXPORT u32 MultipleUserVerification_is_verified(_MultipleUserVerificationDataType* state,
                                                       const _MultipleUserVerificationResultType* header, i16 keyword);
// 1 when some active pair of the keyword is enabled. Shared with the float build.
KENVAR_EXPORT u32 MultipleUserVerification_is_enabled(_MultipleUserVerificationDataType* state, u16 keyword);
// 1 for a pair outside 0..A-1.
KENVAR_EXPORT u32 MultipleUserVerification_extract_target_threshold(_MultipleUserVerificationDataType* state, i16 pair,
                                                                    u16* threshold);

// ---- Float build -------------------------------------------------------------------------

KENVAR_EXPORT u32 MultipleUserVerification_get_size_f(const _TBX_ConfigurationType_FEx* configuration,
                                                      const _TBX_KeywordModelType_FEx* keyword_model,
                                                      const _TBX_UserPhysicalStateType_FEx* physical_states, u32* size);
KENVAR_EXPORT u32 MultipleUserVerification_init_f(_MultipleUserVerificationDataType_f* state,
                                                  const _TBX_ConfigurationType_FEx* configuration,
                                                  const _TBX_KeywordModelType_FEx* keyword_model,
                                                  const _TBX_UserModelType_FEx* user_model,
                                                  const _TBX_UserPhysicalStateType_FEx* physical_states,
                                                  const u8* enable, u8* sensitivity, void* arena);
KENVAR_EXPORT u32 MultipleUserVerification_reinit_f(_MultipleUserVerificationDataType_f* state);
KENVAR_EXPORT u32 MultipleUserVerification_process_f(_MultipleUserVerificationDataType_f* state, const float* frame);
KENVAR_EXPORT u32 MultipleUserVerification_get_result_f(_MultipleUserVerificationDataType_f* state, u16 keyword,
                                                        u32 length, u32 since_end,
                                                        _MultipleUserVerificationResultType_f* header);
KENVAR_EXPORT u32 MultipleUserVerification_is_verified_f(_MultipleUserVerificationDataType_f* state,
                                                         const _MultipleUserVerificationResultType_f* header,
                                                         i16 keyword);
KENVAR_EXPORT u32 MultipleUserVerification_is_enabled_f(_MultipleUserVerificationDataType_f* state, u16 keyword);
KENVAR_EXPORT u32 MultipleUserVerification_extract_target_threshold_f(_MultipleUserVerificationDataType_f* state,
                                                                      i16 pair, float* threshold);

}  // extern "C"
