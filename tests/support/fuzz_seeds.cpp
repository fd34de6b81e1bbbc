/*
 * Writes fuzzing inputs as one binary file per seed, into a directory chosen by an environment
 * variable.
 */
#include "support/fuzz_seeds.h"

#include <cstdio>
#include <cstdlib>

#include "support/model_builder.h"

namespace kvtest {

const char* seed_directory() {
  const char* dir = std::getenv("KENVAR_FUZZ_WRITE_SEEDS");
  return dir == nullptr || *dir == '\0' ? nullptr : dir;
}

// The directory must be non-null and already exist; a file of the same name is overwritten.
void write_seed(const char* dir, const std::string& name, const std::vector<u8>& bytes) {
  if (FILE* f = std::fopen((std::string(dir) + "/" + name).c_str(), "wb")) {
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
}

void write_sample_seeds(const char* dir, const std::string& prefix) {
  int i = 0;
  for (const SampleModel& m : sample_models()) write_seed(dir, prefix + std::to_string(i++), m.bytes);
}

}  // namespace kvtest
