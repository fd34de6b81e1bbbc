// Helpers shared by the delete operations (tbx_delete*.cpp): arrays built on the model's
// allocation list, copies that drop a range, bounded walks over name areas and reference scans.
// Everything counts in 64 bits; a count read from a model never wraps here.
#pragma once

#include <cstring>

#include "model/tbx_layout.h"
#include "model/tbx_lookup.h"
#include "model/tbx_memory.h"
#include "model/tbx_model.h"
#include "model/tbx_setters.h"

namespace tbx_delete {

// An array of n elements on the model's allocation list (freed when the model is destroyed);
// null when memory is short.
template <typename T>
T* new_array(_TBX_ModelType* model, u64 n) {
  return static_cast<T*>(tbx_malloc(&model->v5, n * sizeof(T)));
}

// dst = src[0, n) without the elements [at, at + len). The range must lie inside [0, n).
template <typename T>
void copy_without(T* dst, const T* src, u64 n, u64 at, u64 len) {
  tbx_layout::copy_bytes(dst, src, at * sizeof(T));
  tbx_layout::copy_bytes(dst + at, src + at + len, (n - at - len) * sizeof(T));
}

// Drops column `col` of a rows x cols matrix.
inline void copy_without_column(kv::le_u16* dst, const kv::le_u16* src, u64 rows, u64 cols, u64 col) {
  for (u64 r = 0; r < rows; ++r) copy_without(dst + r * (cols - 1), src + r * cols, cols, col, 1);
}

// Where name `index` lies in a names area: its offset and length, and the bytes of all the
// names (the sum of their stored lengths). False when the stored lengths leave the area.
struct NameSpan {
  u64 at, len, total;
};
inline bool name_span(const tbx_lookup::NameArea& names, u64 index, NameSpan* span) {
  const i64 total = tbx_lookup::names_bytes(names);
  if (total < 0) return false;
  span->at = tbx_layout::sum_u16(names.lengths, index);
  span->len = names.lengths[index];
  span->total = static_cast<u64>(total);
  return true;
}

// True when some entry of list[0, n) other than list[skip] equals value (skip >= n skips none).
inline bool other_entry_equals(const kv::le_u16* list, u64 n, u64 skip, u64 value) {
  for (u64 i = 0; i < n; ++i) {
    if (i != skip && list[i] == value) return true;
  }
  return false;
}

// A pair's user GMMs: the per-user list holds A entries, the per-impostor list I entries (the
// impostor matrix's set flags, the UBM row last).
inline u64 active_pairs(const _TBX_ModelTypeV5& v) { return v.configuration.configuration_number_active_user_models; }
inline u64 impostor_entries(const _TBX_ModelTypeV5& v) {
  const u64 users = v.configuration.configuration_number_users;
  const u64 keywords = v.configuration.configuration_number_keywords;
  return tbx_layout::sum_u16(v.user_model.user_model_num_impostor_state_per_keyword, (users + 1) * keywords);
}

// One array install through the setters by id.
struct Install {
  u32 id;
  const void* data;
  u64 count;
};

// Installs in order; the first non-zero setter result ends the run and is returned.
template <size_t N>
u32 install_all(_TBX_ModelType* model, const Install (&installs)[N]) {
  for (const Install& s : installs) {
    const u32 rc = tbx_model_set_array(model, s.id, s.data, tbx_layout::clamp_u32(s.count));
    if (rc != TBX_SUCCESS) return rc;
  }
  return TBX_SUCCESS;
}

inline bool is_ensemble(const _TBX_ModelType* model) { return model->v5.configuration.configuration_is_ensemble != 0; }

inline bool user_defined_bit(const _TBX_ModelTypeV5& v, u64 k) {
  return k < 64 && ((v.keyword_model.keyword_model_user_defined_keyword_bit_flags >> k) & 1u) != 0;
}

}  // namespace tbx_delete
