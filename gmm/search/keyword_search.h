// Keyword search: per feature frame, score the keyword physical states, advance a
// duration-explicit Viterbi search over the states of the enabled keywords, keep a cumulative
// filler score per keyword in a ring, and decide per keyword whether the best path ending in
// one of its end states is a detection (confidence above the keyword's threshold at its level,
// path long enough). A rejection hold blocks a keyword while the filler explains the speech
// much better; scores are rebased periodically to stay inside 32 bits.
//
// Fixed build (no suffix) over the version-5 model, float build (_f) over the FEx model; the
// same record layout, arena order and steps. Everything lives in the caller's arena:
//
//   u32 size = 0;
//   MultipleKeywordDetection_get_size(&v5.configuration, &v5.keyword_model,
//                                     &v5.keyword_physical_state, enable, &size);  // 0, 4 or 6
//   std::vector<u64> arena(size / 8);
//   _MultipleKeywordDetectionDataType ks;
//   MultipleKeywordDetection_init(&ks, &v5.configuration, &v5.keyword_model,
//                                 &v5.keyword_physical_state, enable, sensitivity, arena.data());
//   for each normalised frame (39 x i16, Q11):
//     if (MultipleKeywordDetection_process(&ks, frame, 0) == 0 && ks.result.detected) ...
//
// A model is checked once, by the size query and by init (gmm/model_check.h), and refused with
// 6; the size query never writes the model. Sensitivities are clamped to the last level (99).
#pragma once

#include <cstddef>

#include "gmm/search/detection_result_types.h"
#include "gmm/search/model_check.h"
#include "gmm/search/physical_state_score.h"
#include "kenvar/kenvar_export.h"
#include "tbx/tbx_fex.h"
#include "tbx/tbx_model.h"

namespace gmm::keyword_search {
// Results of the keyword search, both builds.
enum Result : u32 { kOk = 0, kRefused = 1, kNullArgument = model_check::kNullArgument, kBadModel = model_check::kBadModel };
}  // namespace gmm::keyword_search

struct _MultipleKeywordDetectionDataType {
  const _TBX_ConfigurationTypeV5* configuration;
  const _TBX_KeywordModelTypeV5* keyword_model;
  u16* threshold_levels;  // [K] level index into each keyword's threshold row
  u8* enable;             // [K] copy of the enable bytes
  u8* reachable;          // [S]
  i16 num_states;         // S
  i16 num_fillers;        // F (= K)
  i16 ring_length;        // D, the largest maximum decision length
  i16 min_decision_length;
  i16 num_end_states;     // E
  u16* end_state_keyword; // [E]
  u8* state_keyword;      // [S]
  i32* slot_scores;       // [T]
  u16* first_slot;        // [S]
  i32** rings;            // [F] rings of D cumulative filler scores
  u16* slot_lengths;      // [T]
  u32 frames_processed;
  u32 frames_since_rebase;
  i16 ring_position;
  i16* hold;              // [K] rejection hold counts
  i32* filler_sums;       // [F]
  i32* span_means;        // [K]
  u16* filler_counts;     // [F]
  _InnerProductPhysicalStateDataType scorer;
  _MultipleKeywordDetectionResultType result;
};

struct _MultipleKeywordDetectionDataType_f {
  const _TBX_ConfigurationType_FEx* configuration;
  const _TBX_KeywordModelType_FEx* keyword_model;
  u16* threshold_levels;
  u8* enable;
  u8* reachable;
  i16 num_states;
  i16 num_fillers;
  i16 ring_length;
  i16 min_decision_length;
  i16 num_end_states;
  u16* end_state_keyword;
  u8* state_keyword;
  float* slot_scores;
  u16* first_slot;
  float** rings;
  u16* slot_lengths;
  u32 frames_processed;
  u32 frames_since_rebase;
  float rebase_offset;  // accumulated
  i16 ring_position;
  i16* hold;
  float* filler_sums;
  float* span_means;
  u16* filler_counts;
  _InnerProductPhysicalStateDataType_f scorer;
  _MultipleKeywordDetectionResultType_f result;
};

// Layout of the record (the engine embeds it); the members that the shared functions read sit at
// the same offsets in both builds.
#define GMM_SEARCH_OFFSET(member, at)                                       \
  static_assert(offsetof(_MultipleKeywordDetectionDataType, member) == at && \
                offsetof(_MultipleKeywordDetectionDataType_f, member) == at)
GMM_SEARCH_OFFSET(configuration, 0);
GMM_SEARCH_OFFSET(threshold_levels, 16);
GMM_SEARCH_OFFSET(enable, 24);
GMM_SEARCH_OFFSET(num_states, 40);
GMM_SEARCH_OFFSET(num_end_states, 48);
GMM_SEARCH_OFFSET(end_state_keyword, 56);
GMM_SEARCH_OFFSET(rings, 88);
GMM_SEARCH_OFFSET(frames_processed, 104);
GMM_SEARCH_OFFSET(hold, 120);
GMM_SEARCH_OFFSET(filler_counts, 144);
GMM_SEARCH_OFFSET(scorer, 152);
GMM_SEARCH_OFFSET(result, 176);
#undef GMM_SEARCH_OFFSET
static_assert(offsetof(_MultipleKeywordDetectionDataType, ring_position) == 112);
static_assert(offsetof(_MultipleKeywordDetectionDataType_f, rebase_offset) == 112 &&
              offsetof(_MultipleKeywordDetectionDataType_f, ring_position) == 116);
static_assert(sizeof(_MultipleKeywordDetectionDataType) == 192 && sizeof(_MultipleKeywordDetectionDataType_f) == 192);

extern "C" {

// ---- Fixed build -------------------------------------------------------------------------

// Arena bytes for the keyword search with these enable bytes (u8[K]): 4 for a null pointer,
// 6 for a model the detector refuses, else 0. Never writes the model.
KENVAR_EXPORT u32 MultipleKeywordDetection_get_size(const _TBX_ConfigurationTypeV5* configuration,
                                                    const _TBX_KeywordModelTypeV5* keyword_model,
                                                    const _TBX_KeywordPhysicalStateTypeV5* physical_states,
                                                    const u8* enable, u32* size);
// Lays out the arena (8-byte aligned, get_size bytes), clamps the sensitivities (u8[K]) in
// place, computes maps, reachability and slots, and resets: 4 null configuration or model,
// 6 refused model, 1 any other refused argument, else 0.
KENVAR_EXPORT u32 MultipleKeywordDetection_init(_MultipleKeywordDetectionDataType* state,
                                                const _TBX_ConfigurationTypeV5* configuration,
                                                const _TBX_KeywordModelTypeV5* keyword_model,
                                                const _TBX_KeywordPhysicalStateTypeV5* physical_states,
                                                const u8* enable, u8* sensitivity, void* arena);
KENVAR_EXPORT u32 MultipleKeywordDetection_reinit(_MultipleKeywordDetectionDataType* state);
// Resets one keyword's paths, ring and filler statistics; 1 for a keyword outside 0..K-1.
KENVAR_EXPORT u32 MultipleKeywordDetection_reinit_perKW(_MultipleKeywordDetectionDataType* state, u16 keyword);
// One frame of 39 Q11 features; reuse 1 keeps the previous frame's state scores. 1 when a
// state score fails or saturates (nothing advances), else 0.
KENVAR_EXPORT u32 MultipleKeywordDetection_process(_MultipleKeywordDetectionDataType* state, const i16* frame,
                                                   i16 reuse);
KENVAR_EXPORT u32 MultipleKeywordDetection_search(_MultipleKeywordDetectionDataType* state);
// Fills header->detected and the K entries header->entries points to.
KENVAR_EXPORT u32 MultipleKeywordDetection_update_result(_MultipleKeywordDetectionDataType* state,
                                                         _MultipleKeywordDetectionResultType* header);
KENVAR_EXPORT u32 MultipleKeywordDetection_compute_confidence(_MultipleKeywordDetectionDataType* state, i32 path_span,
                                                              i32 filler_span, i16 length, i16* confidence);
KENVAR_EXPORT u32 MultipleKeywordDetection_update_rejection_result(_MultipleKeywordDetectionDataType* state);
// Adds a score to a filler's running sum; 1 for a filler outside 0..F-1.
KENVAR_EXPORT u32 MultipleKeywordDetection_update_rejection(_MultipleKeywordDetectionDataType* state, i16 value,
                                                            i16 filler);
// *all_held = 1 when every enabled keyword is held (also when none is enabled). Shared with the
// float build.
KENVAR_EXPORT u32 MultipleKeywordDetection_check_rejection(_MultipleKeywordDetectionDataType* state, u8* all_held);
KENVAR_EXPORT u32 MultipleKeywordDetection_rebase(_MultipleKeywordDetectionDataType* state);
// 1 for a keyword outside 0..K-1.
KENVAR_EXPORT u32 MultipleKeywordDetection_extract_target_threshold(_MultipleKeywordDetectionDataType* state,
                                                                    i16 keyword, u16* threshold);
// The ring value of the state's keyword at a ring position; 1 for a state or position out of range.
KENVAR_EXPORT u32 MultipleKeywordDetection_get_filler_score(_MultipleKeywordDetectionDataType* state, i16 s,
                                                            i32 position, i32* value);
// Copies the 16-byte result header. Shared with the float build.
KENVAR_EXPORT u32 MultipleKeywordDetection_get_result(_MultipleKeywordDetectionDataType* state,
                                                      _MultipleKeywordDetectionResultType* out);
// Reachability backwards from the end states of the enabled keywords into flags (u8[S]). One
// pass over the states in descending order (predecessors come first in a checked model), so the
// work stack is not used. Shared with the float build.
KENVAR_EXPORT u32 MultipleKeywordDetection_travel_nodes(i16 num_states, const _TBX_ConfigurationTypeV5* configuration,
                                                        const _TBX_KeywordModelTypeV5* keyword_model, const u8* enable,
                                                        u32* stack, u8* flags);
// The same marked in the top two bits of the state records' first-duration-score fields
// (pending, reached); clear them with travel_model_rollback. Shared with the float build.
KENVAR_EXPORT u32 MultipleKeywordDetection_travel_nodes_no_stack(i16 num_states,
                                                                 const _TBX_ConfigurationTypeV5* configuration,
                                                                 _TBX_KeywordModelTypeV5* keyword_model,
                                                                 const u8* enable);
// Clears the two mark bits of the first num_states records (at most the model's state count).
KENVAR_EXPORT u32 MultipleKeywordDetection_travel_model_rollback(i16 num_states, _TBX_KeywordModelTypeV5* keyword_model);

// ---- Float build -------------------------------------------------------------------------

KENVAR_EXPORT u32 MultipleKeywordDetection_get_size_f(const _TBX_ConfigurationType_FEx* configuration,
                                                      const _TBX_KeywordModelType_FEx* keyword_model,
                                                      const _TBX_KeywordPhysicalStateType_FEx* physical_states,
                                                      const u8* enable, u32* size);
KENVAR_EXPORT u32 MultipleKeywordDetection_init_f(_MultipleKeywordDetectionDataType_f* state,
                                                  const _TBX_ConfigurationType_FEx* configuration,
                                                  const _TBX_KeywordModelType_FEx* keyword_model,
                                                  const _TBX_KeywordPhysicalStateType_FEx* physical_states,
                                                  const u8* enable, u8* sensitivity, void* arena);
KENVAR_EXPORT u32 MultipleKeywordDetection_reinit_f(_MultipleKeywordDetectionDataType_f* state);
// One frame of 39 float features.
KENVAR_EXPORT u32 MultipleKeywordDetection_process_f(_MultipleKeywordDetectionDataType_f* state, const float* frame,
                                                     i16 reuse);
KENVAR_EXPORT u32 MultipleKeywordDetection_search_f(_MultipleKeywordDetectionDataType_f* state);
KENVAR_EXPORT u32 MultipleKeywordDetection_update_result_f(_MultipleKeywordDetectionDataType_f* state,
                                                           _MultipleKeywordDetectionResultType_f* header);
KENVAR_EXPORT u32 MultipleKeywordDetection_compute_confidence_f(_MultipleKeywordDetectionDataType_f* state, i16 length,
                                                                float* confidence, float path_span, float filler_span);
KENVAR_EXPORT u32 MultipleKeywordDetection_update_rejection_result_f(_MultipleKeywordDetectionDataType_f* state);
KENVAR_EXPORT u32 MultipleKeywordDetection_update_rejection_f(_MultipleKeywordDetectionDataType_f* state, i16 filler,
                                                              float value);
KENVAR_EXPORT u32 MultipleKeywordDetection_check_rejection_f(_MultipleKeywordDetectionDataType_f* state, u8* all_held);
KENVAR_EXPORT u32 MultipleKeywordDetection_rebase_f(_MultipleKeywordDetectionDataType_f* state);
KENVAR_EXPORT u32 MultipleKeywordDetection_extract_target_threshold_f(_MultipleKeywordDetectionDataType_f* state,
                                                                      i16 keyword, float* threshold);
KENVAR_EXPORT u32 MultipleKeywordDetection_get_filler_score_f(_MultipleKeywordDetectionDataType_f* state, i16 s,
                                                              i32 position, float* value);
KENVAR_EXPORT u32 MultipleKeywordDetection_get_result_f(_MultipleKeywordDetectionDataType_f* state,
                                                        _MultipleKeywordDetectionResultType_f* out);
KENVAR_EXPORT u32 MultipleKeywordDetection_travel_nodes_f(i16 num_states,
                                                          const _TBX_ConfigurationType_FEx* configuration,
                                                          const _TBX_KeywordModelType_FEx* keyword_model,
                                                          const u8* enable, u32* stack, u8* flags);
KENVAR_EXPORT u32 MultipleKeywordDetection_travel_nodes_no_stack_f(i16 num_states,
                                                                   const _TBX_ConfigurationType_FEx* configuration,
                                                                   _TBX_KeywordModelType_FEx* keyword_model,
                                                                   const u8* enable);

}  // extern "C"
