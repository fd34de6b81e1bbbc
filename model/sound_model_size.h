// The size of what an edit of a caller's keyword model writes, without a copy of the model.
#pragma once

#include "kenvar_types.h"

#pragma GCC visibility push(hidden)  // internal to the library

// The bytes KenvarSoundModel::writeTo writes for the keyword model in `data` once
// KenvarSoundModel::readFrom has read it (an edit that keeps the counts, such as the state sort,
// writes as many). The model is decoded in place (nothing is copied or allocated). The status is
// readFrom's: 0 with *written set; 2 for a null output, a null buffer or more than 1,000,000
// bytes; 6 for a version other than 5; 23 for a model readFrom refuses.
u32 kenvar_written_model_size(const u8* data, u32 size, u32* written);

#pragma GCC visibility pop
