// Container edits: appending and removing individual models, and destroying a container with
// every block its edits recorded on the allocation list (owner key: the container's view).
#include <cstdlib>
#include <cstring>

#include "model/container/xmo_model.h"
#include "model/keyword/tbx_memory.h"
#include "tbx/tbx_model.h"

namespace {

void clear_string(char (&field)[XMO_STRING_BYTES], u32* length) {
  std::memset(field, 0, sizeof field);
  *length = 0;
}

}  // namespace

extern "C" {

void xmo_model_destroy(_XMO_ModelType* model) {
  if (model == nullptr) return;
  // Blocks are released whatever the version says: the _v3 edits do not look at it.
  tbx_release_owner(&model->v3);
  std::free(model);
}

u32 xmo_model_merger_v3(u32 type, const u8* payload, u32 size, _XMO_ModelTypeV3* view) {
  const u32 count = view->number_models;
  if (count >= XMO_MAX_MODELS || payload == nullptr || size == 0 || !xmo_is_defined_type(type)) {
    return TBX_FAILURE;
  }
  // The payloads lie back to back, so the new one starts where the last one ends.
  const u64 offset = xmo_layout::payload_bytes(view);
  if (offset > 0xFFFFFFFFull || offset + size > 0xFFFFFFFFull) return TBX_FAILURE;

  auto* entries = static_cast<_XMO_DirectoryEntryType*>(tbx_malloc(view, u64{XMO_ENTRY_BYTES} * (count + 1)));
  if (entries == nullptr) return TBX_FAILURE;
  auto* area = static_cast<u8*>(tbx_malloc(view, offset + size));
  if (area == nullptr) return TBX_FAILURE;

  if (count != 0) std::memcpy(entries, view->entries, size_t{XMO_ENTRY_BYTES} * count);
  _XMO_DirectoryEntryType& e = entries[count];
  e.kind = 0;
  e.second = 0;
  e.offset = static_cast<u32>(offset);
  e.size = size;
  e.type = type;
  if (offset != 0) std::memcpy(area, view->payload, offset);
  std::memcpy(area + offset, payload, size);

  view->entries = entries;
  view->payload = area;
  view->number_models = count + 1;
  return TBX_SUCCESS;
}

u32 xmo_model_merger(const u8* payload, u32 size, _XMO_ModelType* model, u32 type) {
  if (model == nullptr) return TBX_FAILURE;
  if (!xmo_model_is_valid_version(model->global_header_model_version)) return TBX_FAILURE;
  return xmo_model_merger_v3(type & 0xFFFFu, payload, size, &model->v3);
}

u32 xmo_model_deleter_v3(_XMO_ModelTypeV3* view, u32 type) {
  const u32 count = view->number_models;
  u32 found = count;
  for (u32 i = 0; i < count; ++i) {
    if (view->entries[i].type == type) found = i;
  }
  const u64 total = xmo_layout::payload_bytes(view);
  if (found == count || total == 0) return TBX_FAILURE;
  const u64 o = view->entries[found].offset;
  const u64 s = view->entries[found].size;
  if (o + s > total) return TBX_FAILURE;  // not back to back: never produced by the codec

  auto* area = static_cast<u8*>(tbx_malloc(view, total - s));
  if (area == nullptr) return TBX_FAILURE;
  auto* entries = static_cast<_XMO_DirectoryEntryType*>(tbx_malloc(view, u64{XMO_ENTRY_BYTES} * (count - 1)));
  if (entries == nullptr) return TBX_FAILURE;

  if (o != 0) std::memcpy(area, view->payload, o);
  if (total - o - s != 0) std::memcpy(area + o, view->payload + o + s, total - o - s);
  u32 next = 0;
  u8 types = 0;  // the sum of the remaining types, modulo 256
  for (u32 i = 0, j = 0; i < count; ++i) {
    if (i == found) continue;
    entries[j] = view->entries[i];
    entries[j].offset = next;
    next += entries[j].size;
    types = static_cast<u8>(types + entries[j].type);
    ++j;
  }
  view->entries = entries;
  view->payload = area;
  view->number_models = count - 1;
  if ((types & 3u) == 0) clear_string(view->keyword_spell, &view->keyword_spell_length);
  if ((types & 5u) == 0) clear_string(view->user_name, &view->user_name_length);
  return TBX_SUCCESS;
}

u32 xmo_model_deleter(_XMO_ModelType* model, u32 type) {
  if (model == nullptr) return TBX_BAD_MODEL;
  if (!xmo_model_is_valid_version(model->global_header_model_version)) return TBX_FAILURE;
  return xmo_model_deleter_v3(&model->v3, type);
}

}  // extern "C"
