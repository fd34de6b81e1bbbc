// xmo::loadModelFromFile and loadConfParams.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ParamParser.h"
#include "kenvarsoundmodel2vendor.h"
#include "support/param_blob.h"
#include "xmo_api.h"

namespace {

// Checks that a model file is read whole into a buffer the caller frees, and that a serialized
// blob replaces the shared parameter store. The file tests write under KENVAR_TEST_TMPDIR and then
// load the same path. The parameter test works on ParamParserSingleton, which outlives a single
// test, so its first check needs a store where "Int32" has not been loaded yet.
std::string temp_path(const char* name) { return std::string(KENVAR_TEST_TMPDIR) + "/" + name; }

void write_file(const std::string& path, const std::vector<u8>& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  // fwrite returns 0 for a zero-sized item, so an empty file would fail the check below; opening
  // with "wb" has already created it.
  if (!bytes.empty()) {
    ASSERT_EQ(std::fwrite(bytes.data(), bytes.size(), 1, f), 1u);
  }
  std::fclose(f);
}

TEST(LoadModelFromFile, ReadsTheWholeFile) {
  std::vector<u8> bytes(3001);
  // The values run through all 256 bytes before repeating, zeros included, so text handling or a
  // shifted read would show.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<u8>(i * 7);
  const std::string path = temp_path("api_load_model.bin");
  write_file(path, bytes);
  u8* data = nullptr;
  u32 size = 0;
  ASSERT_EQ(xmo::loadModelFromFile(path.c_str(), &data, &size), 0u);
  ASSERT_EQ(size, bytes.size());
  EXPECT_EQ(std::vector<u8>(data, data + size), bytes);
  std::free(data);
}

TEST(LoadModelFromFile, FailuresLeaveTheOutputsAlone) {
  const std::string empty = temp_path("api_load_empty.bin");
  write_file(empty, {});
  // Known start values for both outputs; they are compared once at the end, after all the failing
  // calls.
  u8 marker = 0;
  u8* data = &marker;
  u32 size = 77;
  EXPECT_EQ(xmo::loadModelFromFile(temp_path("api_no_such_file.bin").c_str(), &data, &size), u32{KENVAR_FAILURE});
  EXPECT_EQ(xmo::loadModelFromFile(empty.c_str(), &data, &size), u32{KENVAR_FAILURE});
  EXPECT_EQ(xmo::loadModelFromFile(KENVAR_TEST_TMPDIR, &data, &size), u32{KENVAR_FAILURE});  // a directory
  // Larger than a u32 size (a sparse file): refused before anything is allocated or read.
  const std::string huge = temp_path("api_load_huge.bin");
  write_file(huge, {1});
  // 2^32 bytes is one more than a u32 can hold; cut to 32 bits the size would read as 0.
  std::filesystem::resize_file(huge, 0x100000000ull);
  EXPECT_EQ(xmo::loadModelFromFile(huge.c_str(), &data, &size), u32{KENVAR_FAILURE});
  std::filesystem::remove(huge);
  EXPECT_EQ(xmo::loadModelFromFile(nullptr, &data, &size), u32{KENVAR_FAILURE});
  EXPECT_EQ(xmo::loadModelFromFile(empty.c_str(), nullptr, &size), u32{KENVAR_BAD_ARGUMENT});
  EXPECT_EQ(xmo::loadModelFromFile(empty.c_str(), &data, nullptr), u32{KENVAR_BAD_ARGUMENT});
  EXPECT_EQ(data, &marker);
  EXPECT_EQ(size, 77u);
}

TEST(LoadConfParams, ReplacesTheStore) {
  ParamParser sample;
  kenvar_test::fillSampleParams(sample);
  std::vector<u8> blob = kenvar_test::serializeParams(sample);

  // The default comes back because the store has no such value yet, which proves that the later
  // value comes from the blob.
  EXPECT_EQ(ParamParserSingleton::getInstance()->getInt32("Int32", 5), 5);
  ASSERT_EQ(loadConfParams(blob.data(), static_cast<u32>(blob.size())), 0u);
  EXPECT_EQ(ParamParserSingleton::getInstance()->getInt32("Int32", 5), kenvar_test::kSampleInt32);
  EXPECT_EQ(ParamParserSingleton::getInstance()->getFloat("Float", 1.0f), kenvar_test::kSampleFloat);

  // A blob that fails to decode: 1, and the old values are gone.
  std::vector<u8> bad(blob.begin(), blob.begin() + 30);
  EXPECT_EQ(loadConfParams(bad.data(), static_cast<u32>(bad.size())), u32{KENVAR_FAILURE});
  EXPECT_EQ(ParamParserSingleton::getInstance()->getFloat("Float", 1.0f), 1.0f);

  EXPECT_EQ(loadConfParams(nullptr, 10), u32{KENVAR_BAD_ARGUMENT});
  EXPECT_EQ(loadConfParams(blob.data(), 0), u32{KENVAR_BAD_ARGUMENT});
}

}  // namespace
