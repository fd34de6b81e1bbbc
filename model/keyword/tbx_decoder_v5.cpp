// Version-5 keyword model decoder: locates every array in place and checks the format's rules.
// The section decoders are shared with the FEx form (tbx_decode_sections.h).
#include <cstring>

#include "core/base/bytes.h"
#include "model/keyword/tbx_codec.h"
#include "model/keyword/tbx_decode_sections.h"

namespace {

// Length of the NUL-terminated text at p, looking at no more than n bytes (n when no NUL).
u64 bounded_strlen(const char* p, u64 n) {
  // An empty range returns before p is used, so p may be null when n is 0.
  if (n == 0) return 0;
  const void* nul = std::memchr(p, 0, n);
  // A NUL found inside the range gives at most n - 1, so a result equal to n tells the caller that
  // the text is unterminated.
  return nul == nullptr ? n : static_cast<u64>(static_cast<const char*>(nul) - p);
}

}  // namespace

extern "C" {

u32 tbx_model_header_decoder_v5(const u8* body, u32 size, _TBX_ModelTypeV5* view) {
  return tbx_decode::section_header(body, size, view);
}

u32 tbx_model_configuration_decoder_v5(const u8* p, u32 size, _TBX_ModelTypeV5* view) {
  // The loads below use fixed offsets up to byte 39 and test nothing themselves, so they all rest
  // on this one size check.
  if (size < TBX_CONFIGURATION_BYTES_V5) return TBX_BAD_MODEL;
  _TBX_ConfigurationTypeV5& c = view->configuration;
  // Each offset is the previous one plus the width of the previous load, with no gaps: four u16
  // fill bytes 0 to 7, so the first i32 sits at 8.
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

  // The fields are already in the view when they are checked, so a rejected configuration leaves
  // its values there.
  return tbx_decode::check_configuration(c);
}

u32 tbx_model_keyword_physical_state_decoder_v5(const u8* p, u32 size, _TBX_ModelTypeV5* view) {
  return tbx_decode::keyword_physical_state(p, size, view, tbx_layout::kFormV5);
}

u32 tbx_model_user_physical_state_decoder_v5(const u8* p, u32 size, _TBX_ModelTypeV5* view) {
  return tbx_decode::user_physical_state(p, size, view, tbx_layout::kFormV5);
}

u32 tbx_model_keyword_model_decoder_v5(const u8* p, u32 size, _TBX_ModelTypeV5* view) {
  return tbx_decode::keyword_model(p, size, view, tbx_layout::kFormV5);
}

u32 tbx_model_user_model_decoder_v5(const u8* p, u32 size, _TBX_ModelTypeV5* view) {
  return tbx_decode::user_model(p, size, view, tbx_layout::kFormV5);
}

// Needs the configuration, the spell lengths and the spell area already set in the view. Example:
// if keyword 0 reads "go", text0 is 2, and "go#ESB#01" passes for a later keyword because its text
// is 9 long, provided its spell length is at least 10 to hold the NUL.
u32 tbx_model_ensemble_check_v5(const _TBX_ModelTypeV5* view) {
  const u64 k_count = view->configuration.configuration_number_keywords;
  if (view->configuration.configuration_is_ensemble == 0 || k_count < 2) return TBX_SUCCESS;
  const _TBX_KeywordModelTypeV5& m = view->keyword_model;
  const i32 s = m.keyword_model_keyword_spells_bytes;
  // Must come before the cast: a negative size would turn into a huge u64 and every bounds test
  // below would pass.
  if (s < 0) return TBX_BAD_MODEL;
  const char* area = m.keyword_model_keyword_spells;
  const u64 area_size = static_cast<u64>(s);

  // Keyword 0's text: its bytes up to the NUL inside its spell.
  const u64 len0 = m.keyword_model_keyword_spell_lengths[0];
  if (len0 > area_size) return TBX_BAD_MODEL;
  // Keyword 0 needs no NUL: without one, its whole spell counts as the text.
  const u64 text0 = bounded_strlen(area, len0);
  static const char kMark[] = "#ESB#";

  // Spells lie back to back in keyword order, so the running sum of lengths is where the next one
  // starts.
  u64 offset = len0;
  for (u64 k = 1; k < k_count; ++k) {
    const u64 len = m.keyword_model_keyword_spell_lengths[k];
    if (!kv::in_bounds(area_size, offset, len)) return TBX_BAD_MODEL;
    const char* spell = area + offset;
    const u64 text = bounded_strlen(spell, len);
    // text0 characters, "#ESB#", two more characters, then the NUL inside the spell.
    if (text != text0 + 7 || text == len) return TBX_BAD_MODEL;
    // The length test above puts text0 + 7 below len, so this compare and the next both stay
    // inside the spell.
    if (std::memcmp(spell, area, text0) != 0) return TBX_BAD_MODEL;
    // Comparing 5 bytes leaves out kMark's own NUL. The two characters after the mark may be
    // anything but NUL.
    if (std::memcmp(spell + text0, kMark, 5) != 0) return TBX_BAD_MODEL;
    offset += len;
  }
  return TBX_SUCCESS;
}

u32 tbx_model_decoder_v5(const u8* body, u32 size, _TBX_ModelTypeV5* view) {
  const u32 rc = tbx_decode::body(body, size, view, tbx_layout::kFormV5, tbx_model_configuration_decoder_v5);
  // The ensemble check reads what the section decoders stored, so it runs only once they have
  // succeeded.
  return rc != TBX_SUCCESS ? rc : tbx_model_ensemble_check_v5(view);
}

}  // extern "C"
