// RIFF/WAVE files built byte by byte.

#include "support/wav_bytes.h"

namespace kvtest {

namespace {

// Emits the low `bytes` bytes, least significant first, whatever the host's byte order: 0x1234 in
// two bytes is 34 12.
void put(std::vector<u8>& b, u32 v, int bytes) {
  for (int i = 0; i < bytes; ++i) b.push_back(static_cast<u8>(v >> (8 * i)));
}
void tag(std::vector<u8>& b, const char* t) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<u8>(t[i]));
}

}  // namespace

std::vector<u8> wav_bytes(const WavFormat& f, const std::vector<short>& samples, const std::vector<u32>& before,
                          long long dataBytes) {
  std::vector<u8> b;
  tag(b, "RIFF");
  // Placeholder; the size is patched in once the whole file has been built.
  put(b, 0, 4);
  tag(b, "WAVE");
  tag(b, "fmt ");
  put(b, 16, 4);
  put(b, f.format, 2);
  put(b, f.channels, 2);
  put(b, f.rate, 4);
  put(b, f.rate * f.channels * f.bits / 8, 4);
  put(b, static_cast<u32>(f.channels * f.bits / 8), 2);
  put(b, f.bits, 2);
  for (u32 n : before) {
    tag(b, "LIST");
    put(b, n, 4);
    // An odd size of 5 gets 6 bytes. The cap of 256 keeps a huge stated size from allocating that
    // much.
    for (u32 i = 0; i < n + (n & 1) && i < 256; ++i) b.push_back(static_cast<u8>(0xA5));  // a size may lie
  }
  tag(b, "data");
  put(b, dataBytes >= 0 ? static_cast<u32>(dataBytes) : static_cast<u32>(2 * samples.size()), 4);
  for (short s : samples) put(b, static_cast<u16>(s), 2);
  // Counts the bytes really written after the first 8, even when a chunk states another size.
  const u32 riff = static_cast<u32>(b.size() - 8);
  for (int i = 0; i < 4; ++i) b[4 + i] = static_cast<u8>(riff >> (8 * i));
  return b;
}

}  // namespace kvtest
