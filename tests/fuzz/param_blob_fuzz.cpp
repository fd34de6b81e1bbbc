// Arbitrary bytes as a parameter blob: decode, then write the store into a buffer of exactly
// getSerializedModelSize bytes, read that back and check that it writes the same bytes again.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ParamParser.h"
#include "support/fuzz_seeds.h"
#include "support/param_blob.h"

namespace {

void writeSeeds(const char* dir) {
  ParamParser sample;
  kenvar_test::fillSampleParams(sample);
  kvtest::write_seed(dir, "sample_all_families", kenvar_test::serializeParams(sample));

  const int one = 1, two = 2;
  const double d[] = {0.5, -4.0};
  const signed char b[] = {1, 2, 3};
  std::vector<u8> blob;
  // Two records with the same key hash and different values, 1 and then 2.
  kenvar_test::appendParamRecord(blob, ParamParser::computeHash("k"), 'i', 0, 1, &one, 4);
  kenvar_test::appendParamRecord(blob, ParamParser::computeHash("k"), 'i', 0, 1, &two, 4);
  kvtest::write_seed(dir, "duplicate_key", blob);

  // The buffer is reused, so it must be emptied or the duplicate records would end up in the next
  // seed too.
  blob.clear();
  kenvar_test::appendParamRecord(blob, ParamParser::computeHash("b"), 'c', 1, 3, b, 3, 3);
  kenvar_test::appendParamRecord(blob, ParamParser::computeHash("d"), 'd', 1, 2, d, 16);
  kvtest::write_seed(dir, "unpadded_payload", blob);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* dir = kvtest::seed_directory()) writeSeeds(dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1u << 20) return 0;
  std::vector<u8> input(data, data + size);
  // An empty vector may return a null data pointer; this byte gives decode a valid address to go
  // with a size of 0.
  u8 none = 0;
  ParamParser store;
  // The answer is ignored on purpose: whatever the store holds after a refused blob must still
  // survive the round trip below.
  store.decode(input.empty() ? &none : input.data(), static_cast<u32>(size));

  const std::vector<u8> out = kenvar_test::serializeParams(store);
  // Decoding works on a copy, so out stays untouched as the reference for the final comparison.
  std::vector<u8> copy = out;
  ParamParser again;
  if (again.decode(copy.empty() ? &none : copy.data(), static_cast<u32>(copy.size())) != 0) std::abort();
  // The comparison is with the first written bytes, not with the input, which may be malformed and
  // need not match what the store writes.
  if (kenvar_test::serializeParams(again) != out) std::abort();
  return 0;
}
