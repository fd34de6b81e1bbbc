/*
 * Reads raw samples from a data directory located from this source file's compiled-in path,
 * copying whole 16-bit values and dropping an odd last byte.
 */
#include "support/vop2_clips.h"

#include <cstring>
#include <fstream>
#include <iterator>

namespace kvtest {

std::vector<i16> vop2_clip(const std::string& name) {
  std::string dir = __FILE__;
  dir = dir.substr(0, dir.rfind('/')) + "/../data/vop2/";
  std::ifstream f(dir + name, std::ios::binary);
  std::vector<char> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<i16> x(b.size() / 2);
  if (!x.empty()) std::memcpy(x.data(), b.data(), 2 * x.size());
  return x;
}

}  // namespace kvtest
