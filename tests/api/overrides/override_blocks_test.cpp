// Installing the override blocks through xmoSet ids 8 and 9.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "api/overrides/override_blocks.h"
#include "kenvarsoundmodel2vendor.h"
#include "support/override_fixtures.h"
#include "support/override_state_test.h"

namespace {

// Installs override blocks through xmoSet and reads them back through kvapi::training_overrides
// and kvapi::udk_overrides. The accessors give null until a block of their own id is in, and
// xmoSet takes 760 bytes for the training id and 1284 for the other. The blocks outlive the call
// that installs them, so the null checks in the first test need the fixture to start it without
// any.
class OverrideBlocks : public kvtest::OverrideStateTest {};

TEST_F(OverrideBlocks, InstallCopiesTheWholeBlockAndALaterOneReplacesIt) {
  EXPECT_EQ(kvapi::training_overrides(), nullptr);
  EXPECT_EQ(kvapi::udk_overrides(), nullptr);
  std::vector<u8> first = kvtest::training_block(), second = kvtest::training_block(0);
  // splitMargin sits at offset 0, so this 77 comes back through the typed accessor after the
  // second install.
  kvtest::put<u32>(second, 0, 77);
  ASSERT_EQ(xmoSet(nullptr, XMO_ID_TRAINING_OVERRIDES, first.data(), 760), 0u);
  first.assign(first.size(), 0);  // the block is a copy
  ASSERT_NE(kvapi::training_overrides(), nullptr);
  // Compared with a freshly built block, since first is all zero by now.
  EXPECT_EQ(std::memcmp(kvapi::training_overrides(), kvtest::training_block().data(), 760), 0);
  ASSERT_EQ(xmoSet(nullptr, XMO_ID_TRAINING_OVERRIDES, second.data(), 760), 0u);
  EXPECT_EQ(std::memcmp(kvapi::training_overrides(), second.data(), 760), 0);
  EXPECT_EQ(kvapi::training_overrides()->splitMargin, 77u);
  EXPECT_EQ(kvapi::udk_overrides(), nullptr);  // the other block is untouched

  std::vector<u8> udk = kvtest::udk_block();
  ASSERT_EQ(xmoSet(nullptr, XMO_ID_UDK_OVERRIDES, udk.data(), 1284), 0u);
  EXPECT_EQ(std::memcmp(kvapi::udk_overrides(), udk.data(), 1284), 0);
}

TEST_F(OverrideBlocks, RefusedInstallsKeepTheBlockInForce) {
  std::vector<u8> training = kvtest::training_block(), udk = kvtest::udk_block();
  ASSERT_EQ(xmoSet(nullptr, XMO_ID_TRAINING_OVERRIDES, training.data(), 760), 0u);
  ASSERT_EQ(xmoSet(nullptr, XMO_ID_UDK_OVERRIDES, udk.data(), 1284), 0u);
  // Longer than the largest size claimed below, 1284, so each non-null case names bytes that
  // exist.
  std::vector<u8> other(1300, 0x11);
  struct Case {
    i32 id;
    void* record;
    u32 size;
  };
  // One byte short, one byte long, the other block's size, and a null record with the right size.
  const Case cases[] = {{XMO_ID_TRAINING_OVERRIDES, other.data(), 759}, {XMO_ID_TRAINING_OVERRIDES, other.data(), 761},
                        {XMO_ID_TRAINING_OVERRIDES, other.data(), 1284}, {XMO_ID_TRAINING_OVERRIDES, nullptr, 760},
                        {XMO_ID_UDK_OVERRIDES, other.data(), 1283},      {XMO_ID_UDK_OVERRIDES, other.data(), 760},
                        {XMO_ID_UDK_OVERRIDES, nullptr, 1284}};
  for (const Case& c : cases) EXPECT_EQ(xmoSet(nullptr, c.id, c.record, c.size), 2u) << c.id << " " << c.size;
  EXPECT_EQ(std::memcmp(kvapi::training_overrides(), training.data(), 760), 0);
  EXPECT_EQ(std::memcmp(kvapi::udk_overrides(), udk.data(), 1284), 0);
}

}  // namespace
