// Byte layout of the version-5 sections, shared by the decoder, the writers, the size functions,
// the setters and the deep copy. Everything is computed in 64 bits: no count combination wraps.
//
// The FEx form (version 501) has the same sections with the fixed-point values held as 32-bit
// floats and a few u16 arrays padded to 4-byte multiples; the layout functions take the form and
// default to version 5.
#pragma once

#include <cstring>

#include "tbx/tbx_model.h"

namespace tbx_layout {

inline constexpr u64 align4(u64 d) { return (d + 3) & ~u64{3}; }
inline constexpr u64 align8(u64 n) { return (n + 7) & ~u64{7}; }
inline constexpr u64 align16(u64 n) { return (n + 15) & ~u64{15}; }

inline u64 sum_u16(const kv::le_u16* p, u64 n) {
  u64 s = 0;
  if (p != nullptr) {
    for (u64 i = 0; i < n; ++i) s += p[i];
  }
  return s;
}

inline u64 sum_u32(const kv::le_u32* p, u64 n) {
  u64 s = 0;
  if (p != nullptr) {
    for (u64 i = 0; i < n; ++i) s += p[i];
  }
  return s;
}

// memcpy that accepts a null source or destination for an empty copy.
inline void copy_bytes(void* dst, const void* src, u64 n) {
  if (n != 0) std::memcpy(dst, src, n);
}

// What tells the two forms apart.
struct Form {
  u64 value_bytes;     // a stored fixed-point value: 2 (i16) in version 5, 4 (f32) in FEx
  bool pad_u16_lists;  // FEx pads some u16 arrays of the keyword and user models to 4 bytes
  u64 user_model_head; // bytes before the user model's arrays: 6 in version 5, 8 in FEx

  u64 pad(u64 bytes) const { return pad_u16_lists ? align4(bytes) : bytes; }
};
inline constexpr Form kFormV5{2, false, 6};
inline constexpr Form kFormFEx{4, true, 8};

// Offsets from the section start.
struct KeywordPhysicalStateLayout {
  u64 counts, rows, end;
};
inline KeywordPhysicalStateLayout keyword_physical_state_layout(u64 nk, u64 gk, u64 dk, const Form& f = kFormV5) {
  KeywordPhysicalStateLayout l;
  l.counts = 16;
  l.rows = 16 + align8(4 * nk);
  l.end = l.rows + gk * f.value_bytes * align4(dk);
  return l;
}

struct UserPhysicalStateLayout {
  u64 counts, weights, means, invvar, end;
};
// The weights are 32-bit in both forms (i32 Q4 or f32).
inline UserPhysicalStateLayout user_physical_state_layout(u64 nu, u64 gu, u64 du, const Form& f = kFormV5) {
  UserPhysicalStateLayout l;
  l.counts = 16;
  l.weights = 16 + align8(4 * nu);
  l.means = l.weights + align16(4 * gu);
  l.invvar = l.means + gu * f.value_bytes * align4(du);
  l.end = l.invvar + gu * f.value_bytes * align4(du);
  return l;
}

// K, S, Lk and the sums over the per-keyword count arrays.
struct KeywordModelCounts {
  u64 k, s, lk, ss, sp, sd, se, sc, sf;
};

struct KeywordModelLayout {
  u64 minimum, maximum, spell_lengths, spells, locale, thresholds, rejection_confidence;
  u64 num_states, num_prev, num_duration, num_end, num_checkpoint;
  u64 states, prev, duration, end_states, checkpoints;
  u64 rejection_filler, num_filler, filler_index, keyword_ends, rejection_window, seeds;
  u64 end;   // after the last array
  u64 size;  // end padded to 8
};

inline KeywordModelLayout keyword_model_layout(const KeywordModelCounts& c, const Form& f = kFormV5) {
  KeywordModelLayout l;
  const u64 v = f.value_bytes;
  u64 p = 16;
  auto take = [&p](u64 bytes) {
    u64 at = p;
    p += bytes;
    return at;
  };
  l.minimum = take(2 * c.k);
  l.maximum = take(2 * c.k);
  l.spell_lengths = take(2 * c.k);
  l.spells = take(c.s);
  l.locale = take(2 * c.k);
  l.thresholds = take(v * c.k * c.lk);
  l.rejection_confidence = take(v * c.k);
  l.num_states = take(2 * c.k);
  l.num_prev = take(2 * c.k);
  l.num_duration = take(2 * c.k);
  l.num_end = take(2 * c.k);
  l.num_checkpoint = take(f.pad(2 * c.k));
  l.states = take(8 * c.ss);
  l.prev = take(f.pad(2 * c.sp));
  l.duration = take(v * c.sd);
  l.end_states = take(f.pad(2 * c.se));
  l.checkpoints = take(16 * c.sc);
  l.rejection_filler = take(v * c.k);
  l.num_filler = take(f.pad(2 * c.k));
  l.filler_index = take(f.pad(2 * c.sf));
  l.keyword_ends = take(8 * c.k);
  l.rejection_window = take(f.pad(2 * c.k));
  l.seeds = take(32 * c.k);
  l.end = p;
  l.size = align8(p);
  return l;
}

// U, K, Su, A (the configuration's active count), I (sum of the impostor matrix) and Lu.
struct UserModelCounts {
  u64 u, k, su, a, i, lu;
};

struct UserModelLayout {
  u64 spell_lengths, spells, association, per_user, impostor, per_impostor, update_counters,
      thresholds;
  u64 end, size;
};

inline UserModelLayout user_model_layout(const UserModelCounts& c, const Form& f = kFormV5) {
  UserModelLayout l;
  u64 p = f.user_model_head;
  auto take = [&p](u64 bytes) {
    u64 at = p;
    p += bytes;
    return at;
  };
  l.spell_lengths = take(f.pad(2 * c.u));
  l.spells = take(c.su);
  l.association = take(f.pad(2 * c.u * c.k));
  l.per_user = take(f.pad(2 * c.a));
  l.impostor = take(f.pad(2 * (c.u + 1) * c.k));
  l.per_impostor = take(f.pad(2 * c.i));
  l.update_counters = take(f.pad(2 * c.a));
  l.thresholds = take(f.value_bytes * c.a * c.lu);
  l.end = p;
  l.size = align8(p);
  return l;
}

// The counts a view's arrays hold now. The spell-area size is read as u16 (it is never negative
// in a decoded or setter-built model).
inline KeywordModelCounts keyword_model_counts(const _TBX_ModelTypeV5* v) {
  const _TBX_KeywordModelTypeV5& m = v->keyword_model;
  KeywordModelCounts c;
  c.k = v->configuration.configuration_number_keywords;
  c.s = static_cast<u16>(m.keyword_model_keyword_spells_bytes);
  c.lk = v->configuration.configuration_number_keyword_sensitivity_levels;
  c.ss = sum_u16(m.keyword_model_number_states_per_keywords, c.k);
  c.sp = sum_u16(m.keyword_model_number_prev_states_per_keywords, c.k);
  c.sd = sum_u16(m.keyword_model_number_duration_scores_per_keywords, c.k);
  c.se = sum_u16(m.keyword_model_number_end_states_per_keywords, c.k);
  c.sc = sum_u16(m.keyword_model_number_checkpoint_per_keywords, c.k);
  c.sf = sum_u16(m.keyword_model_number_filler_state_per_keyword, c.k);
  return c;
}

inline UserModelCounts user_model_counts(const _TBX_ModelTypeV5* v) {
  UserModelCounts c;
  c.u = v->configuration.configuration_number_users;
  c.k = v->configuration.configuration_number_keywords;
  c.su = v->user_model.user_model_keyword_spells_bytes;
  c.a = v->configuration.configuration_number_active_user_models;
  c.i = sum_u16(v->user_model.user_model_num_impostor_state_per_keyword, (c.u + 1) * c.k);
  c.lu = v->configuration.configuration_number_user_sensitivity_levels;
  return c;
}

inline u32 clamp_u32(u64 v) { return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<u32>(v); }

}  // namespace tbx_layout
