// The committed speaker-verifier test clips (tests/data/vop2, raw 16 kHz 16-bit mono).
#pragma once

#include <string>
#include <vector>

#include "kenvar/kenvar_types.h"

namespace kvtest {

// The clip's samples; empty when the file is missing.
std::vector<i16> vop2_clip(const std::string& name);

}  // namespace kvtest
