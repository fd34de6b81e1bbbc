// Header parser and whole-blob validation of the user-defined-keyword language model.

#include "LanguageModelParser.h"

#include <cstring>

#include "enroll/udk_lm/lm_layout.h"

// Recognises a language model by its magic bytes and checks its structure. The parsing method
// reads the header and keeps a pointer into the caller's buffer, which must stay alive; it takes
// no size, so 16 readable bytes are a precondition. The validate method checks every section
// without changing the object.
const unsigned char LanguageModelParser::MagicNumber[8] = {'L', 'M', 'F', 'O', 'R', 'U', 'D', 'K'};

LanguageModelParser::LanguageModelParser() = default;

LanguageModelParser::~LanguageModelParser() = default;

bool LanguageModelParser::parsing(unsigned char* lm) {
  if (lm == nullptr || std::memcmp(lm, MagicNumber, sizeof MagicNumber) != 0) return false;
  std::memcpy(&localeId_, lm + 8, 2);
  std::memcpy(&field10_, lm + 10, 2);
  std::memcpy(&field12_, lm + 12, 2);
  payload_ = lm + 16;
  valid_ = 1;
  parsed_ = 1;
  return true;
}

bool LanguageModelParser::validate(const unsigned char* lm, u64 size) {
  if (lm == nullptr || size < 16 || std::memcmp(lm, MagicNumber, sizeof MagicNumber) != 0) return false;
  const u8* end = lm + size;
  const u8* set1 = lm + 16;
  const i64 bytes1 = udk::gmmSetBytes(set1, end);
  if (bytes1 < 0) return false;
  // Sections have no directory: each length locates the next, so set 1 must pass before set 2 is
  // read.
  const u8* set2 = set1 + bytes1;
  const i64 bytes2 = udk::gmmSetBytes(set2, end);
  if (bytes2 < 0 || udk::readI32(set2) < 2) return false;  // set 2 supplies state 1
  return udk::fstSectionValid(set2 + bytes2, end, udk::readI32(set1));
}
