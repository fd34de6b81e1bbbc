// Network images for tests: tensor records through the engine's own builders, images laid out
// region by region as the loader reads them, corruption knobs on the written bytes, and
// placement at a chosen 128-byte phase (under ASan the bytes around the image are poisoned, so a
// read outside it is caught).
//
//   kvtest::NnImageWriter w;
//   i32 in = w.addTensor("in", kvtest::nn_dense_tensor(TENSOR_FLAG_HAS_DATA, {2, 3}, DATATYPE_FLOAT32, values));
//   i32 out = w.addTensor("out", kvtest::nn_dense_tensor(TENSOR_FLAG_SCRATCH, {2, 3}, DATATYPE_FLOAT32));
//   w.setInputs({in});
//   w.setOutputs({out});
//   w.addLayer("copy", kvtest::nn_fake_layer({0}, kvtest::kFakeCopy), {in}, {out});
//   w.setScratch(256);
//   kvtest::NnImage image = w.write();
//   image.setVersion(7);                         // a knob
//   kvtest::NnPlacedImage placed(image.bytes, 64);  // image start at 64 mod 128
//   u8* cursor = placed.data();
//   Network_V2P1* net = network_load_by_loaders_v2p1(&cursor, placed.size(), table, count);
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "kenvar/kenvar_types.h"
#include "nn/engine/nn_v2p1.h"

namespace kvtest {

// A dense tensor record from tensor_new_v2p1 (`data` laid out with `src_strides`, row-major when null).
std::vector<u8> nn_dense_tensor(u32 flags, const std::vector<i32>& dims, i32 data_type, const void* data = nullptr,
                                const i32* src_strides = nullptr);
// A binary tensor record from binarytensor_new_v2p1 (flags get TENSOR_FLAG_BINARY_TENSOR's bit
// for the type when none is given).
std::vector<u8> nn_binary_tensor(u32 flags, const std::vector<i32>& dims, const std::vector<i32>& aligns, i32 data_type,
                                 const void* data = nullptr);
// A layer record of `size` bytes (a multiple of 8, at least 96): header from layer_new_v2p1,
// the type's own fields zero.
std::vector<u8> nn_layer_record(u32 type, u32 flags, u64 size = sizeof(Layer_V2P1));

// Byte offsets of every region of a written image, from the image start.
struct NnImageLayout {
  struct Refs {
    size_t indices = 0;  // int32 list
    size_t list = 0;     // pointer list
  };
  struct Layer {
    size_t name = 0;
    Refs inputs, outputs;
    size_t record = 0;
  };
  size_t tensor_list = 0;
  std::vector<size_t> tensor_names, tensor_records;
  Refs inputs, outputs;
  size_t layer_table = 0;
  std::vector<Layer> layers;
  size_t scratch = 0;   // where the scratch area is (or would be, with host scratch)
  size_t trailing = 0;
  size_t end = 0;
};

// Written image bytes with their layout and the corruption knobs.
struct NnImage {
  std::vector<u8> bytes;
  NnImageLayout layout;

  template <class T>
  void put(size_t offset, T value) {
    std::memcpy(bytes.data() + offset, &value, sizeof value);
  }
  template <class T>
  T get(size_t offset) const {
    T v;
    std::memcpy(&v, bytes.data() + offset, sizeof v);
    return v;
  }

  // Header fields.
  void setStartCode(u32 v) { put<u32>(offsetof(Network_V2P1, startcode), v); }
  void setVersion(u32 v) { put<u32>(offsetof(Network_V2P1, version), v); }
  void setTotalSize(i32 v) { put<i32>(offsetof(Network_V2P1, total_size), v); }
  void setScratchSize(i32 v) { put<i32>(offsetof(Network_V2P1, scratch_size), v); }
  void setTrailingSize(i32 v) { put<i32>(offsetof(Network_V2P1, trailing_size), v); }
  // Counts of the image's lists.
  void setTensorCount(i32 v) { put<i32>(layout.tensor_list, v); }
  void setLayerCount(i32 v) { put<i32>(layout.layer_table, v); }
  // Index lists: `layer` -1 for the network's own lists; slot i of the inputs or outputs.
  void setIndex(int layer, bool output, int slot, i32 value);
  void setIndexCount(int layer, bool output, i32 count);
  void setPointerListCount(int layer, bool output, i32 count);
  // Layer records.
  void setLayerType(int layer, u32 type) { put<u32>(layout.layers[layer].record + offsetof(Layer_V2P1, type), type); }
  void setLayerSize(int layer, i32 size) { put<i32>(layout.layers[layer].record + offsetof(Layer_V2P1, size), size); }
  // Tensor records: any i32 field by its offset (size, ndim, num_elems, padding_size, shift, dims...).
  void setTensorField(int tensor, size_t field_offset, i32 value) { put<i32>(layout.tensor_records[tensor] + field_offset, value); }
  // Writes `byte` into every byte the loader must ignore: pointer slots, list padding words and the
  // padding after names.
  void fillPadding(u8 byte);
};

class NnImageWriter {
 public:
  // Adds a named tensor record; returns its index in the tensor-info list.
  i32 addTensor(const std::string& name, std::vector<u8> record);
  void setInputs(std::vector<i32> indices) { inputs_ = std::move(indices); }
  void setOutputs(std::vector<i32> indices) { outputs_ = std::move(indices); }
  // Adds a layer record (raw bytes, a multiple of 8 long) with its input and output tensor indices.
  i32 addLayer(const std::string& name, std::vector<u8> record, std::vector<i32> inputs, std::vector<i32> outputs);
  // Scratch area of `size` bytes inside the image, or (host) only its size in the header.
  void setScratch(i32 size, bool host = false) {
    scratch_size_ = size;
    host_scratch_ = host;
  }
  void setPlanMode(i32 mode) { plan_mode_ = mode; }
  void setTrailing(i32 size) { trailing_size_ = size; }
  // Extra header flags (NETWORK_FLAG_HOST_SCRATCH comes from setScratch).
  void setFlags(u32 flags) { flags_ = flags; }

  NnImage write() const;

 private:
  struct Tensor {
    std::string name;
    std::vector<u8> record;
  };
  struct Layer {
    std::string name;
    std::vector<u8> record;
    std::vector<i32> inputs, outputs;
  };
  std::vector<Tensor> tensors_;
  std::vector<Layer> layers_;
  std::vector<i32> inputs_, outputs_;
  i32 scratch_size_ = 0;
  bool host_scratch_ = false;
  i32 plan_mode_ = 0;
  i32 trailing_size_ = 0;
  u32 flags_ = 0;
};

// A copy of image bytes whose first byte lies at `phase` (a multiple of 8 below 128) modulo 128.
class NnPlacedImage {
 public:
  NnPlacedImage(const std::vector<u8>& bytes, size_t phase);
  NnPlacedImage(const u8* bytes, size_t size, size_t phase);
  ~NnPlacedImage();
  NnPlacedImage(const NnPlacedImage&) = delete;
  NnPlacedImage& operator=(const NnPlacedImage&) = delete;

  u8* data() { return start_; }
  i32 size() const { return static_cast<i32>(size_); }
  std::vector<u8> bytes() const { return std::vector<u8>(start_, start_ + size_); }

 private:
  u8* block_ = nullptr;
  size_t block_size_ = 0;
  u8* start_ = nullptr;
  size_t size_ = 0;
};

}  // namespace kvtest
