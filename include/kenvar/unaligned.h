// Little-endian values that may sit at any address.
//
// Decoded models point into byte buffers whose arrays have no alignment guarantee. Their array
// pointers use these one-byte-aligned element types: indexing works as with a plain array, and
// every read or write of an element copies its bytes in little-endian order, so no misaligned
// access ever happens. Pointer arithmetic steps by sizeof(T), exactly as over the file's array.
//
//   const kv::le_u16* counts = ...;   u16 n = counts[k];   counts[k] = n + 1;
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace kv {

template <typename T>
struct le {
  static_assert(std::is_trivially_copyable_v<T>);
  unsigned char bytes[sizeof(T)];

  operator T() const { return get(); }
  T get() const {
    T v;
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(&v, bytes, sizeof(T));
    } else {
      unsigned char b[sizeof(T)];
      for (std::size_t i = 0; i < sizeof(T); ++i) b[i] = bytes[sizeof(T) - 1 - i];
      std::memcpy(&v, b, sizeof(T));
    }
    return v;
  }
  le& operator=(T v) {
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(bytes, &v, sizeof(T));
    } else {
      unsigned char b[sizeof(T)];
      std::memcpy(b, &v, sizeof(T));
      for (std::size_t i = 0; i < sizeof(T); ++i) bytes[i] = b[sizeof(T) - 1 - i];
    }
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
