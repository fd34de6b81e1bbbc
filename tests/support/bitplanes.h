// Bit-plane packing for binary layer tests: 2-bit levels as a low and a high plane (low plane
// first), 1-bit weights in rows of K64 bits whose padding bits past K are 1.
#pragma once

#include <vector>

#include "kenvar/kenvar_types.h"

namespace kvtest {

// rows x k levels 0..3, each row at `row_bits` bits (a multiple of 8): low plane rows, then high
// plane rows; padding bits 0.
std::vector<u8> pack_levels(const std::vector<int>& levels, int rows, int k, int row_bits);
// rows x k bits 0/1, each row K64 bits long, bits past k set to 1.
std::vector<u8> pack_weights(const std::vector<int>& bits, int rows, int k);
// K rounded up to a multiple of 64.
inline int k64(int k) { return (k + 63) / 64 * 64; }

}  // namespace kvtest
