// Seeds for fuzz targets: a target's LLVMFuzzerInitialize writes fixture inputs as files when
// KENVAR_FUZZ_WRITE_SEEDS names a directory.
//
//   extern "C" int LLVMFuzzerInitialize(int*, char***) {
//     if (const char* dir = kvtest::seed_directory()) kvtest::write_seed(dir, "model_0", bytes);
//     return 0;
//   }
#pragma once

#include <string>
#include <vector>

#include "kenvar/kenvar_types.h"

namespace kvtest {

// The directory KENVAR_FUZZ_WRITE_SEEDS names, or null when it is unset or empty.
const char* seed_directory();
// Writes `bytes` as the file `name` in `dir` (failures are ignored: seeds are a help only).
void write_seed(const char* dir, const std::string& name, const std::vector<u8>& bytes);
// Writes the builder's sample models (model_builder.h) as `prefix` + 0, 1, ...
void write_sample_seeds(const char* dir, const std::string& prefix);

}  // namespace kvtest
