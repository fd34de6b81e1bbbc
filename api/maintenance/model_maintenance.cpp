// Model maintenance: strip the background models, delete keywords, users and pairs, merge
// keyword models, sort keyword states, and split a container into its individual models.
//
// Each edit runs on model objects of this call: a keyword model that is edited on a copy of its
// bytes, merge inputs and containers read in place (their edits allocate what they change). A
// size function reports the edited object's size without writing it; an edit writes the object
// straight into the caller's output once the capacity is checked, as the last step of a
// successful run. The xmo operations write into a buffer they allocate for the caller.

#include <cstring>
#include <new>
#include <optional>
#include <utility>

#include "KenvarBigSoundModel.h"
#include "KenvarSoundModel.h"
#include "api/reading/api_args.h"
#include "api/reading/container_types.h"
#include "api/reading/model_reading.h"
#include "model/container/xmo_model.h"
#include "model/edit/tbx_sort.h"
#include "xmo_api.h"

namespace {

using kvapi::Bytes;
using kvapi::kTypeKeywordModel;
using kvapi::kTypeNeuralUserModel;
using kvapi::kTypeUserModel;

// A buffer allocated with new[]; released unless handed over.
class ResultBuffer {
 public:
  ResultBuffer() = default;
  ResultBuffer(const ResultBuffer&) = delete;
  ResultBuffer& operator=(const ResultBuffer&) = delete;
  ~ResultBuffer() { delete[] data_; }

  bool allocate(u32 size) {
    delete[] data_;
    data_ = new (std::nothrow) u8[size == 0 ? 1 : size];
    size_ = data_ != nullptr ? size : 0;
    return data_ != nullptr;
  }
  u8* data() { return data_; }
  u32 size() const { return size_; }

  void give_to(kenvar_model_type* record) {
    record->data = data_;
    record->size = size_;
    data_ = nullptr;
    size_ = 0;
  }

 private:
  u8* data_ = nullptr;
  u32 size_ = 0;
};

// Writes a model object (keyword model or container) into a new buffer.
template <typename Model>
u32 write_to_buffer(Model& model, ResultBuffer& buffer) {
  if (!buffer.allocate(model.getBinaryModelSize())) return KENVAR_FAILURE;
  return model.writeTo(buffer.data());
}

// Writes a model object into a new buffer for a result record (untouched on failure).
template <typename Model>
u32 write_to_new_buffer(Model& model, kenvar_model_type* result) {
  ResultBuffer buffer;
  const u32 rc = write_to_buffer(model, buffer);
  if (rc == KENVAR_SUCCESS) buffer.give_to(result);
  return rc;
}

// How an output's capacity must compare with the written size.
enum class Capacity {
  kAtLeast,  // else 21
  kExactly,  // else 1
};

// Writes a model object into the caller's output when its capacity passes; the output's size
// becomes the written size when `set_size`.
template <typename Model>
u32 write_to_output(Model& model, kenvar_model_type* output, Capacity rule, bool set_size) {
  const u32 size = model.getBinaryModelSize();
  if (rule == Capacity::kExactly && output->size != size) return KENVAR_FAILURE;
  if (rule == Capacity::kAtLeast && output->size < size) return KENVAR_OUTPUT_TOO_SMALL;
  const u32 rc = model.writeTo(output->data);
  if (rc == KENVAR_SUCCESS && set_size) output->size = size;
  return rc;
}

// Sorts the keyword states unless they already are in order.
u32 sort_states(KenvarSoundModel& decoded) {
  _TBX_ModelTypeV5* view = &decoded.model->v5;
  if (is_keyword_model_states_sorted(view) || sort_keyword_model_states(view)) return KENVAR_SUCCESS;
  return KENVAR_FAILURE;
}

u32 stripped_model(kenvar_model_type* model, KenvarSoundModel& decoded) {
  const u32 rc = kvapi::read_keyword_model(decoded, model->data, model->size, Bytes::kCopy);
  return rc != KENVAR_SUCCESS ? rc : decoded.strip();
}

// ---- Delete ----

// The pair, the keyword or the user deleted from a keyword model (edited on a copy).
u32 delete_from_keyword_model(kenvar_model_type* model, char* keyword, char* user, KenvarSoundModel& decoded) {
  kvapi::CallerName phrase(keyword), name(user);
  const u32 rc = kvapi::read_keyword_model(decoded, model->data, model->size, Bytes::kCopy);
  if (rc != KENVAR_SUCCESS) return rc;
  if (phrase.given && name.given) return decoded.removeKeywordUserPair(phrase.get(), name.get());
  if (phrase.given) return decoded.removeKeyword(phrase.get());
  if (name.given) return decoded.removeUser(name.get());
  return KENVAR_BAD_ARGUMENT;
}

// The enrolled user deleted from a container (read in place), whatever keyword phrase is given.
u32 delete_from_container(kenvar_model_type* model, char* keyword, char* user, KenvarBigSoundModel& container) {
  kvapi::CallerName phrase(keyword), name(user);
  u32 rc = kvapi::read_container(container, model->data, model->size);
  if (rc != KENVAR_SUCCESS) return rc;
  // The keyword entry as read: its bytes stay in the caller's buffer through the edits below.
  _IndividualSoundModelInfo keyword_entry{};
  const bool edit_keyword_model =
      container.getIndividualModelInfo(kTypeKeywordModel, &keyword_entry) == KENVAR_SUCCESS &&
      keyword_entry.kind != XMO_KIND_NEURAL_KEYWORD_MODEL_5;  // no user in it
  // The enrolled user is the user-model entry (its second-stage model).
  _IndividualSoundModelInfo entry{};
  if (container.getIndividualModelInfo(kTypeUserModel, &entry) != KENVAR_SUCCESS) return KENVAR_CORRUPT_MODEL;
  rc = container.deleteModel(kTypeUserModel);
  if (rc != KENVAR_SUCCESS) return rc;
  if (container.getIndividualModelInfo(kTypeNeuralUserModel, &entry) == KENVAR_SUCCESS) {
    return KENVAR_UNSUPPORTED_MODEL;
  }
  rc = container.findUserIdByName(name.get());
  if (rc != KENVAR_SUCCESS || !edit_keyword_model) return rc;

  // The keyword model loses the user too and goes back in as a GMM keyword model.
  rc = container.deleteModel(kTypeKeywordModel);
  if (rc != KENVAR_SUCCESS) return rc;
  kenvar_model_type keyword_model{keyword_entry.data, keyword_entry.size};
  KenvarSoundModel edited;
  rc = delete_from_keyword_model(&keyword_model, nullptr, name.get(), edited);
  ResultBuffer bytes;
  if (rc == KENVAR_SUCCESS) rc = write_to_buffer(edited, bytes);
  if (rc != KENVAR_SUCCESS) return rc;
  _IndividualSoundModelInfo info{bytes.data(), bytes.size(), kTypeKeywordModel, XMO_KIND_GMM_KEYWORD_MODEL, 0};
  return container.mergeFrom(&info, phrase.get(), nullptr);
}

// The result of a delete by the kind of the model: an edited keyword model or container.
class DeleteEdit {
 public:
  u32 run(kenvar_model_type* model, char* keyword, char* user) {
    u8 kind = 0;
    const u32 rc = xmo::getSoundModelVersion(model, &kind);
    if (rc != KENVAR_SUCCESS) return rc;
    switch (kind) {
      case xmo::KIND_KEYWORD_MODEL: return delete_from_keyword_model(model, keyword, user, keyword_.emplace());
      case xmo::KIND_CONTAINER_V3:
      case xmo::KIND_CONTAINER_V4: return delete_from_container(model, keyword, user, container_.emplace());
      case xmo::KIND_CONTAINER_V5:
      case xmo::KIND_CONTAINER_V6: return KENVAR_CORRUPT_MODEL;  // a version that cannot be edited
      default: return KENVAR_BAD_ARGUMENT;
    }
  }
  u32 size() { return keyword_ ? keyword_->getBinaryModelSize() : container_->getBinaryModelSize(); }
  // The capacity must be exactly the new size.
  u32 write(kenvar_model_type* output) {
    return keyword_ ? write_to_output(*keyword_, output, Capacity::kExactly, true)
                    : write_to_output(*container_, output, Capacity::kExactly, true);
  }

 private:
  std::optional<KenvarSoundModel> keyword_;
  std::optional<KenvarBigSoundModel> container_;
};

// ---- Merge ----

// The checks of the merge entry points: a non-empty array of version-5 keyword models.
u32 check_merge_inputs(u16 count, kenvar_model_type** models) {
  if (count == 0 || models == nullptr) return KENVAR_BAD_ARGUMENT;
  for (u32 i = 0; i < count; ++i) {
    if (!kvapi::model_ok(models[i])) return KENVAR_BAD_ARGUMENT;
  }
  for (u32 i = 0; i < count; ++i) {
    u8 kind = 0;
    if (xmo::getSoundModelVersion(models[i], &kind) != KENVAR_SUCCESS || kind != xmo::KIND_KEYWORD_MODEL) {
      return KENVAR_UNSUPPORTED_MODEL;
    }
  }
  return KENVAR_SUCCESS;
}

// The merge of at least two keyword models in array order, pairwise (the merge so far with the
// next model) into two alternating objects, its states sorted. The inputs are read in place:
// the merge only reads them.
class MergeEdit {
 public:
  u32 run(u16 count, kenvar_model_type** models) {
    if (count < 2 || models == nullptr) return KENVAR_BAD_ARGUMENT;
    for (u32 i = 0; i < count; ++i) {
      if (!kvapi::model_ok(models[i])) return KENVAR_BAD_ARGUMENT;
    }
    for (u32 i = 0; i < count; ++i) {
      u8 kind = 0;
      const u32 rc = xmo::getSoundModelVersion(models[i], &kind);
      if (rc != KENVAR_SUCCESS) return rc;
      if (kind != xmo::KIND_KEYWORD_MODEL) return KENVAR_BAD_ARGUMENT;
    }
    // Each merge replaces its object's model, which is allocated all the same: no memory for it
    // is a failure like any other.
    a_.emplace();
    if (count > 2) b_.emplace();
    if (a_->model == nullptr || (b_ && b_->model == nullptr)) return KENVAR_FAILURE;
    KenvarSoundModel first, second;
    u32 rc = read(first, models[0]);
    if (rc == KENVAR_SUCCESS) rc = read(second, models[1]);
    if (rc == KENVAR_SUCCESS) rc = a_->mergeFrom(first, second);
    if (rc != KENVAR_SUCCESS) return rc;
    KenvarSoundModel* merged = &*a_;
    KenvarSoundModel* spare = b_ ? &*b_ : nullptr;
    for (u32 i = 2; i < count; ++i) {
      KenvarSoundModel next;
      rc = read(next, models[i]);
      if (rc == KENVAR_SUCCESS) rc = spare->mergeFrom(*merged, next);
      if (rc != KENVAR_SUCCESS) return rc;
      std::swap(merged, spare);
    }
    if (isInvalidModelVersion(merged->model)) return KENVAR_UNSUPPORTED_MODEL;
    rc = sort_states(*merged);
    if (rc == KENVAR_SUCCESS) merged_ = merged;
    return rc;
  }
  // After a successful run.
  KenvarSoundModel& merged() { return *merged_; }

 private:
  static u32 read(KenvarSoundModel& decoded, kenvar_model_type* model) {
    return kvapi::read_keyword_model(decoded, model->data, model->size, Bytes::kInPlace);
  }
  std::optional<KenvarSoundModel> a_, b_;
  KenvarSoundModel* merged_ = nullptr;
};

}  // namespace

namespace xmo {

u32 deleteFromModelWithAllocation(kenvar_model_type* model, char* keyword, char* user, kenvar_model_type* result) {
  if (result == nullptr || !kvapi::model_ok(model)) return KENVAR_BAD_ARGUMENT;
  KenvarSoundModel decoded;
  const u32 rc = delete_from_keyword_model(model, keyword, user, decoded);
  return rc != KENVAR_SUCCESS ? rc : write_to_new_buffer(decoded, result);
}

u32 deleteFromBigSoundModelWithAllocation(kenvar_model_type* model, char* keyword, char* user,
                                          kenvar_model_type* result) {
  if (result == nullptr || !kvapi::model_ok(model)) return KENVAR_BAD_ARGUMENT;
  KenvarBigSoundModel container;
  const u32 rc = delete_from_container(model, keyword, user, container);
  return rc != KENVAR_SUCCESS ? rc : write_to_new_buffer(container, result);
}

u32 mergeModelsWithMemoryAllocation(u16 numModels, kenvar_model_type** models, kenvar_model_type* result) {
  if (result == nullptr) return KENVAR_BAD_ARGUMENT;
  MergeEdit edit;
  const u32 rc = edit.run(numModels, models);
  return rc != KENVAR_SUCCESS ? rc : write_to_new_buffer(edit.merged(), result);
}

u32 parseBigSoundModelwithMemoryAllocation(kenvar_model_type* model, kenvar_model_type** outputs, u16* types) {
  if (outputs == nullptr || types == nullptr || !kvapi::model_ok(model)) return KENVAR_BAD_ARGUMENT;
  for (u32 i = 0; i < KENVAR_MAX_INDIVIDUAL_MODELS; ++i) {
    if (outputs[i] == nullptr) return KENVAR_BAD_ARGUMENT;
  }
  KenvarBigSoundModel container;
  u32 rc = kvapi::read_container(container, model->data, model->size);
  if (rc != KENVAR_SUCCESS) return rc;
  const u32 present = container.getIndicator();
  // The output order: keyword model, carried, user model, neural user model, companion.
  static constexpr u16 kTypes[KENVAR_MAX_INDIVIDUAL_MODELS] = {kvapi::kTypeKeywordModel, kvapi::kTypeCarried,
                                                               kvapi::kTypeUserModel, kvapi::kTypeNeuralUserModel,
                                                               kvapi::kTypeCompanion};
  ResultBuffer copies[KENVAR_MAX_INDIVIDUAL_MODELS];
  for (u32 i = 0; i < KENVAR_MAX_INDIVIDUAL_MODELS; ++i) {
    if ((present & kTypes[i]) == 0) continue;
    u32 size = 0;
    if (container.getIndividualModelSize(kTypes[i], &size) != KENVAR_SUCCESS) return KENVAR_BAD_ARGUMENT;
    if (!copies[i].allocate(size)) return KENVAR_FAILURE;
    if (container.parseTo(kTypes[i], size, copies[i].data()) != KENVAR_SUCCESS) return KENVAR_BAD_ARGUMENT;
  }
  for (u32 i = 0; i < KENVAR_MAX_INDIVIDUAL_MODELS; ++i) copies[i].give_to(outputs[i]);  // null, 0 when absent
  *types = static_cast<u16>(present);
  return KENVAR_SUCCESS;
}

}  // namespace xmo

extern "C" {

u32 getStrippedUserKeywordModelSize(kenvar_model_type* model, u32* size) {
  if (size == nullptr || !kvapi::model_ok(model)) return KENVAR_BAD_ARGUMENT;
  KenvarSoundModel decoded;
  const u32 rc = stripped_model(model, decoded);
  if (rc == KENVAR_SUCCESS) *size = decoded.getBinaryModelSize();
  return rc;
}

u32 stripUserKeywordModel(kenvar_model_type* model, kenvar_model_type* output) {
  if (!kvapi::model_ok(model) || !kvapi::model_ok(output)) return KENVAR_BAD_ARGUMENT;
  KenvarSoundModel decoded;
  const u32 rc = stripped_model(model, decoded);
  return rc != KENVAR_SUCCESS ? rc : write_to_output(decoded, output, Capacity::kAtLeast, false);
}

u32 getSizeAfterDeleting(kenvar_model_type* model, char* keyword, char* user, u32* size) {
  if (model == nullptr || size == nullptr) return KENVAR_BAD_ARGUMENT;
  DeleteEdit edit;
  const u32 rc = edit.run(model, keyword, user);
  if (rc == KENVAR_SUCCESS) *size = edit.size();
  return rc;
}

u32 deleteFromModel(kenvar_model_type* model, char* keyword, char* user, kenvar_model_type* output) {
  if (!kvapi::model_ok(model) || !kvapi::model_ok(output)) return KENVAR_BAD_ARGUMENT;
  DeleteEdit edit;
  const u32 rc = edit.run(model, keyword, user);
  return rc != KENVAR_SUCCESS ? rc : edit.write(output);
}

u32 getMergedModelSize(u16 numModels, kenvar_model_type** models, u32* size) {
  if (size == nullptr) return KENVAR_BAD_ARGUMENT;
  u32 rc = check_merge_inputs(numModels, models);
  MergeEdit edit;
  if (rc == KENVAR_SUCCESS) rc = edit.run(numModels, models);
  if (rc == KENVAR_SUCCESS) *size = edit.merged().getBinaryModelSize();
  return rc;
}

u32 mergeModels(u16 numModels, kenvar_model_type** models, kenvar_model_type* output) {
  if (!kvapi::model_ok(output)) return KENVAR_BAD_ARGUMENT;
  u32 rc = check_merge_inputs(numModels, models);
  MergeEdit edit;
  if (rc == KENVAR_SUCCESS) rc = edit.run(numModels, models);
  return rc != KENVAR_SUCCESS ? rc : write_to_output(edit.merged(), output, Capacity::kAtLeast, true);
}

u32 getSortedKeywordStatesUserKeywordModelSize(kenvar_model_type* model, u32* size) {
  if (size == nullptr || !kvapi::model_ok(model)) return KENVAR_BAD_ARGUMENT;
  // What the sort writes, for the model as the sort reads it.
  return kvapi::keyword_model_written_size(model->data, model->size, size);
}

u32 sortKeywordStatesOfUserKeywordModel(kenvar_model_type* model, kenvar_model_type* output) {
  if (!kvapi::model_ok(model) || !kvapi::model_ok(output)) return KENVAR_BAD_ARGUMENT;
  KenvarSoundModel decoded;
  u32 rc = kvapi::read_keyword_model(decoded, model->data, model->size, Bytes::kCopy);
  if (rc == KENVAR_SUCCESS) rc = sort_states(decoded);
  return rc != KENVAR_SUCCESS ? rc : write_to_output(decoded, output, Capacity::kAtLeast, false);
}

}  // extern "C"
