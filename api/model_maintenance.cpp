// Model maintenance: strip the background models, delete keywords, users and pairs, merge
// keyword models, sort keyword states, and split a container into its individual models.
//
// Each edit runs on model objects of this call (private copies of the caller's bytes); the
// caller's output buffer is written only by the last step of a successful run.

#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "KenvarBigSoundModel.h"
#include "KenvarSoundModel.h"
#include "api/api_args.h"
#include "model/sound_model_size.h"
#include "model/tbx_sort.h"
#include "model/xmo_model.h"
#include "xmo_api.h"

namespace {

// A buffer allocated with new[] for a result record; released unless handed over.
class ResultBuffer {
 public:
  ResultBuffer() = default;
  // Copying is off because two objects holding the same pointer would both delete[] it.
  ResultBuffer(const ResultBuffer&) = delete;
  ResultBuffer& operator=(const ResultBuffer&) = delete;
  // After give_to or a failed allocate the pointer is null and delete[] does nothing, so any
  // return path may simply leave the scope.
  ~ResultBuffer() { delete[] data_; }

  // Frees an earlier buffer first, so a repeated call does not leak. The nothrow new turns a
  // memory shortage into false, which callers map to a status. The bytes start uninitialised.
  bool allocate(u32 size) {
    delete[] data_;
    data_ = new (std::nothrow) u8[size];
    size_ = data_ != nullptr ? size : 0;
    return data_ != nullptr;
  }
  u8* data() { return data_; }
  u32 size() const { return size_; }

  // The record becomes the owner and its holder must release the bytes with delete[]. A pointer
  // already in the record is overwritten, not freed. A buffer that was never allocated hands over
  // null and 0.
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

// Serializes a model object into a new buffer for a result record.
template <typename Model>
u32 write_to_new_buffer(Model& model, kenvar_model_type* result) {
  ResultBuffer buffer;
  if (!buffer.allocate(model.getBinaryModelSize())) return KENVAR_FAILURE;
  // When writing fails, the destructor frees the buffer and the result record stays untouched, so
  // no half-written model reaches the caller.
  const u32 rc = model.writeTo(buffer.data());
  if (rc == KENVAR_SUCCESS) buffer.give_to(result);
  return rc;
}

// Serializes a version-5 model into the caller's output when its capacity holds it.
u32 write_to_output(const KenvarSoundModel& model, kenvar_model_type* output) {
  if (isInvalidModelVersion(model.model)) return KENVAR_UNSUPPORTED_MODEL;
  // writeTo receives only a pointer and cannot know the capacity, so this comparison has to come
  // before it.
  if (output->size < model.getBinaryModelSize()) return KENVAR_OUTPUT_TOO_SMALL;
  return model.writeTo(output->data);
}

// Reads a model that must be a decoded version-5 model.
u32 read_version5(kenvar_model_type* model, KenvarSoundModel& decoded) {
  const u32 rc = kvapi::read_keyword_model(decoded, model->data, model->size);
  if (rc != KENVAR_SUCCESS) return rc;
  // A successful read status is not taken as proof that a model is there. The null test must
  // precede the version test and sort_states, which dereferences the pointer.
  if (decoded.model == nullptr) return KENVAR_BAD_ARGUMENT;
  return isInvalidModelVersion(decoded.model) ? KENVAR_UNSUPPORTED_MODEL : KENVAR_SUCCESS;
}

// Sorts the keyword states unless they already are in order.
u32 sort_states(KenvarSoundModel& decoded) {
  // The view points into the decoded object, so sorting changes it in place. Callers must already
  // have established a non-null version-5 model.
  _TBX_ModelTypeV5* view = &decoded.model->v5;
  if (is_keyword_model_states_sorted(view) || sort_keyword_model_states(view)) return KENVAR_SUCCESS;
  return KENVAR_FAILURE;
}

// Shared by the size query and the strip itself, so both run the same steps and the reported size
// fits what is written later.
u32 stripped_model(kenvar_model_type* model, KenvarSoundModel& decoded) {
  const u32 rc = read_version5(model, decoded);
  return rc != KENVAR_SUCCESS ? rc : decoded.strip();
}

// The edit of a delete into a new buffer, by the kind of the model.
u32 delete_into_new_buffer(kenvar_model_type* model, char* keyword, char* user, kenvar_model_type* result) {
  // On success the result holds a new[] buffer that the caller of this function must free.
  u8 kind = 0;
  const u32 rc = xmo::getSoundModelVersion(model, &kind);
  if (rc != KENVAR_SUCCESS) return rc;
  switch (kind) {
    case xmo::KIND_KEYWORD_MODEL: return xmo::deleteFromModelWithAllocation(model, keyword, user, result);
    case xmo::KIND_CONTAINER_V3:
    case xmo::KIND_CONTAINER_V4: return xmo::deleteFromBigSoundModelWithAllocation(model, keyword, user, result);
    case xmo::KIND_CONTAINER_V5:
    case xmo::KIND_CONTAINER_V6: return KENVAR_CORRUPT_MODEL;  // a version that cannot be edited
    default: return KENVAR_BAD_ARGUMENT;
  }
}

// The checks of the merge entry points: a non-empty array of version-5 keyword models.
u32 check_merge_inputs(u16 count, kenvar_model_type** models) {
  if (count == 0 || models == nullptr) return KENVAR_BAD_ARGUMENT;
  // Every record is checked before any version is read, so a bad record at index 1 gives
  // KENVAR_BAD_ARGUMENT even when index 0 holds a container.
  for (u32 i = 0; i < count; ++i) {
    if (!kvapi::model_ok(models[i])) return KENVAR_BAD_ARGUMENT;
  }
  for (u32 i = 0; i < count; ++i) {
    u8 kind = 0;
    // An unreadable version and a wrong kind give the same status here. The merge below would
    // answer differently, so the entry points run this check first.
    if (xmo::getSoundModelVersion(models[i], &kind) != KENVAR_SUCCESS || kind != xmo::KIND_KEYWORD_MODEL) {
      return KENVAR_UNSUPPORTED_MODEL;
    }
  }
  return KENVAR_SUCCESS;
}

}  // namespace

namespace xmo {

// The names that are given select the edit: both remove one pair, a keyword alone removes that
// keyword, a user alone removes that user, and neither is an error. On success the caller owns
// result->data and frees it with delete[].
u32 deleteFromModelWithAllocation(kenvar_model_type* model, char* keyword, char* user, kenvar_model_type* result) {
  if (result == nullptr || !kvapi::model_ok(model)) return KENVAR_BAD_ARGUMENT;
  kvapi::CallerName phrase(keyword), name(user);
  KenvarSoundModel decoded;
  u32 rc = kvapi::read_keyword_model(decoded, model->data, model->size);
  if (rc != KENVAR_SUCCESS) return rc;
  if (decoded.model == nullptr) return KENVAR_BAD_ARGUMENT;
  // The pair has to be tested first: with both names given, the keyword-only branch would match
  // too and remove the whole keyword.
  if (phrase.given && name.given) {
    rc = decoded.removeKeywordUserPair(phrase.get(), name.get());
  } else if (phrase.given) {
    rc = decoded.removeKeyword(phrase.get());
  } else if (name.given) {
    rc = decoded.removeUser(name.get());
  } else {
    return KENVAR_BAD_ARGUMENT;
  }
  return rc != KENVAR_SUCCESS ? rc : write_to_new_buffer(decoded, result);
}

// Works on a local container in a fixed order: drop the type-4 entry, refuse if a type-8 entry
// exists, look up the user, rewrite a GMM keyword model without that user, then serialize. An
// early return discards the container, so a partly done edit is never visible.
u32 deleteFromBigSoundModelWithAllocation(kenvar_model_type* model, char* keyword, char* user,
                                          kenvar_model_type* result) {
  if (result == nullptr || !kvapi::model_ok(model)) return KENVAR_BAD_ARGUMENT;
  kvapi::CallerName phrase(keyword), name(user);
  KenvarBigSoundModel container;
  u32 rc = container.readFrom(model->data, model->size);
  if (rc != KENVAR_SUCCESS) return rc;
  // The enrolled user is the type-4 entry (its second-stage model).
  _IndividualSoundModelInfo entry{};
  // The entry serves only as a presence test; a container without type 4 is reported as corrupt.
  if (container.getIndividualModelInfo(4, &entry) != KENVAR_SUCCESS) return KENVAR_CORRUPT_MODEL;
  rc = container.deleteModel(4);
  if (rc != KENVAR_SUCCESS) return rc;
  // Success is the refusing case here: a type-8 entry that is present stops the delete.
  if (container.getIndividualModelInfo(8, &entry) == KENVAR_SUCCESS) return KENVAR_UNSUPPORTED_MODEL;
  rc = container.findUserIdByName(name.get());
  if (rc != KENVAR_SUCCESS) return rc;

  // A GMM keyword model loses the user too (a kind-5 neural model carries none).
  _IndividualSoundModelInfo keyword_entry{};
  if (container.getIndividualModelInfo(1, &keyword_entry) == KENVAR_SUCCESS &&
      keyword_entry.kind != XMO_KIND_NEURAL_KEYWORD_MODEL_5) {
    // The keyword model is copied out before its entry is deleted, since its bytes are still
    // needed for the edit. The edited model then goes back in under the same type 1.
    ResultBuffer copy;
    if (!copy.allocate(keyword_entry.size)) return KENVAR_FAILURE;
    rc = container.parseTo(1, keyword_entry.size, copy.data());
    if (rc == KENVAR_SUCCESS) rc = container.deleteModel(1);
    if (rc != KENVAR_SUCCESS) return rc;
    // This record only borrows the bytes of copy, which stays the owner and must outlive the
    // nested delete.
    kenvar_model_type keyword_model{copy.data(), copy.size()};
    kenvar_model_type edited{};
    // The null keyword selects the user-only branch, so the user is removed from the whole keyword
    // model even if the caller also named a keyword.
    rc = deleteFromModelWithAllocation(&keyword_model, nullptr, name.get(), &edited);
    if (rc != KENVAR_SUCCESS) return rc;
    // Takes ownership at once, so the buffer is freed even when the merge below fails.
    std::unique_ptr<u8[]> edited_bytes(edited.data);
    _IndividualSoundModelInfo info{edited.data, edited.size, 1, XMO_KIND_GMM_KEYWORD_MODEL, 0};
    rc = container.mergeFrom(&info, phrase.get(), nullptr);
    if (rc != KENVAR_SUCCESS) return rc;
  }
  return write_to_new_buffer(container, result);
}

// Needs at least two models. A count of 1 passes check_merge_inputs but is refused here with
// KENVAR_BAD_ARGUMENT.
u32 mergeModelsWithMemoryAllocation(u16 numModels, kenvar_model_type** models, kenvar_model_type* result) {
  if (numModels < 2 || models == nullptr || result == nullptr) return KENVAR_BAD_ARGUMENT;
  for (u32 i = 0; i < numModels; ++i) {
    if (!kvapi::model_ok(models[i])) return KENVAR_BAD_ARGUMENT;
  }
  for (u32 i = 0; i < numModels; ++i) {
    u8 kind = 0;
    const u32 rc = getSoundModelVersion(models[i], &kind);
    if (rc != KENVAR_SUCCESS) return rc;
    if (kind != KIND_KEYWORD_MODEL) return KENVAR_BAD_ARGUMENT;
  }
  // Pairwise, in array order: the merge so far with the next model, alternating two objects.
  KenvarSoundModel first, second, merged_a, merged_b;
  // Each step runs only while rc is still success, so the first failing status is the one
  // returned.
  u32 rc = kvapi::read_keyword_model(first, models[0]->data, models[0]->size);
  if (rc == KENVAR_SUCCESS) rc = kvapi::read_keyword_model(second, models[1]->data, models[1]->size);
  if (rc == KENVAR_SUCCESS) rc = merged_a.mergeFrom(first, second);
  if (rc != KENVAR_SUCCESS) return rc;
  KenvarSoundModel* merged = &merged_a;
  KenvarSoundModel* spare = &merged_b;
  // With four models, merged_a first holds models 0 and 1, i = 2 writes merged_b, and i = 3 writes
  // merged_a again. The swap keeps source and target apart, so a merge never reads the object it
  // is writing.
  for (u32 i = 2; i < numModels; ++i) {
    KenvarSoundModel next;
    rc = kvapi::read_keyword_model(next, models[i]->data, models[i]->size);
    if (rc == KENVAR_SUCCESS) rc = spare->mergeFrom(*merged, next);
    if (rc != KENVAR_SUCCESS) return rc;
    std::swap(merged, spare);
  }
  // Must stand before sort_states, which reads the model through its version-5 view.
  if (isInvalidModelVersion(merged->model)) return KENVAR_UNSUPPORTED_MODEL;
  rc = sort_states(*merged);
  return rc != KENVAR_SUCCESS ? rc : write_to_new_buffer(*merged, result);
}

// Takes an array of KENVAR_MAX_INDIVIDUAL_MODELS records. On success the caller owns each non-null
// buffer in them and frees it with delete[].
u32 parseBigSoundModelwithMemoryAllocation(kenvar_model_type* model, kenvar_model_type** outputs, u16* types) {
  if (outputs == nullptr || types == nullptr || !kvapi::model_ok(model)) return KENVAR_BAD_ARGUMENT;
  // Records are required even for types the container lacks, because the final loop writes to all
  // of them.
  for (u32 i = 0; i < KENVAR_MAX_INDIVIDUAL_MODELS; ++i) {
    if (outputs[i] == nullptr) return KENVAR_BAD_ARGUMENT;
  }
  KenvarBigSoundModel container;
  u32 rc = container.readFrom(model->data, model->size);
  if (rc != KENVAR_SUCCESS) return rc;
  // A bit mask of the types present. A value of 5 fills outputs[0] and outputs[2], sets the other
  // records to null and 0, and is returned in *types as 5.
  const u32 present = container.getIndicator();
  static constexpr u16 kTypes[KENVAR_MAX_INDIVIDUAL_MODELS] = {1, 2, 4, 8, 16};
  // Copies stay here until the last one has succeeded. A failure midway frees the earlier ones and
  // leaves the caller's records as they were.
  ResultBuffer copies[KENVAR_MAX_INDIVIDUAL_MODELS];
  for (u32 i = 0; i < KENVAR_MAX_INDIVIDUAL_MODELS; ++i) {
    if ((present & kTypes[i]) == 0) continue;
    u32 size = 0;
    if (container.getIndividualModelSize(kTypes[i], &size) != KENVAR_SUCCESS) return KENVAR_BAD_ARGUMENT;
    if (!copies[i].allocate(size)) return KENVAR_BAD_ARGUMENT;
    if (container.parseTo(kTypes[i], size, copies[i].data()) != KENVAR_SUCCESS) return KENVAR_BAD_ARGUMENT;
  }
  // Nothing can fail from here on, so the records change together or not at all.
  for (u32 i = 0; i < KENVAR_MAX_INDIVIDUAL_MODELS; ++i) copies[i].give_to(outputs[i]);
  *types = static_cast<u16>(present);
  return KENVAR_SUCCESS;
}

}  // namespace xmo

extern "C" {

// Runs the full strip on a private object just to measure it; *size is written only on success.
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
  return rc != KENVAR_SUCCESS ? rc : write_to_output(decoded, output);
}

// Carries out the whole delete and throws the bytes away, so it costs as much as deleteFromModel
// and fails for the same edits.
u32 getSizeAfterDeleting(kenvar_model_type* model, char* keyword, char* user, u32* size) {
  if (model == nullptr || size == nullptr) return KENVAR_BAD_ARGUMENT;
  kenvar_model_type result{};
  const u32 rc = delete_into_new_buffer(model, keyword, user, &result);
  if (rc != KENVAR_SUCCESS) return rc;
  *size = result.size;
  delete[] result.data;
  return KENVAR_SUCCESS;
}

u32 deleteFromModel(kenvar_model_type* model, char* keyword, char* user, kenvar_model_type* output) {
  if (!kvapi::model_ok(model) || !kvapi::model_ok(output)) return KENVAR_BAD_ARGUMENT;
  kenvar_model_type result{};
  u32 rc = delete_into_new_buffer(model, keyword, user, &result);
  if (rc != KENVAR_SUCCESS) return rc;
  // Owned before the size comparison, so a mismatch also frees the buffer.
  std::unique_ptr<u8[]> owned(result.data);
  // A larger buffer is refused as well: for a 1000-byte result, a capacity of 1200 fails. Callers
  // take the exact value from getSizeAfterDeleting.
  if (output->size != result.size) return KENVAR_FAILURE;  // the capacity must be the new size
  std::memcpy(output->data, result.data, result.size);
  output->size = result.size;
  return KENVAR_SUCCESS;
}

u32 getMergedModelSize(u16 numModels, kenvar_model_type** models, u32* size) {
  if (size == nullptr) return KENVAR_BAD_ARGUMENT;
  u32 rc = check_merge_inputs(numModels, models);
  kenvar_model_type merged{};
  if (rc == KENVAR_SUCCESS) rc = xmo::mergeModelsWithMemoryAllocation(numModels, models, &merged);
  if (rc != KENVAR_SUCCESS) return rc;
  *size = merged.size;
  delete[] merged.data;
  return KENVAR_SUCCESS;
}

// Unlike deleteFromModel, this accepts a capacity above the merged size and then lowers
// output->size to the bytes written.
u32 mergeModels(u16 numModels, kenvar_model_type** models, kenvar_model_type* output) {
  if (!kvapi::model_ok(output)) return KENVAR_BAD_ARGUMENT;
  u32 rc = check_merge_inputs(numModels, models);
  kenvar_model_type merged{};
  if (rc == KENVAR_SUCCESS) rc = xmo::mergeModelsWithMemoryAllocation(numModels, models, &merged);
  if (rc != KENVAR_SUCCESS) return rc;
  std::unique_ptr<u8[]> owned(merged.data);
  if (output->size < merged.size) return KENVAR_OUTPUT_TOO_SMALL;
  std::memcpy(output->data, merged.data, merged.size);
  output->size = merged.size;
  return KENVAR_SUCCESS;
}

u32 getSortedKeywordStatesUserKeywordModelSize(kenvar_model_type* model, u32* size) {
  if (size == nullptr || !kvapi::model_ok(model)) return KENVAR_BAD_ARGUMENT;
  return kenvar_written_model_size(model->data, model->size, size);  // what the sort then writes
}

u32 sortKeywordStatesOfUserKeywordModel(kenvar_model_type* model, kenvar_model_type* output) {
  if (!kvapi::model_ok(model) || !kvapi::model_ok(output)) return KENVAR_BAD_ARGUMENT;
  KenvarSoundModel decoded;
  u32 rc = read_version5(model, decoded);
  // Runs only after read_version5 succeeded, since sort_states does not check the pointer or
  // version itself.
  if (rc == KENVAR_SUCCESS) rc = sort_states(decoded);
  return rc != KENVAR_SUCCESS ? rc : write_to_output(decoded, output);
}

}  // extern "C"
