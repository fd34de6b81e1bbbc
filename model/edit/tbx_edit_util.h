// Building blocks of the keyword-model edits (registration, pair activation, merge, delete):
// the run that installs arrays through the setters by id, and the checks the edits share.
//
//   u32 rc = tbx_edit::SetterRun{model}.value(TBX_ID_NUMBER_USERS, &users).array(TBX_ID_USER_NAMES, names, bytes).rc;
//
// The install order follows the setters' count rules (tbx_setters.h): counts before the arrays
// they size. Everything counts in 64 bits; a count read from a model never wraps here.
#pragma once

#include <cstddef>

#include "model/keyword/tbx_layout.h"
#include "model/keyword/tbx_setters.h"
#include "tbx/tbx_model.h"

namespace tbx_edit {

// One array install by id, for runs written as a table.
struct ArrayInstall {
  u32 id;
  const void* data;
  u64 count;
};

// Runs setters in order; after the first non-zero result the later ones are skipped and that
// result is kept in rc.
struct SetterRun {
  _TBX_ModelType* model;
  u32 rc = TBX_SUCCESS;
  SetterRun& value(u32 id, const void* v) {
    if (rc == TBX_SUCCESS) rc = tbx_model_set_value(model, id, v);
    return *this;
  }
  SetterRun& array(u32 id, const void* data, u64 count) {
    // Counts beyond 32 bits cannot match any model count: the setter refuses them.
    if (rc == TBX_SUCCESS) rc = tbx_model_set_array(model, id, data, tbx_layout::clamp_u32(count));
    return *this;
  }
  template <size_t N>
  SetterRun& arrays(const ArrayInstall (&table)[N]) {
    for (const ArrayInstall& a : table) array(a.id, a.data, a.count);
    return *this;
  }
};

// Where the inactive pair at entry p of the association matrix goes: *a = its active index (the
// set flags before p). 15 when the pair is active; 9 when the model is inconsistent: the pair's
// impostor flag is set already (the impostor matrix's user rows carry the association's flags,
// so the per-impostor list would end one entry short), a lies past the per-user or the
// per-impostor list, or the active count is full.
u32 pair_slot(const _TBX_ModelTypeV5& v, u64 p, u64* a);

// Enters a new active pair, as a one-step edit of the model (tbx_draft.h): its association and
// impostor flags (entry p of both matrices) are set, the active count grows by one, and its
// entries go in at active index a: user_state into the per-user list (704), impostor_state into
// the per-impostor list (706), *counter into the update counters (700) and the Lu values of
// thresholds as a threshold row (701); a null counter or thresholds gives zeros. The caller has
// checked the pair with pair_slot.
u32 activate_pair(_TBX_ModelType* model, u64 p, u64 a, u16 user_state, u16 impostor_state, const kv::le_u16* counter,
                  const kv::le_i16* thresholds);

inline bool is_ensemble(const _TBX_ModelType* model) { return model->v5.configuration.configuration_is_ensemble != 0; }

// Bit k of a user-defined-keyword flag word (keywords from 64 on have none).
inline bool user_defined_bit(u64 flags, u64 k) { return k < 64 && ((flags >> k) & 1u) != 0; }
inline bool user_defined_bit(const _TBX_ModelTypeV5& v, u64 k) {
  return user_defined_bit(v.keyword_model.keyword_model_user_defined_keyword_bit_flags, k);
}

}  // namespace tbx_edit
