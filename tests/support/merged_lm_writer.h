// Merged language/acoustic/threshold containers for tests, written byte by byte: the 8-byte
// magic, three little-endian u32 sizes (which may lie about the parts) and the parts.
//
//   std::vector<u8> c = kvtest::merged_lm(lm, am, tm);
//   std::vector<u8> liar = kvtest::merged_lm_raw({lm.size(), 0xFFFFFFF0u, 40}, lm);
#pragma once

#include <array>
#include <vector>

#include "kenvar/kenvar_types.h"

namespace kvtest {

inline constexpr std::array<u8, 8> kMergedLmMagic = {0x54, 0x5B, 0x62, 0x65, 0x56, 0x5F, 0x5C, 0x5D};

// The container of the three parts with their true sizes.
std::vector<u8> merged_lm(const std::vector<u8>& lm, const std::vector<u8>& am, const std::vector<u8>& tm);
// The header with the given sizes, then `payload` as it is.
std::vector<u8> merged_lm_raw(const std::array<u32, 3>& sizes, const std::vector<u8>& payload);
// `n` bytes opening with "LMFORUDK" (a bare language model as far as the container goes).
std::vector<u8> bare_lm_bytes(u32 n, u8 seed);
// `n` bytes of a seeded pattern.
std::vector<u8> pattern_bytes(u32 n, u8 seed);

}  // namespace kvtest
