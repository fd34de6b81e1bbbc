// Writes two small keyword models for trying the library: hello_there.bin (keyword "hello
// there", user "alice") and wake_up.bin (keyword "wake up", user "bob"), into the folder given
// (the current folder by default). Their GMM parameters are synthetic: they decode, edit and
// merge like enrolled models but detect nothing in real speech.
//
//   write_example_models [folder]
#include <cstdio>
#include <string>
#include <vector>

#include "support/model_builder.h"

namespace {

bool write_file(const std::string& path, const std::vector<u8>& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

std::vector<u8> one_keyword_model(const std::string& phrase, const std::string& user) {
  kvtest::ModelBuilder b;
  b.keyword(phrase).states(4);
  b.user(user).active(phrase);
  return b.build();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string folder = argc > 1 ? argv[1] : ".";
  const struct {
    const char* file;
    std::vector<u8> bytes;
  } models[] = {
      {"hello_there.bin", one_keyword_model("hello there", "alice")},
      {"wake_up.bin", one_keyword_model("wake up", "bob")},
  };
  for (const auto& m : models) {
    const std::string path = folder + "/" + m.file;
    if (!write_file(path, m.bytes)) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      return 1;
    }
    std::printf("%s (%zu bytes)\n", path.c_str(), m.bytes.size());
  }
  return 0;
}
