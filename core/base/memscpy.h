// Bounded copies: move min(dstSize, srcSize) bytes and return that count.
#pragma once

#include "kenvar/kenvar_export.h"
#include "kenvar/kenvar_types.h"

extern "C" {

// Areas must not overlap.
KENVAR_EXPORT u64 memscpy(void* dst, u64 dstSize, const void* src, u64 srcSize);
// Areas may overlap.
KENVAR_EXPORT u64 memsmove(void* dst, u64 dstSize, const void* src, u64 srcSize);

}  // extern "C"
