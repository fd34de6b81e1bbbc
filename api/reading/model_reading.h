// Reading callers' model buffers: what a buffer holds and its decoded model, by one set of rules
// for every API function.
//
// A keyword model is its 12-byte global header and the payload that header announces: the body
// is decoded within the payload field (bytes after 12 + payload are not part of the model, and
// a body that needs more than its payload field is refused). A container is what the container
// decoder accepts. Both decoders are bounded by the caller's size.
//
// Readers decode in place: the objects they fill point into the caller's bytes, which nothing
// writes, and they must not outlive the call. An edit of a keyword model works on a copy of the
// model's own bytes (the edits may change arrays in place). Container edits allocate every
// array they change, so a container is always read in place.
//
// Statuses are those of KenvarSoundModel::readFrom and KenvarBigSoundModel::readFrom (23 for a
// bad header or body, 6 for a keyword model of another version), except that an allocation
// failure is 1 and that the caller's size is not limited beyond what the decoders check.
//
//   kvapi::CallerModel m;
//   if (u32 rc = m.read(model); rc != KENVAR_SUCCESS) return rc;
//   if (m.kind() == xmo::KIND_KEYWORD_MODEL) ... m.keyword_model().getNumKeywords() ...
#pragma once

#include <optional>

#include "KenvarBigSoundModel.h"
#include "KenvarSoundModel.h"
#include "kenvarsoundmodel2vendor.h"
#include "model/container/xmo_model.h"
#include "tbx/tbx_model.h"

#pragma GCC visibility push(hidden)

namespace kvapi {

// The two decoders every path goes through (codec codes): the keyword-model decoder, which
// decodes the body within its payload field, and the container decoder. Both read in place.
u32 decode_keyword_model(const u8* data, u32 size, _TBX_ModelType* out);
u32 decode_container(const u8* data, u32 size, _XMO_ModelType* out);

enum class Bytes { kInPlace, kCopy };

// Decodes a keyword model into a newly constructed object, in place or from a copy of the
// model's own bytes.
u32 read_keyword_model(KenvarSoundModel& out, const u8* data, u32 size, Bytes bytes);
// The bytes KenvarSoundModel::writeTo writes for a keyword model as read_keyword_model reads it
// (also after an edit that keeps the counts, such as the state sort); read_keyword_model's
// statuses, without allocating anything.
u32 keyword_model_written_size(const u8* data, u32 size, u32* written);
// Decodes a container in place into a newly constructed object.
u32 read_container(KenvarBigSoundModel& out, const u8* data, u32 size);

// The kind of a caller's model (xmo::KIND_*), decided without copying or allocating: 2 for a
// null or empty record or more than 100,000,000 bytes; 6 when the bytes are neither a version-5
// keyword model nor a container; else 0.
u32 classify(const kenvar_model_type* model, u8* kind);

// A caller's model classified and decoded in place for reading.
class CallerModel {
 public:
  // classify's statuses, and 1 when memory is short.
  u32 read(const kenvar_model_type* model);
  u8 kind() const { return kind_; }
  // The decoded model of kind 2 (keyword_model) or of kinds 3 to 6 (container).
  KenvarSoundModel& keyword_model() { return *keyword_; }
  KenvarBigSoundModel& container() { return *container_; }

 private:
  u8 kind_ = 0;
  std::optional<KenvarSoundModel> keyword_;
  std::optional<KenvarBigSoundModel> container_;
};

}  // namespace kvapi

#pragma GCC visibility pop
