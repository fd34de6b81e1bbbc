// Argument checks and the reading of caller strings shared by the exported API functions.
#pragma once

#include <cstring>

#include "kenvarsoundmodel2vendor.h"
#include "model/keyword/tbx_lookup.h"

namespace kvapi {

// Largest model buffer the model kind check accepts (the container payload limit).
inline constexpr u32 kMaxModelBufferBytes = 100000000u;

// An input model (or a language-model part): non-null, with data and a non-zero size. The same
// test serves an output record that a writer fills.
inline bool model_ok(const kenvar_model_type* model) {
  return model != nullptr && model->data != nullptr && model->size != 0;
}

// Copies a phrase or name into a 200-byte buffer. At most 200 bytes of `text` are read; a
// string without a NUL among them is taken as its first 199 characters.
inline void copy_name(char* out, const char* text) {
  const u64 n = tbx_lookup::caller_name_length(text);
  std::memcpy(out, text, n);
  out[n] = '\0';
}

// A caller's keyword phrase or user name, copied into a buffer of our own.
struct CallerName {
  char text[KENVAR_MAX_STRING_BYTES];
  bool given;

  explicit CallerName(const char* name) : given(name != nullptr) {
    text[0] = '\0';
    if (given) copy_name(text, name);
  }
  // The copy, or null when the caller gave none.
  char* get() { return given ? text : nullptr; }
};

// A caller's recording array: 0, or 2 for a null array, a zero count, or an entry that is null or
// has no data or no samples.
inline u32 check_recordings(kenvar_user_recording* const* recordings, u32 count) {
  if (recordings == nullptr || count == 0) return KENVAR_BAD_ARGUMENT;
  for (u32 i = 0; i < count; ++i) {
    const kenvar_user_recording* r = recordings[i];
    if (r == nullptr || r->data == nullptr || r->numSamples == 0) return KENVAR_BAD_ARGUMENT;
  }
  return KENVAR_SUCCESS;
}

// Samples first..last (inclusive) of a segment around a keyword that ends at frame `endFrame` of
// the segment and lasts `length` frames, widened by `guard` frames on each side (a negative guard
// narrows it) and cut to the segment's samples. Empty when last < first.
struct SampleSpan {
  i64 first;
  i64 last;
  bool empty() const { return last < first; }
  i64 count() const { return empty() ? 0 : last - first + 1; }
};
inline SampleSpan keyword_span(i64 endFrame, i64 length, i32 guard, u32 numSamples) {
  constexpr i64 kFrame = 160;
  const i64 first = (endFrame - length - guard) * kFrame;
  const i64 last = (endFrame + guard) * kFrame - 1;
  return SampleSpan{first < 0 ? 0 : first, last < i64{numSamples} - 1 ? last : i64{numSamples} - 1};
}

}  // namespace kvapi
