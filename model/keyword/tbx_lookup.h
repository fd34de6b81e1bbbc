// Lookups in decoded keyword models: keywords and users by index or by name, and the active
// index of a (keyword, user) pair. The edits that register users and pairs are declared in
// model/edit/tbx_register.h.
//
// Three forms of each lookup differ only in their checks before the common work: the plain name
// (7 for a null model, 2 when it is not version 5), `_v5` (a version-5 model, no checks) and
// `_v5_FEx` (an FEx model, tbx_fex.h). The common work is written once, below, as templates over
// the view type, so every form runs the same code.
//
// Names are NUL-terminated strings stored one after the other in a spell area and walked by
// their stored lengths. The walk is bounded by the area's size: a name that the lengths place
// outside the area is never read (the lookup gives 1, an index walk off its array). Names from
// callers are read up to 200 bytes: a string with no NUL within 200 bytes counts as its first
// 199 characters. A name handed out goes into a 200-byte caller buffer as at most 199
// characters and a NUL; a search compares stored names cut the same way.
//
//   u16 k;
//   if (tbx_model_get_keyword_index(model, "hey", &k) == TBX_SUCCESS) ...
#pragma once

#include <cstring>

#include "kenvar/kenvar_export.h"
#include "tbx/tbx_model.h"

extern "C" {

// Keyword spell (user name) number `index` into `out` (200 bytes): 8 when the index is negative
// or not below K (U), 7 for a null buffer, 1 when K (U) is 0 or the walk leaves the area, else 0.
KENVAR_EXPORT u32 tbx_model_get_keyword_spell(const _TBX_ModelType* model, i16 index, char* out);
KENVAR_EXPORT u32 tbx_model_get_keyword_spell_v5(const _TBX_ModelType* model, i16 index, char* out);
KENVAR_EXPORT u32 tbx_model_get_user_spell(const _TBX_ModelType* model, i16 index, char* out);
KENVAR_EXPORT u32 tbx_model_get_user_spell_v5(const _TBX_ModelType* model, i16 index, char* out);

// Index of the first keyword (user) whose name equals `name`: 0 with the index stored; else
// 0xFFFF stored and 12 (13 for users), 7 for a null name, 1 when the walk leaves the area before
// a match. 7 (nothing stored) for a null index pointer.
KENVAR_EXPORT u32 tbx_model_get_keyword_index(const _TBX_ModelType* model, const char* name, u16* index);
KENVAR_EXPORT u32 tbx_model_get_keyword_index_v5(const _TBX_ModelType* model, const char* name, u16* index);
KENVAR_EXPORT u32 tbx_model_get_user_index(const _TBX_ModelType* model, const char* name, u16* index);
KENVAR_EXPORT u32 tbx_model_get_user_index_v5(const _TBX_ModelType* model, const char* name, u16* index);

// Active index of the pair (keyword, user): the number of active pairs before it in the
// user-major association matrix. 7 for a null index pointer; otherwise 0xFFFF is stored on
// failure: 8 for an index out of range, 16 for a pair that is not active.
KENVAR_EXPORT u32 tbx_model_get_active_user_index(const _TBX_ModelType* model, i16 keyword, i16 user, u16* index);
KENVAR_EXPORT u32 tbx_model_get_active_user_index_v5(const _TBX_ModelType* model, i16 keyword, i16 user, u16* index);

}  // extern "C"

namespace tbx_lookup {

inline constexpr u64 kNameBufferBytes = 200;  // a caller's name buffer
inline constexpr u64 kMaxNameChars = 199;

// Length of a caller's name: its characters before the NUL, at most 199 (200 bytes are read at
// most; without a NUL in them the name is its first 199 characters).
inline u64 caller_name_length(const char* name) {
  u64 n = 0;
  while (n < kMaxNameChars && name[n] != '\0') ++n;
  return n;
}

// One spell area: `count` names of the given stored lengths in `area_bytes` bytes.
struct NameArea {
  const char* area;
  u64 area_bytes;
  const kv::le_u16* lengths;
  u64 count;
};

// A stored name: where its bytes start and how many characters it has before its NUL (within
// its stored length).
struct StoredName {
  const char* text;
  u64 chars;
};

// Walks the names in order: `visit(i, name)` returns true to stop. Returns the index at which
// the visit stopped, `names.count` when it never did, or -1 when a stored length places a name
// outside the area before that.
template <typename Visit>
inline i64 walk_names(const NameArea& names, Visit visit) {
  u64 offset = 0;
  for (u64 i = 0; i < names.count; ++i) {
    const u64 len = names.lengths[i];
    if (offset > names.area_bytes || len > names.area_bytes - offset) return -1;
    const char* p = names.area + offset;
    const void* nul = len == 0 ? nullptr : std::memchr(p, 0, len);
    const u64 chars = nul == nullptr ? len : static_cast<u64>(static_cast<const char*>(nul) - p);
    if (visit(i, StoredName{p, chars})) return static_cast<i64>(i);
    offset += len;
  }
  return static_cast<i64>(names.count);
}

// Total stored length of the names (the bytes of the names proper), or -1 when they do not all
// lie inside the area.
inline i64 names_bytes(const NameArea& names) {
  if (walk_names(names, [](u64, const StoredName&) { return false; }) < 0) return -1;
  u64 total = 0;
  for (u64 i = 0; i < names.count; ++i) total += names.lengths[i];
  return static_cast<i64>(total);
}

// Name number `index` into `out` as a NUL-terminated string of at most 199 characters.
inline u32 copy_name(const NameArea& names, i16 index, char* out) {
  if (index < 0 || static_cast<u64>(index) >= names.count) return TBX_OUT_OF_RANGE;
  if (out == nullptr) return TBX_NULL_ARGUMENT;
  if (names.count < 1) return TBX_FAILURE;
  const u64 want = static_cast<u64>(index);
  StoredName found{nullptr, 0};
  const i64 r = walk_names(names, [&](u64 i, const StoredName& s) {
    if (i != want) return false;
    found = s;
    return true;
  });
  if (r < 0) return TBX_FAILURE;
  const u64 n = found.chars > kMaxNameChars ? kMaxNameChars : found.chars;
  if (n != 0) std::memcpy(out, found.text, n);
  out[n] = '\0';
  return TBX_SUCCESS;
}

// Index of the first stored name equal to `name` (a caller's name, bounded as above). Both
// sides are cut to 199 characters, the form in which a name is handed out, so a stored name of
// 200 characters or more is found by what its lookup gives. Returns the index, -1 when none is
// equal, -2 when the walk left the area before a match.
inline i64 find_name(const NameArea& names, const char* name) {
  const u64 len = caller_name_length(name);
  const i64 r = walk_names(names, [&](u64, const StoredName& s) {
    const u64 chars = s.chars > kMaxNameChars ? kMaxNameChars : s.chars;
    return chars == len && std::memcmp(s.text, name, len) == 0;
  });
  if (r < 0) return -2;
  if (static_cast<u64>(r) == names.count) return -1;
  return r;
}

// The lookup result of a name search: 0 with the index, else 0xFFFF and the code.
inline u32 name_index(const NameArea& names, const char* name, u16* index, u32 not_found) {
  if (index == nullptr) return TBX_NULL_ARGUMENT;
  *index = 0xFFFF;
  if (name == nullptr) return TBX_NULL_ARGUMENT;
  const i64 r = find_name(names, name);
  if (r == -2) return TBX_FAILURE;
  if (r < 0) return not_found;
  *index = static_cast<u16>(r);
  return TBX_SUCCESS;
}

// Number of non-zero entries of the first `n` of `matrix`.
inline u64 count_set(const kv::le_u16* matrix, u64 n) {
  u64 c = 0;
  for (u64 i = 0; i < n; ++i) c += matrix[i] != 0 ? 1 : 0;
  return c;
}

// Active index of pair (k, u) in a user-major association matrix of U rows of K entries.
inline u32 active_index(const kv::le_u16* association, u64 k_count, u64 u_count, i16 keyword, i16 user,
                        u16* index) {
  if (index == nullptr) return TBX_NULL_ARGUMENT;
  *index = 0xFFFF;
  if (keyword < 0 || static_cast<u64>(keyword) >= k_count || user < 0 || static_cast<u64>(user) >= u_count) {
    return TBX_OUT_OF_RANGE;
  }
  const u64 p = static_cast<u64>(user) * k_count + static_cast<u64>(keyword);
  if (association[p] == 0) return TBX_PAIR_NOT_ACTIVE;
  if (u_count < 1) return TBX_FAILURE;
  *index = static_cast<u16>(count_set(association, p));
  return TBX_SUCCESS;
}

// ---- The common work over a view ---------------------------------------------------------
// View: the version-5 view or the FEx view; both hold these members under the same names:
// configuration.configuration_number_keywords / _users, keyword_model.keyword_model_keyword_spells_bytes
// / _keyword_spell_lengths / _keyword_spells, user_model.user_model_keyword_spells_bytes /
// _keyword_spell_lengths / _keyword_spells and user_model.user_model_num_user_state_per_keyword.

template <typename View>
inline NameArea keyword_names(const View& v) {
  const auto& m = v.keyword_model;
  const i64 s = m.keyword_model_keyword_spells_bytes;  // signed in the format; negative holds nothing
  return NameArea{m.keyword_model_keyword_spells, s < 0 ? 0u : static_cast<u64>(s),
                  m.keyword_model_keyword_spell_lengths, v.configuration.configuration_number_keywords};
}

template <typename View>
inline NameArea user_names(const View& v) {
  const auto& m = v.user_model;
  return NameArea{m.user_model_keyword_spells, static_cast<u64>(m.user_model_keyword_spells_bytes),
                  m.user_model_keyword_spell_lengths, v.configuration.configuration_number_users};
}

template <typename View>
inline u32 keyword_spell(const View& v, i16 index, char* out) {
  return copy_name(keyword_names(v), index, out);
}

template <typename View>
inline u32 user_spell(const View& v, i16 index, char* out) {
  return copy_name(user_names(v), index, out);
}

template <typename View>
inline u32 keyword_index(const View& v, const char* name, u16* index) {
  return name_index(keyword_names(v), name, index, TBX_KEYWORD_NOT_FOUND);
}

template <typename View>
inline u32 user_index(const View& v, const char* name, u16* index) {
  return name_index(user_names(v), name, index, TBX_USER_NOT_FOUND);
}

template <typename View>
inline u32 active_user_index(const View& v, i16 keyword, i16 user, u16* index) {
  return active_index(v.user_model.user_model_num_user_state_per_keyword, v.configuration.configuration_number_keywords,
                      v.configuration.configuration_number_users, keyword, user, index);
}

}  // namespace tbx_lookup
