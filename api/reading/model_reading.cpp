// Classification and decoding of callers' model buffers (model_reading.h).

#include "api/reading/model_reading.h"

#include <cstring>
#include <new>

#include "api/reading/api_args.h"
#include "core/base/bytes.h"
#include "model/container/xmo_model.h"
#include "model/keyword/tbx_codec.h"
#include "xmo_api.h"

namespace kvapi {

namespace {

// The bytes of a keyword model: 12 + payload when the payload field fits the caller's size
// (the decoder refuses the model otherwise, whatever it is given).
u32 keyword_model_bytes(const u8* data, u32 size) {
  if (size < TBX_GLOBAL_HEADER_BYTES) return size;
  const u32 payload = kv::load_u32(data + 4);
  return payload <= size - TBX_GLOBAL_HEADER_BYTES ? TBX_GLOBAL_HEADER_BYTES + payload : size;
}

u8 container_kind(u32 version) {
  switch (version) {
    case 0x300: return xmo::KIND_CONTAINER_V3;
    case 0x400: return xmo::KIND_CONTAINER_V4;
    case 0x500: return xmo::KIND_CONTAINER_V5;
    default: return xmo::KIND_CONTAINER_V6;  // the decoder accepts only the four versions
  }
}

// The status of a keyword model decoded into a model that started with version 5: another
// version is refused for its version, whatever the decoder said (a buffer too short for a
// header keeps version 5 and is a bad header).
u32 keyword_model_status(u32 rc, const _TBX_ModelType& model) {
  if (model.global_header_model_version != 5) return KENVAR_UNSUPPORTED_MODEL;
  return convertErrorCode(static_cast<int>(rc));
}

}  // namespace

u32 decode_keyword_model(const u8* data, u32 size, _TBX_ModelType* out) {
  return tbx_model_decode_buffer(data, size, tbx_body_rule::declared, out);
}

u32 decode_container(const u8* data, u32 size, _XMO_ModelType* out) { return xmo_model_decoder_sized(data, size, out); }

u32 read_keyword_model(KenvarSoundModel& out, const u8* data, u32 size, Bytes bytes) {
  _TBX_ModelType* model = out.model;
  if (model == nullptr) return KENVAR_FAILURE;  // the object's model could not be allocated
  if (data == nullptr) return KENVAR_BAD_ARGUMENT;
  const u32 n = keyword_model_bytes(data, size);
  const u8* source = data;
  if (bytes == Bytes::kCopy) {
    u8* copy = new (std::nothrow) u8[n == 0 ? 1 : n];
    if (copy == nullptr) return KENVAR_FAILURE;
    if (n != 0) std::memcpy(copy, data, n);
    delete[] out.buffer;
    out.buffer = copy;  // the object owns the copy its model points into
    source = copy;
  }
  const u32 rc = decode_keyword_model(source, n, model);
  // A partly decoded view would hold counts without their arrays: leave an empty model.
  if (rc != TBX_SUCCESS) std::memset(static_cast<void*>(&model->v5), 0, sizeof model->v5);
  return keyword_model_status(rc, *model);
}

u32 keyword_model_written_size(const u8* data, u32 size, u32* written) {
  if (data == nullptr || written == nullptr) return KENVAR_BAD_ARGUMENT;
  _TBX_ModelType decoded{};
  decoded.global_header_model_version = 5;
  const u32 rc = keyword_model_status(decode_keyword_model(data, size, &decoded), decoded);
  if (rc == KENVAR_SUCCESS) *written = tbx_model_get_size(&decoded);
  return rc;
}

u32 read_container(KenvarBigSoundModel& out, const u8* data, u32 size) {
  _XMO_ModelType* container = out.container;
  if (container == nullptr) return KENVAR_FAILURE;
  if (data == nullptr) return KENVAR_BAD_ARGUMENT;
  const u32 version = container->global_header_model_version;
  if (decode_container(data, size, container) != TBX_SUCCESS) {
    // Back to the empty container it was.
    std::memset(static_cast<void*>(&container->v3), 0, sizeof container->v3);
    container->global_header_magic_number = XMO_MAGIC;
    container->global_header_payload_bytes = 0;
    container->global_header_model_version = version;
    return KENVAR_CORRUPT_MODEL;
  }
  return KENVAR_SUCCESS;
}

u32 classify(const kenvar_model_type* model, u8* kind) {
  if (kind == nullptr || !model_ok(model) || model->size > kMaxModelBufferBytes) return KENVAR_BAD_ARGUMENT;
  _TBX_ModelType keyword{};
  if (decode_keyword_model(model->data, model->size, &keyword) == TBX_SUCCESS &&
      keyword.global_header_model_version == 5) {
    *kind = xmo::KIND_KEYWORD_MODEL;
    return KENVAR_SUCCESS;
  }
  _XMO_ModelType container{};
  if (decode_container(model->data, model->size, &container) != TBX_SUCCESS) return KENVAR_UNSUPPORTED_MODEL;
  *kind = container_kind(container.global_header_model_version);
  return KENVAR_SUCCESS;
}

u32 CallerModel::read(const kenvar_model_type* model) {
  u32 rc = classify(model, &kind_);
  if (rc != KENVAR_SUCCESS) return rc;
  if (kind_ == xmo::KIND_KEYWORD_MODEL) {
    keyword_.emplace();
    rc = read_keyword_model(*keyword_, model->data, model->size, Bytes::kInPlace);
  } else {
    container_.emplace();
    rc = read_container(*container_, model->data, model->size);
  }
  // The bytes passed the same decoder once already: only memory can be short here.
  return rc == KENVAR_SUCCESS ? u32{KENVAR_SUCCESS} : u32{KENVAR_FAILURE};
}

}  // namespace kvapi
