// Arbitrary bytes as the acoustic model of a neural user model: one to three short recordings
// (their count, lengths and the keyword kind taken from the input's size) are padded and
// enrolled into the bytes, placed 8-aligned (poisoned around under ASan).
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "enroll/rnn_user/rnn_user_model.h"
#include "support/aml_container_builder.h"
#include "support/fuzz_seeds.h"

namespace {

constexpr size_t kMaxInput = 256 * 1024;

void write_seeds(const char* dir) {
  kvtest::write_seed(dir, "enroll", kvtest::aml_container(kvtest::aml_enroll_parts()).bytes);
  kvtest::write_seed(dir, "small", kvtest::aml_container(kvtest::aml_small_parts()).bytes);
}

KenvarUserRecording noise(std::mt19937& rng, u32 n) {
  std::vector<i16> pcm(n);
  std::uniform_int_distribution<int> v(-20000, 20000);
  for (i16& x : pcm) x = static_cast<i16>(v(rng));
  return KenvarUserRecording(pcm.data(), n);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* dir = kvtest::seed_directory()) write_seeds(dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  std::mt19937 rng(static_cast<u32>(size));
  zeb::vector<KenvarUserRecording> recordings;
  const u32 count = 1 + size % 3;
  for (u32 i = 0; i < count; ++i) recordings.push_back(noise(rng, 160 + 800 * ((size / 3 + i) % 8)));
  kvtest::NnPlacedImage image(data, size, 0);
  kenvar_acoustic_model_type acoustic{image.data(), static_cast<u32>(image.size())};
  char keyword[] = "hello there";
  const u32 rc = xmo::createRnnUserModel(&acoustic, nullptr, count, recordings, keyword, (size / 24) % 2);
  if (rc > 2 || (size == 0 && rc != 2)) std::abort();
  return 0;
}
