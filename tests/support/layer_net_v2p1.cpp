/*
 * Loads tensor records and whole network images through the engine's own functions so that tests
 * can run layers on them. LayerNet collects records in a writer, and build() writes the image,
 * places it, loads it and initialises the network twice; only after that succeeds can tensors be
 * read, set or run. run_image_bytes takes the same route for arbitrary bytes and gives up quietly
 * when they do not load.
 */
#include "support/layer_net_v2p1.h"

#include <cstring>
#include <string>

#include "nn/table/layer_table.h"

namespace kvtest {

void run_image_bytes(const u8* bytes, size_t size, const LayerLoader_V2P1* loaders, i32 loader_count, int passes) {
  if (size > 1u << 20) return;
  // The phase runs from 0 to 120 in steps of 8: a size of 20 gives 4 * 8 = 32.
  NnPlacedImage image(bytes, size, (size % 16) * 8);
  u8* cursor = image.data();
  Network_V2P1* net = network_load_by_loaders_v2p1(&cursor, image.size(), loaders, loader_count);
  if (!net) return;
  network_init_v2p1(net);
  std::vector<u8> host;
  // scratch_size comes from the image, so its range is checked before the cast, which would turn a
  // negative value into a huge one. The extra 128 bytes leave room for the full size after
  // aligning the pointer up.
  if ((net->flags & NETWORK_FLAG_HOST_SCRATCH) && net->scratch_size >= 0 && net->scratch_size <= (1 << 20)) {
    host.resize(static_cast<size_t>(net->scratch_size) + 128);
    network_set_scratch_buffer_v2p1(net, nn_align_up(host.data(), 128), net->scratch_size);
  }
  network_init_v2p1(net);
  for (int pass = 0; pass < passes; ++pass) network_forward_v2p1(net);
}

// t refers to memory inside record, so record must not be resized or reassigned while t is in use.
LoadedTensor::LoadedTensor(const std::vector<i32>& dims, const std::vector<float>& values, i32 data_type) {
  std::vector<u8> raw(values.size() * 4 + 8);
  std::memcpy(raw.data(), values.data(), values.size() * 4);
  record = nn_dense_tensor(TENSOR_FLAG_HAS_DATA, dims, data_type, raw.data());
  u8* cursor = record.data();
  t = tensor_load_v2p1(&cursor);
}

std::vector<float> LoadedTensor::values() const {
  std::vector<float> v(t->num_elems);
  std::memcpy(v.data(), t->data, v.size() * 4);
  return v;
}

LoadedBinary::LoadedBinary(const std::vector<i32>& dims, const std::vector<i32>& aligns, i32 data_type,
                           const std::vector<u8>& bits) {
  record = nn_binary_tensor(TENSOR_FLAG_HAS_DATA, dims, aligns, data_type, bits.data());
  u8* cursor = record.data();
  t = binarytensor_load_v2p1(&cursor);
}

// Every tensor, scratch ones included, becomes a network input here, so set_ports must come after
// the last tensor is created; layer() likewise replaces the outputs.
i32 LayerNet::tensor(std::vector<u8> record) {
  const i32 index = writer_.addTensor("t" + std::to_string(count_++), std::move(record));
  network_inputs_.push_back(index);
  return index;
}

i32 LayerNet::floats(const std::vector<i32>& dims, const std::vector<float>& values) {
  return tensor(nn_dense_tensor(TENSOR_FLAG_HAS_DATA, dims, DATATYPE_FLOAT32, values.data()));
}

i32 LayerNet::scratch(const std::vector<i32>& dims, i32 data_type) {
  return tensor(nn_dense_tensor(TENSOR_FLAG_SCRATCH, dims, data_type));
}

void LayerNet::layer(std::vector<u8> record, std::vector<i32> inputs, std::vector<i32> outputs) {
  network_outputs_ = outputs;  // the last layer's, unless set_ports chooses
  writer_.addLayer("layer" + std::to_string(count_++), std::move(record), std::move(inputs), std::move(outputs));
}

bool LayerNet::build(i32 scratch_bytes) {
  writer_.setInputs(network_inputs_);
  writer_.setOutputs(network_outputs_);
  writer_.setScratch(scratch_bytes);
  const NnImage image = writer_.write();
  placed_ = std::make_unique<NnPlacedImage>(image.bytes, 0);
  u8* cursor = placed_->data();
  net_ = network_load_v2p1(&cursor, placed_->size());
  if (!net_) return false;
  network_init_v2p1(net_);
  init();
  return true;
}

// A tensor without memory reads as num_elems zeros instead of failing.
std::vector<float> LayerNet::values(i32 index) const {
  const Tensor_V2P1* t = at(index);
  std::vector<float> v(t->num_elems);
  if (t->data && !v.empty()) std::memcpy(v.data(), t->data, v.size() * 4);
  return v;
}

void LayerNet::set(i32 index, const std::vector<float>& values) {
  Tensor_V2P1* t = at(index);
  std::memcpy(t->data, values.data(), values.size() * 4);
}

}  // namespace kvtest
