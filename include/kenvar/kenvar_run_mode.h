// Run modes of xmo::runsUserKeywordDetection (C++ only): the keyword level and score (0) or the
// user level and score of the keyword's active pair (1).
#pragma once

#include "kenvar/kenvar_types.h"

namespace xmo {

enum kenvar_running_mode_type : u32 {
  KENVAR_RUN_KEYWORD = 0,       // keyword level and score
  KENVAR_RUN_KEYWORD_USER = 1,  // user level and score of the pair
};

}  // namespace xmo
