// Individual-model types inside a container as the API uses them. Each directory entry carries
// one single-bit type, and a container's indicator (KenvarBigSoundModel::getIndicator) is the sum
// of its entries' types, so a set of these bits.
#pragma once

#include "kenvar/kenvar_types.h"
#include "model/container/xmo_model.h"

namespace kvapi {

// The keyword model: a GMM keyword model (kind 3) or a neural one (kinds 5 and 6).
inline constexpr u16 kTypeKeywordModel = 1;
// Carried over unchanged when a container is rebuilt; nothing reads it.
inline constexpr u16 kTypeCarried = 2;
// The user's second-stage model; its presence means the container holds a user.
inline constexpr u16 kTypeUserModel = 4;
// The neural user model of a user-defined keyword.
inline constexpr u16 kTypeNeuralUserModel = 8;
// The second-stage companion of a neural keyword model.
inline constexpr u16 kTypeCompanion = 16;
// A keyword model that, when present, is used instead of the type-1 one.
inline constexpr u16 kTypeAlternativeKeywordModel = 32;

inline constexpr u32 kDefinedTypes = kTypeKeywordModel | kTypeCarried | kTypeUserModel | kTypeNeuralUserModel |
                                     kTypeCompanion | kTypeAlternativeKeywordModel;
static_assert(kDefinedTypes == XMO_DEFINED_TYPES, "the container codec accepts exactly these types");

}  // namespace kvapi
