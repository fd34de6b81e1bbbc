/*
 * Assembles a container around a network image, by default a small Gemm network built here. The
 * network goes in after the fixed-size head, and the footer is placed from the end of the buffer.
 * The size word comes last, once the full length is known.
 */
#include "support/thc_container_builder.h"

#include <cstring>

#include "nn/layers/gemm.h"
#include "support/layer_net_v2p1.h"

namespace kvtest {

std::vector<u8> thc_gemm_network(const std::vector<float>& weights, float bias, i32 inputs,
                                 const std::string& input_name, const std::string& output_name) {
  NnImageWriter w;
  const i32 x = w.addTensor(input_name, nn_dense_tensor(TENSOR_FLAG_HAS_DATA, {1, inputs}, DATATYPE_FLOAT32));
  // The column shape makes 1 x inputs times inputs x 1 a single value. Only a pointer is passed,
  // so weights must hold at least `inputs` floats.
  const i32 W = w.addTensor("W", nn_dense_tensor(TENSOR_FLAG_HAS_DATA, {inputs, 1}, DATATYPE_FLOAT32, weights.data()));
  const i32 b = w.addTensor("b", nn_dense_tensor(TENSOR_FLAG_HAS_DATA, {1, 1}, DATATYPE_FLOAT32, &bias));
  const i32 y = w.addTensor(output_name, nn_dense_tensor(TENSOR_FLAG_SCRATCH, {1, 1}, DATATYPE_FLOAT32));
  w.setInputs({x});
  w.setOutputs({y});
  w.addLayer("gemm", LayerNet::record(gemm_new_v2p1, 0u, 0, 0, 1.0f, 0.0f), {x, W, b}, {y});
  w.setScratch(256);
  w.setFlags(NETWORK_FLAG_PLAN_ARMED);
  return w.write().bytes;
}

std::vector<u8> thc_container(const ThcParts& p) {
  std::vector<u8> out(THC_NETWORK_OFFSET, 0);
  std::memcpy(out.data(), &p.start_code, 4);
  std::memcpy(out.data() + THC_INSTANCE_OFFSET, &p.instance_size, 4);
  const size_t net = out.size();
  // The network is padded with zeros to a multiple of 8 (100 bytes take 104), then come extra_tail
  // zeros and the footer.
  out.resize(net + (p.network.size() + 7) / 8 * 8 + static_cast<size_t>(p.extra_tail) + p.footer.size(), 0);
  if (!p.network.empty()) std::memcpy(out.data() + net, p.network.data(), p.network.size());
  std::memcpy(out.data() + out.size() - p.footer.size(), p.footer.data(), p.footer.size());
  // Any negative stored_size selects the real size; other values are written as they are, even
  // when wrong.
  const i32 size = p.stored_size >= 0 ? static_cast<i32>(p.stored_size) : static_cast<i32>(out.size());
  std::memcpy(out.data() + 8, &size, 4);
  return out;
}

}  // namespace kvtest
