// Recordings of committed speech clips framed by pink noise.

#include "support/udk_speech_takes.h"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace kvtest {

std::vector<u8> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<u8>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// White noise through a three-pole filter, scaled to the level.
std::vector<short> pink_noise(size_t n, u32 seed, double dbfs) {
  std::vector<double> y(n);
  // The odd multiplier gives distinct seeds distinct starting states; all the arithmetic here
  // wraps modulo 2^32.
  u32 s = seed * 2654435761u + 7u;
  double b0 = 0, b1 = 0, b2 = 0, power = 0;
  for (size_t i = 0; i < n; ++i) {
    s = s * 1664525u + 1013904223u;
    // The upper 24 bits of the state become a white sample in [-1, 1).
    const double w = (s >> 8) / 8388608.0 - 1.0;
    b0 = 0.99765 * b0 + w * 0.0990460;
    b1 = 0.96300 * b1 + w * 0.2965164;
    b2 = 0.57000 * b2 + w * 1.0526913;
    y[i] = b0 + b1 + b2 + w * 0.1848;
    power += y[i] * y[i];
  }
  // Scales the measured RMS to the target: -55 dBFS gives about 58 on the 16-bit scale. The n == 0
  // case avoids dividing by zero.
  const double gain = n == 0 ? 0.0 : 32768.0 * std::pow(10.0, dbfs / 20.0) / std::sqrt(power / static_cast<double>(n));
  std::vector<short> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<short>(std::lround(y[i] * gain));
  return out;
}

SpeechTake speech_take(const std::string& path, u32 seed) {
  const std::vector<u8> raw = read_file(path);
  std::vector<short> clip(raw.size() / 2);
  // Low byte first; the cast restores the sign, so FF FF becomes -1. An odd last byte is dropped.
  for (size_t i = 0; i < clip.size(); ++i) clip[i] = static_cast<short>(raw[2 * i] | raw[2 * i + 1] << 8);
  constexpr size_t kLead = 8000, kTail = 9600;
  SpeechTake t;
  t.pcm = pink_noise(kLead, seed, -55.0);
  int peak = 0;
  for (short v : clip) peak = std::max(peak, std::abs(static_cast<int>(v)));
  // The loop runs to the end so that the latest match wins. With a peak of 20000, samples of
  // magnitude 200 and up count; an all-zero clip matches at its last sample.
  size_t last = 0;
  for (size_t i = 0; i < clip.size(); ++i)
    if (std::abs(static_cast<int>(clip[i])) * 100 >= peak) last = i;
  // Frames are 160 samples, so the lead fills frames 0 to 49; last = 1599 gives 9599 / 160 = 59.
  t.lastFrame = static_cast<int>((kLead + last) / 160);
  t.pcm.insert(t.pcm.end(), clip.begin(), clip.end());
  const std::vector<short> tail = pink_noise(kTail, seed + 1000, -55.0);
  t.pcm.insert(t.pcm.end(), tail.begin(), tail.end());
  return t;
}

}  // namespace kvtest
