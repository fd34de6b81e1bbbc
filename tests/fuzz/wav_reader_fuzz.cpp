// Arbitrary bytes through the demo's recording reader (WAV or raw): it stays inside the buffer
// (exact-size copy under the sanitizers), refuses with a message and returns no more samples
// than the buffer holds.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "examples/wav_reader.h"
#include "support/fuzz_seeds.h"
#include "support/wav_bytes.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* dir = kvtest::seed_directory()) {
    const std::vector<short> s = {0, 100, -100, 32767, -32768, 7};
    kvtest::write_seed(dir, "pcm", kvtest::wav_bytes({}, s));
    kvtest::write_seed(dir, "odd_chunk", kvtest::wav_bytes({}, s, {3}));
    kvtest::write_seed(dir, "stereo", kvtest::wav_bytes({1, 2, 16000, 16}, s));
    kvtest::write_seed(dir, "data_past_end", kvtest::wav_bytes({}, s, {}, 1000));
    kvtest::write_seed(dir, "raw", std::vector<u8>(40, 7));
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<u8> bytes(data, data + size);  // exact-size copy: reads past it are caught
  std::vector<short> pcm;
  std::string why;
  const bool ok = udkdemo::read_pcm(bytes.data(), bytes.size(), pcm, why);
  if (!ok && (why.empty() || !pcm.empty())) std::abort();
  if (ok && pcm.size() * 2 > bytes.size()) std::abort();
  if (ok && bytes.size() >= 4 && std::memcmp(bytes.data(), "RIFF", 4) != 0 && pcm.size() * 2 != bytes.size()) std::abort();
  return 0;
}
