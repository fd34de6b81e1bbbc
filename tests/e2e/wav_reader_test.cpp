// The demo's recording reader: PCM 16-bit mono 16 kHz WAV and raw files read back exactly;
// every other format and every size reaching past the file refused with a message.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "examples/wav_reader.h"
#include "support/wav_bytes.h"

namespace {

// Both ends of the 16-bit range and small values of either sign expose sign or clipping errors.
const std::vector<short> kSamples = {0, 1, -1, 32767, -32768, 1234, -4321};

TEST(DemoRecordingReader, ReadsPcmWavAndRawExactly) {
  struct Case {
    const char* name;
    std::vector<u8> bytes;
  };
  std::vector<u8> raw;
  for (short s : kSamples) {
    // Low byte first, as WAV stores samples: -4321 is 0xEF1F and becomes 1F, EF.
    raw.push_back(static_cast<u8>(s & 0xFF));
    raw.push_back(static_cast<u8>((s >> 8) & 0xFF));
  }
  // RIFF pads a chunk of odd length to an even offset. In the 3-byte case, a reader that ignored
  // the pad byte would look for the next header one byte too early.
  const std::vector<Case> cases = {
      {"wav", kvtest::wav_bytes({}, kSamples)},
      {"odd chunk before data", kvtest::wav_bytes({}, kSamples, {3})},
      {"two chunks before data", kvtest::wav_bytes({}, kSamples, {0, 10})},
      {"raw", raw},
  };
  for (const Case& c : cases) {
    std::vector<short> pcm;
    std::string why;
    ASSERT_TRUE(udkdemo::read_pcm(c.bytes.data(), c.bytes.size(), pcm, why)) << c.name << ": " << why;
    EXPECT_EQ(pcm, kSamples) << c.name;
  }
}

TEST(DemoRecordingReader, RefusesOtherFormatsAndSizesPastTheEnd) {
  struct Case {
    const char* name;
    std::vector<u8> bytes;
    const char* message;
  };
  std::vector<u8> cut = kvtest::wav_bytes({}, kSamples);
  cut.resize(30);  // inside the format chunk
  std::vector<u8> noData = kvtest::wav_bytes({}, {});
  // With no samples the file ends in the 8-byte header of the data chunk, so cutting 8 bytes
  // removes that chunk entirely.
  noData.resize(noData.size() - 8);
  // The first four cases each change one format field. Later, 16 data bytes are declared where 14
  // exist, and 0xFFFFFFFF would wrap a 32-bit end offset back inside the file.
  const std::vector<Case> cases = {
      {"stereo", kvtest::wav_bytes({1, 2, 16000, 16}, kSamples), "only PCM 16-bit mono 16 kHz"},
      {"8 kHz", kvtest::wav_bytes({1, 1, 8000, 16}, kSamples), "only PCM 16-bit mono 16 kHz"},
      {"8 bits", kvtest::wav_bytes({1, 1, 16000, 8}, kSamples), "only PCM 16-bit mono 16 kHz"},
      {"float", kvtest::wav_bytes({3, 1, 16000, 16}, kSamples), "only PCM 16-bit mono 16 kHz"},
      {"data past the end", kvtest::wav_bytes({}, kSamples, {}, 2 * kSamples.size() + 2), "past the end"},
      {"huge data size", kvtest::wav_bytes({}, kSamples, {}, 0xFFFFFFFFll), "past the end"},
      {"chunk past the end", kvtest::wav_bytes({}, {}, {0x7FFFFFF0u}), "no data chunk"},
      {"format cut", cut, "format chunk"},
      {"no data chunk", noData, "no data chunk"},
      {"not wave", {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'A', 'V', 'I', ' '}, "not a RIFF/WAVE file"},
      {"raw odd length", {1, 2, 3}, "odd number of bytes"},
  };
  for (const Case& c : cases) {
    // The leftover sample shows that a refusal also empties the output.
    std::vector<short> pcm = {9};
    std::string why;
    EXPECT_FALSE(udkdemo::read_pcm(c.bytes.data(), c.bytes.size(), pcm, why)) << c.name;
    // A substring match leaves the reader free to add detail to its messages.
    EXPECT_NE(why.find(c.message), std::string::npos) << c.name << ": " << why;
    EXPECT_TRUE(pcm.empty()) << c.name;
  }
}

}  // namespace
