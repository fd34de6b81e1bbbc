// Physical-state scorers with a per-frame cache: the inner-product scorer of the keyword
// physical states and the diagonal-GMM scorer of the user physical states, fixed-point (no
// suffix) and float (_f, over the FEx model).
//
// Inner product: a keyword Gaussian's log-likelihood is a row of coefficients (Q4) over the
// extended feature [x^2, x, 1] (22 fractional bits); a state scores the largest dot product of
// its Gaussians, shifted down to Q4. Diagonal GMM: a user state scores
// -0.5 x min over its Gaussians of gconst + sum invvar x (mean - x)^2, in Q4.
//
// A record lives inside its owner's state; its arrays (first-Gaussian index per state, then the
// score cache, each on an 8-byte boundary) in the owner's arena:
//
//   _InnerProductPhysicalStateDataType sc;
//   std::vector<u64> arena(InnerProductPhysicalState_get_size(&v5.keyword_physical_state) / 8);
//   InnerProductPhysicalState_init(&sc, &v5.keyword_physical_state, arena.data());
//   i32 terms[80]; InnerProductPhysicalState_compute_sqrfeature(frame, terms); terms[79] = 0;
//   i16 score; InnerProductPhysicalState_process(&sc, state, terms, &score);   // 0 or 1
//   InnerProductPhysicalState_reinit(&sc);                                      // next frame
//
// A scorer init refuses (1) a section whose Gaussian counts do not add up to its total or whose
// dimension exceeds the feature; the modules check the model before (gmm/model_check.h).
#pragma once

#include <cstddef>

#include "kenvar/kenvar_export.h"
#include "tbx/tbx_fex.h"
#include "tbx/tbx_model.h"

namespace gmm::score {
// Results of the scorers, both builds.
enum Result : u32 { kOk = 0, kRefused = 1 };
}  // namespace gmm::score

inline constexpr i16 GMM_SCORE_NOT_COMPUTED = 32767;
inline constexpr float GMM_SCORE_NOT_COMPUTED_F = 2047.9375f;  // bit pattern 0x44FFFE00
inline constexpr int GMM_FEATURE_COUNT = 39;
inline constexpr int GMM_EXTENDED_TERMS = 80;    // fixed build, the last one 0
inline constexpr int GMM_EXTENDED_TERMS_F = 79;  // float build
inline constexpr int GMM_USER_FRAME_VALUES = 40;  // the 39 features and a 0

struct _InnerProductPhysicalStateDataType {
  const _TBX_KeywordPhysicalStateTypeV5* section;
  u32* first_gaussian;  // [P]
  i16* cache;           // [P], GMM_SCORE_NOT_COMPUTED = not computed in this frame
};
struct _InnerProductPhysicalStateDataType_f {
  const _TBX_KeywordPhysicalStateType_FEx* section;
  u32* first_gaussian;
  float* cache;
};
struct _PhysicalStateDataType {
  const _TBX_UserPhysicalStateTypeV5* section;
  u16* first_gaussian;
  i16* cache;
};
struct _PhysicalStateDataType_f {
  const _TBX_UserPhysicalStateType_FEx* section;
  u16* first_gaussian;
  float* cache;
};
static_assert(sizeof(_InnerProductPhysicalStateDataType) == 24 && sizeof(_PhysicalStateDataType) == 24);
static_assert(sizeof(_InnerProductPhysicalStateDataType_f) == 24 && sizeof(_PhysicalStateDataType_f) == 24);
// One reset serves both fixed records: the section pointer and the cache sit in the same
// places, and both sections hold their state count at byte 4.
static_assert(offsetof(_InnerProductPhysicalStateDataType, cache) == offsetof(_PhysicalStateDataType, cache));
static_assert(offsetof(_TBX_KeywordPhysicalStateTypeV5, num_keyword_physical_states) == 4 &&
              offsetof(_TBX_UserPhysicalStateTypeV5, num_user_physical_states) == 4);

extern "C" {

// ---- Fixed build -------------------------------------------------------------------------

// align8(4 P) + align8(2 P).
KENVAR_EXPORT u32 InnerProductPhysicalState_get_size(const _TBX_KeywordPhysicalStateTypeV5* section);
// First-Gaussian indices and an empty cache in `arena` (8-byte aligned); 1 for a refused
// section or arena, else 0.
KENVAR_EXPORT u32 InnerProductPhysicalState_init(_InnerProductPhysicalStateDataType* scorer,
                                                 const _TBX_KeywordPhysicalStateTypeV5* section, void* arena);
// Every cache entry not computed; 0. Also exported as PhysicalState_reinit.
KENVAR_EXPORT u32 InnerProductPhysicalState_reinit(_InnerProductPhysicalStateDataType* scorer);
KENVAR_EXPORT u32 PhysicalState_reinit(_PhysicalStateDataType* scorer);
// Terms 0..78 of the extended feature of 39 Q11 values, in groups of four with the middle two
// exchanged (t0, t2, t1, t3, ...); 0.
KENVAR_EXPORT u32 InnerProductPhysicalState_compute_sqrfeature(const i16* frame, i32* terms);
// State s's score (cached) into *score: 1 for s outside 0..P-1, else 0.
KENVAR_EXPORT u32 InnerProductPhysicalState_process(_InnerProductPhysicalStateDataType* scorer, i16 s,
                                                    const i32* terms, i16* score);

// align8(2 P) + align8(2 P).
KENVAR_EXPORT u32 PhysicalState_get_size(const _TBX_UserPhysicalStateTypeV5* section);
KENVAR_EXPORT u32 PhysicalState_init(_PhysicalStateDataType* scorer, const _TBX_UserPhysicalStateTypeV5* section,
                                     void* arena);
// frame: 40 Q11 values (the 40th 0).
KENVAR_EXPORT u32 PhysicalState_process(_PhysicalStateDataType* scorer, i16 s, const i16* frame, i16* score);

// ---- Float build -------------------------------------------------------------------------

// align8(4 P) x 2.
KENVAR_EXPORT u32 InnerProductPhysicalState_get_size_f(const _TBX_KeywordPhysicalStateType_FEx* section);
KENVAR_EXPORT u32 InnerProductPhysicalState_init_f(_InnerProductPhysicalStateDataType_f* scorer,
                                                   const _TBX_KeywordPhysicalStateType_FEx* section, void* arena);
KENVAR_EXPORT u32 InnerProductPhysicalState_reinit_f(_InnerProductPhysicalStateDataType_f* scorer);
// 79 floats in natural order: x^2, x, 1.0; 0.
KENVAR_EXPORT u32 InnerProductPhysicalState_compute_sqrfeature_f(const float* frame, float* terms);
KENVAR_EXPORT u32 InnerProductPhysicalState_process_f(_InnerProductPhysicalStateDataType_f* scorer, i16 s,
                                                      const float* terms, float* score);
// align8(2 P) + align8(4 P).
KENVAR_EXPORT u32 PhysicalState_get_size_f(const _TBX_UserPhysicalStateType_FEx* section);
KENVAR_EXPORT u32 PhysicalState_init_f(_PhysicalStateDataType_f* scorer, const _TBX_UserPhysicalStateType_FEx* section,
                                       void* arena);
KENVAR_EXPORT u32 PhysicalState_reinit_f(_PhysicalStateDataType_f* scorer);
// frame: 40 floats (the 40th 0).
KENVAR_EXPORT u32 PhysicalState_process_f(_PhysicalStateDataType_f* scorer, i16 s, const float* frame, float* score);

}  // extern "C"

namespace gmm {

// The extended feature prepared once per frame for the vector kernels: each term t split into
// hi x 65536 + lo with both halves 16-bit, so that a row dot product is two 16-bit
// multiply-add streams. split is false when some term's high half does not fit 16 bits (only
// a hand-made feature can do that); the kernels then take the plain 64-bit loop.
struct PreparedFeature {
  alignas(32) i16 hi[GMM_EXTENDED_TERMS];
  alignas(32) i16 lo[GMM_EXTENDED_TERMS];
  alignas(32) i32 terms[GMM_EXTENDED_TERMS];  // natural order
  bool split;
};
// From 39 Q11 features (terms x^2, x << 11, 1.0, 0).
void prepare_frame(const i16* frame, PreparedFeature* out);
// From an extended feature in the exchanged order of InnerProductPhysicalState_compute_sqrfeature.
void prepare_terms(const i32* exchanged, PreparedFeature* out);

// The cached score of a state; 1 for s outside 0..P-1.
u32 inner_product_score(_InnerProductPhysicalStateDataType* scorer, i64 s, const PreparedFeature& f, i16* score);
u32 inner_product_score_f(_InnerProductPhysicalStateDataType_f* scorer, i64 s, const float* terms, float* score);
// Computes every state not computed in this frame (several states' rows at a time).
void score_all_states_f(_InnerProductPhysicalStateDataType_f* scorer, const float* terms);
u32 diagonal_score(_PhysicalStateDataType* scorer, i64 s, const i16* frame, i16* score);
u32 diagonal_score_f(_PhysicalStateDataType_f* scorer, i64 s, const float* frame, float* score);

}  // namespace gmm
