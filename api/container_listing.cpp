// Listing the individual models of a serialized container, straight from the caller's bytes.

#include "api/api_args.h"
#include "core/bytes.h"
#include "model/xmo_model.h"
#include "xmo_api.h"

namespace xmo {

u32 parseIndividualModel(kenvar_model_type* model, xmo_parsed_info* info) {
  if (info == nullptr || !kvapi::model_ok(model)) return KENVAR_BAD_ARGUMENT;
  const u8* bytes = model->data;
  if (model->size < XMO_DIRECTORY_OFFSET) return KENVAR_CORRUPT_MODEL;
  const u32 payload = kv::load_u32(bytes + 4);
  if (kv::load_u32(bytes) != XMO_MAGIC || payload > XMO_MAX_PAYLOAD_BYTES ||
      !xmo_model_is_valid_version(kv::load_u32(bytes + 8))) {
    return KENVAR_CORRUPT_MODEL;
  }
  // Everything read below lies inside the container as its header sizes it, and that inside
  // the caller's bytes.
  const u64 end = u64{XMO_GLOBAL_HEADER_BYTES} + payload;
  if (end > model->size) return KENVAR_CORRUPT_MODEL;
  const u32 count = kv::load_u32(bytes + XMO_GLOBAL_HEADER_BYTES + XMO_HEADER_COUNT_OFFSET);
  if (count > XMO_MAX_MODELS) return KENVAR_CORRUPT_MODEL;
  const u64 area = u64{XMO_DIRECTORY_OFFSET} + u64{XMO_ENTRY_BYTES} * count;
  if (area > end) return KENVAR_CORRUPT_MODEL;

  const auto* entries = reinterpret_cast<const _XMO_DirectoryEntryType*>(bytes + XMO_DIRECTORY_OFFSET);
  xmo_parsed_info answer{};
  for (u32 i = 0; i < count; ++i) {
    const _XMO_DirectoryEntryType& e = entries[i];
    if (!kv::in_bounds(end - area, e.offset, e.size)) return KENVAR_CORRUPT_MODEL;
    xmo_parsed_entry& out = answer.models[i];
    out.data = model->data + area + e.offset;
    out.type = e.type;
    out.kind = e.kind;
    out.second = e.second;
    out.size = e.size;
  }
  answer.numModels = count;
  *info = answer;
  return KENVAR_SUCCESS;
}

}  // namespace xmo
