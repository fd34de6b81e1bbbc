// Listing the individual models of a serialized container, decoded in place by the container
// codec: the answer points into the caller's bytes.

#include "api/reading/api_args.h"
#include "api/reading/model_reading.h"
#include "model/container/xmo_model.h"
#include "tbx/tbx_model.h"
#include "xmo_api.h"

static_assert(XMO_MAX_MODELS == KENVAR_MAX_INDIVIDUAL_MODELS);

namespace xmo {

u32 parseIndividualModel(kenvar_model_type* model, xmo_parsed_info* info) {
  if (info == nullptr || !kvapi::model_ok(model)) return KENVAR_BAD_ARGUMENT;
  _XMO_ModelType container{};
  if (kvapi::decode_container(model->data, model->size, &container) != TBX_SUCCESS) return KENVAR_CORRUPT_MODEL;
  const _XMO_ModelTypeV3& v = container.v3;
  xmo_parsed_info answer{};
  for (u32 i = 0; i < v.number_models; ++i) {  // at most five: the decoder refuses more
    const _XMO_DirectoryEntryType& e = v.entries[i];
    xmo_parsed_entry& out = answer.models[i];
    out.data = v.payload + e.offset;
    out.type = e.type;
    out.kind = e.kind;
    out.second = e.second;
    out.size = e.size;
  }
  answer.numModels = v.number_models;
  *info = answer;
  return KENVAR_SUCCESS;
}

}  // namespace xmo
