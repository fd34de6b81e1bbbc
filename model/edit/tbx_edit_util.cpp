// Where a new active pair goes, and entering it.
#include "model/edit/tbx_edit_util.h"

#include "model/edit/tbx_draft.h"
#include "model/keyword/tbx_lookup.h"

namespace tbx_edit {

// p is user * K + keyword and is not range-checked here, so the caller must do that: with K = 3,
// user 1 and keyword 2 give p = 5.
u32 pair_slot(const _TBX_ModelTypeV5& v, u64 p, u64* a) {
  const _TBX_UserModelTypeV5& um = v.user_model;
  if (um.user_model_num_user_state_per_keyword[p] != 0) return TBX_PAIR_ACTIVE;
  if (um.user_model_num_impostor_state_per_keyword[p] != 0) return TBX_BAD_MODEL;
  *a = tbx_lookup::count_set(um.user_model_num_user_state_per_keyword, p);
  const u64 active = v.configuration.configuration_number_active_user_models;
  // Equality passes because a new pair may go at the end of a list: with 4 pairs active, a = 4
  // appends. An active count of 65535 is refused because one more would not fit 16 bits.
  if (*a > active || *a > tbx_layout::user_model_counts(&v).i || active + 1 > 0xFFFF) return TBX_BAD_MODEL;
  return TBX_SUCCESS;
}

u32 activate_pair(_TBX_ModelType* model, u64 p, u64 a, u16 user_state, u16 impostor_state, const kv::le_u16* counter,
                  const kv::le_i16* thresholds) {
  // The step returns no code of its own, so a failure comes from the install or from memory
  // running out.
  return tbx_draft::edit(model, [&](tbx_draft::Draft& d) {
    d.activate_pair(p, a, user_state, impostor_state, counter, thresholds);
    return static_cast<u32>(TBX_SUCCESS);
  });
}

}  // namespace tbx_edit
