/*
 * Builds test byte buffers in memory: merged_lm joins the three parts into one payload and passes
 * their true lengths to merged_lm_raw, which puts the magic and sizes in front without comparing
 * them with the payload.
 */
#include "support/merged_lm_writer.h"

namespace kvtest {

std::vector<u8> merged_lm_raw(const std::array<u32, 3>& sizes, const std::vector<u8>& payload) {
  std::vector<u8> out(kMergedLmMagic.begin(), kMergedLmMagic.end());
  for (u32 s : sizes) {
    for (int b = 0; b < 4; ++b) out.push_back(static_cast<u8>(s >> (8 * b)));
  }
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::vector<u8> merged_lm(const std::vector<u8>& lm, const std::vector<u8>& am, const std::vector<u8>& tm) {
  std::vector<u8> payload(lm);
  payload.insert(payload.end(), am.begin(), am.end());
  payload.insert(payload.end(), tm.begin(), tm.end());
  return merged_lm_raw({static_cast<u32>(lm.size()), static_cast<u32>(am.size()), static_cast<u32>(tm.size())}, payload);
}

std::vector<u8> pattern_bytes(u32 n, u8 seed) {
  std::vector<u8> out(n);
  // The i >> 8 term moves the pattern on by one every 256 bytes; without it the bytes would repeat
  // exactly, as 31 * 256 is a multiple of 256.
  for (u32 i = 0; i < n; ++i) out[i] = static_cast<u8>(seed + 31u * i + (i >> 8));
  return out;
}

std::vector<u8> bare_lm_bytes(u32 n, u8 seed) {
  std::vector<u8> out = pattern_bytes(n, seed);
  const char magic[] = "LMFORUDK";
  for (u32 i = 0; i < 8 && i < n; ++i) out[i] = static_cast<u8>(magic[i]);
  return out;
}

}  // namespace kvtest
