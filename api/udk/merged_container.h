// The merged language/acoustic/threshold container: an 8-byte magic, three u32 part sizes and the
// parts back to back from byte 20; a bare "LMFORUDK" language model stands for the language part
// alone. One reader serves parsing, the size queries and every user-defined-keyword function.
#pragma once

#include "UserDefinedKeywordCreator.h"
#include "kenvarsoundmodel2vendor.h"

#pragma GCC visibility push(hidden)

namespace kvapi {

inline constexpr u32 kMergedHeaderBytes = 20;
inline constexpr u8 kMergedMagic[8] = {0x54, 0x5B, 0x62, 0x65, 0x56, 0x5F, 0x5C, 0x5D};
inline constexpr u8 kBareLanguageModelMagic[8] = {'L', 'M', 'F', 'O', 'R', 'U', 'D', 'K'};

// The three parts, pointing into the container (null data and size 0 for an absent part).
struct MergedParts {
  kenvar_language_model_type language;
  kenvar_acoustic_model_type acoustic;
  kenvar_threshold_model_type threshold;
};

// 0 with the parts; 2 for a null or empty container, fewer than 8 bytes, an unknown magic, a
// merged header of fewer than 20 bytes or parts that run past the container.
u32 read_merged_container(const kenvar_language_model_type* container, MergedParts* out);

// The keyword creator laid over a language model with the API's decoder settings: false when the
// model is refused.
bool init_keyword_creator(UserDefinedKeywordCreator& creator, kenvar_language_model_type* language);

}  // namespace kvapi

#pragma GCC visibility pop
