// Single layers outside an image: tensor records in their own storage, mapped as the loader maps
// them, and layer records from their builders wired to those tensors as the loader wires them.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "nn/engine/nn_v2p1.h"

namespace kvtest {

// A tensor record in its own 8-aligned storage, mapped as the loader maps one.
class NnTensor {
 public:
  NnTensor(std::vector<i32> dims, i32 data_type = DATATYPE_FLOAT32, const void* data = nullptr) {
    const i32 need = static_cast<i32>(
        tensor_new_v2p1(nullptr, -1, TENSOR_FLAG_HAS_DATA, static_cast<i32>(dims.size()), dims.data(), nullptr,
                        data_type, nullptr));
    storage_.assign(static_cast<size_t>(need + 7) / 8, 0);
    tensor_new_v2p1(storage_.data(), need, TENSOR_FLAG_HAS_DATA, static_cast<i32>(dims.size()), dims.data(), nullptr,
                    data_type, data);
    u8* cursor = reinterpret_cast<u8*>(storage_.data());
    t_ = tensor_load_v2p1(&cursor);
  }
  Tensor_V2P1* operator->() { return t_; }
  Tensor_V2P1* get() { return t_; }
  float* f() { return static_cast<float*>(t_->data); }
  std::vector<float> floats() const {
    const float* p = static_cast<const float*>(t_->data);
    return std::vector<float>(p, p + t_->num_elems);
  }

 private:
  std::vector<u64> storage_;
  Tensor_V2P1* t_ = nullptr;
};

// A layer record from its builder with its tensors wired as the loader wires them.
class NnLayer {
 public:
  template <typename Builder>
  explicit NnLayer(Builder build) {
    u64 size = 0;
    EXPECT_EQ(build(nullptr, &size), nullptr);
    storage_.assign(static_cast<size_t>(size + 7) / 8, 0);
    EXPECT_NE(build(storage_.data(), &size), nullptr);
  }
  Layer_V2P1* get() { return reinterpret_cast<Layer_V2P1*>(storage_.data()); }
  Layer_V2P1* operator->() { return get(); }
  void wire(std::vector<Tensor_V2P1*> inputs, Tensor_V2P1* output) {
    infos_.clear();
    for (Tensor_V2P1* t : inputs) infos_.push_back({nullptr, t});
    in_list_.assign(1 + inputs.size(), 0);
    auto* list = reinterpret_cast<TensorInfoP_V2P1*>(in_list_.data());
    list->count = static_cast<i32>(inputs.size());
    for (size_t i = 0; i < inputs.size(); ++i) list->plist[i] = &infos_[i];
    get()->inputs = list;
    get()->input = inputs.empty() ? nullptr : inputs[0];
    get()->output = output;
  }

 private:
  std::vector<u64> storage_;
  std::vector<TensorInfo_V2P1> infos_;
  std::vector<u64> in_list_;
};

}  // namespace kvtest
