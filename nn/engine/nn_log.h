// The network engine's log: every line goes to the Android log at error priority, tag "Morvel".
// A failed check is logged as "assert(<text>) FAILED\n"; the text is the check's own wording.
#pragma once

#include "kenvar/kenvar_types.h"

#define NN_LOG_TAG "Morvel"

// Logs one formatted line (printf format).
void nn_log(const char* fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// Logs "assert(<text>) FAILED\n".
void nn_log_assert_failed(const char* text);

// A guard: logs the failed check when `ok` is false and returns `ok`, which the caller must act
// on: `if (!nn_check(p != nullptr, "p")) return nullptr;`.
[[nodiscard]] inline bool nn_check(bool ok, const char* text) {
  if (!ok) nn_log_assert_failed(text);
  return ok;
}

// A note: logs the failed check when `ok` is false and nothing else; the code goes on either way.
inline void nn_note(bool ok, const char* text) {
  if (!ok) nn_log_assert_failed(text);
}
