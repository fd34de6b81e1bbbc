// Version-5 keyword model decoder: locates every array in place and checks the format's rules.
// Each read is preceded by a bounds check against the bytes the caller has.
#include <cstring>

#include "core/bytes.h"
#include "model/tbx_codec.h"
#include "model/tbx_layout.h"

using namespace tbx_layout;

namespace {

// Adds a byte offset to the section start and returns a typed pointer to that place. It makes no
// bounds check, so the caller compares the layout offset that ends the array with the section size
// before reading through the result. The pointer borrows the caller's buffer and is valid only as
// long as that buffer is.
template <typename T>
T* at(const u8* base, u64 offset) {
  // The view points into the caller's (writable) buffer; edits write through it in place.
  return reinterpret_cast<T*>(const_cast<u8*>(base) + offset);
}

// A body's section: its start and the bytes readable from there. An offset past the end gives
// an empty section (the section decoder then refuses it).
struct Section {
  const u8* p;
  u32 size;
};
// The size runs to the end of the body, not to the start of the next section, so a section decoder
// can't tell when its arrays reach into the following section. With a 100-byte body, offset 40
// gives 60 bytes and offset 100 gives 0.
Section section_at(const u8* body, u32 body_size, u32 offset) {
  // This test must come before the subtraction, which is unsigned and would wrap to a huge size.
  // It also avoids forming a pointer beyond the buffer.
  if (offset > body_size) return {body, 0};
  return {body + offset, body_size - offset};
}

// Length of the NUL-terminated text at p, looking at no more than n bytes (n when no NUL).
u64 bounded_strlen(const char* p, u64 n) {
  // An empty range has no byte to look at, so memchr is not called with a pointer that may sit at
  // the very end of the buffer.
  if (n == 0) return 0;
  const void* nul = std::memchr(p, 0, n);
  return nul == nullptr ? n : static_cast<u64>(static_cast<const char*>(nul) - p);
}

// Checks a 0/1 matrix and counts its ones in one pass. The count goes to *sum only when every
// entry passes; on a refusal *sum keeps its earlier value. An empty matrix passes with a count of
// 0.
bool all_zero_or_one(const kv::le_u16* p, u64 n, u64* sum) {
  u64 s = 0;
  for (u64 i = 0; i < n; ++i) {
    u16 v = p[i];
    if (v > 1) return false;
    s += v;
  }
  *sum = s;
  return true;
}

}  // namespace

extern "C" {

// Copies the header fields into the view before judging them, so a refused header still leaves the
// view changed. The same holds for the section decoders below: the view is meaningful only after
// TBX_SUCCESS.
u32 tbx_model_header_decoder_v5(const u8* body, u32 size, _TBX_ModelTypeV5* view) {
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
  // The low half must be 0 or end in hex digit 1: 0x0001 and 0x0231 pass, 0x0010 and 0x0002 do
  // not.
  if (low != 0 && (low & 0xFu) != 1) return TBX_BAD_MODEL;
  // The high half must be 0 or 1, so 0x00010001 passes and 0x00020001 is refused.
  if (kind >= 0x10000u && (kind >> 16) != 1) return TBX_BAD_MODEL;
  // Section offsets may repeat but never go backwards. They are not compared with the body size
  // here; section_at turns an offset past the end into an empty section, which fails its decoder's
  // minimum size.
  if (h.header_keyword_physical_state_offset < h.header_configuration_offset ||
      h.header_user_physical_state_offset < h.header_keyword_physical_state_offset ||
      h.header_keyword_model_offset < h.header_user_physical_state_offset ||
      h.header_user_model_offset < h.header_keyword_model_offset) {
    return TBX_BAD_MODEL;
  }
  return TBX_SUCCESS;
}

// Fills the counts that the keyword-model and user-model decoders use to size their arrays, so it
// has to succeed before either of them runs.
u32 tbx_model_configuration_decoder_v5(const u8* p, u32 size, _TBX_ModelTypeV5* view) {
  if (size < TBX_CONFIGURATION_BYTES_V5) return TBX_BAD_MODEL;
  _TBX_ConfigurationTypeV5& c = view->configuration;
  c.configuration_number_keywords = kv::load_u16(p + 0);
  c.configuration_number_users = kv::load_u16(p + 2);
  c.configuration_number_keyword_sensitivity_levels = kv::load_u16(p + 4);
  c.configuration_number_user_sensitivity_levels = kv::load_u16(p + 6);
  c.configuration_keyword_gmap_scale = kv::load_i32(p + 8);
  c.configuration_keyword_gmap_ratio = kv::load_i32(p + 12);
  c.configuration_user_gmap_scale = kv::load_i32(p + 16);
  c.configuration_user_gmap_ratio = kv::load_i32(p + 20);
  c.configuration_duration_score_scale = kv::load_i16(p + 24);
  c.configuration_frame_skip_rate = kv::load_u16(p + 26);
  c.configuration_max_number_of_processing_frame = kv::load_u16(p + 28);
  c.configuration_max_smm_buffer_size = kv::load_u16(p + 30);
  c.configuration_forgetting_factor = kv::load_u32(p + 32);
  c.configuration_number_active_user_models = kv::load_u16(p + 36);
  c.configuration_is_ensemble = kv::load_u8(p + 38);
  c.configuration_reserved = kv::load_u8(p + 39);

  // At least one keyword is required, which lets the keyword-model decoder read entry 0 of a
  // per-keyword array without testing for an empty one. The number of users may be 0.
  if (c.configuration_number_keywords == 0) return TBX_BAD_MODEL;
  if (c.configuration_number_keyword_sensitivity_levels != TBX_SENSITIVITY_LEVELS) return TBX_BAD_MODEL;
  if (c.configuration_number_user_sensitivity_levels != TBX_SENSITIVITY_LEVELS) return TBX_BAD_MODEL;
  // These fields are loaded as signed, so a stored word with its top bit set, such as 0x80000000,
  // reads as negative and is refused. Zero is accepted.
  if (c.configuration_keyword_gmap_ratio < 0 || c.configuration_keyword_gmap_scale < 0 ||
      c.configuration_user_gmap_ratio < 0 || c.configuration_user_gmap_scale < 0) {
    return TBX_BAD_MODEL;
  }
  if (c.configuration_duration_score_scale < 0) return TBX_BAD_MODEL;
  // Together with the next check this gives skip rate <= maximum <= 3. A rate of 2 with a maximum
  // of 3 passes; a rate of 3 with a maximum of 2 does not.
  if (c.configuration_frame_skip_rate > c.configuration_max_number_of_processing_frame) return TBX_BAD_MODEL;
  if (c.configuration_max_number_of_processing_frame > 3) return TBX_BAD_MODEL;
  return TBX_SUCCESS;
}

u32 tbx_model_keyword_physical_state_decoder_v5(const u8* p, u32 size, _TBX_ModelTypeV5* view) {
  if (size < 16) return TBX_BAD_MODEL;
  _TBX_KeywordPhysicalStateTypeV5& s = view->keyword_physical_state;
  s.keyword_physical_state_magic_number = kv::load_u32(p);
  if (s.keyword_physical_state_magic_number != TBX_KEYWORD_PHYSICAL_STATE_MAGIC) return TBX_BAD_MODEL;
  s.num_keyword_physical_states = kv::load_u16(p + 4);
  s.num_keyword_physical_states_total_gaussian = kv::load_u16(p + 6);
  s.num_keyword_physical_states_dimension = kv::load_u16(p + 8);
  // The 16-bit counts are widened before the layout multiplies them: 65535 states by 65535
  // dimensions would already overflow a signed 32-bit product.
  const u64 nk = s.num_keyword_physical_states;
  const u64 gk = s.num_keyword_physical_states_total_gaussian;
  if (gk < nk) return TBX_BAD_MODEL;
  const KeywordPhysicalStateLayout l =
      keyword_physical_state_layout(nk, gk, s.num_keyword_physical_states_dimension);
  // The end of the last array is tested before the counts are summed, because the sum reads nk
  // entries from the buffer.
  if (l.end > size) return TBX_BAD_MODEL;
  s.keyword_physical_state_gauss_offset = at<kv::le_u32>(p, l.counts);
  s.keyword_physical_state_inner_product_params = at<kv::le_i16>(p, l.rows);
  // Despite its name the array holds one Gaussian count per state, not running offsets, and the
  // counts must add up to the stored total. Counts 4, 8 and 4 need a total of 16. With no states
  // the sum is 0, so the total must be 0 too.
  if (sum_u32(s.keyword_physical_state_gauss_offset, nk) != gk) return TBX_BAD_MODEL;
  return TBX_SUCCESS;
}

// Follows the same steps as the keyword physical states: magic number, counts, layout, end check,
// then the sum. A model without user states passes when its Gaussian total is also 0.
u32 tbx_model_user_physical_state_decoder_v5(const u8* p, u32 size, _TBX_ModelTypeV5* view) {
  if (size < 16) return TBX_BAD_MODEL;
  _TBX_UserPhysicalStateTypeV5& s = view->user_physical_state;
  s.user_physical_state_magic_number = kv::load_u32(p);
  if (s.user_physical_state_magic_number != TBX_USER_PHYSICAL_STATE_MAGIC) return TBX_BAD_MODEL;
  s.num_user_physical_states = kv::load_u16(p + 4);
  s.num_user_physical_states_total_gaussian = kv::load_u16(p + 6);
  s.num_user_physical_states_dimension = kv::load_u16(p + 8);
  const u64 nu = s.num_user_physical_states;
  const u64 gu = s.num_user_physical_states_total_gaussian;
  if (gu < nu) return TBX_BAD_MODEL;
  const UserPhysicalStateLayout l =
      user_physical_state_layout(nu, gu, s.num_user_physical_states_dimension);
  if (l.end > size) return TBX_BAD_MODEL;
  s.user_physical_state_gauss_offset = at<kv::le_u32>(p, l.counts);
  if (sum_u32(s.user_physical_state_gauss_offset, nu) != gu) return TBX_BAD_MODEL;
  s.user_physical_state_weight_gconst = at<kv::le_i32>(p, l.weights);
  s.user_physical_state_means = at<kv::le_i16>(p, l.means);
  s.user_physical_state_invvar = at<kv::le_i16>(p, l.invvar);
  return TBX_SUCCESS;
}

// Reads the keyword and sensitivity-level counts from the configuration and the state count from
// the keyword physical states, so both sections must already be decoded into the same view.
u32 tbx_model_keyword_model_decoder_v5(const u8* p, u32 size, _TBX_ModelTypeV5* view) {
  if (size < 16) return TBX_BAD_MODEL;
  _TBX_KeywordModelTypeV5& m = view->keyword_model;
  m.keyword_model_magic_number = kv::load_u32(p);
  if (m.keyword_model_magic_number != TBX_KEYWORD_MODEL_MAGIC) return TBX_BAD_MODEL;
  m.keyword_model_keyword_spells_bytes = kv::load_i16(p + 4);
  m.keyword_model_check_point_unit_frame_length = kv::load_u16(p + 6);
  m.keyword_model_user_defined_keyword_bit_flags = kv::load_u64(p + 8);

  const u16 k16 = view->configuration.configuration_number_keywords;
  // Demands at least one spell byte per keyword. The byte count is signed, so this also refuses a
  // negative one, which the cast to u64 below would turn into a huge size.
  if (m.keyword_model_keyword_spells_bytes < static_cast<i32>(k16)) return TBX_BAD_MODEL;

  // Locate in three steps: the sums that size the later arrays are read from arrays located
  // (and bounds-checked) before them.
  KeywordModelCounts c{};
  c.k = k16;
  c.s = static_cast<u64>(m.keyword_model_keyword_spells_bytes);
  c.lk = view->configuration.configuration_number_keyword_sensitivity_levels;
  KeywordModelLayout l = keyword_model_layout(c);
  // The sums are still 0 here, but the arrays before the state records depend on k, s and lk
  // alone. The start of the state records is therefore the end of everything located in this step.
  if (l.states > size) return TBX_BAD_MODEL;
  m.keyword_model_minimum_decision_lengths = at<kv::le_u16>(p, l.minimum);
  m.keyword_model_maximum_decision_lengths = at<kv::le_u16>(p, l.maximum);
  m.keyword_model_keyword_spell_lengths = at<kv::le_u16>(p, l.spell_lengths);
  m.keyword_model_keyword_spells = at<char>(p, l.spells);
  m.keyword_model_locale_id_per_keywords = at<kv::le_u16>(p, l.locale);
  m.keyword_model_keyword_thresholds = at<kv::le_i16>(p, l.thresholds);
  m.keyword_model_rejection_confidence_thresholds = at<kv::le_i16>(p, l.rejection_confidence);
  m.keyword_model_number_states_per_keywords = at<kv::le_u16>(p, l.num_states);
  m.keyword_model_number_prev_states_per_keywords = at<kv::le_u16>(p, l.num_prev);
  m.keyword_model_number_duration_scores_per_keywords = at<kv::le_u16>(p, l.num_duration);
  m.keyword_model_number_end_states_per_keywords = at<kv::le_u16>(p, l.num_end);
  m.keyword_model_number_checkpoint_per_keywords = at<kv::le_u16>(p, l.num_checkpoint);

  // The sums are 16-bit counts in the format; a model whose true sum does not fit is refused.
  c.ss = sum_u16(m.keyword_model_number_states_per_keywords, c.k);
  c.sp = sum_u16(m.keyword_model_number_prev_states_per_keywords, c.k);
  c.sd = sum_u16(m.keyword_model_number_duration_scores_per_keywords, c.k);
  c.se = sum_u16(m.keyword_model_number_end_states_per_keywords, c.k);
  c.sc = sum_u16(m.keyword_model_number_checkpoint_per_keywords, c.k);
  if (c.ss > 0xFFFF || c.sp > 0xFFFF || c.sd > 0xFFFF || c.se > 0xFFFF || c.sc > 0xFFFF) {
    return TBX_BAD_MODEL;
  }
  l = keyword_model_layout(c);
  // The five sums now fix every array up to the filler index list. Its start is the limit to test,
  // since its length depends on filler counts that can be read only after this check.
  if (l.filler_index > size) return TBX_BAD_MODEL;
  m.keyword_model_states_per_keywords = at<_TBX_KeywordStateTypeV5>(p, l.states);
  m.keyword_model_prev_states_per_keywords = at<kv::le_i16>(p, l.prev);
  m.keyword_model_duration_scores = at<kv::le_i16>(p, l.duration);
  m.keyword_model_end_states = at<kv::le_u16>(p, l.end_states);
  m.keyword_model_checkpoints = at<_TBX_CheckpointTypeV5>(p, l.checkpoints);
  m.keyword_model_rejection_filler_thresholds = at<kv::le_i16>(p, l.rejection_filler);
  m.keyword_model_number_filler_state_per_keyword = at<kv::le_u16>(p, l.num_filler);

  c.sf = sum_u16(m.keyword_model_number_filler_state_per_keyword, c.k);
  l = keyword_model_layout(c);
  // With the filler sum known the layout is final, and this covers the remaining arrays. All value
  // checks below rely on it.
  if (l.end > size) return TBX_BAD_MODEL;
  m.keyword_model_number_physical_states_index_for_filler = at<kv::le_u16>(p, l.filler_index);
  m.keyword_model_keyword_ends_per_keywords = at<_TBX_KeywordEndTypeV5>(p, l.keyword_ends);
  m.keyword_model_rejection_window_size = at<kv::le_u16>(p, l.rejection_window);
  m.keyword_model_user_threshold_seeds_per_keywords = at<_UserThresholdSeedTypeV5>(p, l.seeds);

  const u64 nk = view->keyword_physical_state.num_keyword_physical_states;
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
      // A value of 0 or more names a single preceding state. A negative value names a position in
      // the previous-state list: -3 means the group whose count is at entry 3, followed by its
      // member states.
      const i32 v = m.keyword_model_states_per_keywords[i].predecessor;
      if (v >= 0) continue;
      // The value was widened to i32, so negating even -32768 gives 32768 without overflow.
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
    // This also guarantees that the list has an entry 0 for the next check to read.
    if (m.keyword_model_number_filler_state_per_keyword[k] != 1) return TBX_BAD_MODEL;
  }
  if (m.keyword_model_number_physical_states_index_for_filler[0] > nk) return TBX_BAD_MODEL;
  // i. keyword-end records.
  for (u64 k = 0; k < c.k; ++k) {
    const _TBX_KeywordEndTypeV5& e = m.keyword_model_keyword_ends_per_keywords[k];
    // The span is compared as an unsigned 16-bit value and must exceed the peak position: a span
    // of 40 accepts a peak at 39 and refuses one at 40.
    if (static_cast<u16>(e.span.get()) <= e.peak_position) return TBX_BAD_MODEL;
  }
  return TBX_SUCCESS;
}

// Takes the user, keyword, active-model and sensitivity-level counts from the configuration, so
// that section must be decoded first. It locates in two steps because the length of the impostor
// index list is known only after the impostor matrix has been counted.
u32 tbx_model_user_model_decoder_v5(const u8* p, u32 size, _TBX_ModelTypeV5* view) {
  if (size < 6) return TBX_BAD_MODEL;
  _TBX_UserModelTypeV5& m = view->user_model;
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

  UserModelLayout l = user_model_layout(c);
  // The impostor count is still 0, which does not move the start of the impostor index list, only
  // what comes after it.
  if (l.per_impostor > size) return TBX_BAD_MODEL;  // names, both matrices and the per-user list
  m.user_model_keyword_spell_lengths = at<kv::le_u16>(p, l.spell_lengths);
  m.user_model_keyword_spells = at<char>(p, l.spells);
  m.user_model_num_user_state_per_keyword = at<kv::le_u16>(p, l.association);
  m.user_model_user_physical_state_index_per_user = at<kv::le_u16>(p, l.per_user);
  m.user_model_num_impostor_state_per_keyword = at<kv::le_u16>(p, l.impostor);

  u64 active = 0;
  // The matrix has one row per user and one column per keyword, with pair (u, k) at u * K + k. Its
  // ones are the active pairs and must equal the configured number, which has already sized the
  // per-user list. Two users and three keywords give six cells; three ones need a configured
  // number of 3.
  if (!all_zero_or_one(m.user_model_num_user_state_per_keyword, c.u * c.k, &active)) return TBX_BAD_MODEL;
  if (active != c.a) return TBX_BAD_MODEL;
  // This matrix has one row more than there are users, so two users and three keywords give nine
  // cells. The count of ones goes straight into c.i, the length of the impostor index list.
  if (!all_zero_or_one(m.user_model_num_impostor_state_per_keyword, (c.u + 1) * c.k, &c.i)) {
    return TBX_BAD_MODEL;
  }
  // The layout is computed again because c.i shifts the update counters and thresholds that follow
  // the impostor list.
  l = user_model_layout(c);
  if (l.end > size) return TBX_BAD_MODEL;
  m.user_model_user_physical_state_index_per_impostor = at<kv::le_u16>(p, l.per_impostor);
  m.user_model_update_counters = at<kv::le_u16>(p, l.update_counters);
  m.user_model_thresholds = at<kv::le_i16>(p, l.thresholds);
  return TBX_SUCCESS;
}

// Checks that each later keyword of an ensemble is a marked variant of keyword 0's text. It
// follows pointers in the view, so the keyword model must have been decoded. Models without the
// flag, or with fewer than two keywords, pass unchecked.
u32 tbx_model_ensemble_check_v5(const _TBX_ModelTypeV5* view) {
  const u64 k_count = view->configuration.configuration_number_keywords;
  if (view->configuration.configuration_is_ensemble == 0 || k_count < 2) return TBX_SUCCESS;
  const _TBX_KeywordModelTypeV5& m = view->keyword_model;
  const i32 s = m.keyword_model_keyword_spells_bytes;
  if (s < 0) return TBX_BAD_MODEL;
  const char* area = m.keyword_model_keyword_spells;
  const u64 area_size = static_cast<u64>(s);

  // Keyword 0's text: its bytes up to the NUL inside its spell.
  const u64 len0 = m.keyword_model_keyword_spell_lengths[0];
  // Spells lie back to back in one area, so keyword 0 starts at its first byte and keyword 1 right
  // after len0 bytes. The length comes from the model and is tested before the text is scanned.
  if (len0 > area_size) return TBX_BAD_MODEL;
  const u64 text0 = bounded_strlen(area, len0);
  static const char kMark[] = "#ESB#";

  u64 offset = len0;
  for (u64 k = 1; k < k_count; ++k) {
    const u64 len = m.keyword_model_keyword_spell_lengths[k];
    // The lengths are unverified until here, so each spell is tested against the area before its
    // bytes are read.
    if (!kv::in_bounds(area_size, offset, len)) return TBX_BAD_MODEL;
    const char* spell = area + offset;
    const u64 text = bounded_strlen(spell, len);
    // text0 characters, "#ESB#", two more characters, then the NUL inside the spell.
    if (text != text0 + 7 || text == len) return TBX_BAD_MODEL;
    if (std::memcmp(spell, area, text0) != 0) return TBX_BAD_MODEL;
    // Five bytes compare the mark without its terminating NUL. The two characters after it may
    // have any non-NUL value.
    if (std::memcmp(spell + text0, kMark, 5) != 0) return TBX_BAD_MODEL;
    offset += len;
  }
  return TBX_SUCCESS;
}

// Runs the section decoders in the order their results are needed and stops at the first refusal,
// returning its status. The view then holds pointers into body, so body must outlive it.
u32 tbx_model_decoder_v5(const u8* body, u32 size, _TBX_ModelTypeV5* view) {
  u32 rc = tbx_model_header_decoder_v5(body, size, view);
  if (rc != TBX_SUCCESS) return rc;
  const _TBX_HeaderTypeV5& h = view->header;

  Section s = section_at(body, size, h.header_configuration_offset);
  if ((rc = tbx_model_configuration_decoder_v5(s.p, s.size, view)) != TBX_SUCCESS) return rc;
  s = section_at(body, size, h.header_keyword_physical_state_offset);
  if ((rc = tbx_model_keyword_physical_state_decoder_v5(s.p, s.size, view)) != TBX_SUCCESS) return rc;
  s = section_at(body, size, h.header_user_physical_state_offset);
  if ((rc = tbx_model_user_physical_state_decoder_v5(s.p, s.size, view)) != TBX_SUCCESS) return rc;
  s = section_at(body, size, h.header_keyword_model_offset);
  if ((rc = tbx_model_keyword_model_decoder_v5(s.p, s.size, view)) != TBX_SUCCESS) return rc;
  s = section_at(body, size, h.header_user_model_offset);
  if ((rc = tbx_model_user_model_decoder_v5(s.p, s.size, view)) != TBX_SUCCESS) return rc;
  // Comes last because it reads the ensemble flag, the spell lengths and the spell area that the
  // earlier steps filled in.
  return tbx_model_ensemble_check_v5(view);
}

}  // extern "C"
