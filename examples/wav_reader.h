// Reader of 16 kHz 16-bit mono PCM recordings: a RIFF/WAVE file, or raw little-endian samples
// when the bytes do not start with "RIFF". Every size is checked against the buffer; anything
// but plain PCM 16-bit mono 16 kHz is refused with a message.
//
//   std::vector<short> pcm;
//   std::string why;
//   if (!udkdemo::read_pcm(bytes.data(), bytes.size(), pcm, why)) fprintf(stderr, "%s\n", why.c_str());
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace udkdemo {

inline uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
inline uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

inline void samples_from(const uint8_t* p, size_t bytes, std::vector<short>& out) {
  out.resize(bytes / 2);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<short>(le16(p + 2 * i));
}

// A RIFF/WAVE buffer: chunks walked inside the buffer (odd chunk sizes padded to even); the
// "fmt " chunk must come before "data".
inline bool read_wav(const uint8_t* data, size_t size, std::vector<short>& out, std::string& error) {
  out.clear();
  if (size < 12 || std::memcmp(data, "RIFF", 4) != 0 || std::memcmp(data + 8, "WAVE", 4) != 0) {
    error = "not a RIFF/WAVE file";
    return false;
  }
  bool haveFormat = false;
  size_t pos = 12;
  while (size - pos >= 8) {
    const uint8_t* chunk = data + pos;
    const uint64_t length = le32(chunk + 4);
    const size_t room = size - pos - 8;
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      if (length < 16 || length > room) {
        error = "format chunk too short or past the end of the file";
        return false;
      }
      const uint16_t format = le16(chunk + 8), channels = le16(chunk + 10), bits = le16(chunk + 22);
      const uint32_t rate = le32(chunk + 12);
      if (format != 1 || channels != 1 || rate != 16000 || bits != 16) {
        error = "only PCM 16-bit mono 16 kHz is supported (format " + std::to_string(format) + ", " +
                std::to_string(channels) + " channels, " + std::to_string(rate) + " Hz, " + std::to_string(bits) +
                " bits)";
        return false;
      }
      haveFormat = true;
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      if (!haveFormat) {
        error = "data chunk before the format chunk";
        return false;
      }
      if (length > room) {
        error = "data chunk runs past the end of the file";
        return false;
      }
      samples_from(chunk + 8, static_cast<size_t>(length), out);
      return true;
    }
    const uint64_t step = 8 + length + (length & 1);
    if (step > size - pos) break;
    pos += static_cast<size_t>(step);
  }
  error = haveFormat ? "no data chunk" : "no format chunk";
  return false;
}

// WAV when the bytes start with "RIFF", else raw samples (an even number of bytes).
inline bool read_pcm(const uint8_t* data, size_t size, std::vector<short>& out, std::string& error) {
  if (size >= 4 && std::memcmp(data, "RIFF", 4) == 0) return read_wav(data, size, out, error);
  if (size % 2 != 0) {
    out.clear();
    error = "raw recording with an odd number of bytes";
    return false;
  }
  samples_from(data, size, out);
  return true;
}

inline bool read_file(const char* path, std::vector<uint8_t>& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

}  // namespace udkdemo
