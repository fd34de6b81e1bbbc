// THC containers for tests: the 48-byte instance, a network image (by default a Gemm 4 -> 1 over
// the first input "__info__" with the output "Mean") and the footer, with knobs on every word.
//
//   kvtest::ThcLoaded thc(kvtest::thc_container(kvtest::ThcParts{}));
//   float input[4] = {1, 2, 3, 4};
//   thc_process(thc.handle(), 0, input);
#pragma once

#include <string>
#include <vector>

#include "kenvar/kenvar_types.h"
#include "neural/thc/thc.h"
#include "support/nn_image_writer.h"

namespace kvtest {

// Gemm of the 1 x `inputs` first input by `inputs` x 1 weights plus a bias. The engine finds a
// tensor by a name that ends in the one asked for after a prefix, hence "thc/".
std::vector<u8> thc_gemm_network(const std::vector<float>& weights, float bias, i32 inputs = 4,
                                 const std::string& input_name = "thc/__info__",
                                 const std::string& output_name = "thc/Mean");

struct ThcParts {
  std::vector<u8> network = thc_gemm_network({0.5f, -0.25f, 2.0f, 1.0f}, 0.125f);
  u32 start_code = THC_START_CODE;
  i64 stored_size = -1;  // -1: the real size
  i32 instance_size = THC_INSTANCE_SIZE;
  std::string footer = THC_FOOTER;
  i32 extra_tail = 0;
};
std::vector<u8> thc_container(const ThcParts& parts);

class ThcLoaded {
 public:
  explicit ThcLoaded(const std::vector<u8>& bytes) : placed_(bytes, 0) {
    result_ = thc_init(&handle_, 0, 0, placed_.data(), static_cast<u32>(placed_.size()));
  }
  u32 result() const { return result_; }
  void* handle() const { return handle_; }
  Thc* thc() const { return static_cast<Thc*>(handle_); }

 private:
  NnPlacedImage placed_;
  void* handle_ = nullptr;
  u32 result_ = 0;
};

}  // namespace kvtest
