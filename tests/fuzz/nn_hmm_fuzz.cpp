// Arbitrary bytes as an HMM or SMM decoder image: mapped in an exactly sized buffer through the
// bounded mapper the layers use, then run over a few frames of scores. First byte: bit 0 picks
// the SMM, bits 1 to 3 the score row width minus 1, bits 4 to 7 the frame count.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "nn/decoders/hmm.h"
#include "support/fuzz_seeds.h"
#include "support/hmm_image_writer.h"
#include "support/layer_net_v2p1.h"

namespace {

kvtest::DecoderRecipe seed_recipe() {
  kvtest::DecoderRecipe s;
  s.history = 5;
  s.min_len = 2;
  s.max_len = 9;
  s.hold = 1;
  s.threshold = -1.f;
  s.states = {{1, 3, true, {0}, {0.05f, -0.1f, 0.2f}}, {1, 2, false, {0, 1}, {0.1f, -0.05f}}};
  s.ends = {1};
  return s;
}

std::vector<u8> with_control(u8 control, const std::vector<u8>& image) {
  std::vector<u8> v(image.size() + 1, control);
  std::copy(image.begin(), image.end(), v.begin() + 1);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* dir = kvtest::seed_directory()) {
    kvtest::DecoderRecipe s = seed_recipe();
    kvtest::write_seed(dir, "smm_0", with_control(0x85, kvtest::smm_image(s)));
    s.penalty = true;
    s.trailing = 16;
    kvtest::write_seed(dir, "hmm_0", with_control(0x84, kvtest::hmm_image(s)));
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1u << 16)) return 0;
  const bool smm = data[0] & 1;
  const i32 width = ((data[0] >> 1) & 7) + 1;
  const i32 frames = data[0] >> 4;
  const size_t n = size - 1;
  // Exactly n bytes (malloc's alignment is 16), so any read past the image is caught.
  u8* image = static_cast<u8*>(std::malloc(n ? n : 1));
  if (!image) return 0;
  if (n) std::memcpy(image, data + 1, n);
  std::vector<float> row(static_cast<size_t>(width));
  for (i32 w = 0; w < width; ++w) row[static_cast<size_t>(w)] = static_cast<float>((w * 37 + 11) % 17) * 0.25f - 2.f;
  kvtest::LoadedTensor scores({1, width}, row);
  u8* cursor = image;
  if (smm) {
    if (Smm_V2P1* h = nn_hmm::map_smm(&cursor, image + n, width))
      for (i32 t = 0; t < frames; ++t) smm_forward_v2p1(h, scores.t);
  } else {
    if (Hmm_V2P1* h = nn_hmm::map_hmm(&cursor, image + n, width))
      for (i32 t = 0; t < frames; ++t) hmm_forward_v2p1(h, scores.t);
  }
  std::free(image);
  return 0;
}
