/*
 * Both copies clip to the smaller size and skip the library call for zero bytes, so a null pointer
 * with size 0 is accepted.
 */
#include "core/base/memscpy.h"

#include <cstring>

extern "C" {

u64 memscpy(void* dst, u64 dstSize, const void* src, u64 srcSize) {
  const u64 n = dstSize < srcSize ? dstSize : srcSize;
  if (n != 0) std::memcpy(dst, src, static_cast<size_t>(n));
  return n;
}

u64 memsmove(void* dst, u64 dstSize, const void* src, u64 srcSize) {
  const u64 n = dstSize < srcSize ? dstSize : srcSize;
  if (n != 0) std::memmove(dst, src, static_cast<size_t>(n));
  return n;
}

}  // extern "C"
