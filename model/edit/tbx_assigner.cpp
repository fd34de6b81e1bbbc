// Deep copy of a version-5 keyword model through the array setters.
#include "model/edit/tbx_assigner.h"

#include <cstdlib>
#include <cstring>

#include "model/edit/tbx_edit_util.h"
#include "model/keyword/tbx_layout.h"

using namespace tbx_layout;

namespace {

using tbx_edit::ArrayInstall;
using tbx_edit::SetterRun;

// Sets Gaussian rows from padded source rows as compact rows (no row padding), through a
// temporary heap copy.
u32 set_compact_rows(_TBX_ModelType* dst, u32 id, const kv::le_i16* rows, u64 gaussians, u64 dim) {
  // Source rows start every align4(dim) entries, while the copy packs them dim entries apart. With
  // dim 13 and a stride of 16, row 1 is read from entry 16 and written at byte 26 of tmp; the
  // three padding entries are dropped.
  const u64 pad = align4(dim);
  const u64 n = gaussians * dim;
  // n counts 16-bit entries, so the buffer takes n * 2 bytes. malloc(0) may return null, which the
  // next line would report as a failure; asking for one byte keeps a model without Gaussians out
  // of that path.
  auto* tmp = static_cast<u8*>(std::malloc(n == 0 ? 1 : n * 2));
  if (tmp == nullptr) return TBX_FAILURE;
  for (u64 g = 0; g < gaussians; ++g) copy_bytes(tmp + g * dim * 2, rows + g * pad, dim * 2);
  // The length handed over is in entries, not bytes, although tmp is a byte pointer.
  const u32 rc = SetterRun{dst}.array(id, tmp, n).rc;
  // tmp ends here whether or not the setter succeeded, so the destination must hold its own copy
  // by now and never this pointer.
  std::free(tmp);
  return rc;
}

}  // namespace

extern "C" {

// Plain struct assignment, which cannot fail; the result code is there so that the function fits
// the step table in tbx_model_assigner_v5.
u32 tbx_model_assigner_header_v5(const _TBX_ModelType* src, _TBX_ModelType* dst) {
  dst->v5.header = src->v5.header;
  return TBX_SUCCESS;
}

u32 tbx_model_assigner_configuration_v5(const _TBX_ModelType* src, _TBX_ModelType* dst) {
  dst->v5.configuration = src->v5.configuration;
  return TBX_SUCCESS;
}

// The scalars, counts included, are written straight into the destination before the setters run
// on it. The Gaussian counts go in as one entry per state; the parameter rows, padded in the
// source, go through set_compact_rows.
u32 tbx_model_assigner_keyword_physical_state_v5(const _TBX_ModelType* src, _TBX_ModelType* dst) {
  const _TBX_KeywordPhysicalStateTypeV5& s = src->v5.keyword_physical_state;
  _TBX_KeywordPhysicalStateTypeV5& d = dst->v5.keyword_physical_state;
  d.keyword_physical_state_magic_number = s.keyword_physical_state_magic_number;
  d.num_keyword_physical_states = s.num_keyword_physical_states;
  d.num_keyword_physical_states_total_gaussian = s.num_keyword_physical_states_total_gaussian;
  d.num_keyword_physical_states_dimension = s.num_keyword_physical_states_dimension;
  const u32 rc =
      SetterRun{dst}
          .array(TBX_ID_KEYWORD_GAUSS_COUNTS, s.keyword_physical_state_gauss_offset, s.num_keyword_physical_states)
          .rc;
  if (rc != TBX_SUCCESS) return rc;
  return set_compact_rows(dst, TBX_ID_KEYWORD_PARAMS, s.keyword_physical_state_inner_product_params,
                          s.num_keyword_physical_states_total_gaussian, s.num_keyword_physical_states_dimension);
}

u32 tbx_model_assigner_user_physical_state_v5(const _TBX_ModelType* src, _TBX_ModelType* dst) {
  const _TBX_UserPhysicalStateTypeV5& s = src->v5.user_physical_state;
  _TBX_UserPhysicalStateTypeV5& d = dst->v5.user_physical_state;
  d.user_physical_state_magic_number = s.user_physical_state_magic_number;
  d.num_user_physical_states = s.num_user_physical_states;
  d.num_user_physical_states_total_gaussian = s.num_user_physical_states_total_gaussian;
  d.num_user_physical_states_dimension = s.num_user_physical_states_dimension;
  // The row loops multiply these, so they are widened to 64 bits first.
  const u64 gu = s.num_user_physical_states_total_gaussian, du = s.num_user_physical_states_dimension;
  u32 rc = SetterRun{dst}
               .array(TBX_ID_USER_GAUSS_COUNTS, s.user_physical_state_gauss_offset, s.num_user_physical_states)
               .array(TBX_ID_USER_WEIGHTS, s.user_physical_state_weight_gconst, gu)
               .rc;
  // Means and inverse variances are both gu rows of du entries, padded in the source. Each is
  // installed only if everything before it succeeded, so rc keeps the first failing code.
  if (rc == TBX_SUCCESS) rc = set_compact_rows(dst, TBX_ID_USER_MEANS, s.user_physical_state_means, gu, du);
  if (rc == TBX_SUCCESS) rc = set_compact_rows(dst, TBX_ID_USER_INVVAR, s.user_physical_state_invvar, gu, du);
  return rc;
}

u32 tbx_model_assigner_keywrod_model_v5(const _TBX_ModelType* src, _TBX_ModelType* dst) {
  const _TBX_KeywordModelTypeV5& s = src->v5.keyword_model;
  _TBX_KeywordModelTypeV5& d = dst->v5.keyword_model;
  d.keyword_model_magic_number = s.keyword_model_magic_number;
  d.keyword_model_keyword_spells_bytes = s.keyword_model_keyword_spells_bytes;
  d.keyword_model_check_point_unit_frame_length = s.keyword_model_check_point_unit_frame_length;
  d.keyword_model_user_defined_keyword_bit_flags = s.keyword_model_user_defined_keyword_bit_flags;

  // Every length below comes from the source's counts; the destination's own count arrays are
  // replaced only by the run at the end.
  const KeywordModelCounts c = keyword_model_counts(&src->v5);
  // The spell area is rebuilt from the spells proper: their lengths must stay inside it.
  const u64 spell_bytes = sum_u16(s.keyword_model_keyword_spell_lengths, c.k);
  // Only the bytes the lengths cover are passed on: lengths 5 and 7 in a 16-byte area give 12
  // bytes, and in a 10-byte area they are refused before any array of this step is installed.
  if (spell_bytes > c.s) return TBX_BAD_MODEL;
  // Order matters: each per-keyword count array comes before the list it sizes, such as the state
  // counts before the states and the filler counts before the filler entries. Thresholds hold c.lk
  // values per keyword, so 2 keywords with 3 levels give 6.
  const ArrayInstall sets[] = {
      {TBX_ID_MIN_DECISION_LENGTHS, s.keyword_model_minimum_decision_lengths, c.k},
      {TBX_ID_MAX_DECISION_LENGTHS, s.keyword_model_maximum_decision_lengths, c.k},
      {TBX_ID_KEYWORD_SPELLS, s.keyword_model_keyword_spells, spell_bytes},
      {TBX_ID_LOCALE_IDS, s.keyword_model_locale_id_per_keywords, c.k},
      {TBX_ID_KEYWORD_THRESHOLDS, s.keyword_model_keyword_thresholds, c.k * c.lk},
      {TBX_ID_REJECTION_CONFIDENCE, s.keyword_model_rejection_confidence_thresholds, c.k},
      {TBX_ID_NUM_STATES, s.keyword_model_number_states_per_keywords, c.k},
      {TBX_ID_NUM_PREV_STATES, s.keyword_model_number_prev_states_per_keywords, c.k},
      {TBX_ID_NUM_DURATION_SCORES, s.keyword_model_number_duration_scores_per_keywords, c.k},
      {TBX_ID_NUM_END_STATES, s.keyword_model_number_end_states_per_keywords, c.k},
      {TBX_ID_NUM_CHECKPOINTS, s.keyword_model_number_checkpoint_per_keywords, c.k},
      {TBX_ID_STATES, s.keyword_model_states_per_keywords, c.ss},
      {TBX_ID_PREV_STATES, s.keyword_model_prev_states_per_keywords, c.sp},
      {TBX_ID_DURATION_SCORES, s.keyword_model_duration_scores, c.sd},
      {TBX_ID_END_STATES, s.keyword_model_end_states, c.se},
      {TBX_ID_CHECKPOINTS, s.keyword_model_checkpoints, c.sc},
      {TBX_ID_REJECTION_FILLER, s.keyword_model_rejection_filler_thresholds, c.k},
      {TBX_ID_NUM_FILLER_STATES, s.keyword_model_number_filler_state_per_keyword, c.k},
      {TBX_ID_FILLER_STATES, s.keyword_model_number_physical_states_index_for_filler, c.sf},
      {TBX_ID_KEYWORD_ENDS, s.keyword_model_keyword_ends_per_keywords, c.k},
      {TBX_ID_THRESHOLD_SEEDS, s.keyword_model_user_threshold_seeds_per_keywords, c.k},
      {TBX_ID_REJECTION_WINDOW, s.keyword_model_rejection_window_size, c.k},
  };
  return SetterRun{dst}.arrays(sets).rc;
}

u32 tbx_model_assigner_user_model_v5(const _TBX_ModelType* src, _TBX_ModelType* dst) {
  const _TBX_UserModelTypeV5& s = src->v5.user_model;
  _TBX_UserModelTypeV5& d = dst->v5.user_model;
  d.user_model_magic_number = s.user_model_magic_number;
  d.user_model_keyword_spells_bytes = s.user_model_keyword_spells_bytes;

  const UserModelCounts c = user_model_counts(&src->v5);
  // The same bound as for the keyword spells: the summed name lengths must fit the source's area,
  // and bytes past the sum are left out.
  const u64 name_bytes = sum_u16(s.user_model_keyword_spell_lengths, c.u);
  if (name_bytes > c.su) return TBX_BAD_MODEL;
  // The association matrix has c.u rows of c.k entries, and its sum sizes the per-user list: rows
  // 1 0 1 and 0 1 0 give 3 indices. The impostor matrix has one row more than there are users, so
  // 2 users and 3 keywords give 9 entries. Both matrices precede their lists.
  const ArrayInstall sets[] = {
      {TBX_ID_UPDATE_COUNTERS, s.user_model_update_counters, c.a},
      {TBX_ID_USER_THRESHOLDS, s.user_model_thresholds, c.a * c.lu},
      {TBX_ID_USER_NAMES, s.user_model_keyword_spells, name_bytes},
      {TBX_ID_ASSOCIATION, s.user_model_num_user_state_per_keyword, c.u * c.k},
      {TBX_ID_PER_USER_STATES, s.user_model_user_physical_state_index_per_user,
       sum_u16(s.user_model_num_user_state_per_keyword, c.u * c.k)},
      {TBX_ID_IMPOSTOR_MATRIX, s.user_model_num_impostor_state_per_keyword, (c.u + 1) * c.k},
      {TBX_ID_PER_IMPOSTOR_STATES, s.user_model_user_physical_state_index_per_impostor, c.i},
  };
  return SetterRun{dst}.arrays(sets).rc;
}

u32 tbx_model_assigner_v5(const _TBX_ModelType* src, _TBX_ModelType* dst) {
  // Header and configuration come first, so the destination already carries the source's
  // configuration when the array steps call setters on it.
  u32 (*const steps[])(const _TBX_ModelType*, _TBX_ModelType*) = {
      tbx_model_assigner_header_v5,
      tbx_model_assigner_configuration_v5,
      tbx_model_assigner_keyword_physical_state_v5,
      tbx_model_assigner_user_physical_state_v5,
      tbx_model_assigner_keywrod_model_v5,
      tbx_model_assigner_user_model_v5,
  };
  for (auto step : steps) {
    const u32 rc = step(src, dst);
    // Nothing is rolled back: after a failure the destination keeps what the earlier steps, and
    // part of this one, wrote, so it is not a usable copy.
    if (rc != TBX_SUCCESS) return rc;
  }
  return TBX_SUCCESS;
}

u32 tbx_model_assigner(const _TBX_ModelType* src, _TBX_ModelType* dst) {
  if (src == nullptr || dst == nullptr) return TBX_FAILURE;
  // The steps go straight to the v5 view of both models without checking null or version, so a
  // caller that bypasses this function must ensure both itself.
  if (src->global_header_model_version != 5 || dst->global_header_model_version != 5) return TBX_FAILURE;
  return tbx_model_assigner_v5(src, dst);
}

}  // extern "C"
