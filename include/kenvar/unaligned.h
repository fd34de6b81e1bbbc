// Little-endian values that may sit at any address.
//
// Decoded models point into byte buffers whose arrays have no alignment guarantee. Their array
// pointers use these one-byte-aligned element types: indexing works as with a plain array, and
// every read or write of an element goes through kv::load_le / kv::store_le, so no misaligned
// access ever happens. Pointer arithmetic steps by sizeof(T), exactly as over the file's array.
//
//   const kv::le_u16* counts = ...;   u16 n = counts[k];   counts[k] = n + 1;
#pragma once

#include <cstdint>

#include "core/base/bytes.h"

namespace kv {

template <typename T>
struct le {
  unsigned char bytes[sizeof(T)];

  operator T() const { return load_le<T>(bytes); }
  T get() const { return load_le<T>(bytes); }
  le& operator=(T v) {
    store_le<T>(bytes, v);
    return *this;
  }
};

using le_u16 = le<uint16_t>;
using le_i16 = le<int16_t>;
using le_u32 = le<uint32_t>;
using le_i32 = le<int32_t>;
using le_u64 = le<uint64_t>;
using le_f32 = le<float>;

static_assert(sizeof(le_u16) == 2 && alignof(le_u16) == 1);
static_assert(sizeof(le_i32) == 4 && alignof(le_i32) == 1);
static_assert(sizeof(le_u64) == 8 && alignof(le_u64) == 1);
static_assert(std::is_trivially_copyable_v<le_u32> && std::is_standard_layout_v<le_u32>);

}  // namespace kv
