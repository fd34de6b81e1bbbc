// Test hook of the host log stand-in: while capturing, every message is also kept in memory
// (priority, tag and the formatted text) so that tests can assert on exact log texts.
#pragma once

#include <string>
#include <vector>

namespace platform_log {

struct Entry {
  int priority;
  std::string tag;
  std::string text;
};

void startCapture();
void stopCapture();
const std::vector<Entry>& captured();
void clearCaptured();

}  // namespace platform_log
