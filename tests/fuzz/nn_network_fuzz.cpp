// Arbitrary bytes as a network image, placed at a 128-byte phase taken from the input's length:
// load with the fake layer table, plan (installing host scratch memory when the image asks for
// it), then run two passes. The fake layers copy their inputs to their outputs, so every tensor
// with memory must really hold the bytes its shape describes.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "nn/engine/nn_v2p1.h"
#include "support/fuzz_seeds.h"
#include "support/nn_fake_layer.h"
#include "support/nn_image_writer.h"

namespace {

using kvtest::NnImageWriter;

constexpr u32 kData = TENSOR_FLAG_HAS_DATA;
constexpr u32 kScratch = TENSOR_FLAG_SCRATCH;
constexpr u32 kCopy = kvtest::kFakeCopy | kvtest::kFakeSameShape;

// Builds a straight chain with one layer per script: layer i reads tensor i and writes tensor i +
// 1. Three scripts give tensors 0 to 3, with 3 as the network output.
std::vector<u8> chain_seed(i32 plan_mode, bool host, const std::vector<std::vector<i32>>& scripts) {
  NnImageWriter w;
  const float v[6] = {1, 2, 3, 4, 5, 6};
  w.addTensor("in", kvtest::nn_dense_tensor(kData | TENSOR_FLAG_ALIGN_128, {2, 3}, DATATYPE_FLOAT32, v));
  // The chain tensors are declared with shape {1} although the input is {2, 3}. Tensor i of this
  // loop gets index i + 1, since "in" was added first.
  for (size_t i = 0; i < scripts.size(); ++i)
    w.addTensor("t" + std::to_string(i), kvtest::nn_dense_tensor(kScratch, {1}, DATATYPE_FLOAT32));
  for (size_t i = 0; i < scripts.size(); ++i)
    w.addLayer("l" + std::to_string(i), kvtest::nn_fake_layer(scripts[i], kCopy), {static_cast<i32>(i)},
               {static_cast<i32>(i + 1)});
  w.setInputs({0});
  w.setOutputs({static_cast<i32>(scripts.size())});
  w.setScratch(256, host);
  w.setPlanMode(plan_mode);
  w.setTrailing(8);
  return w.write().bytes;
}

std::vector<u8> mixed_seed() {
  NnImageWriter w;
  // Two rows of 64 one-bit values take 16 bytes. Four are given and the language zeroes the other
  // twelve.
  const u8 bits[16] = {0x0F, 0xF0, 0xAA, 0x55};
  const i16 s[5] = {1, -2, 3, -4, 5};
  w.addTensor("x", kvtest::nn_dense_tensor(kData, {5}, DATATYPE_INT16, s));
  w.addTensor("b", kvtest::nn_binary_tensor(0, {2, 64}, {8, 64}, DATATYPE_1BIT, bits));
  w.addTensor("q", kvtest::nn_binary_tensor(kScratch, {2, 64}, {8, 64}, DATATYPE_2BIT));
  w.addTensor("y", kvtest::nn_dense_tensor(kScratch | TENSOR_FLAG_IN_PLACE, {5}, DATATYPE_INT16));
  w.addTensor("z", kvtest::nn_dense_tensor(kScratch | TENSOR_FLAG_ALIGN_128, {3, 4}, DATATYPE_FLOAT32));
  // The second entry, -1, is not the index of any tensor, so the input list holds one real tensor
  // and one empty place.
  w.setInputs({0, -1});
  w.setOutputs({4});
  // The outputs are listed as 3 then 2, out of index order, so results have to be matched by
  // position in the list.
  w.addLayer("a", kvtest::nn_fake_layer({3, 0}, kCopy), {0, 1}, {3, 2});
  w.addLayer("b", kvtest::nn_fake_layer({2, 0}, kCopy), {3}, {4});
  // Tensor 4 is both an input and the output of this layer, which closes a loop on the network's
  // own output.
  w.addLayer("c", kvtest::nn_fake_layer({0}, kCopy | kvtest::kFakeCycle), {4, 2}, {4});
  w.setScratch(512);
  w.setPlanMode(1);
  return w.write().bytes;
}

void write_seeds(const char* dir) {
  kvtest::write_seed(dir, "chain_mode0", chain_seed(0, false, {{0}, {3, 3, 0}, {0}}));
  kvtest::write_seed(dir, "chain_mode1_host", chain_seed(1, true, {{0}, {2, 0}, {0}, {1}}));
  kvtest::write_seed(dir, "mixed_mode1", mixed_seed());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* dir = kvtest::seed_directory()) write_seeds(dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1u << 20) return 0;
  kvtest::NnPlacedImage image(data, size, (size % 16) * 8);
  u8* cursor = image.data();
  Network_V2P1* net = network_load_by_loaders_v2p1(&cursor, image.size(), kvtest::nn_fake_loaders(),
                                                   kvtest::kFakeLoaderCount);
  if (!net) return 0;
  if (cursor < image.data() || cursor > image.data() + image.size()) std::abort();
  // The scratch size and flags are read after this first planning call. The second call below
  // plans again once a host buffer may have been installed.
  network_init_v2p1(net);
  // Declared outside the branch so that the buffer outlives the forward passes that use it.
  std::vector<u8> host;
  if ((net->flags & NETWORK_FLAG_HOST_SCRATCH) && net->scratch_size >= 0 && net->scratch_size <= (1 << 20)) {
    // Aligning the start to 128 skips at most 127 bytes, so the extra 128 leave the full
    // scratch_size available behind the aligned pointer.
    host.resize(static_cast<size_t>(net->scratch_size) + 128);
    network_set_scratch_buffer_v2p1(net, nn_align_up(host.data(), 128), net->scratch_size);
  }
  network_init_v2p1(net);
  for (int pass = 0; pass < 2; ++pass) {
    Tensor_V2P1* out = network_forward_v2p1(net);
    // A returned output must go with a status of zero. A null output is accepted with any status.
    if (out && net->status != 0) std::abort();
  }
  return 0;
}
