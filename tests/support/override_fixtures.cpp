/*
 * Writes raw override blocks value by value at fixed byte offsets, and clears the process-wide
 * state that such blocks end up in. Both block builders fill the buffer with a nonzero byte first
 * and then take their larger parts from the record and byte-run helpers. The seeds differ between
 * the parts, so a test can tell which block, and which half of block 9, a value came from.
 */
#include "support/override_fixtures.h"

#include "ParamParser.h"
#include "api/overrides/override_blocks.h"

namespace kvtest {

kenvar_epd_params epd_record(float seed) {
  kenvar_epd_params r{};
  r.minSnrOnset = seed + 1.0f;
  r.minSnrLeave = seed + 2.0f;
  r.snrFloor = seed - 3.0f;
  r.snrThresholds = seed + 4.0f;
  r.forgettingFactorNoise = 0.5f;
  r.numFrameTransientFrame = static_cast<i32>(seed) + 6;
  r.minEnergyFrameRatio = 0.25f;
  r.minNoiseEnergy = 8.0f + seed;
  r.numMinFramesInPhrase = 9;
  r.numMaxFrameInSpeechGap = 11;
  r.numFramesInHead = 12;
  r.numFramesInTail = 13;
  r.preEmphasize = 1;
  r.numMaxFrames = 1500 + static_cast<i32>(seed);
  return r;
}

// Byte i is seed + 7 * i modulo 256: seed 3 gives 3, 10, 17 and so on up to 255 at i = 36, then
// wraps to 6. Two different seeds therefore differ at every index.
std::vector<u8> ada_bytes(u8 seed) {
  std::vector<u8> a(548);
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<u8>(seed + 7 * i);
  return a;
}

std::vector<u8> training_block(u32 augmentationFlag) {
  std::vector<u8> b(kTrainingBlockBytes, 0xEE);  // unread bytes hold garbage
  put<u32>(b, 0, 41);
  put<u32>(b, 4, 0);
  put<i32>(b, 8, -3);
  put<u32>(b, 12, 1);
  put<u32>(b, 16, 17);
  put<float>(b, 20, 7.5f);
  put(b, 28, epd_record(100.0f));
  put<u32>(b, 108, augmentationFlag);
  put<u32>(b, 112, 2);
  // The run fills bytes 116 to 663, so the next field starts right behind it at 664.
  const std::vector<u8> ada = ada_bytes(3);
  std::memcpy(b.data() + 116, ada.data(), ada.size());
  put<u32>(b, 664, 1);
  put<u32>(b, 668, 99);
  put<float>(b, 672, 0.125f);
  put<u32>(b, 676, 0);
  put<u32>(b, 680, 64);
  return b;
}

std::vector<u8> udk_block(u32 keywordAugmentationFlag, u32 userAugmentationFlag) {
  std::vector<u8> b(kUdkBlockBytes, 0xDD);
  put<u32>(b, 0, 5);
  put<u32>(b, 4, 6);
  put<u32>(b, 8, 7);
  put<u32>(b, 12, 33);
  put<u32>(b, 16, 1);
  put(b, 20, epd_record(200.0f));
  put<u32>(b, 100, keywordAugmentationFlag);
  const std::vector<u8> first = ada_bytes(11), second = ada_bytes(29);
  std::memcpy(b.data() + 104, first.data(), first.size());
  put<u32>(b, 652, userAugmentationFlag);
  // Ends at byte 1204; the rest of the block keeps the 0xDD fill.
  std::memcpy(b.data() + 656, second.data(), second.size());
  return b;
}

void reset_override_state() {
  kvapi::reset_override_blocks();
  ParamParserSingleton::destroyInstance();
}

}  // namespace kvtest
