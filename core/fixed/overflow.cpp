/*
 * Keeps the overflow flag and its single saved copy. Because clearOverflow and setOverflow both
 * overwrite that copy, pairs cannot nest: starting from 1, two clears in a row leave 0 saved, and
 * popOverflow then restores 0.
 */
#include "core/fixed/overflow.h"

extern "C" {

u32 giOverflow = 0;
u32 giOldOverflow = 0;

u32 clearOverflow(void) {
  giOldOverflow = giOverflow;
  giOverflow = 0;
  return giOldOverflow;
}

u32 setOverflow(void) {
  giOldOverflow = giOverflow;
  giOverflow = 1;
  return giOldOverflow;
}

// The saved copy is left as it is, so a second call restores the same value again.
u32 popOverflow(void) {
  const u32 before = giOverflow;
  giOverflow = giOldOverflow;
  return before;
}

u32 isOverflow(void) { return giOverflow; }

}  // extern "C"
