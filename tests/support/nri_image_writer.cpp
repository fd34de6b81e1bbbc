/*
 * Assembles test images as leading filler, a port table, the network bytes and zeroed trailing
 * bytes, recording where the table and network start. The network comes from a LayerNet that is
 * built first and kept as the reference; its input and output are located among the network's
 * ports, and those port numbers then select which table entries get the caller's settings.
 */
#include "support/nri_image_writer.h"

#include <unistd.h>

#include <filesystem>
#include <system_error>

namespace kvtest {

NriImage NriImageWriter::write() const {
  NriImage image;
  image.bytes.assign(leading_, fill_);
  image.table = image.bytes.size();
  const u32 ports = static_cast<u32>(inputs_.size() + outputs_.size());
  const NriPortTable header{NRI_PORT_MAGIC, static_cast<u32>(inputs_.size()), static_cast<u32>(outputs_.size()),
                            static_cast<u32>(sizeof(NriPortTable) + sizeof(NriPortEntry) * ports)};
  image.bytes.resize(image.table + header.table_size);
  std::memcpy(image.bytes.data() + image.table, &header, sizeof header);
  size_t at = image.table + sizeof header;
  // Inputs go first, so output i is entry inputs + i, in line with the two counts in the header.
  for (const auto* list : {&inputs_, &outputs_}) {
    for (const NriPort& p : *list) {
      const NriPortEntry e{p.kind, p.q};
      std::memcpy(image.bytes.data() + at, &e, sizeof e);
      at += sizeof e;
    }
  }
  image.network = image.bytes.size();
  image.bytes.insert(image.bytes.end(), network_.begin(), network_.end());
  image.bytes.insert(image.bytes.end(), trailing_, 0);
  return image;
}

NriTestNet nri_test_net(std::unique_ptr<LayerNet> n, i32 in, i32 out) {
  NriTestNet t;
  t.ref = std::move(n);
  t.in = in;
  t.out = out;
  // On failure the result carries only the reference net and the two tensor indices; the port and
  // network fields keep their defaults.
  if (!t.ref->build() || t.ref->init_result() != 0) return t;
  const Network_V2P1* net = t.ref->net();
  t.inputs = static_cast<u32>(net->inputs->count);
  t.outputs = static_cast<u32>(net->outputs->count);
  // A port number is a position in the network's own list, not a tensor index, so the match is by
  // tensor address.
  for (u32 i = 0; i < t.inputs; ++i)
    if (net->inputs->plist[i] && net->inputs->plist[i]->tensor == t.ref->at(in)) t.in_port = i;
  for (u32 i = 0; i < t.outputs; ++i)
    if (net->outputs->plist[i] && net->outputs->plist[i]->tensor == t.ref->at(out)) t.out_port = i;
  t.network = t.ref->image_bytes();
  return t;
}

NriTestNet nri_keyword_net(const NnKeywordRecipe& recipe) {
  auto n = std::make_unique<LayerNet>();
  const NnKeywordNet k = nn_add_keyword_network(*n, recipe);
  // The PCM tensor serves as the input, and it exists only when recipe.features_in is false.
  return nri_test_net(std::move(n), k.pcm, k.smoothed);
}

NriTestNet nri_gru_net(i32 I, i32 H, u32 seed) {
  auto n = std::make_unique<LayerNet>();
  const i32 x = n->floats({1, 1, I}, std::vector<float>(static_cast<size_t>(I), 0.0f));
  // nn_gru_weights takes H before I, the reverse of this function's parameters.
  const i32 h = nn_add_gru(*n, x, nn_gru_weights(H, I, seed));
  return nri_test_net(std::move(n), x, h);
}

NriImage nri_image(const NriTestNet& n, NriPort in, NriPort out, size_t leading) {
  std::vector<NriPort> ins = nri_tensor_ports(n.inputs), outs = nri_tensor_ports(n.outputs);
  // The bounds checks leave the default ports alone when the port number is out of range, as with
  // an empty list.
  if (n.in_port < ins.size()) ins[n.in_port] = in;
  if (n.out_port < outs.size()) outs[n.out_port] = out;
  NriImageWriter w;
  w.setNetwork(n.network, ins, outs);
  w.setLeading(leading);
  return w.write();
}

std::vector<NriPort> nri_tensor_ports(size_t count) { return std::vector<NriPort>(count); }

bool nri_enter_build_dir() {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path dir = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return false;
  for (dir = dir.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    if (fs::exists(dir / "vendor/lib64/libnri_fixed.so", ec)) return chdir(dir.c_str()) == 0;
    // The root is its own parent, so without this break the walk would never end.
    if (dir == dir.root_path()) break;
  }
  return false;
}

}  // namespace kvtest
