// Lookups in decoded FEx models: the common work of the version-5 lookups on the FEx view.
#include "model/keyword/tbx_lookup.h"
#include "tbx/tbx_fex.h"

extern "C" {

u32 tbx_model_get_keyword_spell_v5_FEx(const _TBX_ModelType_FEx* model, i16 index, char* out) {
  return tbx_lookup::keyword_spell(model->fex, index, out);
}

u32 tbx_model_get_user_spell_v5_FEx(const _TBX_ModelType_FEx* model, i16 index, char* out) {
  return tbx_lookup::user_spell(model->fex, index, out);
}

u32 tbx_model_get_keyword_index_v5_FEx(const _TBX_ModelType_FEx* model, const char* name, u16* index) {
  return tbx_lookup::keyword_index(model->fex, name, index);
}

u32 tbx_model_get_user_index_v5_FEx(const _TBX_ModelType_FEx* model, const char* name, u16* index) {
  return tbx_lookup::user_index(model->fex, name, index);
}

u32 tbx_model_get_active_user_index_v5_FEx(const _TBX_ModelType_FEx* model, i16 keyword, i16 user, u16* index) {
  return tbx_lookup::active_user_index(model->fex, keyword, user, index);
}

}  // extern "C"
