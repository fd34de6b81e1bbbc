// Fixture of the tests that install an override block or load parameters: the process-wide
// state is back to its load-time form before and after each test.
#pragma once

#include <gtest/gtest.h>

#include "support/override_fixtures.h"

namespace kvtest {

class OverrideStateTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_override_state(); }
  void TearDown() override { reset_override_state(); }
};

}  // namespace kvtest
