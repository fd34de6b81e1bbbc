// Little-endian loads and stores at any alignment. Model buffers arrive unaligned,
// so every decoder reads and writes multi-byte fields through these helpers.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace kv {

// Reverses the byte order of a value on big-endian hosts; a no-op on little-endian ones.
template <typename T>
inline T to_from_le(T v) {
  if constexpr (std::endian::native == std::endian::big && sizeof(T) > 1) {
    unsigned char b[sizeof(T)];
    std::memcpy(b, &v, sizeof(T));
    for (std::size_t i = 0; i < sizeof(T) / 2; ++i) {
      unsigned char t = b[i];
      b[i] = b[sizeof(T) - 1 - i];
      b[sizeof(T) - 1 - i] = t;
    }
    std::memcpy(&v, b, sizeof(T));
  }
  return v;
}

template <typename T>
inline T load_le(const void* p) {
  static_assert(std::is_trivially_copyable_v<T>);
  T v;
  std::memcpy(&v, p, sizeof(T));
  return to_from_le(v);
}

template <typename T>
inline void store_le(void* p, T v) {
  static_assert(std::is_trivially_copyable_v<T>);
  v = to_from_le(v);
  std::memcpy(p, &v, sizeof(T));
}

inline uint8_t load_u8(const void* p) { return *static_cast<const uint8_t*>(p); }
inline int8_t load_i8(const void* p) { return static_cast<int8_t>(load_u8(p)); }
inline uint16_t load_u16(const void* p) { return load_le<uint16_t>(p); }
inline int16_t load_i16(const void* p) { return load_le<int16_t>(p); }
inline uint32_t load_u32(const void* p) { return load_le<uint32_t>(p); }
inline int32_t load_i32(const void* p) { return load_le<int32_t>(p); }
inline uint64_t load_u64(const void* p) { return load_le<uint64_t>(p); }
inline int64_t load_i64(const void* p) { return load_le<int64_t>(p); }
inline float load_f32(const void* p) { return load_le<float>(p); }
inline double load_f64(const void* p) { return load_le<double>(p); }

inline void store_u8(void* p, uint8_t v) { *static_cast<uint8_t*>(p) = v; }
inline void store_i8(void* p, int8_t v) { store_u8(p, static_cast<uint8_t>(v)); }
inline void store_u16(void* p, uint16_t v) { store_le(p, v); }
inline void store_i16(void* p, int16_t v) { store_le(p, v); }
inline void store_u32(void* p, uint32_t v) { store_le(p, v); }
inline void store_i32(void* p, int32_t v) { store_le(p, v); }
inline void store_u64(void* p, uint64_t v) { store_le(p, v); }
inline void store_i64(void* p, int64_t v) { store_le(p, v); }
inline void store_f32(void* p, float v) { store_le(p, v); }
inline void store_f64(void* p, double v) { store_le(p, v); }

// True when [offset, offset + length) lies inside a buffer of `size` bytes, computed without overflow.
inline bool in_bounds(uint64_t size, uint64_t offset, uint64_t length) {
  return offset <= size && length <= size - offset;
}

}  // namespace kv
