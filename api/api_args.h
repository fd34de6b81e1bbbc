// Argument checks and the reading of caller input (strings, keyword models) shared by the
// exported API functions.
#pragma once

#include <cstring>

#include "KenvarSoundModel.h"
#include "core/bytes.h"
#include "kenvarsoundmodel2vendor.h"
#include "model/tbx_lookup.h"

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

// Reads a caller's keyword model into a model object. The payload that the global header of a
// version-5 model announces must lie inside the caller's bytes before anything is decoded (23
// when not, as for any bad header); then KenvarSoundModel::readFrom and its status. Other
// versions keep readFrom's answer (an FEx model counts the header in its payload field).
inline u32 read_keyword_model(KenvarSoundModel& decoded, u8* data, u32 size) {
  if (data != nullptr && size >= TBX_GLOBAL_HEADER_BYTES && kv::load_u32(data + 8) == 5 &&
      kv::load_u32(data + 4) > size - TBX_GLOBAL_HEADER_BYTES) {
    return KENVAR_CORRUPT_MODEL;
  }
  return decoded.readFrom(data, size);
}

}  // namespace kvapi
