// Counter rules shared by the fixed and float feature normalisers.
#pragma once

#include "gmm/frontend/feature_norm.h"

namespace gmm::norm {

// A frame can be taken once 30 are stored and while some stored frame is not yet taken.
template <class St>
inline bool can_take(const St* s) {
  return s->put >= kFrames && s->popped < s->put;
}

template <class St>
inline u32 available(const St* s) {
  if (s == nullptr) return kNull;
  return can_take(s) ? kOk : kNotAvailable;
}

template <class St>
inline u32 pop(St* s) {
  if (s == nullptr) return kNull;
  if (!can_take(s)) return kNotAvailable;
  if (++s->popIndex >= kFrames) {
    s->popIndex = 0;
    s->updating = 1;
  }
  ++s->popped;
  return kOk;
}

// The counter step that ends a put; the put counter stops at its maximum.
template <class St>
inline u32 count_put(St* s) {
  s->writeIndex = static_cast<u16>((s->writeIndex + 1u) % kFrames);
  if (s->put == 0x7FFFFFFF) return kPutOverflow;
  ++s->put;
  return kOk;
}

// Output of a get: the single normalised frame for the first four takes, then the five-frame
// average; the output ring index moves on.
template <class St, typename T>
inline T* smoothed(const St* s, T* single, T* average, u16& index) {
  index = static_cast<u16>((index + 1u) % kSmooth);
  return s->popped < kSmooth - 1 ? single : average;
}

}  // namespace gmm::norm
