// HMM and SMM decoder images for tests: a keyword topology written as the decoder reads it,
// with its working arrays zeroed. Nothing is validated, so a recipe can describe a bad image.
//
//   kvtest::DecoderRecipe recipe;
//   recipe.states = {{1, 3, true, {}, {0.f, 0.f, 0.f}}, {2, 2, false, {0, 1}, {0.1f}}};
//   recipe.ends = {1};
//   std::vector<u8> image = kvtest::hmm_image(recipe);
#pragma once

#include <vector>

#include "kenvar/kenvar_types.h"

namespace kvtest {

struct DecoderState {
  i32 min_dur = 1;  // magnitude
  i32 max_dur = 1;
  bool entry = false;       // written as a negative minimum
  std::vector<i32> preds;   // predecessor states
  std::vector<float> durs;  // scores of durations min..max (missing ones 0)
};

struct DecoderRecipe {
  i32 history = 8;  // R
  i32 min_len = 1;
  i32 max_len = 8;  // exclusive
  float threshold = 0.0f;
  i32 hold = 0;
  bool penalty = false;  // HMM only
  i32 trailing = 0;      // HMM only: bytes of a trailing area (0: none)
  i32 first_entries = 2;
  std::vector<DecoderState> states;
  std::vector<i32> ends;
};

std::vector<u8> hmm_image(const DecoderRecipe& recipe);
std::vector<u8> smm_image(const DecoderRecipe& recipe);

}  // namespace kvtest
