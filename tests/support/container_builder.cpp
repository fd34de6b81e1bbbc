/*
 * Serializes a container description into bytes and supplies sample data for it. The image is
 * sized first and zero-filled, then the headers, directory and payloads are written at computed
 * positions, so fields left unwritten are 0.
 */
#include "support/container_builder.h"

#include <cstring>

#include "core/base/bytes.h"
#include "support/model_builder.h"

namespace kvtest {

namespace {

void put_string(std::vector<u8>& out, size_t at, const std::string& s) {
  // Each string field is 200 bytes, so cutting at 199 leaves a terminating zero.
  const size_t n = s.size() > 199 ? 199 : s.size();
  std::memcpy(out.data() + at, s.data(), n);
}

}  // namespace

std::vector<u8> ContainerBuilder::build() const {
  size_t payload = 0;
  for (const ContainerEntry& e : entries) payload += e.data.size();
  const size_t directory = 16 * entries.size();
  std::vector<u8> out(424 + directory + payload, 0);
  kv::store_u32(out.data() + 0, 0x180CC8u);
  // The size word leaves out the first 12 bytes: 412 is 424 - 12.
  kv::store_u32(out.data() + 4, static_cast<u32>(412 + directory + payload));
  kv::store_u32(out.data() + 8, version);
  kv::store_u32(out.data() + 12, static_cast<u32>(entries.size()));
  kv::store_u32(out.data() + 16, static_cast<u32>(keyword_spell.size() > 199 ? 199 : keyword_spell.size()));
  kv::store_u32(out.data() + 20, static_cast<u32>(user_name.size() > 199 ? 199 : user_name.size()));
  put_string(out, 24, keyword_spell);
  put_string(out, 224, user_name);
  // Payload offsets count from the end of the directory, not from the start of the image. Entries
  // of 50 and 9 bytes get offsets 0 and 50.
  u32 offset = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    const ContainerEntry& e = entries[i];
    u8* d = out.data() + 424 + 16 * i;
    kv::store_u16(d + 0, e.kind);
    kv::store_u16(d + 2, e.second);
    kv::store_u32(d + 4, offset);
    kv::store_u32(d + 8, static_cast<u32>(e.data.size()));
    kv::store_u32(d + 12, e.type);
    // An empty vector may return a null data pointer, which memcpy must not be given even for 0
    // bytes.
    if (!e.data.empty()) std::memcpy(out.data() + 424 + directory + offset, e.data.data(), e.data.size());
    offset += static_cast<u32>(e.data.size());
  }
  return out;
}

ContainerBuilder sample_container() {
  ContainerBuilder b;
  b.spell("hey there").user("alice");
  b.add(1, ModelBuilder().keyword("hey there").build(), 3);
  b.add(2, opaque_blob(50, 2), 6, 0);
  b.add(4, opaque_blob(9, 3), 0, 5);
  return b;
}

std::vector<u8> opaque_blob(size_t n, u8 seed) {
  std::vector<u8> b(n);
  u32 x = 0x9E3779B9u * (seed + 1u);
  for (size_t i = 0; i < n; ++i) {
    // Unsigned wraparound is intended here, and the top byte of the state becomes the output.
    x = x * 1664525u + 1013904223u;
    b[i] = static_cast<u8>(x >> 24);
  }
  return b;
}

}  // namespace kvtest
