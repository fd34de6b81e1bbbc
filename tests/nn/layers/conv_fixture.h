// Fixtures of the convolution, pooling and fully connected layer tests: tensors in storage of
// their own size (under ASan a read past the data is caught), layer records wired to their
// tensors through the layer's own loader, random data and exact float comparison.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "nn/engine/nn_v2p1.h"
#include "nn/table/layer_table.h"
#include "support/nn_image_writer.h"

namespace convtest {

// A dense tensor record mapped as the loader maps one.
class Tensor {
 public:
  explicit Tensor(std::vector<i32> dims, const void* data = nullptr, i32 data_type = DATATYPE_FLOAT32)
      : record_(kvtest::nn_dense_tensor(TENSOR_FLAG_HAS_DATA, dims, data_type, data)) {
    u8* cursor = record_.data();
    t_ = tensor_load_v2p1(&cursor);
    EXPECT_NE(t_, nullptr);
  }
  Tensor(std::vector<i32> dims, const std::vector<float>& values) : Tensor(std::move(dims), values.data()) {
    EXPECT_EQ(static_cast<size_t>(t_->num_elems), values.size());
  }
  Tensor_V2P1* get() { return t_; }
  Tensor_V2P1* operator->() { return t_; }
  float* f() { return static_cast<float*>(t_->data); }
  std::vector<float> values() const {
    const float* p = static_cast<const float*>(t_->data);
    return std::vector<float>(p, p + t_->num_elems);
  }
  void fill(float v) {
    for (i32 i = 0; i < t_->num_elems; ++i) f()[i] = v;
  }
  // Marks the tensor as a scratch tensor that an init shapes (its memory stays).
  Tensor& scratch() {
    t_->flags |= TENSOR_FLAG_SCRATCH;
    return *this;
  }

 private:
  std::vector<u8> record_;
  Tensor_V2P1* t_ = nullptr;
};

// A layer record from its builder: `build(buffer, &size)` answers the size query first.
template <typename Build>
std::vector<u8> record(Build build) {
  u64 size = 0;
  EXPECT_EQ(build(nullptr, &size), nullptr);
  std::vector<u8> r(size, 0xAB);
  EXPECT_EQ(build(r.data(), &size), r.data());
  return r;
}

// A layer record loaded by `load` with the given tensor lists (a null tensor is an empty entry).
class Wired {
 public:
  Wired(const std::vector<u8>& rec, LayerLoadFunc_V2P1 load, std::vector<Tensor_V2P1*> inputs,
        std::vector<Tensor_V2P1*> outputs)
      : record_((rec.size() + 7) / 8) {
    std::memcpy(record_.data(), rec.data(), rec.size());
    fill_list(inputs, in_infos_, in_list_);
    fill_list(outputs, out_infos_, out_list_);
    info_.inputs = reinterpret_cast<TensorInfoP_V2P1*>(in_list_.data());
    info_.outputs = reinterpret_cast<TensorInfoP_V2P1*>(out_list_.data());
    u8* cursor = reinterpret_cast<u8*>(record_.data());
    layer_ = load(&cursor, &info_);
  }
  Wired(const Wired&) = delete;
  Wired& operator=(const Wired&) = delete;

  Layer_V2P1* get() { return layer_; }
  Layer_V2P1* operator->() { return layer_; }
  template <class R>
  R* as() {
    return reinterpret_cast<R*>(layer_);
  }
  i32 init() { return layer_->init(layer_); }
  i32 forward() { return layer_->forward(layer_); }

 private:
  static void fill_list(const std::vector<Tensor_V2P1*>& tensors, std::vector<TensorInfo_V2P1>& infos,
                        std::vector<u64>& list) {
    infos.assign(tensors.size(), TensorInfo_V2P1{nullptr, nullptr});
    list.assign(1 + tensors.size(), 0);
    auto* p = reinterpret_cast<TensorInfoP_V2P1*>(list.data());
    p->count = static_cast<i32>(tensors.size());
    for (size_t i = 0; i < tensors.size(); ++i) {
      infos[i].tensor = tensors[i];
      p->plist[i] = tensors[i] ? &infos[i] : nullptr;
    }
  }

  std::vector<u64> record_;
  std::vector<TensorInfo_V2P1> in_infos_, out_infos_;
  std::vector<u64> in_list_, out_list_;
  LayerInfo_V2P1 info_{};
  Layer_V2P1* layer_ = nullptr;
};

// An image placed at a 128-byte phase, loaded with the built-in loader table and planned (the
// first init arms planning, the second places the scratch tensors).
class PlacedNet {
 public:
  explicit PlacedNet(const kvtest::NnImage& image, size_t phase = 0) : placed_(image.bytes, phase) {
    u8* cursor = placed_.data();
    net_ = network_load_v2p1(&cursor, placed_.size());
    planned_ = net_ && network_init_v2p1(net_) == 0 && network_init_v2p1(net_) == 0;
  }
  Network_V2P1* get() { return net_; }
  bool loaded() const { return net_ != nullptr; }
  bool planned() const { return planned_; }
  Tensor_V2P1* pass() { return network_forward_v2p1(net_); }

 private:
  kvtest::NnPlacedImage placed_;
  Network_V2P1* net_ = nullptr;
  bool planned_ = false;
};

// n uniform values in [-1, 1), with some exact zeros and small integers so that rounding and
// signed zeros show.
inline std::vector<float> random_values(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = i % 11 == 3 ? 0.0f : (i % 13 == 5 ? static_cast<float>(i % 5) : d(rng));
  return v;
}

// Row-major {rows, cols} to its transpose.
inline std::vector<float> transposed(const std::vector<float>& v, size_t rows, size_t cols) {
  std::vector<float> t(v.size());
  for (size_t r = 0; r < rows; ++r)
    for (size_t c = 0; c < cols; ++c) t[c * rows + r] = v[r * cols + c];
  return t;
}

// Bit-exact comparison (NaN equals NaN).
inline void expect_same_bits(const std::vector<float>& got, const std::vector<float>& want, const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < want.size(); ++i) {
    u32 a, b;
    std::memcpy(&a, &got[i], 4);
    std::memcpy(&b, &want[i], 4);
    if (std::isnan(got[i]) && std::isnan(want[i])) continue;
    ASSERT_EQ(a, b) << what << " element " << i << ": " << got[i] << " vs " << want[i];
  }
}

}  // namespace convtest
