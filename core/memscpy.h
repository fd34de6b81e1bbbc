// Bounded copies: move min(dstSize, srcSize) bytes and return that count.
#pragma once

#include "kenvar_types.h"

extern "C" {

// Areas must not overlap.
u64 memscpy(void* dst, u64 dstSize, const void* src, u64 srcSize);
// Areas may overlap.
u64 memsmove(void* dst, u64 dstSize, const void* src, u64 srcSize);

}  // extern "C"
