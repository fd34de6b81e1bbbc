// A keyword model whose detection depends only on the sensitivity level: keyword 0 ("hello
// there") fires on any path at levels 0..49 and never from level 50 on; keyword 1 ("lights on")
// never fires. Optional users (alice, then bob) have every pair active.
#pragma once

#include <vector>

#include "kenvar/kenvar_types.h"

namespace kvtest {

std::vector<i16> split_thresholds();
std::vector<u8> firing_model(int users = 0);

}  // namespace kvtest
