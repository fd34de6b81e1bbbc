/*
 * Packs small integer matrices into the bit rows used by the binary layer tests, with column j at
 * bit j % 8 of byte j / 8.
 */
#include "support/bitplanes.h"

namespace kvtest {

// Level 2 is binary 10, so it sets a bit in the high plane only. k must not exceed row_bits.
std::vector<u8> pack_levels(const std::vector<int>& levels, int rows, int k, int row_bits) {
  const size_t row_bytes = static_cast<size_t>(row_bits / 8);
  std::vector<u8> out(2 * static_cast<size_t>(rows) * row_bytes, 0);
  for (int plane = 0; plane < 2; ++plane)
    for (int r = 0; r < rows; ++r)
      for (int j = 0; j < k; ++j)
        if ((levels[static_cast<size_t>(r * k + j)] >> plane) & 1)
          out[(static_cast<size_t>(plane) * rows + r) * row_bytes + j / 8] |= static_cast<u8>(1u << (j % 8));
  return out;
}

std::vector<u8> pack_weights(const std::vector<int>& bits, int rows, int k) {
  const size_t row_bytes = static_cast<size_t>(k64(k) / 8);
  std::vector<u8> out(static_cast<size_t>(rows) * row_bytes, 0);
  for (int r = 0; r < rows; ++r)
    for (int j = 0; j < k64(k); ++j)
      if (j >= k || bits[static_cast<size_t>(r * k + j)])
        out[static_cast<size_t>(r) * row_bytes + j / 8] |= static_cast<u8>(1u << (j % 8));
  return out;
}

}  // namespace kvtest
