// Replays fuzz inputs without libFuzzer: every regular file under the folders (or the files)
// named on the command line goes once to LLVMFuzzerTestOneInput, in name order, after
// LLVMFuzzerInitialize when the target defines one. A folder that is missing or holds no file
// is an error, so a corpus that silently disappears (or a target that stops writing its seeds)
// fails the run.
//
//   nn_layers_fuzz_replay tests/fuzz/seeds/nn_layers_fuzz tests/fuzz/regressions/nn_layers_fuzz
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

namespace fs = std::filesystem;

bool read_file(const fs::path& path, std::vector<uint8_t>* bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// The files of `arg` (itself when it is a file), sorted; false when there are none.
bool list_inputs(const fs::path& arg, std::vector<fs::path>* files) {
  std::error_code ec;
  if (fs::is_regular_file(arg, ec)) {
    files->push_back(arg);
    return true;
  }
  if (!fs::is_directory(arg, ec)) return false;
  const size_t first = files->size();
  for (fs::recursive_directory_iterator it(arg, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file(ec)) files->push_back(it->path());
  if (ec) return false;
  std::sort(files->begin() + static_cast<std::ptrdiff_t>(first), files->end());
  return files->size() > first;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <folder or file>...\n", argv[0]);
    return 2;
  }
  // Initialisation may write seeds into a folder named here, so the folders are listed after it.
  if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
  std::vector<fs::path> files;
  for (int i = 1; i < argc; ++i) {
    if (!list_inputs(argv[i], &files)) {
      std::fprintf(stderr, "%s: no inputs\n", argv[i]);
      return 1;
    }
  }
  std::vector<uint8_t> bytes;
  for (const fs::path& f : files) {
    if (!read_file(f, &bytes)) {
      std::fprintf(stderr, "%s: cannot read\n", f.c_str());
      return 1;
    }
    std::fprintf(stderr, "replay %s (%zu bytes)\n", f.c_str(), bytes.size());
    // An exact-size heap copy (never null, also when empty): the sanitizers catch a read past it.
    std::unique_ptr<uint8_t[]> input(new uint8_t[bytes.size()]);
    if (!bytes.empty()) std::memcpy(input.get(), bytes.data(), bytes.size());
    LLVMFuzzerTestOneInput(input.get(), bytes.size());
  }
  std::printf("%zu inputs replayed\n", files.size());
  return 0;
}
