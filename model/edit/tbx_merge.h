// Merging two version-5 keyword models A and B into a third, C.
//
// C starts as a deep copy of A; B's keywords that A does not have are appended with their states,
// keyword physical states, filler state and UBM; B's users are registered; B's active (keyword,
// user) pairs are added with their user and impostor GMMs, update counters and thresholds. A
// keyword or a pair that both models have is kept once when equal; a keyword of the same name
// with other data gives 18, a pair present in both gives 15. Nothing merged gives 19. A and B
// are only read; new arrays go to C's allocation list through the field setters.
//
//   _TBX_ModelType* c = tbx_model_create(5);
//   u32 rc = tbx_model_merger(a, b, c);   // 0, or a codec code; on failure destroy c
//   ...
//   tbx_model_destroy(c);
//
// The merge is planned on a draft and installed into C once it has succeeded: after a failure C
// holds nothing of it (destroy it all the same). Indexes read from A, B or C are checked where
// they are used: one outside its array, a merged index that no longer fits its field, or a result
// the format cannot hold (a duration-score index of 16384 or more, a body past 1,000,000 bytes),
// gives 9. Index arguments outside the model give 8.
#pragma once

#include "kenvar/kenvar_export.h"
#include "tbx/tbx_model.h"

extern "C" {

// 7 for a null model; 1 when A's and B's versions differ; C's version := A's; 1 when it is not 5;
// else tbx_model_merger_v5.
KENVAR_EXPORT u32 tbx_model_merger(const _TBX_ModelType* a, const _TBX_ModelType* b, _TBX_ModelType* c);

// 1 when A's and B's versions differ; else C's version := A's and 0.
KENVAR_EXPORT u32 tbx_model_global_header_merger(const _TBX_GlobalHeaderType* a, const _TBX_GlobalHeaderType* b,
                                   _TBX_GlobalHeaderType* c);

// The merge into an empty version-5 model C. 9 when A or B is an ensemble model (before C is
// touched), 2 when A, B or C is not version 5. Results: 0; 1 configuration or dimension mismatch,
// no memory, or a comparator's index error; 12 and 13 names missing in C; 15 a pair in both
// models (see the keyword step: a matched keyword's pair that C already has is refused even when
// equal); 18 two different keywords of one name; 19 nothing merged, and also a matched keyword
// when either model has no users or either keyword has no active pair; setter codes pass through.
KENVAR_EXPORT u32 tbx_model_merger_v5(const _TBX_ModelType* a, const _TBX_ModelType* b, _TBX_ModelType* c);

// Appends keyword j of B to C with everything that belongs to it. 1 when the feature kinds,
// keyword sensitivity levels, forgetting factors or checkpoint units differ.
KENVAR_EXPORT u32 tbx_model_merge_keyword_v5(_TBX_ModelType* c, const _TBX_ModelType* b, u16 j);

// Adds the pair (keyword kc, user uc) to C with the data of B's pair of active index b_active:
// copies of its user and impostor GMMs, its update counter and threshold row. 15 when the pair
// is already active in C; 1 when the user sensitivity levels differ.
KENVAR_EXPORT u32 tbx_model_merge_active_user_v5(_TBX_ModelType* c, u16 kc, u16 uc, const _TBX_ModelType* b, u16 b_active);

// Inserts copies of B's user physical states su and si into C, after the states that C's pairs
// and UBMs of keywords up to kc use; every later index in C's per-user and per-impostor lists
// grows by 2. Stores the new indexes (x, x + 1). 1 when the user-state dimensions differ.
KENVAR_EXPORT u32 tbx_model_insert_user_physical_state_v5(_TBX_ModelType* c, u16 kc, const _TBX_ModelType* b, u16 su, u16 si,
                                            u16* out_user, u16* out_impostor);

// Appends a copy of B's keyword (user) physical state to C and stores its index in C. 1 when
// the dimensions differ; 5 when a count would pass 65535.
KENVAR_EXPORT u32 tbx_model_merge_inner_physical_state_v5(_TBX_ModelType* c, const _TBX_ModelType* b, u16 state, u16* out);
KENVAR_EXPORT u32 tbx_model_merge_physical_state_v5(_TBX_ModelType* c, const _TBX_ModelType* b, u16 state, u16* out);

// Overwrites the Gaussians of C's user state i with as many Gaussians (C's count of state i) of
// B's user state j onwards. 1 when the dimensions differ or memory runs out.
KENVAR_EXPORT u32 tbx_model_update_user_physical_states_v5(_TBX_ModelType* c, u16 i, const _TBX_ModelType* b, u16 j);

// Comparators of a part of one model with a part of another: 0 equal, 1 different, 0xFFFFFFFF an
// index out of range or a name walk off its area.
KENVAR_EXPORT u32 tbx_model_inner_physical_state_comparator_v5(const _TBX_ModelType* m1, u16 i, const _TBX_ModelType* m2, u16 j);
KENVAR_EXPORT u32 tbx_model_physical_state_comparator_v5(const _TBX_ModelType* m1, u16 i, const _TBX_ModelType* m2, u16 j);
// Pairs by active index: same user name, equal user GMMs, equal impostor GMMs.
KENVAR_EXPORT u32 tbx_model_active_user_comparator_v5(const _TBX_ModelType* m1, u16 a, const _TBX_ModelType* m2, u16 b);
KENVAR_EXPORT u32 tbx_model_keyword_comparator_v5(const _TBX_ModelType* m1, u16 i, const _TBX_ModelType* m2, u16 j);

}  // extern "C"

inline constexpr u32 TBX_COMPARE_EQUAL = 0;
inline constexpr u32 TBX_COMPARE_DIFFERENT = 1;
inline constexpr u32 TBX_COMPARE_OUT_OF_RANGE = 0xFFFFFFFFu;
