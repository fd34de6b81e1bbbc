// Recordings of committed speech clips for user-defined-keyword tests and benchmarks: the clip
// (raw 16 kHz 16-bit mono little-endian) framed by 0.5 s of pink noise before and 0.6 s after,
// at -55 dBFS, so the splitter sees a noise floor rather than digital silence.
//
//   kvtest::SpeechTake t = kvtest::speech_take("tests/data/udk_e2e/x.raw", 3);
//   // t.pcm: noise, clip, noise; t.lastFrame: frame of the clip's last sample within 40 dB of its peak
#pragma once

#include <string>
#include <vector>

#include "kenvar/kenvar_types.h"

namespace kvtest {

struct SpeechTake {
  std::vector<short> pcm;
  int lastFrame = 0;
};

// A whole file's bytes (empty when it cannot be read).
std::vector<u8> read_file(const std::string& path);
// n samples of seeded pink noise at the RMS level in dBFS.
std::vector<short> pink_noise(size_t n, u32 seed, double dbfs);
// The clip framed by noise (seed and seed + 1000 for the two stretches).
SpeechTake speech_take(const std::string& path, u32 seed);

}  // namespace kvtest
