/*
 * Decodes a model into an editable form, writes it back as bytes, and cuts out sections or GMMs
 * for comparison. EditableModel keeps its bytes beside the decoded model until destruction. A
 * failed decode is stored in rc_ rather than thrown, so check rc() before editing.
 */
#include "support/editable_model.h"

#include <stdexcept>

#include "core/base/bytes.h"
#include "model/keyword/tbx_codec.h"
#include "model/keyword/tbx_memory.h"

namespace kvtest {

EditableModel::EditableModel(std::vector<u8> bytes) : bytes_(std::move(bytes)), model_(tbx_model_create(5)) {
  if (model_ == nullptr) throw std::runtime_error("EditableModel: no memory");
  rc_ = tbx_model_decoder(bytes_.data(), static_cast<u32>(bytes_.size()), model_);
}

EditableModel::~EditableModel() { tbx_model_destroy(model_); }

std::vector<u8> EditableModel::write() {
  std::vector<u8> out(tbx_model_get_size(model_));
  if (tbx_model_serializer(model_, out.data()) != TBX_SUCCESS) return {};
  return out;
}

std::vector<u8> section_bytes(const std::vector<u8>& model, int section) {
  if (model.size() < 12 + 28 || section < 0 || section > 5) throw std::logic_error("section_bytes: no such section");
  const u8* body = model.data() + 12;
  const u32 body_size = static_cast<u32>(model.size() - 12);
  // Words 1 to 5 of the section header hold start offsets, counted from byte 12 of the model;
  // section 2 runs from word 2 to word 3.
  const u32 start = section == 0 ? 0 : kv::load_u32(body + 4 * section);
  const u32 end = section == 5 ? body_size : (section == 0 ? 28 : kv::load_u32(body + 4 * section + 4));
  if (start > end || end > body_size) throw std::logic_error("section_bytes: bad offsets");
  return std::vector<u8>(body + start, body + end);
}

UserGmm user_gmm(const _TBX_ModelTypeV5& v, u32 state) {
  const _TBX_UserPhysicalStateTypeV5& s = v.user_physical_state;
  if (state >= s.num_user_physical_states) throw std::logic_error("user_gmm: no such state");
  u64 first = 0;
  // These entries are used as counts, despite their name: with 4 and 2 first, state 2 begins at
  // Gaussian 6.
  for (u32 i = 0; i < state; ++i) first += s.user_physical_state_gauss_offset[i];
  const u64 g = s.user_physical_state_gauss_offset[state];
  // Stored rows are padded to a multiple of 4, so d = 39 gives row = 40.
  const u64 d = s.num_user_physical_states_dimension, row = (d + 3) & ~u64{3};
  UserGmm out;
  for (u64 i = first; i < first + g; ++i) {
    out.weights.push_back(s.user_physical_state_weight_gconst[i]);
    for (u64 j = 0; j < d; ++j) {
      out.means.push_back(s.user_physical_state_means[i * row + j]);
      out.invvar.push_back(s.user_physical_state_invvar[i * row + j]);
    }
  }
  return out;
}

}  // namespace kvtest
