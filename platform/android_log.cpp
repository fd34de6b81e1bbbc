/*
 * Formats each message once, keeps a copy in a shared list while capture is on, then prints it to
 * standard error as "I/tag: text".
 */
#include <android/log.h>

#include <cstdarg>
#include <cstdio>
#include <string>

#include "platform/log_capture.h"

namespace {

bool g_capturing = false;
// Built on first use, so logging during another file's static initialisation finds a constructed
// vector.
std::vector<platform_log::Entry>& entries() {
  static std::vector<platform_log::Entry> e;
  return e;
}

char priorityLetter(int prio) {
  switch (prio) {
    case ANDROID_LOG_VERBOSE: return 'V';
    case ANDROID_LOG_DEBUG: return 'D';
    case ANDROID_LOG_INFO: return 'I';
    case ANDROID_LOG_WARN: return 'W';
    case ANDROID_LOG_ERROR: return 'E';
    case ANDROID_LOG_FATAL: return 'F';
    default: return '?';
  }
}

}  // namespace

namespace platform_log {

void startCapture() { g_capturing = true; }
void stopCapture() { g_capturing = false; }
// A live reference: later captured messages and clearCaptured() change what the caller sees.
const std::vector<Entry>& captured() { return entries(); }
void clearCaptured() { entries().clear(); }

}  // namespace platform_log

extern "C" int __android_log_print(int prio, const char* tag, const char* fmt, ...) {
  char buf[4096];
  int n = 0;
  buf[0] = '\0';
  if (fmt) {
    va_list ap;
    va_start(ap, fmt);
    // Text beyond 4095 bytes is cut, yet n is the full length.
    n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
  }
  if (n < 0) return n;
  std::string text(buf);
  // Stored before trimming: "a\n" is kept whole but printed as "a".
  if (g_capturing) entries().push_back({prio, tag ? tag : "", text});
  // One line per message: drop trailing newlines of the text itself.
  while (!text.empty() && text.back() == '\n') text.pop_back();
  std::fprintf(stderr, "%c/%s: %s\n", priorityLetter(prio), tag ? tag : "", text.c_str());
  return n;
}
