// Section decoders shared by the version-5 and the FEx decoders. Both views hold the same
// members under the same names (tbx_model.h, tbx_fex.h); the forms differ in value widths and
// paddings only (tbx_layout::Form), so one template per section locates and checks both.
//
// Every read is preceded by a bounds check against the bytes readable from the section start;
// a section, array or list entry outside them is refused with TBX_BAD_MODEL (9).
#pragma once

#include <cstring>

#include "core/base/bytes.h"
#include "model/keyword/tbx_codec.h"
#include "model/keyword/tbx_layout.h"
#include "tbx/tbx_model.h"

namespace tbx_decode {

using tbx_layout::Form;

// Points a view field into the (writable) decoded buffer.
template <typename T>
inline void place(T*& field, const u8* base, u64 offset) {
  field = reinterpret_cast<T*>(const_cast<u8*>(base) + offset);
}

// A body's section: its start and the bytes readable from there. An offset past the end gives
// an empty section (the section decoder then refuses it).
struct Section {
  const u8* p;
  u32 size;
};
inline Section section_at(const u8* body, u32 body_size, u32 offset) {
  if (offset > body_size) return {body, 0};
  return {body + offset, body_size - offset};
}

inline bool all_zero_or_one(const kv::le_u16* p, u64 n, u64* sum) {
  u64 s = 0;
  for (u64 i = 0; i < n; ++i) {
    u16 v = p[i];
    if (v > 1) return false;
    s += v;
  }
  *sum = s;
  return true;
}

// The three words of a global header (keyword model or container): magic, payload bytes and
// version, stored whenever the buffer holds them, then checked. 9 for a null or short buffer,
// another magic, or a payload larger than max_payload.
template <typename Header>
inline u32 global_header_words(const u8* buffer, u32 size, u32 magic, u32 max_payload, Header* h) {
  static_assert(TBX_GLOBAL_HEADER_BYTES == 12);
  if (buffer == nullptr || size < TBX_GLOBAL_HEADER_BYTES) return TBX_BAD_MODEL;
  h->global_header_magic_number = kv::load_u32(buffer + 0);
  h->global_header_payload_bytes = kv::load_u32(buffer + 4);
  h->global_header_model_version = kv::load_u32(buffer + 8);
  if (h->global_header_magic_number != magic) return TBX_BAD_MODEL;
  if (h->global_header_payload_bytes > max_payload) return TBX_BAD_MODEL;
  return TBX_SUCCESS;
}

// The global header into a decoded model (version 5 or FEx): copied whenever there are 12 bytes,
// then checked as tbx_model_global_header_decoder does.
template <typename Model>
inline u32 global_header(const u8* buffer, u32 size, Model* model) {
  _TBX_GlobalHeaderType h{};
  const u32 rc = tbx_model_global_header_decoder(buffer, size, &h);
  if (size >= TBX_GLOBAL_HEADER_BYTES) {
    model->global_header_magic_number = h.global_header_magic_number;
    model->global_header_payload_bytes = h.global_header_payload_bytes;
    model->global_header_model_version = h.global_header_model_version;
  }
  return rc;
}

template <typename View>
inline u32 section_header(const u8* body, u32 size, View* view) {
  if (size < TBX_HEADER_BYTES_V5) return TBX_BAD_MODEL;
  _TBX_HeaderTypeV5& h = view->header;
  h.header_feature_kind = kv::load_u32(body + 0);
  h.header_configuration_offset = kv::load_u32(body + 4);
  h.header_keyword_physical_state_offset = kv::load_u32(body + 8);
  h.header_user_physical_state_offset = kv::load_u32(body + 12);
  h.header_keyword_model_offset = kv::load_u32(body + 16);
  h.header_user_model_offset = kv::load_u32(body + 20);
  h.header_reserved = kv::load_u32(body + 24);

  const u32 kind = h.header_feature_kind;
  const u32 low = kind & 0xFFFFu;
  if (low != 0 && (low & 0xFu) != 1) return TBX_BAD_MODEL;
  if (kind >= 0x10000u && (kind >> 16) != 1) return TBX_BAD_MODEL;
  if (h.header_keyword_physical_state_offset < h.header_configuration_offset ||
      h.header_user_physical_state_offset < h.header_keyword_physical_state_offset ||
      h.header_keyword_model_offset < h.header_user_physical_state_offset ||
      h.header_user_model_offset < h.header_keyword_model_offset) {
    return TBX_BAD_MODEL;
  }
  return TBX_SUCCESS;
}

// The configuration rules, in their order (integer or float fields: "not negative" is < 0).
template <typename Configuration>
inline u32 check_configuration(const Configuration& c) {
  if (c.configuration_number_keywords == 0) return TBX_BAD_MODEL;
  if (c.configuration_number_keyword_sensitivity_levels != TBX_SENSITIVITY_LEVELS) return TBX_BAD_MODEL;
  if (c.configuration_number_user_sensitivity_levels != TBX_SENSITIVITY_LEVELS) return TBX_BAD_MODEL;
  if (c.configuration_keyword_gmap_ratio < 0 || c.configuration_keyword_gmap_scale < 0 ||
      c.configuration_user_gmap_ratio < 0 || c.configuration_user_gmap_scale < 0) {
    return TBX_BAD_MODEL;
  }
  if (c.configuration_duration_score_scale < 0) return TBX_BAD_MODEL;
  if (c.configuration_frame_skip_rate > c.configuration_max_number_of_processing_frame) return TBX_BAD_MODEL;
  if (c.configuration_max_number_of_processing_frame > 3) return TBX_BAD_MODEL;
  return TBX_SUCCESS;
}

template <typename View>
inline u32 keyword_physical_state(const u8* p, u32 size, View* view, const Form& form) {
  if (size < 16) return TBX_BAD_MODEL;
  auto& s = view->keyword_physical_state;
  s.keyword_physical_state_magic_number = kv::load_u32(p);
  if (s.keyword_physical_state_magic_number != TBX_KEYWORD_PHYSICAL_STATE_MAGIC) return TBX_BAD_MODEL;
  s.num_keyword_physical_states = kv::load_u16(p + 4);
  s.num_keyword_physical_states_total_gaussian = kv::load_u16(p + 6);
  s.num_keyword_physical_states_dimension = kv::load_u16(p + 8);
  const u64 nk = s.num_keyword_physical_states;
  const u64 gk = s.num_keyword_physical_states_total_gaussian;
  if (gk < nk) return TBX_BAD_MODEL;
  const tbx_layout::KeywordPhysicalStateLayout l =
      tbx_layout::keyword_physical_state_layout(nk, gk, s.num_keyword_physical_states_dimension, form);
  if (l.end > size) return TBX_BAD_MODEL;
  place(s.keyword_physical_state_gauss_offset, p, l.counts);
  place(s.keyword_physical_state_inner_product_params, p, l.rows);
  if (tbx_layout::sum_u32(s.keyword_physical_state_gauss_offset, nk) != gk) return TBX_BAD_MODEL;
  return TBX_SUCCESS;
}

template <typename View>
inline u32 user_physical_state(const u8* p, u32 size, View* view, const Form& form) {
  if (size < 16) return TBX_BAD_MODEL;
  auto& s = view->user_physical_state;
  s.user_physical_state_magic_number = kv::load_u32(p);
  if (s.user_physical_state_magic_number != TBX_USER_PHYSICAL_STATE_MAGIC) return TBX_BAD_MODEL;
  s.num_user_physical_states = kv::load_u16(p + 4);
  s.num_user_physical_states_total_gaussian = kv::load_u16(p + 6);
  s.num_user_physical_states_dimension = kv::load_u16(p + 8);
  const u64 nu = s.num_user_physical_states;
  const u64 gu = s.num_user_physical_states_total_gaussian;
  if (gu < nu) return TBX_BAD_MODEL;
  const tbx_layout::UserPhysicalStateLayout l =
      tbx_layout::user_physical_state_layout(nu, gu, s.num_user_physical_states_dimension, form);
  if (l.end > size) return TBX_BAD_MODEL;
  place(s.user_physical_state_gauss_offset, p, l.counts);
  if (tbx_layout::sum_u32(s.user_physical_state_gauss_offset, nu) != gu) return TBX_BAD_MODEL;
  place(s.user_physical_state_weight_gconst, p, l.weights);
  place(s.user_physical_state_means, p, l.means);
  place(s.user_physical_state_invvar, p, l.invvar);
  return TBX_SUCCESS;
}

// The rules of a located keyword model, in their order: a. every maximum decision length at
// least the minimum; b. no keyword without end states; c. every state's physical state at most
// Nk and its first duration score below 16384; d. for every keyword, as many records from the
// table's first one as it has states: a group reference names a list entry that is not 1; e, f.
// end states and checkpoint states at most Ss; g. exactly one filler state per keyword; h.
// keyword 0's filler physical state at most Nk; i. every keyword-end record's span above its
// peak position. `c` holds the counts the arrays were located with.
template <typename View>
inline u32 check_keyword_model(const View& view, const tbx_layout::KeywordModelCounts& c, u64 nk) {
  const auto& m = view.keyword_model;
  // a. decision lengths; b. end states per keyword.
  for (u64 k = 0; k < c.k; ++k) {
    if (m.keyword_model_maximum_decision_lengths[k] < m.keyword_model_minimum_decision_lengths[k]) {
      return TBX_BAD_MODEL;
    }
  }
  for (u64 k = 0; k < c.k; ++k) {
    if (m.keyword_model_number_end_states_per_keywords[k] == 0) return TBX_BAD_MODEL;
  }
  // c. state records.
  for (u64 i = 0; i < c.ss; ++i) {
    const _TBX_KeywordStateTypeV5& st = m.keyword_model_states_per_keywords[i];
    if (st.physical_state > nk) return TBX_BAD_MODEL;
    if (st.first_duration_score >= TBX_MAX_DURATION_SCORE_INDEX) return TBX_BAD_MODEL;
  }
  // d. For every keyword, its state count of records counted from the table's first record:
  // a predecessor group may not have count 1. The group position must lie in the list.
  for (u64 k = 0; k < c.k; ++k) {
    const u64 n = m.keyword_model_number_states_per_keywords[k];
    for (u64 i = 0; i < n; ++i) {
      const i32 v = m.keyword_model_states_per_keywords[i].predecessor;
      if (v >= 0) continue;
      const u64 entry = static_cast<u64>(-v);
      if (entry >= c.sp) return TBX_BAD_MODEL;
      if (m.keyword_model_prev_states_per_keywords[entry] == 1) return TBX_BAD_MODEL;
    }
  }
  // e. end states; f. checkpoint states.
  for (u64 i = 0; i < c.se; ++i) {
    if (m.keyword_model_end_states[i] > c.ss) return TBX_BAD_MODEL;
  }
  for (u64 i = 0; i < c.sc; ++i) {
    if (m.keyword_model_checkpoints[i].state > c.ss) return TBX_BAD_MODEL;
  }
  // g. exactly one filler state per keyword, so Sf = K; h. keyword 0's filler state.
  for (u64 k = 0; k < c.k; ++k) {
    if (m.keyword_model_number_filler_state_per_keyword[k] != 1) return TBX_BAD_MODEL;
  }
  // (A view without keywords has no keyword 0 and no filler list to read.)
  if (c.sf != 0 && m.keyword_model_number_physical_states_index_for_filler[0] > nk) return TBX_BAD_MODEL;
  // i. keyword-end records.
  for (u64 k = 0; k < c.k; ++k) {
    const _TBX_KeywordEndTypeV5& e = m.keyword_model_keyword_ends_per_keywords[k];
    if (static_cast<u16>(e.span.get()) <= e.peak_position) return TBX_BAD_MODEL;
  }
  return TBX_SUCCESS;
}

template <typename View>
inline u32 keyword_model(const u8* p, u32 size, View* view, const Form& form) {
  using namespace tbx_layout;
  if (size < 16) return TBX_BAD_MODEL;
  auto& m = view->keyword_model;
  m.keyword_model_magic_number = kv::load_u32(p);
  if (m.keyword_model_magic_number != TBX_KEYWORD_MODEL_MAGIC) return TBX_BAD_MODEL;
  m.keyword_model_keyword_spells_bytes = kv::load_i16(p + 4);
  m.keyword_model_check_point_unit_frame_length = kv::load_u16(p + 6);
  m.keyword_model_user_defined_keyword_bit_flags = kv::load_u64(p + 8);

  const u16 k16 = view->configuration.configuration_number_keywords;
  if (m.keyword_model_keyword_spells_bytes < static_cast<i32>(k16)) return TBX_BAD_MODEL;

  // Locate in three steps: the sums that size the later arrays are read from arrays located
  // (and bounds-checked) before them.
  KeywordModelCounts c{};
  c.k = k16;
  c.s = static_cast<u64>(m.keyword_model_keyword_spells_bytes);
  c.lk = view->configuration.configuration_number_keyword_sensitivity_levels;
  KeywordModelLayout l = keyword_model_layout(c, form);
  if (l.states > size) return TBX_BAD_MODEL;
  place(m.keyword_model_minimum_decision_lengths, p, l.minimum);
  place(m.keyword_model_maximum_decision_lengths, p, l.maximum);
  place(m.keyword_model_keyword_spell_lengths, p, l.spell_lengths);
  place(m.keyword_model_keyword_spells, p, l.spells);
  place(m.keyword_model_locale_id_per_keywords, p, l.locale);
  place(m.keyword_model_keyword_thresholds, p, l.thresholds);
  place(m.keyword_model_rejection_confidence_thresholds, p, l.rejection_confidence);
  place(m.keyword_model_number_states_per_keywords, p, l.num_states);
  place(m.keyword_model_number_prev_states_per_keywords, p, l.num_prev);
  place(m.keyword_model_number_duration_scores_per_keywords, p, l.num_duration);
  place(m.keyword_model_number_end_states_per_keywords, p, l.num_end);
  place(m.keyword_model_number_checkpoint_per_keywords, p, l.num_checkpoint);

  // The sums are 16-bit counts in the format; a model whose true sum does not fit is refused.
  c.ss = sum_u16(m.keyword_model_number_states_per_keywords, c.k);
  c.sp = sum_u16(m.keyword_model_number_prev_states_per_keywords, c.k);
  c.sd = sum_u16(m.keyword_model_number_duration_scores_per_keywords, c.k);
  c.se = sum_u16(m.keyword_model_number_end_states_per_keywords, c.k);
  c.sc = sum_u16(m.keyword_model_number_checkpoint_per_keywords, c.k);
  if (c.ss > 0xFFFF || c.sp > 0xFFFF || c.sd > 0xFFFF || c.se > 0xFFFF || c.sc > 0xFFFF) {
    return TBX_BAD_MODEL;
  }
  l = keyword_model_layout(c, form);
  if (l.filler_index > size) return TBX_BAD_MODEL;
  place(m.keyword_model_states_per_keywords, p, l.states);
  place(m.keyword_model_prev_states_per_keywords, p, l.prev);
  place(m.keyword_model_duration_scores, p, l.duration);
  place(m.keyword_model_end_states, p, l.end_states);
  place(m.keyword_model_checkpoints, p, l.checkpoints);
  place(m.keyword_model_rejection_filler_thresholds, p, l.rejection_filler);
  place(m.keyword_model_number_filler_state_per_keyword, p, l.num_filler);

  c.sf = sum_u16(m.keyword_model_number_filler_state_per_keyword, c.k);
  l = keyword_model_layout(c, form);
  if (l.end > size) return TBX_BAD_MODEL;
  place(m.keyword_model_number_physical_states_index_for_filler, p, l.filler_index);
  place(m.keyword_model_keyword_ends_per_keywords, p, l.keyword_ends);
  place(m.keyword_model_rejection_window_size, p, l.rejection_window);
  place(m.keyword_model_user_threshold_seeds_per_keywords, p, l.seeds);

  return check_keyword_model(*view, c, view->keyword_physical_state.num_keyword_physical_states);
}

// The rules of a located user model's matrices: association and impostor entries are 0 or 1,
// and the association's sum is the active count A. *impostors receives the impostor sum I.
template <typename View>
inline u32 check_user_matrices(const View& view, u64* impostors) {
  const auto& m = view.user_model;
  const u64 u = view.configuration.configuration_number_users, k = view.configuration.configuration_number_keywords;
  u64 active = 0;
  if (!all_zero_or_one(m.user_model_num_user_state_per_keyword, u * k, &active)) return TBX_BAD_MODEL;
  if (active != view.configuration.configuration_number_active_user_models) return TBX_BAD_MODEL;
  if (!all_zero_or_one(m.user_model_num_impostor_state_per_keyword, (u + 1) * k, impostors)) return TBX_BAD_MODEL;
  return TBX_SUCCESS;
}

template <typename View>
inline u32 user_model(const u8* p, u32 size, View* view, const Form& form) {
  using namespace tbx_layout;
  if (size < form.user_model_head) return TBX_BAD_MODEL;
  auto& m = view->user_model;
  m.user_model_magic_number = kv::load_u32(p);
  if (m.user_model_magic_number != TBX_USER_MODEL_MAGIC) return TBX_BAD_MODEL;
  m.user_model_keyword_spells_bytes = kv::load_u16(p + 4);

  UserModelCounts c{};
  c.u = view->configuration.configuration_number_users;
  c.k = view->configuration.configuration_number_keywords;
  c.su = m.user_model_keyword_spells_bytes;
  c.a = view->configuration.configuration_number_active_user_models;
  c.lu = view->configuration.configuration_number_user_sensitivity_levels;
  if (c.su < c.u) return TBX_BAD_MODEL;

  UserModelLayout l = user_model_layout(c, form);
  if (l.per_impostor > size) return TBX_BAD_MODEL;  // names, both matrices and the per-user list
  place(m.user_model_keyword_spell_lengths, p, l.spell_lengths);
  place(m.user_model_keyword_spells, p, l.spells);
  place(m.user_model_num_user_state_per_keyword, p, l.association);
  place(m.user_model_user_physical_state_index_per_user, p, l.per_user);
  place(m.user_model_num_impostor_state_per_keyword, p, l.impostor);

  if (check_user_matrices(*view, &c.i) != TBX_SUCCESS) return TBX_BAD_MODEL;
  l = user_model_layout(c, form);
  if (l.end > size) return TBX_BAD_MODEL;
  place(m.user_model_user_physical_state_index_per_impostor, p, l.per_impostor);
  place(m.user_model_update_counters, p, l.update_counters);
  place(m.user_model_thresholds, p, l.thresholds);
  return TBX_SUCCESS;
}

// The sections in file order through the section header's offsets; `configuration` is the
// form's configuration decoder.
template <typename View>
inline u32 body(const u8* body, u32 size, View* view, const Form& form,
                u32 (*configuration)(const u8*, u32, View*)) {
  u32 rc = section_header(body, size, view);
  if (rc != TBX_SUCCESS) return rc;
  const _TBX_HeaderTypeV5& h = view->header;
  Section s = section_at(body, size, h.header_configuration_offset);
  if ((rc = configuration(s.p, s.size, view)) != TBX_SUCCESS) return rc;
  s = section_at(body, size, h.header_keyword_physical_state_offset);
  if ((rc = keyword_physical_state(s.p, s.size, view, form)) != TBX_SUCCESS) return rc;
  s = section_at(body, size, h.header_user_physical_state_offset);
  if ((rc = user_physical_state(s.p, s.size, view, form)) != TBX_SUCCESS) return rc;
  s = section_at(body, size, h.header_keyword_model_offset);
  if ((rc = keyword_model(s.p, s.size, view, form)) != TBX_SUCCESS) return rc;
  s = section_at(body, size, h.header_user_model_offset);
  return user_model(s.p, s.size, view, form);
}

}  // namespace tbx_decode
