// Building blocks of the keyword-model edits (registration, pair activation, merge, delete):
// replacement arrays built in blocks on the model's allocation list, and the run that installs
// them through the setters by id.
//
//   auto* names = tbx_edit::new_array<char>(model, bytes);            // freed with the model
//   u32 rc = tbx_edit::SetterRun{model}.value(301, &users).array(702, names, bytes).rc;
//
// The install order follows the setters' count rules (tbx_setters.h): counts before the arrays
// they size. Everything counts in 64 bits; a count read from a model never wraps here.
#pragma once

#include <cstddef>
#include <cstring>

#include "model/tbx_layout.h"
#include "model/tbx_memory.h"
#include "model/tbx_model.h"
#include "model/tbx_setters.h"

namespace tbx_edit {

// An array of n elements on the model's allocation list (freed when the model is destroyed);
// null when memory is short.
template <typename T>
T* new_array(_TBX_ModelType* model, u64 n) {
  return static_cast<T*>(tbx_malloc(&model->v5, n * sizeof(T)));
}

// A new array on the model's list: src[0, at), then `width` elements of item (zeros when item is
// null), then src[at, n). Null when memory is short.
template <typename T>
T* insert_run(_TBX_ModelType* model, const T* src, u64 n, u64 at, const T* item, u64 width) {
  T* out = new_array<T>(model, n + width);
  if (out == nullptr) return nullptr;
  tbx_layout::copy_bytes(out, src, at * sizeof(T));
  if (item != nullptr) {
    tbx_layout::copy_bytes(out + at, item, width * sizeof(T));
  } else if (width != 0) {
    std::memset(static_cast<void*>(out + at), 0, width * sizeof(T));
  }
  tbx_layout::copy_bytes(out + at + width, src + at, (n - at) * sizeof(T));
  return out;
}

// src[0, n) followed by m elements of more (zeros when more is null), or by one element, in a
// new array on the model's list.
template <typename T>
T* append_run(_TBX_ModelType* model, const T* src, u64 n, const T* more, u64 m) {
  return insert_run(model, src, n, n, more, m);
}
template <typename T>
T* append_one(_TBX_ModelType* model, const T* src, u64 n, const T& extra) {
  return insert_run(model, src, n, n, &extra, 1);
}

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

// Enters a new active pair: its association and impostor flags (entry p of both matrices) are
// set, the active count grows by one, and its entries go in at active index a: user_state into
// the per-user list (704), impostor_state into the per-impostor list (706), *counter into the
// update counters (700) and the Lu values of thresholds as a threshold row (701); a null counter
// or thresholds gives zeros. The four lists are installed in this order; the first setter
// failure is returned. The caller has checked the pair with pair_slot.
u32 activate_pair(_TBX_ModelType* model, u64 p, u64 a, u16 user_state, u16 impostor_state, const kv::le_u16* counter,
                  const kv::le_i16* thresholds);

inline bool is_ensemble(const _TBX_ModelType* model) { return model->v5.configuration.configuration_is_ensemble != 0; }

// Bit k of a user-defined-keyword flag word (keywords from 64 on have none).
inline bool user_defined_bit(u64 flags, u64 k) { return k < 64 && ((flags >> k) & 1u) != 0; }
inline bool user_defined_bit(const _TBX_ModelTypeV5& v, u64 k) {
  return user_defined_bit(v.keyword_model.keyword_model_user_defined_keyword_bit_flags, k);
}

}  // namespace tbx_edit
