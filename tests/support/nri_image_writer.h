// Engine images for the inference engine pair: leading bytes (a model header, say), the port
// table and a network image, with knobs to corrupt the written bytes.
//
//   kvtest::NriImageWriter w;
//   w.setNetwork(net.image_bytes(), {{NRI_PORT_I32, 10}}, {{NRI_PORT_TENSOR, 0}});
//   w.setLeading(384);
//   kvtest::NriImage image = w.write();
//   image.setPortKind(0, 7);  // a knob
//
// Also: kvtest::nri_enter_build_dir() makes the build directory (where vendor/lib64/ holds the
// engines) the working directory of a benchmark or fuzz target started elsewhere.
#pragma once

#include <cstring>
#include <memory>
#include <vector>

#include "kenvar/kenvar_types.h"
#include "nri/nri_engine_image.h"
#include "support/layer_net_v2p1.h"
#include "support/nn_network_builders.h"

namespace kvtest {

struct NriPort {
  u32 kind = NRI_PORT_TENSOR;
  i32 q = 0;
};

struct NriImage {
  std::vector<u8> bytes;
  size_t table = 0;    // offset of the port table
  size_t network = 0;  // offset of the network image

  template <class T>
  void put(size_t offset, T v) {
    std::memcpy(bytes.data() + offset, &v, sizeof v);
  }
  void setMagic(u32 v) { put<u32>(table + offsetof(NriPortTable, magic), v); }
  void setInputCount(u32 v) { put<u32>(table + offsetof(NriPortTable, input_count), v); }
  void setOutputCount(u32 v) { put<u32>(table + offsetof(NriPortTable, output_count), v); }
  void setTableSize(u32 v) { put<u32>(table + offsetof(NriPortTable, table_size), v); }
  // Port i of the table (inputs first, then outputs).
  void setPortKind(size_t i, u32 kind) { put<u32>(table + sizeof(NriPortTable) + 8 * i, kind); }
  void setPortQ(size_t i, i32 q) { put<i32>(table + sizeof(NriPortTable) + 8 * i + 4, q); }
  void setNetworkStartCode(u32 v) { put<u32>(network, v); }
  void setNetworkTotalSize(i32 v) { put<i32>(network + 4, v); }
};

class NriImageWriter {
 public:
  // The network image and one port per network input and per output, in list order.
  void setNetwork(std::vector<u8> network, std::vector<NriPort> inputs, std::vector<NriPort> outputs) {
    network_ = std::move(network);
    inputs_ = std::move(inputs);
    outputs_ = std::move(outputs);
  }
  // Bytes before the port table (their value `fill`); a multiple of 8 for the engine to find it.
  void setLeading(size_t bytes, u8 fill = 0) {
    leading_ = bytes;
    fill_ = fill;
  }
  // Bytes after the network.
  void setTrailing(size_t bytes) { trailing_ = bytes; }
  NriImage write() const;

 private:
  std::vector<u8> network_;
  std::vector<NriPort> inputs_, outputs_;
  size_t leading_ = 0, trailing_ = 0;
  u8 fill_ = 0;
};

// A network built twice: as a reference LayerNet (built) and as the image bytes an engine image
// wraps. `in` and `out` are the tensors of one input and one output port, at positions in_port
// and out_port of the network's lists (every tensor of a LayerNet is a network input).
struct NriTestNet {
  std::unique_ptr<LayerNet> ref;
  i32 in = -1, out = -1;
  u32 inputs = 0, outputs = 0;
  u32 in_port = 0, out_port = 0;
  std::vector<u8> network;
};
// Builds n (not yet built) and wraps it.
NriTestNet nri_test_net(std::unique_ptr<LayerNet> n, i32 in, i32 out);
// The streaming keyword network of the recipe (int16 PCM in, smoothed posteriors out).
NriTestNet nri_keyword_net(const NnKeywordRecipe& recipe);
// x (1 x 1 x I floats) -> GRU (H units) -> h: a float input that ports may convert.
NriTestNet nri_gru_net(i32 I, i32 H, u32 seed);
// The engine image of n: `in` and `out` for its two ports, the tensor itself for every other.
NriImage nri_image(const NriTestNet& n, NriPort in, NriPort out, size_t leading = 0);

// Every port the tensor itself.
std::vector<NriPort> nri_tensor_ports(size_t count);

// Changes into the nearest directory above the running executable that holds
// vendor/lib64/libnri_fixed.so; false when there is none.
bool nri_enter_build_dir();

}  // namespace kvtest
