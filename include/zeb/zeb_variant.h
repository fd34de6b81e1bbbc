// Value types of the parameter store: zeb::string_t (a fixed 128-byte text buffer) and
// zeb::variant (a tagged scalar or array reference), with the type tags of the parameter blob.
#pragma once

#include <cstddef>
#include <cstring>

#include "kenvar/kenvar_types.h"

namespace zeb {

// NUL-terminated text in a fixed 128-byte buffer; copied and serialized as all 128 bytes.
struct string_t {
  static constexpr u32 kCapacity = 128;

  string_t() : text{} {}
  // Copies at most 127 characters; the rest of the buffer is zero. Null gives an empty text.
  string_t(const char* s) : text{} {  // NOLINT: implicit on purpose, for literal defaults
    if (s == nullptr) return;
    for (u32 i = 0; i + 1 < kCapacity && s[i] != '\0'; ++i) text[i] = s[i];
  }
  const char* c_str() const { return text; }

  char text[kCapacity];
};
static_assert(sizeof(string_t) == 128);

// Type tags: the blob's tag byte is the family's character.
enum VariantTag : u32 {
  kTagInt8 = 'c',
  kTagInt8U = 'b',
  kTagInt16 = 'h',
  kTagInt16U = 'H',
  kTagInt32 = 'i',
  kTagInt32U = 'I',
  kTagInt64 = 'l',
  kTagInt64U = 'L',
  kTagFloat = 'f',
  kTagDouble = 'd',
  kTagString = 's',
};

// Bytes per element of a tag, 0 for a tag outside the table.
constexpr u32 tagElementSize(u32 tag) {
  switch (tag) {
    case kTagInt8:
    case kTagInt8U:
      return 1;
    case kTagInt16:
    case kTagInt16U:
      return 2;
    case kTagInt32:
    case kTagInt32U:
    case kTagFloat:
      return 4;
    case kTagInt64:
    case kTagInt64U:
    case kTagDouble:
      return 8;
    case kTagString:
      return string_t::kCapacity;
    default:
      return 0;
  }
}

// Alignment that a typed pointer to an element of the tag needs.
constexpr u32 tagElementAlign(u32 tag) { return tag == kTagString ? 1 : tagElementSize(tag); }

// A typed value: a scalar in its natural width at the start of `value` (a string fills all 128
// bytes), or for an array the pointer to its first element in the first 8 bytes.
struct variant {
  alignas(8) unsigned char value[128];
  u32 tag;
  u32 elementSize;
  u8 isArray;
  u32 count;
};
static_assert(sizeof(variant) == 144);
static_assert(offsetof(variant, tag) == 128);
static_assert(offsetof(variant, elementSize) == 132);
static_assert(offsetof(variant, isArray) == 136);
static_assert(offsetof(variant, count) == 140);

}  // namespace zeb
