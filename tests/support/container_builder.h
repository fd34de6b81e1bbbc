// Test fixtures: container models written byte by byte from a short description, independently
// of the library's container codec.
//
//   std::vector<u8> c = kvtest::ContainerBuilder()
//                           .spell("hey there").user("alice")
//                           .add(1, kvtest::ModelBuilder().keyword("hey there").build())
//                           .add(4, kvtest::opaque_blob(100), /*kind=*/0)
//                           .build();
//
// Entries are laid out back to back in the order added. For broken containers, build a valid
// one and patch it through the offsets below (kvtest::entry_field_offset etc.).
#pragma once

#include <string>
#include <vector>

#include "kenvar/kenvar_types.h"

namespace kvtest {

struct ContainerEntry {
  u32 type = 1;
  u16 kind = 3;
  u16 second = 0;
  std::vector<u8> data;
};

struct ContainerBuilder {
  u32 version = 0x600;
  std::string keyword_spell;  // empty: no spell (length 0)
  std::string user_name;      // empty: no user name
  std::vector<ContainerEntry> entries;

  ContainerBuilder& with_version(u32 v) {
    version = v;
    return *this;
  }
  ContainerBuilder& spell(std::string s) {
    keyword_spell = std::move(s);
    return *this;
  }
  ContainerBuilder& user(std::string s) {
    user_name = std::move(s);
    return *this;
  }
  ContainerBuilder& add(u32 type, std::vector<u8> data, u16 kind = 3, u16 second = 0) {
    entries.push_back({type, kind, second, std::move(data)});
    return *this;
  }

  // The serialized container: global header, container header (strings cut to 199 characters),
  // directory, payloads.
  std::vector<u8> build() const;
};

// Three entries with spell "hey there" and user "alice", version 0x600: type 1 a builder keyword
// model (kind 3), type 2 an opaque 50-byte blob (kind 6), type 4 an opaque 9-byte blob (kind 0,
// second field 5).
ContainerBuilder sample_container();

// n deterministic bytes that are no model (a different pattern for each seed).
std::vector<u8> opaque_blob(size_t n, u8 seed = 1);

// Serialized offsets of the fields a test may patch.
inline constexpr size_t kContainerCountOffset = 12;
inline constexpr size_t kContainerSpellLengthOffset = 16;
inline constexpr size_t kContainerNameLengthOffset = 20;
inline constexpr size_t kContainerDirectoryOffset = 424;
// Field offsets inside entry i: kind 0, second 2, offset 4, size 8, type 12.
inline size_t entry_field_offset(size_t i, size_t field) { return kContainerDirectoryOffset + 16 * i + field; }

}  // namespace kvtest
