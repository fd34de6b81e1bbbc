// The two process-wide override blocks installed through xmoSet ids 8 and 9. Installing copies
// the whole block and raises its flag; nothing lowers a flag, so a block stays in force until a
// later install replaces it.
#pragma once

#include "kenvarsoundmodel2vendor.h"

#pragma GCC visibility push(hidden)

namespace kvapi {

// 2 for a null record or a size other than the block's; the block in force is then kept.
u32 install_training_overrides(const void* record, u32 size);
u32 install_udk_overrides(const void* record, u32 size);

// The block in force, or null while none was installed.
const kenvar_training_overrides* training_overrides();
const kenvar_udk_overrides* udk_overrides();

// Test hook: both blocks back to not installed, as at load time.
void reset_override_blocks();

}  // namespace kvapi

#pragma GCC visibility pop
