// Keyword-model edits that add users and pairs: user registration, pair activation and the copy
// of a keyword's background model (UBM) into two new user physical states. Each is planned on a
// draft of the model and installed once (tbx_draft.h).
//
//   tbx_model_register_user(model, "alice");
//   tbx_model_register_active_user(model, "hey", "alice");   // pair active, GMMs = the UBM
#pragma once

#include "kenvar/kenvar_export.h"
#include "tbx/tbx_model.h"

extern "C" {

// Adds a user with no active pair (index U): 7 null name, 2 not version 5, 9 ensemble model,
// 14 name already present, 1 allocation failure, else the first failing setter's code.
KENVAR_EXPORT u32 tbx_model_register_user(_TBX_ModelType* model, const char* user);
KENVAR_EXPORT u32 tbx_model_register_user_v5(_TBX_ModelType* model, const char* user);

// Activates the pair (keyword, user): the pair gets the next active index in user-major order,
// a zero threshold row, a zero update counter and two copies of the keyword's UBM as its user
// and impostor GMMs. 7 null name, 12 unknown keyword (also: not version 5, no keywords),
// 13 unknown user, 15 pair already active, 1 keyword without UBM or allocation failure, 9 an
// ensemble model or a model whose lists do not fit its matrices, else the first failing
// setter's code.
KENVAR_EXPORT u32 tbx_model_register_active_user(_TBX_ModelType* model, const char* keyword, const char* user);
KENVAR_EXPORT u32 tbx_model_register_active_user_v5(_TBX_ModelType* model, const char* keyword, const char* user);

// Inserts two copies of keyword `keyword`'s UBM as user physical states P and P + 1 (P: one past
// the largest state that a keyword up to `keyword` refers to) and shifts every list entry of P
// or more by 2. 1 when the keyword has no UBM or a block cannot be allocated; 7 null output,
// 8 keyword out of range, 2 not version 5, 9 an ensemble model or a UBM or list entry outside
// the states, 5 when the state or Gaussian count would pass 65535 (the model is then as it was).
KENVAR_EXPORT u32 tbx_model_copy_ubm_v5(_TBX_ModelType* model, i16 keyword, u16* userState, u16* impostorState);

}  // extern "C"
