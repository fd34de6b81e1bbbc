// Version-5 keyword model writer and size functions. The writer lays the body out compactly:
// section header at 0, configuration at 28, keyword physical states at 68, then the user
// physical states, the keyword model and the user model back to back.
#include <cstring>

#include "core/base/bytes.h"
#include "model/keyword/tbx_codec.h"
#include "model/keyword/tbx_layout.h"

using namespace tbx_layout;

namespace {

// Computes the size of each section of a model body and writes the sections into a caller's
// buffer. Sizes and writers take their offsets from the same layout functions, fed with the same
// counts, so a section fills exactly the range that its size function reports.
// tbx_model_serializer_v5 drives the rest: it sizes the sections, stores their offsets in the
// view's header, then writes header, configuration and the four sections in order. The writers
// take no buffer length, so the buffer must hold body_size bytes. They also change the view,
// setting magic numbers and offsets.
u64 keyword_physical_state_size(const _TBX_ModelTypeV5* v) {
  const _TBX_KeywordPhysicalStateTypeV5& s = v->keyword_physical_state;
  return keyword_physical_state_layout(s.num_keyword_physical_states,
                                       s.num_keyword_physical_states_total_gaussian,
                                       s.num_keyword_physical_states_dimension)
      .end;
}

// Unlike the keyword states, this section is rounded up with align8, because the keyword model
// starts right after it. An end of 100 gives a size of 104, and the section's writer zeroes the 4
// bytes between.
u64 user_physical_state_size(const _TBX_ModelTypeV5* v) {
  const _TBX_UserPhysicalStateTypeV5& s = v->user_physical_state;
  return align8(user_physical_state_layout(s.num_user_physical_states,
                                           s.num_user_physical_states_total_gaussian,
                                           s.num_user_physical_states_dimension)
                    .end);
}

// The sum is kept in 64 bits so that large counts cannot wrap it; the terms stand in the order in
// which the sections are written.
u64 body_size(const _TBX_ModelTypeV5* v) {
  return TBX_HEADER_BYTES_V5 + TBX_CONFIGURATION_BYTES_V5 + keyword_physical_state_size(v) +
         user_physical_state_size(v) + keyword_model_layout(keyword_model_counts(v)).size +
         user_model_layout(user_model_counts(v)).size;
}

void zero_fill(u8* out, u64 from, u64 to) {
  // The test also guards the unsigned subtraction: with `to` below `from` it would wrap to a huge
  // length.
  if (to > from) std::memset(out + from, 0, to - from);
}

// The first `used` bytes of an area of `bytes`, the rest written as zero: the padding of a
// decoded buffer is never carried into the output.
void copy_used(u8* out, const void* src, u64 used, u64 bytes) {
  // With used 6 and bytes 8, six bytes are copied and two zeroed. With used 10 and bytes 8, the
  // copy is cut to eight and zero_fill does nothing, so the area is never overrun.
  copy_bytes(out, src, used < bytes ? used : bytes);
  zero_fill(out, used, bytes);
}

// Gaussian rows of align4(dim) values: dim values of each row, then zeros.
void copy_rows(u8* out, const kv::le_i16* rows, u64 n, u64 dim) {
  // Source and output both use the padded row width. For dim 13 the width is 16 values: 26 bytes
  // are copied and 6 zeroed in each 32-byte row. When dim needs no padding, all rows go in one
  // copy.
  const u64 pad = align4(dim);
  if (pad == dim) {
    copy_bytes(out, rows, n * pad * 2);
    return;
  }
  // The output offset counts bytes, hence the factor 2; the source offset counts 16-bit values.
  for (u64 r = 0; r < n; ++r) copy_used(out + r * pad * 2, rows + r * pad, dim * 2, pad * 2);
}

// A names area of `area` bytes: the names proper (their stored lengths), then zeros.
void copy_names(u8* out, const char* names, const kv::le_u16* lengths, u64 count, u64 area) {
  // Stored lengths that add up to more than the area are cut by copy_used, so a bad length cannot
  // push names into the next array.
  copy_used(out, names, sum_u16(lengths, count), area);
}

}  // namespace

extern "C" {

u32 tbx_model_header_get_size_v5(const _TBX_ModelTypeV5*) { return TBX_HEADER_BYTES_V5; }
u32 tbx_model_configuration_get_size_v5(const _TBX_ModelTypeV5*) { return TBX_CONFIGURATION_BYTES_V5; }
// The 64-bit size goes through clamp_u32 here and in the functions below, since a plain cast would
// keep only the low 32 bits: 2^32 + 68 would come out as 68.
u32 tbx_model_keyword_physical_state_get_size_v5(const _TBX_ModelTypeV5* v) {
  return clamp_u32(keyword_physical_state_size(v));
}
u32 tbx_model_user_physical_state_get_size_v5(const _TBX_ModelTypeV5* v) {
  return clamp_u32(user_physical_state_size(v));
}
u32 tbx_model_keyword_model_get_size_v5(const _TBX_ModelTypeV5* v) {
  return clamp_u32(keyword_model_layout(keyword_model_counts(v)).size);
}
u32 tbx_model_user_model_get_size_v5(const _TBX_ModelTypeV5* v) {
  return clamp_u32(user_model_layout(user_model_counts(v)).size);
}
u32 tbx_model_get_size_v5(const _TBX_ModelTypeV5* v) { return clamp_u32(body_size(v)); }

// Writes 28 bytes, the offsets just as the view holds them. tbx_model_serializer_v5 sets them
// first; a caller using this function alone must have done the same.
u32 tbx_model_header_serializer_v5(_TBX_ModelTypeV5* v, u8* out) {
  const _TBX_HeaderTypeV5& h = v->header;
  kv::store_u32(out + 0, h.header_feature_kind);
  kv::store_u32(out + 4, h.header_configuration_offset);
  kv::store_u32(out + 8, h.header_keyword_physical_state_offset);
  kv::store_u32(out + 12, h.header_user_physical_state_offset);
  kv::store_u32(out + 16, h.header_keyword_model_offset);
  kv::store_u32(out + 20, h.header_user_model_offset);
  kv::store_u32(out + 24, h.header_reserved);
  return TBX_SUCCESS;
}

// Fills all 40 bytes, 0 to 39, with no gap, so nothing needs zeroing. The keyword and user counts
// written here must be the ones the later sections were laid out with.
u32 tbx_model_configuration_serializer_v5(_TBX_ModelTypeV5* v, u8* p) {
  const _TBX_ConfigurationTypeV5& c = v->configuration;
  kv::store_u16(p + 0, c.configuration_number_keywords);
  kv::store_u16(p + 2, c.configuration_number_users);
  kv::store_u16(p + 4, c.configuration_number_keyword_sensitivity_levels);
  kv::store_u16(p + 6, c.configuration_number_user_sensitivity_levels);
  kv::store_i32(p + 8, c.configuration_keyword_gmap_scale);
  kv::store_i32(p + 12, c.configuration_keyword_gmap_ratio);
  kv::store_i32(p + 16, c.configuration_user_gmap_scale);
  kv::store_i32(p + 20, c.configuration_user_gmap_ratio);
  kv::store_i16(p + 24, c.configuration_duration_score_scale);
  kv::store_u16(p + 26, c.configuration_frame_skip_rate);
  kv::store_u16(p + 28, c.configuration_max_number_of_processing_frame);
  kv::store_u16(p + 30, c.configuration_max_smm_buffer_size);
  kv::store_u32(p + 32, c.configuration_forgetting_factor);
  kv::store_u16(p + 36, c.configuration_number_active_user_models);
  kv::store_u8(p + 38, c.configuration_is_ensemble);
  kv::store_u8(p + 39, c.configuration_reserved);
  return TBX_SUCCESS;
}

u32 tbx_model_keyword_physical_state_serializer_v5(_TBX_ModelTypeV5* v, u8* p) {
  _TBX_KeywordPhysicalStateTypeV5& s = v->keyword_physical_state;
  // The magic number is set in the view as well as in the output, whatever the view held before.
  s.keyword_physical_state_magic_number = TBX_KEYWORD_PHYSICAL_STATE_MAGIC;
  kv::store_u32(p, s.keyword_physical_state_magic_number);
  kv::store_u16(p + 4, s.num_keyword_physical_states);
  kv::store_u16(p + 6, s.num_keyword_physical_states_total_gaussian);
  kv::store_u16(p + 8, s.num_keyword_physical_states_dimension);
  // The fixed fields end at byte 10; bytes 10 to 15 are zeroed so that old buffer contents do not
  // show in the output.
  zero_fill(p, 10, 16);
  const KeywordPhysicalStateLayout l = keyword_physical_state_layout(
      s.num_keyword_physical_states, s.num_keyword_physical_states_total_gaussian,
      s.num_keyword_physical_states_dimension);
  // Each state has one 4-byte entry. Three states use 12 bytes, and whatever is left before the
  // rows is zeroed.
  copy_used(p + l.counts, s.keyword_physical_state_gauss_offset, 4 * u64{s.num_keyword_physical_states},
            l.rows - l.counts);
  // The rows are the last thing in this section. No tail is written, which matches the size
  // function, where the layout's end is not rounded.
  copy_rows(p + l.rows, s.keyword_physical_state_inner_product_params, s.num_keyword_physical_states_total_gaussian,
            s.num_keyword_physical_states_dimension);
  return TBX_SUCCESS;
}

u32 tbx_model_user_physical_state_serializer_v5(_TBX_ModelTypeV5* v, u8* p) {
  _TBX_UserPhysicalStateTypeV5& s = v->user_physical_state;
  s.user_physical_state_magic_number = TBX_USER_PHYSICAL_STATE_MAGIC;
  kv::store_u32(p, s.user_physical_state_magic_number);
  kv::store_u16(p + 4, s.num_user_physical_states);
  kv::store_u16(p + 6, s.num_user_physical_states_total_gaussian);
  kv::store_u16(p + 8, s.num_user_physical_states_dimension);
  zero_fill(p, 10, 16);
  const UserPhysicalStateLayout l =
      user_physical_state_layout(s.num_user_physical_states, s.num_user_physical_states_total_gaussian,
                                 s.num_user_physical_states_dimension);
  // Held as u64 so that the byte counts below are worked out in 64 bits.
  const u64 gu = s.num_user_physical_states_total_gaussian, du = s.num_user_physical_states_dimension;
  copy_used(p + l.counts, s.user_physical_state_gauss_offset, 4 * u64{s.num_user_physical_states}, l.weights - l.counts);
  copy_used(p + l.weights, s.user_physical_state_weight_gconst, 4 * gu, l.means - l.weights);
  // Means and inverse variances have the same shape: gu rows of du values, each row padded on its
  // own.
  copy_rows(p + l.means, s.user_physical_state_means, gu, du);
  copy_rows(p + l.invvar, s.user_physical_state_invvar, gu, du);
  // Writes the tail that user_physical_state_size counts. Without it, the bytes before the keyword
  // model would keep whatever the buffer held.
  zero_fill(p, l.end, align8(l.end));
  return TBX_SUCCESS;
}

u32 tbx_model_keyword_model_serializer_v5(_TBX_ModelTypeV5* v, u8* p) {
  _TBX_KeywordModelTypeV5& m = v->keyword_model;
  m.keyword_model_magic_number = TBX_KEYWORD_MODEL_MAGIC;
  kv::store_u32(p, m.keyword_model_magic_number);
  // The area size is a signed 16-bit value here, while the user model stores its own as unsigned;
  // the lookups treat a negative value as an empty area.
  kv::store_i16(p + 4, m.keyword_model_keyword_spells_bytes);
  kv::store_u16(p + 6, m.keyword_model_check_point_unit_frame_length);
  kv::store_u64(p + 8, m.keyword_model_user_defined_keyword_bit_flags);
  const KeywordModelCounts c = keyword_model_counts(v);
  const KeywordModelLayout l = keyword_model_layout(c);
  // Each copy runs to the start of the next array, so the copies cover the section without gaps.
  // This needs the copies to name neighbouring offsets in layout order, as a reversed pair would
  // wrap the subtraction. It also needs each source array to be readable for the full distance,
  // including any padding the layout puts after it. An array added to the layout therefore changes
  // the length of the copy before it.
  copy_bytes(p + l.minimum, m.keyword_model_minimum_decision_lengths, l.maximum - l.minimum);
  copy_bytes(p + l.maximum, m.keyword_model_maximum_decision_lengths, l.spell_lengths - l.maximum);
  copy_bytes(p + l.spell_lengths, m.keyword_model_keyword_spell_lengths, l.spells - l.spell_lengths);
  // The spell area is the exception: only the bytes covered by the stored lengths are copied, so
  // leftovers behind the last name are written as zeros.
  copy_names(p + l.spells, m.keyword_model_keyword_spells, m.keyword_model_keyword_spell_lengths, c.k,
             l.locale - l.spells);
  copy_bytes(p + l.locale, m.keyword_model_locale_id_per_keywords, l.thresholds - l.locale);
  copy_bytes(p + l.thresholds, m.keyword_model_keyword_thresholds, l.rejection_confidence - l.thresholds);
  copy_bytes(p + l.rejection_confidence, m.keyword_model_rejection_confidence_thresholds,
             l.num_states - l.rejection_confidence);
  copy_bytes(p + l.num_states, m.keyword_model_number_states_per_keywords, l.num_prev - l.num_states);
  copy_bytes(p + l.num_prev, m.keyword_model_number_prev_states_per_keywords, l.num_duration - l.num_prev);
  copy_bytes(p + l.num_duration, m.keyword_model_number_duration_scores_per_keywords,
             l.num_end - l.num_duration);
  copy_bytes(p + l.num_end, m.keyword_model_number_end_states_per_keywords, l.num_checkpoint - l.num_end);
  copy_bytes(p + l.num_checkpoint, m.keyword_model_number_checkpoint_per_keywords,
             l.states - l.num_checkpoint);
  copy_bytes(p + l.states, m.keyword_model_states_per_keywords, l.prev - l.states);
  copy_bytes(p + l.prev, m.keyword_model_prev_states_per_keywords, l.duration - l.prev);
  copy_bytes(p + l.duration, m.keyword_model_duration_scores, l.end_states - l.duration);
  copy_bytes(p + l.end_states, m.keyword_model_end_states, l.checkpoints - l.end_states);
  copy_bytes(p + l.checkpoints, m.keyword_model_checkpoints, l.rejection_filler - l.checkpoints);
  copy_bytes(p + l.rejection_filler, m.keyword_model_rejection_filler_thresholds,
             l.num_filler - l.rejection_filler);
  copy_bytes(p + l.num_filler, m.keyword_model_number_filler_state_per_keyword,
             l.filler_index - l.num_filler);
  copy_bytes(p + l.filler_index, m.keyword_model_number_physical_states_index_for_filler,
             l.keyword_ends - l.filler_index);
  copy_bytes(p + l.keyword_ends, m.keyword_model_keyword_ends_per_keywords,
             l.rejection_window - l.keyword_ends);
  copy_bytes(p + l.rejection_window, m.keyword_model_rejection_window_size, l.seeds - l.rejection_window);
  copy_bytes(p + l.seeds, m.keyword_model_user_threshold_seeds_per_keywords, l.end - l.seeds);
  // l.size is also the amount by which tbx_model_serializer_v5 advances to the user model, so the
  // bytes from l.end up to it belong to this section.
  zero_fill(p, l.end, l.size);
  return TBX_SUCCESS;
}

u32 tbx_model_user_model_serializer_v5(_TBX_ModelTypeV5* v, u8* p) {
  _TBX_UserModelTypeV5& m = v->user_model;
  m.user_model_magic_number = TBX_USER_MODEL_MAGIC;
  kv::store_u32(p, m.user_model_magic_number);
  kv::store_u16(p + 4, m.user_model_keyword_spells_bytes);
  const UserModelLayout l = user_model_layout(user_model_counts(v));
  copy_bytes(p + l.spell_lengths, m.user_model_keyword_spell_lengths, l.spells - l.spell_lengths);
  // The number of lengths summed is the configuration's user count; the area ends where the
  // association matrix begins.
  copy_names(p + l.spells, m.user_model_keyword_spells, m.user_model_keyword_spell_lengths,
             v->configuration.configuration_number_users, l.association - l.spells);
  // The matrix is copied whole, zero entries included, because a pair is found by its position:
  // with 3 keywords, user 2 and keyword 1 are at entry 2 * 3 + 1 = 7.
  copy_bytes(p + l.association, m.user_model_num_user_state_per_keyword, l.per_user - l.association);
  copy_bytes(p + l.per_user, m.user_model_user_physical_state_index_per_user, l.impostor - l.per_user);
  copy_bytes(p + l.impostor, m.user_model_num_impostor_state_per_keyword, l.per_impostor - l.impostor);
  copy_bytes(p + l.per_impostor, m.user_model_user_physical_state_index_per_impostor,
             l.update_counters - l.per_impostor);
  copy_bytes(p + l.update_counters, m.user_model_update_counters, l.thresholds - l.update_counters);
  copy_bytes(p + l.thresholds, m.user_model_thresholds, l.end - l.thresholds);
  zero_fill(p, l.end, l.size);
  return TBX_SUCCESS;
}

u32 tbx_model_serializer_v5(_TBX_ModelTypeV5* v, u8* body) {
  // Sizes are taken once, before anything is written. The writers change magic numbers but no
  // counts, so these starts stay right throughout.
  const u64 pk = keyword_physical_state_size(v);
  const u64 pu = user_physical_state_size(v);
  const u64 km = keyword_model_layout(keyword_model_counts(v)).size;
  _TBX_HeaderTypeV5& h = v->header;
  const u64 kp_at = TBX_HEADER_BYTES_V5 + TBX_CONFIGURATION_BYTES_V5;
  // Offsets count from the start of the body and must be in the view before the header is written.
  // With pk 100, pu 48 and km 200, the sections after the keyword states start at 168, 216 and
  // 416.
  h.header_configuration_offset = TBX_HEADER_BYTES_V5;
  h.header_keyword_physical_state_offset = static_cast<u32>(kp_at);
  h.header_user_physical_state_offset = clamp_u32(kp_at + pk);
  h.header_keyword_model_offset = clamp_u32(kp_at + pk + pu);
  h.header_user_model_offset = clamp_u32(kp_at + pk + pu + km);
  tbx_model_header_serializer_v5(v, body);
  tbx_model_configuration_serializer_v5(v, body + TBX_HEADER_BYTES_V5);
  // The write positions use the unclamped 64-bit sums, not the header fields. The results are not
  // checked because each section writer returns only TBX_SUCCESS.
  tbx_model_keyword_physical_state_serializer_v5(v, body + kp_at);
  tbx_model_user_physical_state_serializer_v5(v, body + kp_at + pk);
  tbx_model_keyword_model_serializer_v5(v, body + kp_at + pk + pu);
  tbx_model_user_model_serializer_v5(v, body + kp_at + pk + pu + km);
  return TBX_SUCCESS;
}

}  // extern "C"
