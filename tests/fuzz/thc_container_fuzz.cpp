// Arbitrary bytes as a THC container, placed 8-aligned (poisoned around under ASan): load it,
// run the threshold network on a few inputs and read the parameters.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "neural/thc/thc.h"
#include "support/fuzz_seeds.h"
#include "support/nn_image_writer.h"
#include "support/thc_container_builder.h"

namespace {

constexpr size_t kMaxInput = 64 * 1024;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* dir = kvtest::seed_directory()) {
    kvtest::write_seed(dir, "gemm", kvtest::thc_container(kvtest::ThcParts{}));
    kvtest::ThcParts big;
    big.network = kvtest::thc_gemm_network({1, 2, 3, 4, 5, 6, 7, 8}, -1.0f, 8);
    kvtest::write_seed(dir, "gemm8", kvtest::thc_container(big));
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  kvtest::NnPlacedImage image(data, size, 0);
  void* h = nullptr;
  if (thc_init(&h, 0, 0, image.data(), static_cast<u32>(image.size())) != 0 || !h) return 0;
  float input[4] = {1.0f, -2.0f, 1e30f, -1e9f};
  thc_process(h, 0, input);
  thc_set(h, 5, nullptr, 0);
  thc_process(h, 0, input);
  u8 rec[24] = {};
  u32 written = 0;
  thc_get(h, 7, rec, 8, &written);
  std::vector<u8> info(256);
  ThcInfoRecord r{};
  r.buffer = info.data();
  r.capacity = static_cast<i32>(info.size());
  thc_get(h, 10, &r, sizeof r, &written);
  return 0;
}
