/*
 * Passes engine messages to the Android log; nn_log first formats on the stack and cuts text
 * beyond 1023 bytes.
 */
#include "nn/engine/nn_log.h"

#include <android/log.h>

#include <cstdarg>
#include <cstdio>

void nn_log(const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  __android_log_print(ANDROID_LOG_ERROR, NN_LOG_TAG, "%s", buf);
}

void nn_log_assert_failed(const char* text) {
  __android_log_print(ANDROID_LOG_ERROR, NN_LOG_TAG, "assert(%s) FAILED\n", text);
}
