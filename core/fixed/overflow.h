// Process-wide overflow flag of the fixed-point arithmetic.
//
// Every saturating operation sets giOverflow to 1 when it clamps; nothing in the library
// clears it. The four functions below let a caller save, reset and restore it (one level
// of saving, in giOldOverflow).
#pragma once

#include "kenvar/kenvar_export.h"
#include "kenvar/kenvar_types.h"

extern "C" {

KENVAR_EXPORT extern u32 giOverflow;
KENVAR_EXPORT extern u32 giOldOverflow;

// Saves the flag, clears it and returns the saved value.
KENVAR_EXPORT u32 clearOverflow(void);
// Saves the flag, sets it and returns the saved value.
KENVAR_EXPORT u32 setOverflow(void);
// Restores the saved flag and returns the value it had before.
KENVAR_EXPORT u32 popOverflow(void);
KENVAR_EXPORT u32 isOverflow(void);

}  // extern "C"

namespace kv::fx {

// Raised by every saturating primitive; the flag is only ever set inside the library.
inline void raise_overflow() { giOverflow = 1; }

}  // namespace kv::fx
