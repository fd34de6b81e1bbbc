// Container codec: creation, bounded decoding, sizes, writing and the stored spell and name.
#include "model/container/xmo_model.h"

#include <cstdlib>
#include <cstring>

#include "core/base/bytes.h"
#include "model/keyword/tbx_decode_sections.h"
#include "tbx/tbx_model.h"

namespace {

// Sizes are summed in 64 bits and clamped here, so a total past 32 bits reads as 0xFFFFFFFF
// instead of wrapping to a small number.
u32 saturate(u64 v) { return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<u32>(v); }

// Stores min(strlen mod 65536, 199) characters, zero-filling the rest of the field.
void store_string(char (&field)[XMO_STRING_BYTES], u32* length, const char* text) {
  // A text of 300 characters is stored as 199, one of 65,540 as 4.
  u32 n = static_cast<u32>(std::strlen(text) & 0xFFFFu);
  if (n > XMO_MAX_STRING_LENGTH) n = XMO_MAX_STRING_LENGTH;
  std::memset(field, 0, sizeof field);
  // At most 199 of the 200 bytes are filled, so the zeroed field always ends in a NUL.
  std::memcpy(field, text, n);
  *length = n;
}

u32 set_string_checked(_XMO_ModelType* model, const char* text, bool spell) {
  if (model == nullptr || text == nullptr) return TBX_NULL_ARGUMENT;
  if (!xmo_model_is_valid_version(model->global_header_model_version)) return TBX_WRONG_VERSION;
  // A container without models takes no strings, so at least one model must be merged or decoded
  // first.
  if (model->v3.number_models == 0) return TBX_BAD_MODEL;
  return spell ? xmo_model_set_keyword_spell_v3(&model->v3, text)
               : xmo_model_register_user_v3(&model->v3, text);
}

}  // namespace

extern "C" {

bool xmo_model_is_valid_version(u32 version) {
  // v - 0x300 rotated right by 8 is at most 3 exactly for 0x300, 0x400, 0x500 and 0x600.
  const u32 d = version - 0x300u;
  // 0x400 gives d = 0x100, which rotates to 1 and passes. 0x401 gives 0x101, whose low byte moves
  // to the top as 0x01000001 and fails. Versions below 0x300 wrap to a large d: 0x200 becomes
  // 0xFFFFFF00, then 0x00FFFFFF, and fails too.
  return ((d >> 8) | (d << 24)) <= 3u;
}

_XMO_ModelType* xmo_model_create(u32 version) {
  // Zeroed memory means no entries, null pointers and empty strings, a state the size functions
  // and serializers accept. Release it with xmo_model_destroy, which also frees blocks added by
  // edits.
  auto* m = static_cast<_XMO_ModelType*>(std::calloc(1, sizeof(_XMO_ModelType)));
  if (m == nullptr) return nullptr;
  m->global_header_magic_number = XMO_MAGIC;
  m->global_header_model_version = version;
  return m;
}

u32 xmo_model_global_header_decoder_sized(const u8* serialized, u32 size, _XMO_ModelType* out) {
  static_assert(XMO_GLOBAL_HEADER_BYTES == TBX_GLOBAL_HEADER_BYTES);
  if (out == nullptr) return TBX_BAD_MODEL;
  return tbx_decode::global_header_words(serialized, size, XMO_MAGIC, XMO_MAX_PAYLOAD_BYTES, out);
}

u32 xmo_model_global_header_decoder(const u8* serialized, _XMO_ModelType* out) {
  // Passing exactly 12 as the size keeps the read inside the header, whatever payload size it
  // announces.
  return xmo_model_global_header_decoder_sized(serialized, XMO_GLOBAL_HEADER_BYTES, out);
}

u32 xmo_model_decoder_sized(const u8* serialized, u32 size, _XMO_ModelType* model) {
  const u32 rc = xmo_model_global_header_decoder_sized(serialized, size, model);
  if (rc != TBX_SUCCESS) return rc;
  if (!xmo_model_is_valid_version(model->global_header_model_version)) return TBX_FAILURE;
  const u32 payload = model->global_header_payload_bytes;
  // The header check has refused sizes below 12, so the subtraction cannot wrap. With size 1000 a
  // payload of 988 passes and 989 is refused; bytes beyond the payload are ignored.
  if (payload > size - XMO_GLOBAL_HEADER_BYTES) return TBX_BAD_MODEL;
  return xmo_model_decoder_v3_sized(serialized + XMO_GLOBAL_HEADER_BYTES, payload, &model->v3);
}

u32 xmo_model_decoder(const u8* serialized, _XMO_ModelType* model) {
  // The header is checked on its own 12 bytes first: its payload field is then at most the limit.
  const u32 rc = xmo_model_global_header_decoder(serialized, model);
  if (rc != TBX_SUCCESS) return rc;
  // The payload is at most 100,000,000 here, so the sum fits in 32 bits.
  return xmo_model_decoder_sized(serialized, XMO_GLOBAL_HEADER_BYTES + model->global_header_payload_bytes, model);
}

u32 xmo_model_decoder_v3(const u8* body, _XMO_ModelTypeV3* view) {
  return xmo_model_decoder_v3_sized(body, XMO_MAX_PAYLOAD_BYTES, view);
}

u32 xmo_model_decoder_v3_sized(const u8* body, u32 size, _XMO_ModelTypeV3* view) {
  if (body == nullptr || view == nullptr || size < XMO_HEADER_BYTES_V3) return TBX_FAILURE;
  const u32 count = kv::load_u32(body + XMO_HEADER_COUNT_OFFSET);
  // Bounding the count first keeps the directory small: it ends at byte 492 of the body at most.
  if (count < 1 || count > XMO_MAX_MODELS) return TBX_FAILURE;
  view->keyword_spell_length = kv::load_u32(body + XMO_HEADER_SPELL_LENGTH_OFFSET);
  view->user_name_length = kv::load_u32(body + XMO_HEADER_NAME_LENGTH_OFFSET);
  // A zero length skips the copy and leaves the field as it was. Otherwise the last byte is forced
  // to NUL, because the stored bytes need not contain one.
  if (view->keyword_spell_length != 0) {
    std::memcpy(view->keyword_spell, body + XMO_HEADER_SPELL_OFFSET, XMO_STRING_BYTES);
    view->keyword_spell[XMO_MAX_STRING_LENGTH] = '\0';
  }
  if (view->user_name_length != 0) {
    std::memcpy(view->user_name, body + XMO_HEADER_NAME_OFFSET, XMO_STRING_BYTES);
    view->user_name[XMO_MAX_STRING_LENGTH] = '\0';
  }

  // Two entries end the directory at 412 + 32 = 444, where the payload area starts.
  const u64 directory_end = u64{XMO_HEADER_BYTES_V3} + u64{XMO_ENTRY_BYTES} * count;
  if (directory_end > size) return TBX_FAILURE;
  // The view points into the caller's (writable) buffer, as the keyword-model views do.
  auto* entries = reinterpret_cast<_XMO_DirectoryEntryType*>(const_cast<u8*>(body) + XMO_HEADER_BYTES_V3);
  for (u32 i = 0; i < count; ++i) {
    if (entries[i].size == 0 || !xmo_is_defined_type(entries[i].type)) return TBX_FAILURE;
  }
  // Back to back in directory order, all inside the body.
  u64 next = 0;
  for (u32 i = 0; i < count; ++i) {
    // Sizes 100 and 50 require offsets 0 and 100 and leave next at 150. Gaps, overlaps and
    // reordered payloads all fail this comparison. The 64-bit sum cannot wrap with five 32-bit
    // sizes.
    if (entries[i].offset != next) return TBX_FAILURE;
    next += entries[i].size;
  }
  if (next > size - directory_end) return TBX_FAILURE;

  // Set only after every check, so a refused body leaves the count and both pointers unchanged,
  // although the lengths and strings may already be overwritten.
  view->number_models = count;
  view->entries = entries;
  view->payload = const_cast<u8*>(body) + directory_end;
  return TBX_SUCCESS;
}

u32 xmo_model_global_header_get_size(void) { return XMO_GLOBAL_HEADER_BYTES; }
u32 xmo_model_header_get_size_v3(void) { return XMO_HEADER_BYTES_V3; }

u32 xmo_model_body_get_size_v3(const _XMO_ModelTypeV3* view) {
  return saturate(u64{XMO_ENTRY_BYTES} * view->number_models + xmo_layout::payload_bytes(view));
}

u32 xmo_model_get_size_v3(const _XMO_ModelTypeV3* view) {
  // An inner size that is already saturated stays so: adding 412 in 64 bits exceeds the limit and
  // is clamped again.
  return saturate(u64{XMO_HEADER_BYTES_V3} + xmo_model_body_get_size_v3(view));
}

u32 xmo_model_get_size(const _XMO_ModelType* model) {
  if (model == nullptr) return 0;
  if (!xmo_model_is_valid_version(model->global_header_model_version)) return XMO_GLOBAL_HEADER_BYTES;
  return saturate(u64{XMO_GLOBAL_HEADER_BYTES} + xmo_model_get_size_v3(&model->v3));
}

u32 xmo_model_global_header_serializer(_XMO_ModelType* model, u8* out) {
  // Only the magic is refreshed. The payload size and version go out as held, so a caller using
  // this alone must set them first; xmo_model_serializer does.
  model->global_header_magic_number = XMO_MAGIC;
  kv::store_u32(out + 0, model->global_header_magic_number);
  kv::store_u32(out + 4, model->global_header_payload_bytes);
  kv::store_u32(out + 8, model->global_header_model_version);
  return TBX_SUCCESS;
}

u32 xmo_model_header_serializer_v3(const _XMO_ModelTypeV3* view, u8* out) {
  kv::store_u32(out + XMO_HEADER_COUNT_OFFSET, view->number_models);
  kv::store_u32(out + XMO_HEADER_SPELL_LENGTH_OFFSET, view->keyword_spell_length);
  kv::store_u32(out + XMO_HEADER_NAME_LENGTH_OFFSET, view->user_name_length);
  // The whole 200-byte field is written whatever the length says, which keeps the header at 412
  // bytes.
  std::memcpy(out + XMO_HEADER_SPELL_OFFSET, view->keyword_spell, XMO_STRING_BYTES);
  std::memcpy(out + XMO_HEADER_NAME_OFFSET, view->user_name, XMO_STRING_BYTES);
  return TBX_SUCCESS;
}

u32 xmo_model_body_serializer_v3(const _XMO_ModelTypeV3* view, u8* out) {
  const u32 count = view->number_models;
  // Entries are kept in memory in their serialized layout, so the directory is copied as raw
  // bytes. The guard avoids a copy from the null entries pointer of a fresh container.
  if (count != 0) std::memcpy(out, view->entries, size_t{XMO_ENTRY_BYTES} * count);
  const u64 payload = xmo_layout::payload_bytes(view);
  if (payload != 0) std::memcpy(out + size_t{XMO_ENTRY_BYTES} * count, view->payload, payload);
  return TBX_SUCCESS;
}

u32 xmo_model_serializer_v3(const _XMO_ModelTypeV3* view, u8* out) {
  xmo_model_header_serializer_v3(view, out);
  return xmo_model_body_serializer_v3(view, out + XMO_HEADER_BYTES_V3);
}

u32 xmo_model_serializer(_XMO_ModelType* model, u8* out) {
  if (!xmo_model_is_valid_version(model->global_header_model_version)) return TBX_WRONG_VERSION;
  // Recomputed from the entries because edits may have outdated the stored field. One model of
  // 1000 bytes gives 412 + 16 + 1000 = 1428, and 1440 bytes are written in total.
  const u32 payload = xmo_model_get_size_v3(&model->v3);
  std::memset(out, 0, size_t{XMO_GLOBAL_HEADER_BYTES} + payload);
  model->global_header_magic_number = XMO_MAGIC;
  model->global_header_payload_bytes = payload;
  xmo_model_global_header_serializer(model, out);
  return xmo_model_serializer_v3(&model->v3, out + XMO_GLOBAL_HEADER_BYTES);
}

u32 xmo_model_set_keyword_spell_v3(_XMO_ModelTypeV3* view, const char* spell) {
  if (spell == nullptr) return TBX_NULL_ARGUMENT;
  // The view itself is not checked for null here; xmo_model_set_keyword_spell checks the container
  // before calling.
  store_string(view->keyword_spell, &view->keyword_spell_length, spell);
  return TBX_SUCCESS;
}

u32 xmo_model_register_user_v3(_XMO_ModelTypeV3* view, const char* name) {
  if (name == nullptr) return TBX_NULL_ARGUMENT;
  store_string(view->user_name, &view->user_name_length, name);
  return TBX_SUCCESS;
}

u32 xmo_model_set_keyword_spell(_XMO_ModelType* model, const char* spell) {
  return set_string_checked(model, spell, true);
}

u32 xmo_model_register_user(_XMO_ModelType* model, const char* name) {
  return set_string_checked(model, name, false);
}

}  // extern "C"
