// FEx keyword model decoder: the version-5 section decoders on the FEx form, and the FEx
// configuration.
#include "tbx/tbx_fex.h"

#include "core/base/bytes.h"
#include "model/keyword/tbx_codec.h"
#include "model/keyword/tbx_decode_sections.h"

namespace {

// The configuration decoder of the FEx form, as the body decoder calls it (`size` bytes readable).
u32 configuration(const u8* p, u32 size, _TBX_ModelTypeV5_FEx* view) {
  // The loads below reach byte 43 of the section, so the size test has to come before the first of
  // them.
  if (size < TBX_CONFIGURATION_BYTES_FEX) return TBX_BAD_MODEL;
  _TBX_ConfigurationType_FEx& c = view->configuration;
  c.configuration_number_keywords = kv::load_u16(p + 0);
  c.configuration_number_users = kv::load_u16(p + 2);
  c.configuration_number_keyword_sensitivity_levels = kv::load_u16(p + 4);
  c.configuration_number_user_sensitivity_levels = kv::load_u16(p + 6);
  // The FEx form stores the scales and ratios, and the forgetting factor at 36, as floats already
  // in real units; they are loaded without the fixed-point scaling that a version-5 configuration
  // needs.
  c.configuration_keyword_gmap_scale = kv::load_f32(p + 8);
  c.configuration_keyword_gmap_ratio = kv::load_f32(p + 12);
  c.configuration_user_gmap_scale = kv::load_f32(p + 16);
  c.configuration_user_gmap_ratio = kv::load_f32(p + 20);
  c.configuration_duration_score_scale = kv::load_f32(p + 24);
  c.configuration_frame_skip_rate = kv::load_u16(p + 28);
  c.configuration_max_number_of_processing_frame = kv::load_u16(p + 30);
  c.configuration_max_smm_buffer_size = kv::load_u16(p + 32);
  c.configuration_zero_34 = kv::load_u16(p + 34);
  c.configuration_forgetting_factor = kv::load_f32(p + 36);
  c.configuration_number_active_user_models = kv::load_u16(p + 40);
  c.configuration_zero_42 = kv::load_u16(p + 42);
  // The check runs on the stored fields, so a refused configuration still leaves its values in the
  // view.
  return tbx_decode::check_configuration(c);
}

// Bound of a body or section decoded without a size: no FEx buffer is larger.
constexpr u32 kMaxFExBytes = TBX_MAX_PAYLOAD_BYTES;

}  // namespace

extern "C" {

u32 tbx_model_global_header_decoder_FEx(const u8* buffer, _TBX_GlobalHeaderType* header) {
  // No size comes from the caller: the buffer must hold at least the full global header.
  return tbx_model_global_header_decoder(buffer, TBX_GLOBAL_HEADER_BYTES, header);
}

u32 tbx_model_header_decoder_FEx(const u8* body, _TBX_ModelTypeV5_FEx* view) {
  return tbx_decode::section_header(body, TBX_HEADER_BYTES_V5, view);
}

u32 tbx_model_configuration_decoder_FEx(const u8* p, _TBX_ModelTypeV5_FEx* view) {
  return configuration(p, TBX_CONFIGURATION_BYTES_FEX, view);
}

u32 tbx_model_keyword_physical_state_decoder_FEx(const u8* p, _TBX_ModelTypeV5_FEx* view) {
  // The bound is the format's maximum, not the real buffer length, so the caller must pass a
  // complete section.
  const u32 rc = tbx_decode::keyword_physical_state(p, kMaxFExBytes, view, tbx_layout::kFormFEx);
  if (rc != TBX_SUCCESS) return rc;
  // Three reserved words at offsets 10, 12 and 14 follow the magic number (0 to 3) and the three
  // u16 counts (4 to 9). They are read only once the section has been accepted.
  for (int i = 0; i < 3; ++i) view->keyword_physical_state.keyword_physical_state_reserved[i] = kv::load_u16(p + 10 + 2 * i);
  return TBX_SUCCESS;
}

u32 tbx_model_user_physical_state_decoder_FEx(const u8* p, _TBX_ModelTypeV5_FEx* view) {
  const u32 rc = tbx_decode::user_physical_state(p, kMaxFExBytes, view, tbx_layout::kFormFEx);
  if (rc != TBX_SUCCESS) return rc;
  for (int i = 0; i < 3; ++i) view->user_physical_state.user_physical_state_reserved[i] = kv::load_u16(p + 10 + 2 * i);
  return TBX_SUCCESS;
}

u32 tbx_model_keyword_model_decoder_FEx(const u8* p, _TBX_ModelTypeV5_FEx* view) {
  return tbx_decode::keyword_model(p, kMaxFExBytes, view, tbx_layout::kFormFEx);
}

u32 tbx_model_user_model_decoder_FEx(const u8* p, _TBX_ModelTypeV5_FEx* view) {
  const u32 rc = tbx_decode::user_model(p, kMaxFExBytes, view, tbx_layout::kFormFEx);
  if (rc != TBX_SUCCESS) return rc;
  // Bytes 6 and 7 lie between the spelling byte count and the arrays; the converter leaves them
  // zero.
  view->user_model.user_model_reserved = kv::load_u16(p + 6);
  return TBX_SUCCESS;
}

u32 tbx_model_decoder_top_FEx_sized(const u8* body, u32 size, _TBX_ModelTypeV5_FEx* view) {
  // The shared body decoder takes the configuration decoder as a callback because the FEx
  // configuration has its own layout.
  return tbx_decode::body(body, size, view, tbx_layout::kFormFEx, configuration);
}

u32 tbx_model_decoder_top_FEx(const u8* body, _TBX_ModelTypeV5_FEx* view) {
  return tbx_model_decoder_top_FEx_sized(body, kMaxFExBytes, view);
}

u32 tbx_model_decoder_FEx_sized(const u8* buffer, u32 size, _TBX_ModelType_FEx* model) {
  const u32 rc = tbx_decode::global_header(buffer, size, model);
  if (rc != TBX_SUCCESS) return rc;
  if (model->global_header_model_version != TBX_FEX_VERSION) return TBX_FAILURE;
  // The size subtraction is unsigned and would wrap for a size below the header, so the header
  // decode must succeed first.
  return tbx_model_decoder_top_FEx_sized(buffer + TBX_GLOBAL_HEADER_BYTES, size - TBX_GLOBAL_HEADER_BYTES, &model->fex);
}

u32 tbx_model_decoder_FEx(const u8* buffer, _TBX_ModelType_FEx* model) {
  const u32 rc = tbx_decode::global_header(buffer, TBX_GLOBAL_HEADER_BYTES, model);
  if (rc != TBX_SUCCESS) return rc;
  // The version is settled before the payload field is used, since its meaning depends on it: a
  // version-5 payload excludes the 12 header bytes, a FEx payload includes them.
  if (model->global_header_model_version != TBX_FEX_VERSION) return TBX_FAILURE;
  // The payload field counts the whole buffer; one shorter than the header holds no body.
  const u32 total = model->global_header_payload_bytes;
  if (total < TBX_GLOBAL_HEADER_BYTES) return TBX_BAD_MODEL;
  // The header is decoded again, now against the full size. With a total of 12 the body decoder
  // gets 0 bytes. The caller's buffer must really hold the number of bytes its header claims.
  return tbx_model_decoder_FEx_sized(buffer, total, model);
}

}  // extern "C"
