#include "support/layer_net_v2p1.h"

#include <cstring>
#include <string>

namespace kvtest {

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
  network_outputs_ = outputs;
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
