// Removing keywords, users, (keyword, user) pairs and background models (UBMs) from a decoded
// version-5 keyword model, and stripping.
//
// Every operation edits the model in place. It is planned on a draft of the model (tbx_draft.h)
// and each replaced array is then installed once through the field setters by id (tbx_setters.h),
// counts before the arrays they size. A refused operation leaves the model as it was; a
// successful one leaves a model that writes and decodes again (an edit whose result the decoder
// would refuse is itself refused with 9).
//
//   _TBX_ModelType* m = tbx_model_create(5);
//   tbx_model_decoder(copy, size, m);
//   u32 rc = tbx_model_deleter(m, "hello there", nullptr);      // the keyword, users left idle
//   rc = tbx_model_deleter(m, nullptr, "alice");                 // the user, her own keywords
//   rc = tbx_model_stripper(m);                                  // every keyword's UBM
//   ... tbx_model_serializer(m, out) ...
//   tbx_model_destroy(m);
//
// Indices taken from the model (state and physical-state indices, predecessor groups, the user
// GMM lists, name lengths) are checked where they are used: one out of range refuses the model
// with TBX_BAD_MODEL (9). Deleting a keyword moves the later keywords' state references down, so
// it refuses (9) a model in which such a reference (a predecessor, group member, end state or
// checkpoint of a later keyword) names a state before the deleted blocks' end, or one of an
// earlier keyword names one from their start on. Every edit refuses an ensemble
// model with 9. A physical state is removed only when no remaining reference names it. Names
// from callers are read up to 200 bytes; a name without a NUL among them counts as its first
// 199 characters.
//
// Result codes are the codec's (tbx_model.h): 0 success; 1 no memory, nothing named (deleter),
// physical-state index beyond the states; 2 wrong version; 7 null argument; 8 index out of
// range; 9 ensemble or inconsistent model; 11 the only keyword; 12 keyword not found; 13 user
// not found; 16 pair not active; 17 pair of a user-defined keyword; setter codes pass through.
#pragma once

#include "kenvar/kenvar_export.h"
#include "tbx/tbx_model.h"

extern "C" {

// By name. Null model 7; a version other than 5 gives 1; else tbx_model_deleter_v5.
KENVAR_EXPORT u32 tbx_model_deleter(_TBX_ModelType* model, const char* keyword, const char* user);
// Keyword and user: the pair, and the user when it was the user's last pair. Keyword only: the
// keyword, then every user left without an active pair (a user that had none before goes too).
// User only: the user's user-defined keywords (their failures are not reported), then the user.
KENVAR_EXPORT u32 tbx_model_deleter_v5(_TBX_ModelType* model, const char* keyword, const char* user);

// Deactivates the pair (keyword, user): its user GMM and impostor GMM go when nothing else
// names them. 17 when the keyword is user-defined, 8 for an index out of range, 16 when the
// pair is not active.
KENVAR_EXPORT u32 tbx_model_active_user_delete_v5(_TBX_ModelType* model, i16 keyword, i16 user);
// Removes a user with all its pairs; later users move down by one. 8 when out of range.
KENVAR_EXPORT u32 tbx_model_user_deleter_v5(_TBX_ModelType* model, u16 user);
// Removes a keyword with its pairs, its UBM and its keyword physical states; later keywords
// move down by one. 11 for the only keyword, 8 when out of range.
KENVAR_EXPORT u32 tbx_model_keyword_deleter_v5(_TBX_ModelType* model, u16 keyword);
// Removes every user-defined keyword that has an active pair with the user, lowest first.
KENVAR_EXPORT u32 tbx_model_user_defined_keyword_deleter_v5(_TBX_ModelType* model, u16 user);
// Removes a keyword's UBM; 0 when it has none. 8 when out of range.
KENVAR_EXPORT u32 tbx_model_delete_ubm_v5(_TBX_ModelType* model, i32 keyword);
// Remove one physical state and renumber the references above it (references equal to it are
// left alone: they belong to what is being removed). 1 when the index is not a state.
KENVAR_EXPORT u32 tbx_model_keyword_physical_state_deleter_v5(_TBX_ModelType* model, u16 state);
KENVAR_EXPORT u32 tbx_model_user_physical_state_deleter_v5(_TBX_ModelType* model, i16 state);

// Removes the UBM of keywords 0..K-1 in order, stopping at the first failure. Null 7; a
// version other than 5 gives 2.
KENVAR_EXPORT u32 tbx_model_stripper(_TBX_ModelType* model);
KENVAR_EXPORT u32 tbx_model_stripper_v5(_TBX_ModelType* model);
// *stripped = 1 when no keyword has a UBM (also when K is 0), else 0. Null model or output 7;
// a version other than 5 gives 2.
KENVAR_EXPORT u32 tbx_model_is_stripped(const _TBX_ModelType* model, u8* stripped);
KENVAR_EXPORT u32 tbx_model_is_stripped_v5(const _TBX_ModelType* model, u8* stripped);

}  // extern "C"

namespace tbx_delete {

// The building blocks with full-width indices (the exported forms check their narrower
// arguments and call these). Same results as the exported forms.
u32 deactivate_pair(_TBX_ModelType* model, u64 keyword, u64 user);
u32 delete_user(_TBX_ModelType* model, u64 user);
u32 delete_keyword(_TBX_ModelType* model, u64 keyword);
u32 delete_ubm(_TBX_ModelType* model, u64 keyword);
u32 delete_keyword_physical_state(_TBX_ModelType* model, u64 state);
u32 delete_user_physical_state(_TBX_ModelType* model, u64 state);

}  // namespace tbx_delete
