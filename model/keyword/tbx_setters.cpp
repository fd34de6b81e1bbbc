// Field setters by id and their tables.
#include "model/keyword/tbx_setters.h"

#include <cstring>

#include "model/keyword/tbx_layout.h"
#include "model/keyword/tbx_memory.h"

using namespace tbx_layout;

namespace {

// Writes fields of a keyword model through setters chosen by numeric id. Value setters copy a
// fixed number of bytes straight into a field. Array setters work out the expected element count
// from counts already in the model, copy the data into a new block on the view's list and only
// then repoint the field. The two dispatch functions at the end check the model version, scan
// constant tables for the id and pass back the setter's result. Because array setters read the
// model as it stands, counts and count arrays have to be in place before the arrays they size.
template <typename T>
void set_scalar(T* field, const void* value) {
  // A byte copy puts no alignment demand on value and converts nothing: the caller supplies
  // sizeof(T) readable bytes already in the field's stored form. A one-byte variable passed for a
  // two-byte field would be read past its end.
  std::memcpy(field, value, sizeof(T));
}

// Copies n elements of `elem` bytes into a new block of `stored` elements (zero-filled beyond n)
// on the view's list and points *field at it.
template <typename Ptr>
u32 install(_TBX_ModelTypeV5* v, Ptr* field, const void* data, u64 n, u64 stored, u64 elem) {
  // Null data with n = 0 goes on to the allocation, so an empty array is installed as a block too.
  if (data == nullptr && n != 0) return TBX_NULL_ARGUMENT;
  // The block that the field pointed to before is not released here; it merely stops being
  // referenced by the field.
  void* block = tbx_malloc(v, stored * elem);
  if (block == nullptr) return TBX_FAILURE;
  // Only the tail is cleared, because the copy below covers the rest. With n = 3, stored = 4 and
  // elem = 4, bytes 12 to 15 become zero.
  if (stored > n) std::memset(static_cast<u8*>(block) + n * elem, 0, (stored - n) * elem);
  // The field still points at its former array during the copy, and every earlier return leaves it
  // so. Since that array is not freed, data may even be the array now installed.
  copy_bytes(block, data, n * elem);
  *field = static_cast<Ptr>(block);
  return TBX_SUCCESS;
}

// An array whose count must equal `expected`.
template <typename Ptr>
u32 set_exact(_TBX_ModelTypeV5* v, Ptr* field, const void* data, u32 n, u64 expected, u64 elem) {
  // The count is tested before the pointer, so null data with a wrong count reports the mismatch.
  if (n != expected) return TBX_COUNT_MISMATCH;
  // Passing n for both counts means no padding is added.
  return install(v, field, data, n, n, elem);
}

// Gaussian counts (u32): N entries or N rounded up to even; stored padded to even.
u32 set_gauss_counts(_TBX_ModelTypeV5* v, kv::le_u32** field, const void* data, u32 n, u64 states) {
  // Adding one and clearing the low bit rounds up to even: 3 states give 4, and 4 states stay 4.
  const u64 stored = (states + 1) & ~u64{1};
  // When the caller sends the rounded count, the extra entry is copied as given; it is zeroed only
  // when n is the odd state count.
  if (n != states && n != stored) return TBX_COUNT_MISMATCH;
  return install(v, field, data, n, stored, 4);
}

// Gaussian rows (i16): padded rows of align4(D) or compact rows of D, stored padded.
u32 set_rows(_TBX_ModelTypeV5* v, kv::le_i16** field, const void* data, u32 n, u64 gaussians, u64 dim) {
  const u64 pad = align4(dim);
  // For 2 Gaussians with dim = 39 and pad = 40, padded is 80 elements and compact is 78. The u64
  // operands keep the products from being cut to 32 bits before they are compared with n.
  const u64 padded = gaussians * pad, compact = gaussians * dim;
  // This test comes first because both counts are equal when dim needs no padding, and then a
  // plain copy is enough. The padding elements of padded input are kept as the caller sent them.
  if (n == padded) return install(v, field, data, n, n, 2);
  if (n != compact) return TBX_COUNT_MISMATCH;
  // The compact path does not go through install, so it repeats the null check before doing
  // arithmetic on data.
  if (data == nullptr && n != 0) return TBX_NULL_ARGUMENT;
  auto* block = static_cast<u8*>(tbx_malloc(v, padded * 2));
  if (block == nullptr) return TBX_FAILURE;
  // Clearing the whole block up front leaves zeros in the gap at the end of each row, which the
  // row copies never touch.
  std::memset(block, 0, padded * 2);
  for (u64 g = 0; g < gaussians; ++g) {
    // Offsets are in bytes, two per element, and the two sides advance by different strides. With
    // dim = 39 and pad = 40, row 1 is read from byte 78 and written at byte 80, so bytes 78 and 79
    // stay zero.
    copy_bytes(block + g * pad * 2, static_cast<const u8*>(data) + g * dim * 2, dim * 2);
  }
  *field = reinterpret_cast<kv::le_i16*>(block);
  return TBX_SUCCESS;
}

// Names area: `count` NUL-terminated strings in n bytes. `max_area` is the largest area size
// the size field can hold.
u32 set_names(_TBX_ModelTypeV5* v, u64 count, const void* data, u32 n, u64 max_area, kv::le_u16** lengths_field,
              char** names_field, u64* area_out) {
  if (data == nullptr && n != 0) return TBX_NULL_ARGUMENT;
  // The lengths are built in a separate block and handed to the model only at the end, so a names
  // area refused further down leaves the model's fields as they were.
  auto* lengths = static_cast<kv::le_u16*>(tbx_malloc(v, 2 * count));
  if (lengths == nullptr) return TBX_FAILURE;
  // The area size must fit its field (and each length a u16): longer areas do not fit the format.
  const u64 area = align4(n);
  // The limit applies to the aligned size, not to n. It has to come before the scan, because it
  // also guarantees that each length computed there fits 16 bits.
  if (area > max_area) return TBX_COUNT_MISMATCH;
  const u8* bytes = static_cast<const u8*>(data);
  u64 nuls = 0, start = 0;
  // One pass both measures and counts the strings. For the five bytes a, b, NUL, c, NUL the
  // lengths are 3 and 2, each including its terminator.
  for (u64 i = 0; i < n; ++i) {
    if (bytes[i] != 0) continue;
    // The guard stops writes past the end of lengths when there are too many terminators; the
    // surplus is still counted, so the check after the loop rejects the input.
    if (nuls < count) lengths[nuls] = static_cast<u16>(i - start + 1);
    ++nuls;
    start = i + 1;
  }
  // Every zero byte counts as a terminator, so names have to be passed without alignment padding:
  // with count = 1, the bytes a, b, NUL, NUL give two and are refused. Bytes after the last
  // terminator do not change the count; they are stored, but no length covers them.
  if (nuls != count) return TBX_COUNT_MISMATCH;
  auto* names = static_cast<char*>(tbx_malloc(v, area));
  if (names == nullptr) return TBX_FAILURE;
  // Clears the alignment bytes beyond n, which the copy does not reach.
  std::memset(names, 0, area);
  copy_bytes(names, data, n);
  *lengths_field = lengths;
  *names_field = names;
  *area_out = area;
  // The three outputs are written together after the last possible failure, so lengths, names and
  // area always describe the same input.
  return TBX_SUCCESS;
}

// Widening to u64 here makes the products formed by callers 64-bit.
u64 keyword_count(const _TBX_ModelTypeV5* v) { return v->configuration.configuration_number_keywords; }

// A per-keyword count array summed over the current keyword count (the array must hold that
// many entries: see the install-order rule in tbx_setters.h).
u64 per_keyword_sum(const _TBX_ModelTypeV5* v, const kv::le_u16* counts) { return sum_u16(counts, keyword_count(v)); }

}  // namespace

extern "C" {

// ---- Value setters -----------------------------------------------------------------------

#define TBX_GLOBAL_SETTER(name, field)               \
  u32 name(_TBX_ModelType* m, const void* value) {   \
    set_scalar(&m->field, value);                    \
    return TBX_SUCCESS;                              \
  }

// The global setters take the whole model rather than the version 5 view, so they can be used
// before the version is set. Neither they nor the view's value setters below test value for null
// or check its range; tbx_model_set_value does the null test, and direct callers have to pass a
// valid address. Changing a count this way leaves the installed arrays as they are.
TBX_GLOBAL_SETTER(set_global_header_magic_number, global_header_magic_number)
TBX_GLOBAL_SETTER(set_global_header_payload_bytes, global_header_payload_bytes)
TBX_GLOBAL_SETTER(set_global_header_model_version, global_header_model_version)

#undef TBX_GLOBAL_SETTER

#define TBX_VALUE_SETTER(name, field)                          \
  u32 name(_TBX_ModelTypeV5* v, const void* value) {           \
    set_scalar(&v->field, value);                              \
    return TBX_SUCCESS;                                        \
  }

TBX_VALUE_SETTER(set_header_feature_kind_v5, header.header_feature_kind)
TBX_VALUE_SETTER(set_configuration_number_keywords_v5, configuration.configuration_number_keywords)
TBX_VALUE_SETTER(set_configuration_number_users_v5, configuration.configuration_number_users)
TBX_VALUE_SETTER(set_configuration_number_keyword_sensitivity_levels_v5,
                 configuration.configuration_number_keyword_sensitivity_levels)
TBX_VALUE_SETTER(set_configuration_number_user_sensitivity_levels_v5,
                 configuration.configuration_number_user_sensitivity_levels)
TBX_VALUE_SETTER(set_configuration_keyword_gmap_scale_v5, configuration.configuration_keyword_gmap_scale)
TBX_VALUE_SETTER(set_configuration_keyword_gmap_ratio_v5, configuration.configuration_keyword_gmap_ratio)
TBX_VALUE_SETTER(set_configuration_user_gmap_scale_v5, configuration.configuration_user_gmap_scale)
TBX_VALUE_SETTER(set_configuration_user_gmap_ratio_v5, configuration.configuration_user_gmap_ratio)
TBX_VALUE_SETTER(set_configuration_duration_score_scale_v5, configuration.configuration_duration_score_scale)
TBX_VALUE_SETTER(set_configuration_frame_skip_rate_v5, configuration.configuration_frame_skip_rate)
TBX_VALUE_SETTER(set_configuration_max_number_of_processing_frame_v5,
                 configuration.configuration_max_number_of_processing_frame)
TBX_VALUE_SETTER(set_configuration_max_smm_buffer_size_v5, configuration.configuration_max_smm_buffer_size)
TBX_VALUE_SETTER(set_configuration_forgetting_factor_v5, configuration.configuration_forgetting_factor)
TBX_VALUE_SETTER(set_num_keyword_physical_states_v5, keyword_physical_state.num_keyword_physical_states)
TBX_VALUE_SETTER(set_num_keyword_physical_states_total_gaussian_v5,
                 keyword_physical_state.num_keyword_physical_states_total_gaussian)
TBX_VALUE_SETTER(set_num_keyword_physical_states_dimension_v5,
                 keyword_physical_state.num_keyword_physical_states_dimension)
TBX_VALUE_SETTER(set_num_user_physical_states_v5, user_physical_state.num_user_physical_states)
TBX_VALUE_SETTER(set_num_user_physical_states_total_gaussian_v5,
                 user_physical_state.num_user_physical_states_total_gaussian)
TBX_VALUE_SETTER(set_num_user_physical_states_dimension_v5, user_physical_state.num_user_physical_states_dimension)
TBX_VALUE_SETTER(set_keyword_model_check_point_unit_frame_length_v5,
                 keyword_model.keyword_model_check_point_unit_frame_length)
TBX_VALUE_SETTER(set_keyword_model_user_defined_keyword_bit_flags_v5,
                 keyword_model.keyword_model_user_defined_keyword_bit_flags)

#undef TBX_VALUE_SETTER

// ---- Array setters -----------------------------------------------------------------------

u32 set_keyword_physical_state_gauss_offset_v5(_TBX_ModelTypeV5* v, const void* data, u32 n) {
  // Only the number of entries is checked. Their values are not compared with the total Gaussian
  // count held in the model.
  return set_gauss_counts(v, &v->keyword_physical_state.keyword_physical_state_gauss_offset, data, n,
                          v->keyword_physical_state.num_keyword_physical_states);
}
u32 set_keyword_physical_state_inner_product_params_v5(_TBX_ModelTypeV5* v, const void* data, u32 n) {
  const _TBX_KeywordPhysicalStateTypeV5& s = v->keyword_physical_state;
  // Both the Gaussian total and the dimension have to be set first, as their product decides which
  // of the two row layouts n stands for.
  return set_rows(v, &v->keyword_physical_state.keyword_physical_state_inner_product_params, data, n,
                  s.num_keyword_physical_states_total_gaussian, s.num_keyword_physical_states_dimension);
}
u32 set_user_physical_state_gauss_offset_v5(_TBX_ModelTypeV5* v, const void* data, u32 n) {
  return set_gauss_counts(v, &v->user_physical_state.user_physical_state_gauss_offset, data, n,
                          v->user_physical_state.num_user_physical_states);
}
u32 set_user_physical_state_weight_gconst_v5(_TBX_ModelTypeV5* v, const void* data, u32 n) {
  const u64 gu = v->user_physical_state.num_user_physical_states_total_gaussian;
  // Rounds up to a multiple of four: 5 Gaussians are stored as 8 entries of 4 bytes, and 8 stay 8.
  const u64 stored = (gu + 3) & ~u64{3};
  // Only the exact and the fully rounded count pass. For 5 Gaussians, 5 and 8 are accepted while 6
  // and 7 are not.
  if (n != gu && n != stored) return TBX_COUNT_MISMATCH;
  return install(v, &v->user_physical_state.user_physical_state_weight_gconst, data, n, stored, 4);
}
u32 set_user_physical_state_means_v5(_TBX_ModelTypeV5* v, const void* data, u32 n) {
  const _TBX_UserPhysicalStateTypeV5& s = v->user_physical_state;
  // Means and inverse variances are sized by the same two counts, so after either count changes
  // both arrays need installing again.
  return set_rows(v, &v->user_physical_state.user_physical_state_means, data, n,
                  s.num_user_physical_states_total_gaussian, s.num_user_physical_states_dimension);
}
u32 set_user_physical_state_invvar_v5(_TBX_ModelTypeV5* v, const void* data, u32 n) {
  const _TBX_UserPhysicalStateTypeV5& s = v->user_physical_state;
  return set_rows(v, &v->user_physical_state.user_physical_state_invvar, data, n,
                  s.num_user_physical_states_total_gaussian, s.num_user_physical_states_dimension);
}

// Per-keyword arrays: K elements.
#define TBX_PER_KEYWORD_SETTER(name, field, elem)                        \
  u32 name(_TBX_ModelTypeV5* v, const void* data, u32 n) {               \
    return set_exact(v, &v->keyword_model.field, data, n, keyword_count(v), elem); \
  }

// The last argument is the element size in bytes: 2 throughout, except 8 for the keyword ends and
// 32 for the threshold seeds. Several of these arrays are counts that size other arrays further
// down. Replacing one does not touch the array it sizes, so that one has to be installed again
// afterwards.
TBX_PER_KEYWORD_SETTER(set_keyword_model_minimum_decision_lengths_v5, keyword_model_minimum_decision_lengths, 2)
TBX_PER_KEYWORD_SETTER(set_keyword_model_maximum_decision_lengths_v5, keyword_model_maximum_decision_lengths, 2)
TBX_PER_KEYWORD_SETTER(set_keyword_model_locale_id_per_keywords_v5, keyword_model_locale_id_per_keywords, 2)
TBX_PER_KEYWORD_SETTER(set_keyword_model_rejection_confidence_thresholds_v5,
                       keyword_model_rejection_confidence_thresholds, 2)
TBX_PER_KEYWORD_SETTER(set_keyword_model_number_states_per_keywords_v5, keyword_model_number_states_per_keywords, 2)
TBX_PER_KEYWORD_SETTER(set_keyword_model_number_prev_states_per_keywords_v5,
                       keyword_model_number_prev_states_per_keywords, 2)
TBX_PER_KEYWORD_SETTER(set_keyword_model_number_duration_scores_per_keywords_v5,
                       keyword_model_number_duration_scores_per_keywords, 2)
TBX_PER_KEYWORD_SETTER(set_keyword_model_number_end_states_per_keywords_v5,
                       keyword_model_number_end_states_per_keywords, 2)
TBX_PER_KEYWORD_SETTER(set_keyword_model_number_checkpoint_per_keywords_v5,
                       keyword_model_number_checkpoint_per_keywords, 2)
TBX_PER_KEYWORD_SETTER(set_keyword_model_rejection_filler_thresholds_v5, keyword_model_rejection_filler_thresholds, 2)
TBX_PER_KEYWORD_SETTER(set_keyword_model_number_filler_state_per_keyword_v5,
                       keyword_model_number_filler_state_per_keyword, 2)
TBX_PER_KEYWORD_SETTER(set_keyword_model_keyword_ends_per_keywords_v5, keyword_model_keyword_ends_per_keywords, 8)
TBX_PER_KEYWORD_SETTER(set_keyword_model_user_threshold_seeds_per_keywords_v5,
                       keyword_model_user_threshold_seeds_per_keywords, 32)
TBX_PER_KEYWORD_SETTER(set_keyword_model_rejection_window_size_v5, keyword_model_rejection_window_size, 2)

#undef TBX_PER_KEYWORD_SETTER

u32 set_keyword_model_keyword_spells_v5(_TBX_ModelTypeV5* v, const void* data, u32 n) {
  _TBX_KeywordModelTypeV5& m = v->keyword_model;
  u64 area = 0;
  // The limit is 0x7FFF because the byte count is stored in a signed 16-bit field.
  const u32 rc = set_names(v, keyword_count(v), data, n, 0x7FFF, &m.keyword_model_keyword_spell_lengths,
                           &m.keyword_model_keyword_spells, &area);
  // The byte count changes only together with the two pointers, so a refused call leaves all three
  // in step.
  if (rc == TBX_SUCCESS) m.keyword_model_keyword_spells_bytes = static_cast<i16>(area);
  return rc;
}

u32 set_keyword_model_keyword_thresholds_v5(_TBX_ModelTypeV5* v, const void* data, u32 n) {
  const u64 lk = v->configuration.configuration_number_keyword_sensitivity_levels;
  // Without this test zero levels would make the expected count zero, and an empty array would be
  // accepted.
  if (lk == 0) return TBX_NULL_ARGUMENT;
  // One entry per keyword and level: 3 keywords with 5 levels need n = 15.
  return set_exact(v, &v->keyword_model.keyword_model_keyword_thresholds, data, n, keyword_count(v) * lk, 2);
}

// Arrays sized by the sum of one per-keyword count array over the current keyword count; each
// reads only the count array that sizes it.
#define TBX_SUMMED_SETTER(name, field, counts, elem)                                                      \
  u32 name(_TBX_ModelTypeV5* v, const void* data, u32 n) {                                                \
    return set_exact(v, &v->keyword_model.field, data, n, per_keyword_sum(v, v->keyword_model.counts), elem); \
  }

// The sum is taken at the time of the call, so the count array has to be installed already and
// cover the current keyword count. Counts of 2, 0 and 5 require n = 7; a keyword with count 0
// simply adds nothing. The last argument is again the element size in bytes, 8 for states and 16
// for checkpoints, otherwise 2.
TBX_SUMMED_SETTER(set_keyword_model_states_per_keywords_v5, keyword_model_states_per_keywords,
                  keyword_model_number_states_per_keywords, 8)
TBX_SUMMED_SETTER(set_keyword_model_prev_states_per_keywords_v5, keyword_model_prev_states_per_keywords,
                  keyword_model_number_prev_states_per_keywords, 2)
TBX_SUMMED_SETTER(set_keyword_model_duration_scores_v5, keyword_model_duration_scores,
                  keyword_model_number_duration_scores_per_keywords, 2)
TBX_SUMMED_SETTER(set_keyword_model_end_states_v5, keyword_model_end_states,
                  keyword_model_number_end_states_per_keywords, 2)
TBX_SUMMED_SETTER(set_keyword_model_checkpoints_v5, keyword_model_checkpoints,
                  keyword_model_number_checkpoint_per_keywords, 16)
TBX_SUMMED_SETTER(set_keyword_model_number_physical_states_index_for_filler_v5,
                  keyword_model_number_physical_states_index_for_filler, keyword_model_number_filler_state_per_keyword,
                  2)

#undef TBX_SUMMED_SETTER

u32 set_user_model_update_counters_v5(_TBX_ModelTypeV5* v, const void* data, u32 n) {
  // The active count has no value setter of its own. It is written by
  // set_user_model_num_user_state_per_keyword_v5, which therefore has to run before this setter
  // and the thresholds one.
  return set_exact(v, &v->user_model.user_model_update_counters, data, n,
                   v->configuration.configuration_number_active_user_models, 2);
}
u32 set_user_model_thresholds_v5(_TBX_ModelTypeV5* v, const void* data, u32 n) {
  const u64 a = v->configuration.configuration_number_active_user_models;
  const u64 lu = v->configuration.configuration_number_user_sensitivity_levels;
  // One threshold per active user model and user level: 3 active models with 4 levels need n = 12.
  // Unlike the keyword thresholds, zero levels are accepted here with n = 0.
  return set_exact(v, &v->user_model.user_model_thresholds, data, n, a * lu, 2);
}
u32 set_user_model_keyword_spells_v5(_TBX_ModelTypeV5* v, const void* data, u32 n) {
  _TBX_UserModelTypeV5& m = v->user_model;
  u64 area = 0;
  // The byte count field is unsigned here, so the area may reach up to 0xFFFF, and the number of
  // names is the user count rather than the keyword count.
  const u32 rc = set_names(v, v->configuration.configuration_number_users, data, n, 0xFFFF,
                           &m.user_model_keyword_spell_lengths, &m.user_model_keyword_spells, &area);
  if (rc == TBX_SUCCESS) m.user_model_keyword_spells_bytes = static_cast<u16>(area);
  return rc;
}
u32 set_user_model_num_user_state_per_keyword_v5(_TBX_ModelTypeV5* v, const void* data, u32 n) {
  const u64 entries = u64{v->configuration.configuration_number_users} * keyword_count(v);
  // The count and the pointer are checked here, ahead of the same null test in install, because
  // the sum below reads data directly.
  if (n != entries) return TBX_COUNT_MISMATCH;
  if (data == nullptr && n != 0) return TBX_NULL_ARGUMENT;
  // The active count is a 16-bit field: a matrix whose sum does not fit is not a model.
  if (sum_u16(static_cast<const kv::le_u16*>(data), n) > 0xFFFF) return TBX_BAD_MODEL;
  const u32 rc = install(v, &v->user_model.user_model_num_user_state_per_keyword, data, n, n, 2);
  if (rc == TBX_SUCCESS) {
    // The active count is the sum of the entries, not the number of non-zero ones: for 1 user and
    // 3 keywords, entries 1, 0 and 2 give 3. The update counters and thresholds are sized by this
    // number but are not resized here, so they need installing again when it changes.
    v->configuration.configuration_number_active_user_models =
        static_cast<u16>(sum_u16(v->user_model.user_model_num_user_state_per_keyword, n));
  }
  return rc;
}
u32 set_user_model_user_physical_state_index_per_user_v5(_TBX_ModelTypeV5* v, const void* data, u32 n) {
  const u64 entries = u64{v->configuration.configuration_number_users} * keyword_count(v);
  // The expected count comes from the installed association matrix, read over users times keywords
  // entries. A matrix of 1, 0 and 2 requires n = 3.
  return set_exact(v, &v->user_model.user_model_user_physical_state_index_per_user, data, n,
                   sum_u16(v->user_model.user_model_num_user_state_per_keyword, entries), 2);
}
u32 set_user_model_num_impostor_state_per_keyword_v5(_TBX_ModelTypeV5* v, const void* data, u32 n) {
  // The matrix has one row more than there are users, so 2 users and 3 keywords need 9 entries,
  // and with no users one row remains.
  const u64 entries = (u64{v->configuration.configuration_number_users} + 1) * keyword_count(v);
  // The sum is read only when the count is right and data is present. Other cases fall through to
  // set_exact, which reports the mismatch or the null pointer.
  if (n == entries && data != nullptr && sum_u16(static_cast<const kv::le_u16*>(data), n) > 0xFFFF) {
    return TBX_BAD_MODEL;
  }
  return set_exact(v, &v->user_model.user_model_num_impostor_state_per_keyword, data, n, entries, 2);
}
u32 set_user_model_user_physical_state_index_per_impostor_v5(_TBX_ModelTypeV5* v, const void* data, u32 n) {
  const u64 entries = (u64{v->configuration.configuration_number_users} + 1) * keyword_count(v);
  // Sized like the per-user index array, but from the impostor matrix with its extra row, which
  // has to be installed first.
  return set_exact(v, &v->user_model.user_model_user_physical_state_index_per_impostor, data, n,
                   sum_u16(v->user_model.user_model_num_impostor_state_per_keyword, entries), 2);
}

u32 set_keyword_model_number_inital_score_per_keywords_v5(_TBX_ModelTypeV5* v, const void*, u32 n) {
  return n == keyword_count(v) ? TBX_FAILURE : TBX_COUNT_MISMATCH;
}
u32 set_keyword_model_duration_ranges_v5(_TBX_ModelTypeV5* v, const void*, u32 n) {
  // Although data is ignored, the comparison still reads the state count array, so that array has
  // to cover the current keyword count.
  return n == per_keyword_sum(v, v->keyword_model.keyword_model_number_states_per_keywords) ? TBX_FAILURE
                                                                                           : TBX_COUNT_MISMATCH;
}
u32 set_keyword_model_initial_probabilities_v5(_TBX_ModelTypeV5* v, const void* data, u32 n) {
  // Both setters follow the same count rule, so this one forwards and gives the same results.
  return set_keyword_model_duration_ranges_v5(v, data, n);
}

// ---- Tables and dispatch -----------------------------------------------------------------

const _TBX_SetValueGlobalEntryType encode_set_value_func_table_global[3] = {
    {TBX_ID_GLOBAL_MAGIC_NUMBER, set_global_header_magic_number},
    {TBX_ID_GLOBAL_PAYLOAD_BYTES, set_global_header_payload_bytes},
    {TBX_ID_GLOBAL_MODEL_VERSION, set_global_header_model_version},
};

// Lookup is a linear scan, so the order of entries does not matter, but ids have to be unique
// because the first match wins. The bound is repeated in the header and has to equal the number of
// entries: a larger one would add zeroed entries, and a request for id 0 would then match one and
// call a null setter.
const _TBX_SetValueEntryTypeV5 encode_set_value_func_table_v5[22] = {
    {TBX_ID_FEATURE_KIND, set_header_feature_kind_v5},
    {TBX_ID_NUMBER_KEYWORDS, set_configuration_number_keywords_v5},
    {TBX_ID_NUMBER_USERS, set_configuration_number_users_v5},
    {TBX_ID_KEYWORD_SENSITIVITY_LEVELS, set_configuration_number_keyword_sensitivity_levels_v5},
    {TBX_ID_USER_SENSITIVITY_LEVELS, set_configuration_number_user_sensitivity_levels_v5},
    {TBX_ID_KEYWORD_GMAP_SCALE, set_configuration_keyword_gmap_scale_v5},
    {TBX_ID_KEYWORD_GMAP_RATIO, set_configuration_keyword_gmap_ratio_v5},
    {TBX_ID_USER_GMAP_SCALE, set_configuration_user_gmap_scale_v5},
    {TBX_ID_USER_GMAP_RATIO, set_configuration_user_gmap_ratio_v5},
    {TBX_ID_DURATION_SCORE_SCALE, set_configuration_duration_score_scale_v5},
    {TBX_ID_FRAME_SKIP_RATE, set_configuration_frame_skip_rate_v5},
    {TBX_ID_MAX_PROCESSING_FRAMES, set_configuration_max_number_of_processing_frame_v5},
    {TBX_ID_MAX_SMM_BUFFER_SIZE, set_configuration_max_smm_buffer_size_v5},
    {TBX_ID_FORGETTING_FACTOR, set_configuration_forgetting_factor_v5},
    {TBX_ID_KEYWORD_STATES, set_num_keyword_physical_states_v5},
    {TBX_ID_KEYWORD_GAUSSIANS, set_num_keyword_physical_states_total_gaussian_v5},
    {TBX_ID_KEYWORD_DIMENSION, set_num_keyword_physical_states_dimension_v5},
    {TBX_ID_USER_STATES, set_num_user_physical_states_v5},
    {TBX_ID_USER_GAUSSIANS, set_num_user_physical_states_total_gaussian_v5},
    {TBX_ID_USER_DIMENSION, set_num_user_physical_states_dimension_v5},
    {TBX_ID_CHECKPOINT_UNIT, set_keyword_model_check_point_unit_frame_length_v5},
    {TBX_ID_USER_DEFINED_FLAGS, set_keyword_model_user_defined_keyword_bit_flags_v5},
};

// Ids here do not overlap those of the value table, so sending an array id to tbx_model_set_value,
// or a value id to tbx_model_set_array, ends as an unknown id on a version 5 model.
const _TBX_SetArrayEntryTypeV5 encode_set_array_func_table_v5[35] = {
    {TBX_ID_KEYWORD_GAUSS_COUNTS, set_keyword_physical_state_gauss_offset_v5},
    {TBX_ID_KEYWORD_PARAMS, set_keyword_physical_state_inner_product_params_v5},
    {TBX_ID_USER_GAUSS_COUNTS, set_user_physical_state_gauss_offset_v5},
    {TBX_ID_USER_WEIGHTS, set_user_physical_state_weight_gconst_v5},
    {TBX_ID_USER_MEANS, set_user_physical_state_means_v5},
    {TBX_ID_USER_INVVAR, set_user_physical_state_invvar_v5},
    {TBX_ID_MIN_DECISION_LENGTHS, set_keyword_model_minimum_decision_lengths_v5},
    {TBX_ID_MAX_DECISION_LENGTHS, set_keyword_model_maximum_decision_lengths_v5},
    {TBX_ID_KEYWORD_SPELLS, set_keyword_model_keyword_spells_v5},
    {TBX_ID_LOCALE_IDS, set_keyword_model_locale_id_per_keywords_v5},
    {TBX_ID_KEYWORD_THRESHOLDS, set_keyword_model_keyword_thresholds_v5},
    {TBX_ID_REJECTION_CONFIDENCE, set_keyword_model_rejection_confidence_thresholds_v5},
    {TBX_ID_NUM_STATES, set_keyword_model_number_states_per_keywords_v5},
    {TBX_ID_NUM_PREV_STATES, set_keyword_model_number_prev_states_per_keywords_v5},
    {TBX_ID_NUM_DURATION_SCORES, set_keyword_model_number_duration_scores_per_keywords_v5},
    {TBX_ID_NUM_END_STATES, set_keyword_model_number_end_states_per_keywords_v5},
    {TBX_ID_NUM_CHECKPOINTS, set_keyword_model_number_checkpoint_per_keywords_v5},
    {TBX_ID_STATES, set_keyword_model_states_per_keywords_v5},
    {TBX_ID_PREV_STATES, set_keyword_model_prev_states_per_keywords_v5},
    {TBX_ID_DURATION_SCORES, set_keyword_model_duration_scores_v5},
    {TBX_ID_END_STATES, set_keyword_model_end_states_v5},
    {TBX_ID_CHECKPOINTS, set_keyword_model_checkpoints_v5},
    {TBX_ID_REJECTION_FILLER, set_keyword_model_rejection_filler_thresholds_v5},
    {TBX_ID_NUM_FILLER_STATES, set_keyword_model_number_filler_state_per_keyword_v5},
    {TBX_ID_FILLER_STATES, set_keyword_model_number_physical_states_index_for_filler_v5},
    {TBX_ID_KEYWORD_ENDS, set_keyword_model_keyword_ends_per_keywords_v5},
    {TBX_ID_THRESHOLD_SEEDS, set_keyword_model_user_threshold_seeds_per_keywords_v5},
    {TBX_ID_REJECTION_WINDOW, set_keyword_model_rejection_window_size_v5},
    {TBX_ID_UPDATE_COUNTERS, set_user_model_update_counters_v5},
    {TBX_ID_USER_THRESHOLDS, set_user_model_thresholds_v5},
    {TBX_ID_ASSOCIATION, set_user_model_num_user_state_per_keyword_v5},
    {TBX_ID_PER_USER_STATES, set_user_model_user_physical_state_index_per_user_v5},
    {TBX_ID_IMPOSTOR_MATRIX, set_user_model_num_impostor_state_per_keyword_v5},
    {TBX_ID_PER_IMPOSTOR_STATES, set_user_model_user_physical_state_index_per_impostor_v5},
    {TBX_ID_USER_NAMES, set_user_model_keyword_spells_v5},
};

// With 8-byte pointers an entry is an 8-byte id followed by an 8-byte function pointer. For other
// pointer sizes the second condition makes the check pass whatever the layout.
static_assert(sizeof(_TBX_SetArrayEntryTypeV5) == 16 || sizeof(void*) != 8);

u32 tbx_model_set_value(_TBX_ModelType* model, u32 id, const void* value) {
  if (model == nullptr || value == nullptr) return TBX_NULL_ARGUMENT;
  // Global ids are handled before the version test, since otherwise the version field could not be
  // set on a model whose version is not yet 5.
  if (id >= TBX_ID_GLOBAL_MAGIC_NUMBER && id <= TBX_ID_GLOBAL_MODEL_VERSION) {
    for (const auto& e : encode_set_value_func_table_global) {
      if (static_cast<u32>(e.id) == id) return e.set(model, value);
    }
  }
  // The version is tested before the lookup, so on another version even an unknown id reports the
  // wrong version.
  if (model->global_header_model_version != 5) return TBX_WRONG_VERSION;
  for (const auto& e : encode_set_value_func_table_v5) {
    if (static_cast<u32>(e.id) == id) return e.set(&model->v5, value);
  }
  return TBX_UNKNOWN_ID;
}

u32 tbx_model_set_array(_TBX_ModelType* model, u32 id, const void* data, u32 count) {
  // data is not tested here, because null is valid with a count of zero and the setters decide
  // that themselves.
  if (model == nullptr) return TBX_NULL_ARGUMENT;
  // Global fields have no array form. Refusing their ids before the version test gives the same
  // answer for every version.
  if (id >= TBX_ID_GLOBAL_MAGIC_NUMBER && id <= TBX_ID_GLOBAL_MODEL_VERSION) return TBX_UNKNOWN_ID;
  if (model->global_header_model_version != 5) return TBX_WRONG_VERSION;
  for (const auto& e : encode_set_array_func_table_v5) {
    // The setter's result is returned unchanged, so callers see its count, null, allocation and
    // matrix errors directly.
    if (static_cast<u32>(e.id) == id) return e.set(&model->v5, data, count);
  }
  return TBX_UNKNOWN_ID;
}

}  // extern "C"
