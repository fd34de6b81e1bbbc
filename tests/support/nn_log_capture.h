// Captures the network engine's log lines for one test scope.
#pragma once

#include <android/log.h>

#include <string>

#include "platform/log_capture.h"

namespace kvtest {

class NnLogCapture {
 public:
  NnLogCapture() {
    platform_log::clearCaptured();
    platform_log::startCapture();
  }
  ~NnLogCapture() {
    platform_log::stopCapture();
    platform_log::clearCaptured();
  }
  NnLogCapture(const NnLogCapture&) = delete;
  NnLogCapture& operator=(const NnLogCapture&) = delete;

  // Lines with exactly this text at error priority under the engine's tag.
  int count(const std::string& text) const {
    int n = 0;
    for (const auto& e : platform_log::captured())
      n += e.tag == "Morvel" && e.priority == ANDROID_LOG_ERROR && e.text == text;
    return n;
  }
  bool has(const std::string& text) const { return count(text) > 0; }
  bool hasAssert(const std::string& expr) const { return has("assert(" + expr + ") FAILED\n"); }
  size_t size() const { return platform_log::captured().size(); }
  void clear() const { platform_log::clearCaptured(); }
};

}  // namespace kvtest
