// Header parser of the user-defined-keyword language model ("LMFORUDK" blobs).
//
// Blob layout (little-endian): 8 magic bytes, u16 locale id, two u16 fields kept as they are,
// 2 bytes unused, then the payload from byte 16: GMM set 1, GMM set 2 and the FST section,
// back to back.
#pragma once

#include "kenvar/kenvar_export.h"
#include "kenvar/kenvar_types.h"

class KENVAR_EXPORT LanguageModelParser {
 public:
  // The eight bytes "LMFORUDK" that open every language model.
  static const unsigned char MagicNumber[8];

  LanguageModelParser();
  virtual ~LanguageModelParser();

  // Checks the magic only: false for a null blob or another magic; otherwise keeps the three
  // header fields, points the payload at lm + 16 and sets both flags.
  bool parsing(unsigned char* lm);

  // Checks a whole blob of `size` bytes: header, both GMM sets, the FST section and its epsilon
  // arcs (no cycle through non-final states). True when every section can be laid in place.
  KENVAR_HIDDEN static bool validate(const unsigned char* lm, u64 size);

  bool valid() const { return valid_ != 0; }
  u16 localeId() const { return localeId_; }
  u16 field10() const { return field10_; }
  u16 field12() const { return field12_; }
  unsigned char* payload() const { return payload_; }

 private:
  u8 valid_ = 0;
  u8 parsed_ = 0;
  u16 localeId_ = 0;
  u16 field10_ = 0;
  u16 field12_ = 0;
  unsigned char* payload_ = nullptr;
};
