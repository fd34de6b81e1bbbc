// Model query: what a model buffer is, its version and its serialized size.

#include "api/reading/api_args.h"
#include "api/reading/container_types.h"
#include "api/reading/model_reading.h"
#include "model/container/xmo_model.h"
#include "tbx/tbx_model.h"
#include "xmo_api.h"

namespace {

using kvapi::kTypeAlternativeKeywordModel;
using kvapi::kTypeCarried;
using kvapi::kTypeCompanion;
using kvapi::kTypeKeywordModel;
using kvapi::kTypeNeuralUserModel;
using kvapi::kTypeUserModel;

// Answer types of querySoundModel (kenvar_sound_model_info).
enum : u32 {
  kAnswerUnsupported = 0,       // no answer: the query fails
  kAnswerKeywordModelOnly = 1,  // a container of a keyword model alone; a version-4 model without user
  kAnswerV4WithUserModel = 2,   // a version-4 model with a user model
  kAnswerV5KeywordModel = 4,    // a version-5 keyword model
  kAnswerWithUserModel = 5,     // a container with the user's second-stage model
  kAnswerWithExtraModel = 6,    // a container with a carried or user-defined-keyword model
  kAnswerWithUserAndExtra = 7,  // a container with both
};

// Answer type for the sum of a container's entry types; kAnswerUnsupported for a combination
// that is not supported. The companion, and the alternative keyword model together with it,
// may come with any supported combination.
u32 container_type(u64 sum) {
  const u64 companions = sum & (kTypeCompanion | kTypeAlternativeKeywordModel);
  if (companions == kTypeAlternativeKeywordModel) return kAnswerUnsupported;
  switch (sum - companions) {
    case kTypeKeywordModel: return kAnswerKeywordModelOnly;
    case kTypeKeywordModel + kTypeUserModel: return kAnswerWithUserModel;
    case kTypeKeywordModel + kTypeCarried:
    case kTypeKeywordModel + kTypeNeuralUserModel: return kAnswerWithExtraModel;
    case kTypeKeywordModel + kTypeCarried + kTypeUserModel:
    case kTypeKeywordModel + kTypeUserModel + kTypeNeuralUserModel: return kAnswerWithUserAndExtra;
    default: return kAnswerUnsupported;
  }
}

}  // namespace

namespace xmo {

u32 querySoundModelV5(_TBX_ModelType* model, kenvar_sound_model_info* info) {
  if (model == nullptr || info == nullptr) return KENVAR_BAD_ARGUMENT;
  if (model->global_header_model_version != 5) return KENVAR_UNSUPPORTED_MODEL;
  info->type = kAnswerV5KeywordModel;
  info->version = 5;
  info->size = model->global_header_payload_bytes + TBX_GLOBAL_HEADER_BYTES;
  return KENVAR_SUCCESS;
}

u32 querySoundModelV4(_TBX_ModelType* model, kenvar_sound_model_info* info) {
  if (model == nullptr || info == nullptr) return KENVAR_BAD_ARGUMENT;
  const u32 version = model->global_header_model_version;
  if (version < 1 || version > 4) return KENVAR_UNSUPPORTED_MODEL;
  const _TBX_ModelTypeV4& v4 = model->v4;
  if (v4.header_word0 != 3) return KENVAR_FAILURE;
  u32 type;
  if (v4.user_model.count != 0) {
    type = kAnswerV4WithUserModel;
  } else if (v4.impostor_model.count == 0) {
    type = kAnswerKeywordModelOnly;
  } else {
    return KENVAR_FAILURE;
  }
  info->type = type;
  info->version = 4;
  // The payload counts the whole body, the section header included: the model's own bytes.
  info->size = model->global_header_payload_bytes + TBX_GLOBAL_HEADER_BYTES;
  return KENVAR_SUCCESS;
}

u32 queryBigSoundModel(_XMO_ModelType* model, kenvar_sound_model_info* info) {
  if (model == nullptr || info == nullptr) return KENVAR_BAD_ARGUMENT;
  if (!xmo_model_is_valid_version(model->global_header_model_version)) return KENVAR_UNSUPPORTED_MODEL;
  const _XMO_ModelTypeV3& v = model->v3;
  u64 sum = 0;
  for (u32 i = 0; i < v.number_models; ++i) sum += v.entries[i].type;
  const u32 type = container_type(sum);
  if (type == kAnswerUnsupported) return KENVAR_FAILURE;
  info->type = type;
  info->version = model->global_header_model_version;
  info->size = model->global_header_payload_bytes + XMO_GLOBAL_HEADER_BYTES;
  return KENVAR_SUCCESS;
}

bool isUserDefinedKeyword(_TBX_ModelType* model, i16 index) {
  if (model == nullptr) return false;
  const unsigned bit = static_cast<u16>(index) & 63u;  // index modulo 64, also for negative ones
  return ((model->v5.keyword_model.keyword_model_user_defined_keyword_bit_flags >> bit) & 1u) != 0;
}

}  // namespace xmo

extern "C" u32 querySoundModel(kenvar_model_type* model, kenvar_sound_model_info* info) {
  if (info == nullptr || !kvapi::model_ok(model)) return KENVAR_BAD_ARGUMENT;
  // Keyword model: the global header, 12 + payload inside the buffer, and the body decoded in
  // place within the payload; nothing is allocated.
  _TBX_ModelType keyword{};
  if (kvapi::decode_keyword_model(model->data, model->size, &keyword) == TBX_SUCCESS) {
    const u32 version = keyword.global_header_model_version;
    if (version == 5) return xmo::querySoundModelV5(&keyword, info);
    if (version == 4) return xmo::querySoundModelV4(&keyword, info);
    return KENVAR_UNSUPPORTED_MODEL;  // versions 1 to 3
  }
  // Container: the same checks of header, size and body, in place.
  _XMO_ModelType container{};
  if (kvapi::decode_container(model->data, model->size, &container) == TBX_SUCCESS) {
    return xmo::queryBigSoundModel(&container, info);
  }
  return KENVAR_UNSUPPORTED_MODEL;
}
