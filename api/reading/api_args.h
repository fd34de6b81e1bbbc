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

}  // namespace kvapi
