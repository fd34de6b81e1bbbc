// Helpers shared by the delete operations (tbx_delete*.cpp): copies that drop a range, bounded
// walks over name areas and reference scans. Arrays and installs come from tbx_edit_util.h.
// Everything counts in 64 bits; a count read from a model never wraps here.
#pragma once

#include "model/tbx_edit_util.h"
#include "model/tbx_layout.h"
#include "model/tbx_lookup.h"
#include "model/tbx_model.h"

namespace tbx_delete {

using tbx_edit::is_ensemble;
using tbx_edit::new_array;
using tbx_edit::SetterRun;
using tbx_edit::user_defined_bit;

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
inline u64 impostor_entries(const _TBX_ModelTypeV5& v) { return tbx_layout::user_model_counts(&v).i; }

}  // namespace tbx_delete
