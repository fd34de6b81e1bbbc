// A small network around the layer under test, through the engine's own loader, planner and
// executor with the built-in loader table:
//
//   kvtest::LayerNet n;
//   i32 a = n.floats({2, 3}, {1, 2, 3, 4, 5, 6});     // a tensor with data
//   i32 b = n.floats({3}, {10, 20, 30});
//   i32 c = n.scratch({2, 3});                         // planned in the scratch area
//   n.layer(kvtest::LayerNet::record(add_new_v2p1, 0), {a, b}, {c});
//   ASSERT_TRUE(n.build());                            // load, arm, plan
//   ASSERT_NE(n.forward(), nullptr);
//   std::vector<float> y = n.values(c);
#pragma once

#include <memory>
#include <vector>

#include "nn/engine/nn_v2p1.h"
#include "support/nn_image_writer.h"

namespace kvtest {

// A dense tensor record loaded in place, its data inside the record (`values` converted to the
// data type's element bytes by copying their low bytes: give floats for float tensors).
struct LoadedTensor {
  std::vector<u8> record;
  Tensor_V2P1* t = nullptr;
  LoadedTensor(const std::vector<i32>& dims, const std::vector<float>& values, i32 data_type = DATATYPE_FLOAT32);
  std::vector<float> values() const;
};

// A binary tensor record loaded in place over packed bit rows.
struct LoadedBinary {
  std::vector<u8> record;
  BinaryTensor_V2P1* t = nullptr;
  LoadedBinary(const std::vector<i32>& dims, const std::vector<i32>& aligns, i32 data_type, const std::vector<u8>& bits);
};

// Runs image bytes as a fuzz target does: placed at a 128-byte phase taken from the size, loaded
// with the given table, planned (host scratch installed when the image asks for it, up to 1 MB)
// and run `passes` times.
void run_image_bytes(const u8* bytes, size_t size, const LayerLoader_V2P1* loaders, i32 loader_count, int passes);

class LayerNet {
 public:
  // A record from a builder of the form builder(buffer, &size, flags, extra...).
  template <class Builder, class... Args>
  static std::vector<u8> record(Builder builder, u32 flags, Args... args) {
    u64 size = 0;
    builder(nullptr, &size, flags, args...);
    std::vector<u8> r(size);
    builder(r.data(), &size, flags, args...);
    return r;
  }

  // Tensors, by their index in the image (network inputs in order of creation).
  i32 floats(const std::vector<i32>& dims, const std::vector<float>& values);
  i32 scratch(const std::vector<i32>& dims, i32 data_type = DATATYPE_FLOAT32);
  i32 tensor(std::vector<u8> record);
  // The layer under test (more than one runs in table order).
  void layer(std::vector<u8> record, std::vector<i32> inputs, std::vector<i32> outputs);

  // Network inputs and outputs other than the defaults (every tensor; the last layer's outputs).
  void set_ports(std::vector<i32> inputs, std::vector<i32> outputs) {
    network_inputs_ = std::move(inputs);
    network_outputs_ = std::move(outputs);
  }

  // Scratch placement: 0 in tensor-list order, 1 alternating per layer (the last layer's scratch
  // outputs then get no memory: give it outputs with data).
  void plan_mode(i32 mode) { writer_.setPlanMode(mode); }

  // Writes, places and loads the image, then runs network_init_v2p1 twice (arm, plan). False when
  // the load failed; init_result() holds the planning call's answer.
  bool build(i32 scratch_bytes = 1 << 16);
  i32 init_result() const { return init_result_; }
  i32 init() { return init_result_ = network_init_v2p1(net_); }

  Network_V2P1* net() const { return net_; }
  // The image bytes as written, before loading patched them (after build()).
  std::vector<u8> image_bytes() const { return writer_.write().bytes; }
  Layer_V2P1* layer(i32 i = 0) const { return net_->layers->entries[i].layer; }
  Tensor_V2P1* at(i32 index) const { return net_->tensor_infos->entries[index].tensor; }
  std::vector<float> values(i32 index) const;
  void set(i32 index, const std::vector<float>& values);

  // One pass; the last layer's first output, or null.
  Tensor_V2P1* forward() { return network_forward_v2p1(net_); }

 private:
  NnImageWriter writer_;
  std::vector<i32> network_inputs_;
  std::vector<i32> network_outputs_;
  std::unique_ptr<NnPlacedImage> placed_;
  Network_V2P1* net_ = nullptr;
  i32 init_result_ = -1;
  i32 count_ = 0;
};

}  // namespace kvtest
