// Lookups of keywords, users and active pairs in a decoded keyword model, in their checked
// (plain name) and unchecked (_v5) forms.
#include "model/keyword/tbx_lookup.h"

namespace {

// The checks of the plain-name forms: 7 for a null model, 2 when it is not version 5.
u32 check_model(const _TBX_ModelType* model) {
  // Has to come first, since the version test reads through the pointer.
  if (model == nullptr) return TBX_NULL_ARGUMENT;
  if (model->global_header_model_version != 5) return TBX_WRONG_VERSION;
  return TBX_SUCCESS;
}

}  // namespace

extern "C" {

// Goes straight to model->v5, so the caller must already know that the model is non-null and
// version 5. The same holds for the other _v5 forms.
u32 tbx_model_get_keyword_spell_v5(const _TBX_ModelType* model, i16 index, char* out) {
  return tbx_lookup::keyword_spell(model->v5, index, out);
}

u32 tbx_model_get_keyword_spell(const _TBX_ModelType* model, i16 index, char* out) {
  const u32 rc = check_model(model);
  // A failed model check returns before the lookup starts, so out is left untouched.
  return rc != TBX_SUCCESS ? rc : tbx_model_get_keyword_spell_v5(model, index, out);
}

u32 tbx_model_get_user_spell_v5(const _TBX_ModelType* model, i16 index, char* out) {
  return tbx_lookup::user_spell(model->v5, index, out);
}

u32 tbx_model_get_user_spell(const _TBX_ModelType* model, i16 index, char* out) {
  const u32 rc = check_model(model);
  return rc != TBX_SUCCESS ? rc : tbx_model_get_user_spell_v5(model, index, out);
}

u32 tbx_model_get_keyword_index_v5(const _TBX_ModelType* model, const char* name, u16* index) {
  return tbx_lookup::keyword_index(model->v5, name, index);
}

// Only the model is checked here; name and index are handed on as they are.
u32 tbx_model_get_keyword_index(const _TBX_ModelType* model, const char* name, u16* index) {
  const u32 rc = check_model(model);
  return rc != TBX_SUCCESS ? rc : tbx_model_get_keyword_index_v5(model, name, index);
}

u32 tbx_model_get_user_index_v5(const _TBX_ModelType* model, const char* name, u16* index) {
  return tbx_lookup::user_index(model->v5, name, index);
}

u32 tbx_model_get_user_index(const _TBX_ModelType* model, const char* name, u16* index) {
  const u32 rc = check_model(model);
  return rc != TBX_SUCCESS ? rc : tbx_model_get_user_index_v5(model, name, index);
}

// Keyword comes before user, and both are i16, so the compiler will not notice a swapped pair.
u32 tbx_model_get_active_user_index_v5(const _TBX_ModelType* model, i16 keyword, i16 user, u16* index) {
  return tbx_lookup::active_user_index(model->v5, keyword, user, index);
}

u32 tbx_model_get_active_user_index(const _TBX_ModelType* model, i16 keyword, i16 user, u16* index) {
  const u32 rc = check_model(model);
  // The model check's code is returned unchanged, and otherwise the result is whatever the lookup
  // reports.
  return rc != TBX_SUCCESS ? rc : tbx_model_get_active_user_index_v5(model, keyword, user, index);
}

}  // extern "C"
