// Whole-buffer keyword model codec: the global header, the version dispatch of the decoder, and
// the writer of a whole version-5 buffer.
#include <cstring>

#include "core/base/bytes.h"
#include "model/keyword/tbx_codec.h"
#include "model/keyword/tbx_decode_sections.h"

extern "C" {

u32 tbx_model_global_header_decoder(const u8* buffer, u32 size, _TBX_GlobalHeaderType* header) {
  return tbx_decode::global_header_words(buffer, size, TBX_GLOBAL_HEADER_MAGIC, TBX_MAX_PAYLOAD_BYTES, header);
}

u32 tbx_model_decoder(const u8* buffer, u32 size, _TBX_ModelType* model) {
  return tbx_model_decode_buffer(buffer, size, tbx_body_rule::declared, model);
}

u32 tbx_model_global_header_serializer(_TBX_ModelType* model, u8* out) {
  model->global_header_magic_number = TBX_GLOBAL_HEADER_MAGIC;
  kv::store_u32(out + 0, model->global_header_magic_number);
  kv::store_u32(out + 4, model->global_header_payload_bytes);
  kv::store_u32(out + 8, model->global_header_model_version);
  return TBX_SUCCESS;
}

u32 tbx_model_serializer(_TBX_ModelType* model, u8* out) {
  if (model->global_header_model_version != 5) return TBX_WRONG_VERSION;
  const u32 body = tbx_model_get_size_v5(&model->v5);
  std::memset(out, 0, static_cast<size_t>(TBX_GLOBAL_HEADER_BYTES) + body);
  model->global_header_magic_number = TBX_GLOBAL_HEADER_MAGIC;
  model->global_header_payload_bytes = body;
  tbx_model_global_header_serializer(model, out);
  return tbx_model_serializer_v5(&model->v5, out + TBX_GLOBAL_HEADER_BYTES);
}

u32 tbx_model_get_size(const _TBX_ModelType* model) {
  if (model->global_header_model_version != 5) return TBX_GLOBAL_HEADER_BYTES;
  const u64 total = u64{TBX_GLOBAL_HEADER_BYTES} + tbx_model_get_size_v5(&model->v5);
  return total > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<u32>(total);
}

}  // extern "C"

u32 tbx_model_decode_buffer(const u8* buffer, u32 size, tbx_body_rule rule, _TBX_ModelType* model) {
  const u32 rc = tbx_decode::global_header(buffer, size, model);
  if (rc != TBX_SUCCESS) return rc;
  // The version decides before the payload is compared with the buffer: another form (an FEx
  // model counts the header in its payload) is a version this decoder does not read.
  const u32 version = model->global_header_model_version;
  if (version < 1 || version > 5) return TBX_FAILURE;
  const u32 payload = model->global_header_payload_bytes;
  const u32 present = size - TBX_GLOBAL_HEADER_BYTES;
  u32 body_size = present;
  switch (rule) {
    case tbx_body_rule::declared:
      if (payload > present) return TBX_BAD_MODEL;
      body_size = payload;
      break;
    case tbx_body_rule::present:
      break;
    case tbx_body_rule::smaller:
      body_size = payload < present ? payload : present;
      break;
  }
  const u8* body = buffer + TBX_GLOBAL_HEADER_BYTES;
  if (version == 5) return tbx_model_decoder_v5(body, body_size, &model->v5);
  return tbx_model_decoder_v4(body, body_size, &model->v4);
}
