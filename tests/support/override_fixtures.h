// Override blocks for tests: raw 760- and 1284-byte blocks written field by field at their byte
// offsets (independently of the public structs), and a reset of the process-wide state (both
// blocks and the parameter store) for the tests and fuzz targets that install one.
#pragma once

#include <cstring>
#include <vector>

#include "kenvarsoundmodel2vendor.h"

namespace kvtest {

inline constexpr u32 kTrainingBlockBytes = 760;
inline constexpr u32 kUdkBlockBytes = 1284;

template <typename T>
void put(std::vector<u8>& block, size_t offset, T value) {
  std::memcpy(block.data() + offset, &value, sizeof value);
}

// A distinct end-point-detection record for each seed.
kenvar_epd_params epd_record(float seed);
// 548 bytes that differ for each seed.
std::vector<u8> ada_bytes(u8 seed);

// Block 8 with every read field set to a recognisable value (and the given augmentation flag).
std::vector<u8> training_block(u32 augmentationFlag = 1);
// Block 9 likewise, with its two augmentation flags.
std::vector<u8> udk_block(u32 keywordAugmentationFlag = 1, u32 userAugmentationFlag = 1);

// Both blocks not installed and the parameter store gone, as at load time.
void reset_override_state();

}  // namespace kvtest
