// RIFF/WAVE files built byte by byte for reader tests and fuzz seeds.
//
//   std::vector<u8> f = kvtest::wav_bytes({1, 1, 16000, 16}, samples);
#pragma once

#include <vector>

#include "kenvar/kenvar_types.h"

namespace kvtest {

struct WavFormat {
  u16 format = 1;  // 1 PCM
  u16 channels = 1;
  u32 rate = 16000;
  u16 bits = 16;
};

// "RIFF" header, a 16-byte "fmt " chunk, `before` chunks of the given payload sizes (odd ones
// padded), then "data" with the samples; dataBytes overrides the data chunk's stated size.
std::vector<u8> wav_bytes(const WavFormat& f, const std::vector<short>& samples, const std::vector<u32>& before = {},
                          long long dataBytes = -1);

}  // namespace kvtest
