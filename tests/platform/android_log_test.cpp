/*
 * Checks that messages logged between startCapture and stopCapture are kept in order with
 * priority, tag and formatted text, and that one logged after the stop is dropped.
 */
#include <android/log.h>
#include <gtest/gtest.h>

#include "platform/log_capture.h"

TEST(AndroidLog, CapturesFormattedMessagesWithTagAndPriority) {
  platform_log::clearCaptured();
  platform_log::startCapture();
  __android_log_print(ANDROID_LOG_DEBUG, "JNILOG", "size %d of %s\n", 42, "model");
  __android_log_print(ANDROID_LOG_ERROR, "Morvel", "assert(%s) FAILED\n", "x > 0");
  platform_log::stopCapture();
  __android_log_print(ANDROID_LOG_ERROR, "JNILOG", "not captured");

  const auto& e = platform_log::captured();
  // Ends the test on a wrong count, since the checks below index e[0] and e[1].
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].priority, ANDROID_LOG_DEBUG);
  EXPECT_EQ(e[0].tag, "JNILOG");
  EXPECT_EQ(e[0].text, "size 42 of model\n");
  EXPECT_EQ(e[1].priority, ANDROID_LOG_ERROR);
  EXPECT_EQ(e[1].tag, "Morvel");
  EXPECT_EQ(e[1].text, "assert(x > 0) FAILED\n");
}
