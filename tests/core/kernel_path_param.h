// Runs a test once per kernel path (baseline and AVX2), skipping paths that the processor
// lacks, with the path pinned for the test's duration.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/base/kernel_path.h"

class KernelPathTest : public ::testing::TestWithParam<kv::KernelPath> {
 protected:
  void SetUp() override {
    if (!kv::kernel_path_supported(GetParam())) GTEST_SKIP() << "the processor lacks this kernel path";
    pinned_.emplace(GetParam());
    ASSERT_EQ(kv::active_kernel_path(), GetParam());
  }
  void TearDown() override { pinned_.reset(); }

 private:
  std::optional<kv::KernelPathOverride> pinned_;
};

inline std::string kernel_path_name(const ::testing::TestParamInfo<kv::KernelPath>& info) {
  return info.param == kv::KernelPath::kAvx2 ? "Avx2" : "Baseline";
}

#define KV_INSTANTIATE_KERNEL_PATHS(suite)                                                                   \
  INSTANTIATE_TEST_SUITE_P(Paths, suite, ::testing::Values(kv::KernelPath::kBaseline, kv::KernelPath::kAvx2), \
                           kernel_path_name)
