// Test fixtures for edits: a model created on the allocation list and decoded into its own copy
// of the bytes (so that setters can record blocks for it), and readers of written models.
//
//   kvtest::EditableModel m(kvtest::sample_models()[2].bytes);
//   ASSERT_EQ(m.rc(), TBX_SUCCESS);
//   tbx_model_register_user(m.get(), "dave");
//   std::vector<u8> out = m.write();   // the edited model as bytes
#pragma once

#include <vector>

#include "tbx/tbx_model.h"

namespace kvtest {

class EditableModel {
 public:
  explicit EditableModel(std::vector<u8> bytes);
  ~EditableModel();
  EditableModel(const EditableModel&) = delete;
  EditableModel& operator=(const EditableModel&) = delete;

  _TBX_ModelType* get() { return model_; }
  _TBX_ModelTypeV5& v5() { return model_->v5; }
  u32 rc() const { return rc_; }
  // The model written by tbx_model_serializer (empty when the writer refuses it).
  std::vector<u8> write();

 private:
  std::vector<u8> bytes_;
  _TBX_ModelType* model_;
  u32 rc_;
};

// The bytes of one section of a written version-5 model, found through its section header:
// 0 section header, 1 configuration, 2 keyword physical states, 3 user physical states,
// 4 keyword model, 5 user model.
std::vector<u8> section_bytes(const std::vector<u8>& model, int section);

// One user physical state's GMM, rows without padding.
struct UserGmm {
  std::vector<i32> weights;
  std::vector<i16> means, invvar;
  bool operator==(const UserGmm&) const = default;
};
UserGmm user_gmm(const _TBX_ModelTypeV5& v, u32 state);

// The first n entries of a model array.
template <typename T>
std::vector<decltype(T{}.get())> entries(const T* p, u64 n) {
  std::vector<decltype(T{}.get())> out;
  for (u64 i = 0; i < n; ++i) out.push_back(p[i]);
  return out;
}

}  // namespace kvtest
