// Merging keyword models: the merge driver, appending a keyword, adding a pair, copying keyword
// and user physical states from one model into another, and the comparators.
//
// The merge is planned on a draft of the result (tbx_draft.h): C starts as the draft of a copy
// of A, B's keywords, users and pairs join it step by step, and the result is checked and
// installed into C once. Index values read from a model are checked before they address
// anything; a merged index that would no longer fit its field, or a result that no reader
// would accept (a duration-score index of 16384 or more, an end state past the merged states,
// a body past 1,000,000 bytes), is refused (9) before C is touched.
#include "model/edit/tbx_merge.h"

#include <cstring>
#include <vector>

#include "model/edit/tbx_draft.h"
#include "model/edit/tbx_edit_util.h"
#include "model/keyword/tbx_layout.h"
#include "model/keyword/tbx_lookup.h"

using namespace tbx_layout;
using tbx_draft::Draft;
using tbx_draft::Origin;
using tbx_draft::Run;
using tbx_edit::user_defined_bit;
using tbx_lookup::count_set;

namespace {

constexpr u64 kMaxCount = 0xFFFF;  // u16 count fields

// A value shifted by delta, when the result lies in [lo, hi].
bool shifted(i64 value, i64 delta, i64 lo, i64 hi, i64* out) {
  const i64 r = value + delta;
  if (r < lo || r > hi) return false;
  *out = r;
  return true;
}

template <typename T>
kv::le<T> le(T v) {
  kv::le<T> e{};
  e = v;
  return e;
}

// ---- Names ---------------------------------------------------------------------------------

// Stored name `index` of an area; false when the walk leaves the area before it.
bool stored_name(const tbx_lookup::NameArea& names, u64 index, tbx_lookup::StoredName* out) {
  if (index >= names.count) return false;
  bool found = false;
  const i64 r = tbx_lookup::walk_names(names, [&](u64 i, const tbx_lookup::StoredName& s) {
    if (i != index) return false;
    *out = s;
    found = true;
    return true;
  });
  return r >= 0 && found;
}

// 0 equal, 1 different, -1 a walk off an area.
int compare_names(const tbx_lookup::NameArea& n1, u64 i, const tbx_lookup::NameArea& n2, u64 j) {
  tbx_lookup::StoredName a{}, b{};
  if (!stored_name(n1, i, &a) || !stored_name(n2, j, &b)) return -1;
  return a.chars == b.chars && std::memcmp(a.text, b.text, a.chars) == 0 ? 0 : 1;
}

// ---- Sides of a comparison -------------------------------------------------------------------

// A model, or the draft of a merge's result: its arrays and counts as a view, and its physical
// states either from the view's sections or as the draft's runs.
struct Side {
  _TBX_ModelTypeV5 v;
  const std::vector<Run>* keyword_runs;
  const std::vector<Run>* user_runs;
};

Side model_side(const _TBX_ModelType* m) { return Side{m->v5, nullptr, nullptr}; }

// The draft's physical states are written with zero row padding; the draft must hold them.
Side draft_side(Draft& d) {
  std::vector<Run>* keyword = nullptr;
  std::vector<Run>* user = nullptr;
  d.keyword_states(&keyword);
  d.user_states(&user);
  return Side{d.view(), keyword, user};
}

// The per-keyword arrays that hold one u16 (or i16) per keyword, compared as raw values.
template <typename T>
bool same_entry(const T* a, u64 i, const T* b, u64 j) {
  return std::memcmp(a + i, b + j, sizeof(T)) == 0;
}

// The (user row, keyword column) of the n-th set flag of a user-major matrix of `rows` x K;
// false when there are fewer set flags.
bool nth_set_flag(const kv::le_u16* matrix, u64 rows, u64 k_count, u64 n, u64* row, u64* column) {
  u64 seen = 0;
  for (u64 r = 0; r < rows; ++r) {
    for (u64 k = 0; k < k_count; ++k) {
      if (matrix[r * k_count + k] == 0) continue;
      if (seen == n) {
        *row = r;
        *column = k;
        return true;
      }
      ++seen;
    }
  }
  return false;
}

// The first Gaussian of a physical state as the comparators read it: the Gaussian count, the
// dimension, the first row (padded to align4(dim)) and, for user states, the first weight word.
// pad_zero: the row padding reads as zero whatever the source holds (a draft's states).
struct FirstGaussian {
  u64 count, dim;
  const kv::le_i16* row;
  const kv::le_i32* weight;
  bool pad_zero;
};

// A state's first Gaussian from a section's per-state counts or from runs; 9 when the state or
// its Gaussians lie outside the section.
u32 first_gaussian(const kv::le_u32* counts, u64 n_states, u64 n_gaussians, const std::vector<Run>* runs,
                   const kv::le_i32* weights, const kv::le_i16* rows, u64 dim, u64 state, FirstGaussian* out) {
  const u64 pad = align4(dim);
  if (runs != nullptr) {
    if (state >= runs->size()) return TBX_BAD_MODEL;
    const Run& r = (*runs)[state];
    *out = {r.count, dim, r.rows + r.first * pad, r.weights == nullptr ? nullptr : r.weights + r.first, true};
    return TBX_SUCCESS;
  }
  if (state >= n_states) return TBX_BAD_MODEL;
  const u64 first = sum_u32(counts, state), count = counts[state];
  if (first + count > n_gaussians) return TBX_BAD_MODEL;
  *out = {count, dim, rows + first * pad, weights == nullptr ? nullptr : weights + first, false};
  return TBX_SUCCESS;
}

u32 keyword_first(const Side& s, u64 state, FirstGaussian* out) {
  const _TBX_KeywordPhysicalStateTypeV5& p = s.v.keyword_physical_state;
  return first_gaussian(p.keyword_physical_state_gauss_offset, p.num_keyword_physical_states,
                        p.num_keyword_physical_states_total_gaussian, s.keyword_runs, nullptr,
                        p.keyword_physical_state_inner_product_params, p.num_keyword_physical_states_dimension, state,
                        out);
}

u32 user_first(const Side& s, u64 state, FirstGaussian* out) {
  const _TBX_UserPhysicalStateTypeV5& p = s.v.user_physical_state;
  const bool runs = s.user_runs != nullptr;
  return first_gaussian(p.user_physical_state_gauss_offset, p.num_user_physical_states,
                        p.num_user_physical_states_total_gaussian, s.user_runs,
                        runs ? nullptr : p.user_physical_state_weight_gconst,
                        runs ? nullptr : p.user_physical_state_means, p.num_user_physical_states_dimension, state, out);
}

bool padding_zero(const kv::le_i16* p, u64 n) {
  for (u64 i = 0; i < n; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

// Equal when the Gaussian counts and dimensions agree and the first Gaussians have the same
// weight word (user states) and row, rounded up to a multiple of 4 values. A range that failed
// gives the out-of-range result.
u32 compare_first_gaussians(u32 range1, const FirstGaussian& a, u32 range2, const FirstGaussian& b) {
  if (range1 != TBX_SUCCESS || range2 != TBX_SUCCESS) return TBX_COMPARE_OUT_OF_RANGE;
  if (a.count != b.count || a.dim != b.dim) return TBX_COMPARE_DIFFERENT;
  if (a.count == 0) return TBX_COMPARE_EQUAL;  // no Gaussian to compare
  if (a.weight != nullptr && b.weight != nullptr && !same_entry(a.weight, 0, b.weight, 0)) {
    return TBX_COMPARE_DIFFERENT;
  }
  if (std::memcmp(a.row, b.row, a.dim * sizeof(kv::le_i16)) != 0) return TBX_COMPARE_DIFFERENT;
  const u64 pad = align4(a.dim) - a.dim;
  bool same = true;
  if (a.pad_zero && !b.pad_zero) same = padding_zero(b.row + b.dim, pad);
  if (!a.pad_zero && b.pad_zero) same = padding_zero(a.row + a.dim, pad);
  if (!a.pad_zero && !b.pad_zero) same = std::memcmp(a.row + a.dim, b.row + b.dim, pad * sizeof(kv::le_i16)) == 0;
  return same ? TBX_COMPARE_EQUAL : TBX_COMPARE_DIFFERENT;
}

u32 compare_keyword_states(const Side& m1, u64 i, const Side& m2, u64 j) {
  FirstGaussian a{}, b{};
  const u32 r1 = keyword_first(m1, i, &a), r2 = keyword_first(m2, j, &b);
  return compare_first_gaussians(r1, a, r2, b);
}

u32 compare_user_states(const Side& m1, u64 i, const Side& m2, u64 j) {
  FirstGaussian a{}, b{};
  const u32 r1 = user_first(m1, i, &a), r2 = user_first(m2, j, &b);
  return compare_first_gaussians(r1, a, r2, b);
}

u32 compare_pairs(const Side& m1, u64 a, const Side& m2, u64 b) {
  const _TBX_ModelTypeV5& v1 = m1.v;
  const _TBX_ModelTypeV5& v2 = m2.v;
  const u64 k1 = v1.configuration.configuration_number_keywords, k2 = v2.configuration.configuration_number_keywords;
  u64 user1 = 0, user2 = 0, kw = 0;
  if (a >= v1.configuration.configuration_number_active_user_models ||
      b >= v2.configuration.configuration_number_active_user_models ||
      !nth_set_flag(v1.user_model.user_model_num_user_state_per_keyword, v1.configuration.configuration_number_users,
                    k1, a, &user1, &kw) ||
      !nth_set_flag(v2.user_model.user_model_num_user_state_per_keyword, v2.configuration.configuration_number_users,
                    k2, b, &user2, &kw)) {
    return TBX_COMPARE_OUT_OF_RANGE;
  }
  const int names = compare_names(tbx_lookup::user_names(v1), user1, tbx_lookup::user_names(v2), user2);
  if (names < 0) return TBX_COMPARE_OUT_OF_RANGE;
  if (names > 0) return TBX_COMPARE_DIFFERENT;
  const u32 r = compare_user_states(m1, v1.user_model.user_model_user_physical_state_index_per_user[a], m2,
                                    v2.user_model.user_model_user_physical_state_index_per_user[b]);
  if (r != TBX_COMPARE_EQUAL) return r;
  // The pairs' impostor entries come first in the per-impostor list.
  if (a >= tbx_layout::user_model_counts(&v1).i || b >= tbx_layout::user_model_counts(&v2).i) {
    return TBX_COMPARE_OUT_OF_RANGE;
  }
  return compare_user_states(m1, v1.user_model.user_model_user_physical_state_index_per_impostor[a], m2,
                             v2.user_model.user_model_user_physical_state_index_per_impostor[b]);
}

u32 compare_keywords(const Side& m1, u64 i, const Side& m2, u64 j) {
  const _TBX_ModelTypeV5& v1 = m1.v;
  const _TBX_ModelTypeV5& v2 = m2.v;
  const _TBX_KeywordModelTypeV5& a = v1.keyword_model;
  const _TBX_KeywordModelTypeV5& b = v2.keyword_model;
  const tbx_layout::KeywordModelCounts c1 = tbx_layout::keyword_model_counts(&v1);
  const tbx_layout::KeywordModelCounts c2 = tbx_layout::keyword_model_counts(&v2);
  if (i >= c1.k || j >= c2.k) return TBX_COMPARE_OUT_OF_RANGE;

  const int names = compare_names(tbx_lookup::keyword_names(v1), i, tbx_lookup::keyword_names(v2), j);
  if (names < 0) return TBX_COMPARE_OUT_OF_RANGE;
  if (names > 0) return TBX_COMPARE_DIFFERENT;
  if (user_defined_bit(a.keyword_model_user_defined_keyword_bit_flags, i) !=
      user_defined_bit(b.keyword_model_user_defined_keyword_bit_flags, j)) {
    return TBX_COMPARE_DIFFERENT;
  }
  if (!same_entry(a.keyword_model_minimum_decision_lengths, i, b.keyword_model_minimum_decision_lengths, j) ||
      !same_entry(a.keyword_model_maximum_decision_lengths, i, b.keyword_model_maximum_decision_lengths, j) ||
      !same_entry(a.keyword_model_locale_id_per_keywords, i, b.keyword_model_locale_id_per_keywords, j) ||
      c1.lk != c2.lk ||
      std::memcmp(a.keyword_model_keyword_thresholds + i * c1.lk, b.keyword_model_keyword_thresholds + j * c2.lk,
                  c1.lk * sizeof(kv::le_i16)) != 0 ||
      !same_entry(a.keyword_model_rejection_confidence_thresholds, i, b.keyword_model_rejection_confidence_thresholds,
                  j) ||
      !same_entry(a.keyword_model_number_states_per_keywords, i, b.keyword_model_number_states_per_keywords, j) ||
      !same_entry(a.keyword_model_number_prev_states_per_keywords, i, b.keyword_model_number_prev_states_per_keywords,
                  j) ||
      !same_entry(a.keyword_model_number_duration_scores_per_keywords, i,
                  b.keyword_model_number_duration_scores_per_keywords, j) ||
      !same_entry(a.keyword_model_number_end_states_per_keywords, i, b.keyword_model_number_end_states_per_keywords,
                  j) ||
      !same_entry(a.keyword_model_number_checkpoint_per_keywords, i, b.keyword_model_number_checkpoint_per_keywords,
                  j)) {
    return TBX_COMPARE_DIFFERENT;
  }

  // States, in keyword order; indexes are compared relative to each keyword's first state.
  const i64 s1 = static_cast<i64>(sum_u16(a.keyword_model_number_states_per_keywords, i));
  const i64 s2 = static_cast<i64>(sum_u16(b.keyword_model_number_states_per_keywords, j));
  const u64 n = a.keyword_model_number_states_per_keywords[i];
  for (u64 t = 0; t < n; ++t) {
    const _TBX_KeywordStateTypeV5& r1 = a.keyword_model_states_per_keywords[static_cast<u64>(s1) + t];
    const _TBX_KeywordStateTypeV5& r2 = b.keyword_model_states_per_keywords[static_cast<u64>(s2) + t];
    const u32 r = compare_keyword_states(m1, r1.physical_state, m2, r2.physical_state);
    if (r != TBX_COMPARE_EQUAL) return r;
    if (r1.maximum_duration != r2.maximum_duration || r1.minimum_duration != r2.minimum_duration) {
      return TBX_COMPARE_DIFFERENT;
    }
    const u64 d1 = r1.first_duration_score, d2 = r2.first_duration_score;
    if (d1 >= c1.sd || d2 >= c2.sd) return TBX_COMPARE_OUT_OF_RANGE;
    if (!same_entry(a.keyword_model_duration_scores, d1, b.keyword_model_duration_scores, d2)) {
      return TBX_COMPARE_DIFFERENT;
    }
    const i64 p1 = r1.predecessor, p2 = r2.predecessor;
    if (p1 < 0 && p2 < 0) {
      // Groups: only their sizes are compared.
      if (static_cast<u64>(-p1) >= c1.sp || static_cast<u64>(-p2) >= c2.sp) return TBX_COMPARE_OUT_OF_RANGE;
      if (!same_entry(a.keyword_model_prev_states_per_keywords, static_cast<u64>(-p1),
                      b.keyword_model_prev_states_per_keywords, static_cast<u64>(-p2))) {
        return TBX_COMPARE_DIFFERENT;
      }
    } else if (p1 < 0 || p2 < 0 || p1 - s1 != p2 - s2) {
      return TBX_COMPARE_DIFFERENT;
    }
  }
  const u64 e1 = sum_u16(a.keyword_model_number_end_states_per_keywords, i);
  const u64 e2 = sum_u16(b.keyword_model_number_end_states_per_keywords, j);
  for (u64 t = 0; t < a.keyword_model_number_end_states_per_keywords[i]; ++t) {
    if (a.keyword_model_end_states[e1 + t] - s1 != b.keyword_model_end_states[e2 + t] - s2) {
      return TBX_COMPARE_DIFFERENT;
    }
  }
  // Checkpoints: the state (field 0) relative to the keyword, fields 1 to 5 as they are; fields
  // 6 and 7 are not compared.
  const u64 k1 = sum_u16(a.keyword_model_number_checkpoint_per_keywords, i);
  const u64 k2 = sum_u16(b.keyword_model_number_checkpoint_per_keywords, j);
  for (u64 t = 0; t < a.keyword_model_number_checkpoint_per_keywords[i]; ++t) {
    const _TBX_CheckpointTypeV5& x = a.keyword_model_checkpoints[k1 + t];
    const _TBX_CheckpointTypeV5& y = b.keyword_model_checkpoints[k2 + t];
    if (x.state - s1 != y.state - s2 || std::memcmp(x.carried, y.carried, 10) != 0) return TBX_COMPARE_DIFFERENT;
  }
  if (!same_entry(a.keyword_model_rejection_filler_thresholds, i, b.keyword_model_rejection_filler_thresholds, j) ||
      !same_entry(a.keyword_model_number_filler_state_per_keyword, i, b.keyword_model_number_filler_state_per_keyword,
                  j)) {
    return TBX_COMPARE_DIFFERENT;
  }
  const u64 f1 = sum_u16(a.keyword_model_number_filler_state_per_keyword, i);
  const u64 f2 = sum_u16(b.keyword_model_number_filler_state_per_keyword, j);
  for (u64 t = 0; t < a.keyword_model_number_filler_state_per_keyword[i]; ++t) {
    if (f1 + t >= c1.sf || f2 + t >= c2.sf) return TBX_COMPARE_OUT_OF_RANGE;
    const u32 r = compare_keyword_states(m1, a.keyword_model_number_physical_states_index_for_filler[f1 + t], m2,
                                         b.keyword_model_number_physical_states_index_for_filler[f2 + t]);
    if (r != TBX_COMPARE_EQUAL) return r;
  }
  if (!same_entry(a.keyword_model_keyword_ends_per_keywords, i, b.keyword_model_keyword_ends_per_keywords, j) ||
      !same_entry(a.keyword_model_user_threshold_seeds_per_keywords, i,
                  b.keyword_model_user_threshold_seeds_per_keywords, j) ||
      !same_entry(a.keyword_model_rejection_window_size, i, b.keyword_model_rejection_window_size, j)) {
    return TBX_COMPARE_DIFFERENT;
  }
  return TBX_COMPARE_EQUAL;
}

}  // namespace

extern "C" {

// ---- Comparators -----------------------------------------------------------------------------

u32 tbx_model_inner_physical_state_comparator_v5(const _TBX_ModelType* m1, u16 i, const _TBX_ModelType* m2, u16 j) {
  return compare_keyword_states(model_side(m1), i, model_side(m2), j);
}

u32 tbx_model_physical_state_comparator_v5(const _TBX_ModelType* m1, u16 i, const _TBX_ModelType* m2, u16 j) {
  return compare_user_states(model_side(m1), i, model_side(m2), j);
}

u32 tbx_model_active_user_comparator_v5(const _TBX_ModelType* m1, u16 a, const _TBX_ModelType* m2, u16 b) {
  return compare_pairs(model_side(m1), a, model_side(m2), b);
}

u32 tbx_model_keyword_comparator_v5(const _TBX_ModelType* m1, u16 i, const _TBX_ModelType* m2, u16 j) {
  return compare_keywords(model_side(m1), i, model_side(m2), j);
}

}  // extern "C"

// ---- Steps on the draft ------------------------------------------------------------------------

namespace tbx_draft {

u32 Draft::add_pair(u64 kc, u64 uc, const Origin& b, u64 b_active) {
  const _TBX_ModelTypeV5& bv = b.v;
  const u64 lu = config.configuration_number_user_sensitivity_levels;
  if (kc >= k() || uc >= u() || b_active >= bv.configuration.configuration_number_active_user_models) {
    return TBX_OUT_OF_RANGE;
  }
  // B's threshold row is read with C's level count.
  if (lu != bv.configuration.configuration_number_user_sensitivity_levels) return TBX_FAILURE;
  const u64 p = uc * k() + kc;
  u64 a = 0;
  u32 rc = pair_slot(p, &a);
  if (rc != TBX_SUCCESS) return rc;
  if (b_active >= user_model_counts(&bv).i) return TBX_BAD_MODEL;

  // Copies of the pair's user and impostor GMMs, after the states of the keywords up to kc.
  if (user_dim != bv.user_physical_state.num_user_physical_states_dimension) return TBX_FAILURE;
  Run user{}, impostor{};
  if ((rc = b.user_run(bv.user_model.user_model_user_physical_state_index_per_user[b_active], &user)) != TBX_SUCCESS ||
      (rc = b.user_run(bv.user_model.user_model_user_physical_state_index_per_impostor[b_active], &impostor)) !=
          TBX_SUCCESS) {
    return rc;
  }
  u16 x = 0;
  if ((rc = insert_user_states(kc, user, impostor, &x)) != TBX_SUCCESS) return rc;
  activate_pair(p, a, x, static_cast<u16>(x + 1), bv.user_model.user_model_update_counters + b_active,
                bv.user_model.user_model_thresholds + b_active * lu);
  return TBX_SUCCESS;
}

u32 Draft::append_keyword(const Origin& b, u64 j) {
  const _TBX_ModelTypeV5& bv = b.v;
  const _TBX_KeywordModelTypeV5& bk = bv.keyword_model;
  KeywordArrays& kw = keywords();
  UserArrays& us = users();
  const KeywordModelCounts bc = keyword_model_counts(&bv);
  const u64 k = this->k(), lk = config.configuration_number_keyword_sensitivity_levels;
  if (j >= bc.k) return TBX_OUT_OF_RANGE;
  if (header_.header_feature_kind != bv.header.header_feature_kind || lk != bc.lk ||
      config.configuration_forgetting_factor != bv.configuration.configuration_forgetting_factor ||
      source_->keyword_model.keyword_model_check_point_unit_frame_length !=
          bk.keyword_model_check_point_unit_frame_length) {
    return TBX_FAILURE;
  }
  if (k + 1 > kMaxCount) return TBX_COUNT_MISMATCH;
  if (bv.configuration.configuration_max_smm_buffer_size > config.configuration_max_smm_buffer_size) {
    config.configuration_max_smm_buffer_size = bv.configuration.configuration_max_smm_buffer_size;
  }
  if (user_defined_bit(bk.keyword_model_user_defined_keyword_bit_flags, j) && k < 64) flags |= u64{1} << k;

  // Per-keyword arrays: B's entry j after C's entries.
  kw.minimum.push_back(bk.keyword_model_minimum_decision_lengths[j]);
  kw.maximum.push_back(bk.keyword_model_maximum_decision_lengths[j]);
  kw.locale.push_back(bk.keyword_model_locale_id_per_keywords[j]);
  kw.rejection_confidence.push_back(bk.keyword_model_rejection_confidence_thresholds[j]);
  kw.num_states.push_back(bk.keyword_model_number_states_per_keywords[j]);
  kw.num_prev.push_back(bk.keyword_model_number_prev_states_per_keywords[j]);
  kw.num_durations.push_back(bk.keyword_model_number_duration_scores_per_keywords[j]);
  kw.num_ends.push_back(bk.keyword_model_number_end_states_per_keywords[j]);
  kw.num_checkpoints.push_back(bk.keyword_model_number_checkpoint_per_keywords[j]);
  kw.rejection_filler.push_back(bk.keyword_model_rejection_filler_thresholds[j]);
  kw.num_fillers.push_back(bk.keyword_model_number_filler_state_per_keyword[j]);
  kw.ends.push_back(bk.keyword_model_keyword_ends_per_keywords[j]);
  kw.seeds.push_back(bk.keyword_model_user_threshold_seeds_per_keywords[j]);
  kw.window.push_back(bk.keyword_model_rejection_window_size[j]);
  const kv::le_i16* row = bk.keyword_model_keyword_thresholds + j * bc.lk;
  kw.thresholds.insert(kw.thresholds.end(), row, row + bc.lk);

  // Names: C's names proper, then B's name j with its NUL.
  const tbx_lookup::NameArea c_names = kw.names.view();
  const i64 c_name_bytes = tbx_lookup::names_bytes(c_names);
  tbx_lookup::StoredName name{};
  if (c_name_bytes < 0 || !stored_name(tbx_lookup::keyword_names(bv), j, &name)) return TBX_BAD_MODEL;
  std::vector<char> text(c_names.area, c_names.area + c_name_bytes);
  text.insert(text.end(), name.text, name.text + name.chars);
  text.push_back('\0');
  u32 rc = kw.names.assign(text.data(), text.size(), k + 1, 0x7FFF);
  if (rc != TBX_SUCCESS) return rc;

  // Keyword j's blocks in B.
  const u64 sj = sum_u16(bk.keyword_model_number_states_per_keywords, j);
  const u64 nj = bk.keyword_model_number_states_per_keywords[j];
  const u64 pj = sum_u16(bk.keyword_model_number_prev_states_per_keywords, j);
  const u64 npj = bk.keyword_model_number_prev_states_per_keywords[j];
  const u64 dj = sum_u16(bk.keyword_model_number_duration_scores_per_keywords, j);
  const u64 ndj = bk.keyword_model_number_duration_scores_per_keywords[j];
  const u64 ej = sum_u16(bk.keyword_model_number_end_states_per_keywords, j);
  const u64 nej = bk.keyword_model_number_end_states_per_keywords[j];
  const u64 cj = sum_u16(bk.keyword_model_number_checkpoint_per_keywords, j);
  const u64 ncj = bk.keyword_model_number_checkpoint_per_keywords[j];
  const u64 ss = kw.states.size(), sp = kw.prev.size(), sd = kw.durations.size();
  const u64 se = kw.end_states.size(), sc = kw.checkpoints.size();
  // The format's totals are 16-bit: a larger merged model could not be read back.
  if (ss + nj > kMaxCount || sp + npj > kMaxCount || sd + ndj > kMaxCount || se + nej > kMaxCount ||
      sc + ncj > kMaxCount) {
    return TBX_COUNT_MISMATCH;
  }
  const i64 state_delta = static_cast<i64>(ss) - static_cast<i64>(sj);
  const i64 group_delta = static_cast<i64>(sp) - static_cast<i64>(pj);
  const i64 score_delta = static_cast<i64>(sd) - static_cast<i64>(dj);
  const i64 last_state = static_cast<i64>(ss + nj);  // end states and checkpoints may name it

  // Appends a copy of B's keyword physical state (the dimensions must agree).
  auto copy_keyword_state = [&](u64 state, u16* index) -> u32 {
    if (keyword_dim != bv.keyword_physical_state.num_keyword_physical_states_dimension) return TBX_FAILURE;
    Run run{};
    const u32 r = b.keyword_run(state, &run);
    return r != TBX_SUCCESS ? r : append_keyword_state(run, index);
  };

  // States. Each keyword physical state of B that the keyword uses is copied once, in order of
  // first use; first_copy[p] is 1 + its index in C.
  const u64 nk_b = bv.keyword_physical_state.num_keyword_physical_states;
  std::vector<u32> first_copy(nk_b, 0);
  for (u64 t = 0; t < nj; ++t) {
    _TBX_KeywordStateTypeV5 r = bk.keyword_model_states_per_keywords[sj + t];
    const u16 ps = r.physical_state;
    if (ps >= nk_b) return TBX_BAD_MODEL;
    if (first_copy[ps] == 0) {
      u16 copied = 0;
      if ((rc = copy_keyword_state(ps, &copied)) != TBX_SUCCESS) return rc;
      first_copy[ps] = 1u + copied;
    }
    r.physical_state = static_cast<u16>(first_copy[ps] - 1);
    const i64 pred = r.predecessor;
    i64 moved = 0;
    if (pred >= 0 ? !shifted(pred, state_delta, 0, 0x7FFF, &moved)
                  : !shifted(pred, -group_delta, -0x8000, -1, &moved)) {
      return TBX_BAD_MODEL;
    }
    r.predecessor = static_cast<i16>(moved);
    if (!shifted(r.first_duration_score, score_delta, 0, TBX_MAX_DURATION_SCORE_INDEX - 1, &moved)) {
      return TBX_BAD_MODEL;
    }
    r.first_duration_score = static_cast<u16>(moved);
    kw.states.push_back(r);
  }

  // Previous-state list: B's block, walked group by group; the indexes move with the states.
  const kv::le_i16* b_prev = bk.keyword_model_prev_states_per_keywords + pj;
  kw.prev.insert(kw.prev.end(), b_prev, b_prev + npj);
  for (u64 at = 0; at < npj;) {
    const i64 count = kw.prev[sp + at];
    if (count < 0 || at + static_cast<u64>(count) >= npj) return TBX_BAD_MODEL;
    for (u64 q = 1; q <= static_cast<u64>(count); ++q) {
      i64 moved = 0;
      if (!shifted(kw.prev[sp + at + q], state_delta, 0, 0x7FFF, &moved)) return TBX_BAD_MODEL;
      kw.prev[sp + at + q] = static_cast<i16>(moved);
    }
    at += static_cast<u64>(count) + 1;
  }

  // Duration scores as they are; end states and checkpoint states move with the states.
  const kv::le_i16* b_scores = bk.keyword_model_duration_scores + dj;
  kw.durations.insert(kw.durations.end(), b_scores, b_scores + ndj);
  for (u64 t = 0; t < nej; ++t) {
    i64 moved = 0;
    if (!shifted(bk.keyword_model_end_states[ej + t], state_delta, 0, last_state, &moved)) return TBX_BAD_MODEL;
    kw.end_states.push_back(le<u16>(static_cast<u16>(moved)));
  }
  for (u64 t = 0; t < ncj; ++t) {
    _TBX_CheckpointTypeV5 cpt = bk.keyword_model_checkpoints[cj + t];
    i64 moved = 0;
    if (!shifted(cpt.state, state_delta, 0, last_state, &moved)) return TBX_BAD_MODEL;
    cpt.state = static_cast<u16>(moved);
    kw.checkpoints.push_back(cpt);
  }

  // Filler: a copy of its keyword physical state of its own.
  if (j >= bc.sf) return TBX_BAD_MODEL;
  u16 filler_state = 0;
  if ((rc = copy_keyword_state(bk.keyword_model_number_physical_states_index_for_filler[j], &filler_state)) !=
      TBX_SUCCESS) {
    return rc;
  }
  kw.fillers.push_back(le<u16>(filler_state));

  // Matrices widened by a column: zero, except B's UBM flag of keyword j in the UBM row.
  const u64 u_count = u();
  const u64 ubm_entry = u64{bv.configuration.configuration_number_users} * bc.k + j;
  const bool has_ubm = bv.user_model.user_model_num_impostor_state_per_keyword[ubm_entry] != 0;
  auto widen = [&](std::vector<kv::le_u16>& m, u64 rows, bool ubm_row) {
    std::vector<kv::le_u16> out;
    out.reserve(rows * (k + 1));
    for (u64 r = 0; r < rows; ++r) {
      out.insert(out.end(), m.begin() + static_cast<std::ptrdiff_t>(r * k),
                 m.begin() + static_cast<std::ptrdiff_t>((r + 1) * k));
      out.push_back(le<u16>(static_cast<u16>(ubm_row && r == rows - 1 && has_ubm ? 1 : 0)));
    }
    m = std::move(out);
  };
  widen(us.association, u_count, false);
  widen(us.impostor, u_count + 1, true);

  // UBM: a copy of B's UBM state appended to C's user states; its index ends C's per-impostor list.
  if (has_ubm) {
    const u64 r = count_set(bv.user_model.user_model_num_impostor_state_per_keyword, ubm_entry);
    if (user_dim != bv.user_physical_state.num_user_physical_states_dimension) return TBX_FAILURE;
    Run run{};
    u16 ubm = 0;
    if ((rc = b.user_run(bv.user_model.user_model_user_physical_state_index_per_impostor[r], &run)) != TBX_SUCCESS ||
        (rc = append_user_state(run, &ubm)) != TBX_SUCCESS) {
      return rc;
    }
    us.per_impostor.push_back(le<u16>(ubm));
    mark(TBX_ID_PER_IMPOSTOR_STATES);
  }
  config.configuration_number_keywords = static_cast<u16>(k + 1);
  return TBX_SUCCESS;
}

}  // namespace tbx_draft

namespace {

// Appends a copy of B's keyword (user) physical state to C; 1 when the dimensions differ.
u32 copy_state(bool keyword, _TBX_ModelType* c, const _TBX_ModelType* b, u16 state, u16* out) {
  if (out == nullptr) return TBX_NULL_ARGUMENT;
  const u64 dc = keyword ? c->v5.keyword_physical_state.num_keyword_physical_states_dimension
                         : c->v5.user_physical_state.num_user_physical_states_dimension;
  const u64 db = keyword ? b->v5.keyword_physical_state.num_keyword_physical_states_dimension
                         : b->v5.user_physical_state.num_user_physical_states_dimension;
  if (dc != db) return TBX_FAILURE;
  return tbx_draft::edit(c, [&](Draft& d) {
    const Origin origin(b->v5);
    Run run{};
    const u32 rc = keyword ? origin.keyword_run(state, &run) : origin.user_run(state, &run);
    return rc != TBX_SUCCESS ? rc : d.append_state(keyword, run, out);
  });
}

}  // namespace

extern "C" {

// ---- Building blocks, each a one-step edit of C --------------------------------------------

u32 tbx_model_merge_inner_physical_state_v5(_TBX_ModelType* c, const _TBX_ModelType* b, u16 state, u16* out) {
  return copy_state(true, c, b, state, out);
}

u32 tbx_model_merge_physical_state_v5(_TBX_ModelType* c, const _TBX_ModelType* b, u16 state, u16* out) {
  return copy_state(false, c, b, state, out);
}

u32 tbx_model_update_user_physical_states_v5(_TBX_ModelType* c, u16 i, const _TBX_ModelType* b, u16 j) {
  const _TBX_UserPhysicalStateTypeV5& cs = c->v5.user_physical_state;
  const _TBX_UserPhysicalStateTypeV5& bs = b->v5.user_physical_state;
  if (i >= cs.num_user_physical_states || j >= bs.num_user_physical_states) return TBX_OUT_OF_RANGE;
  if (cs.num_user_physical_states_dimension != bs.num_user_physical_states_dimension) return TBX_FAILURE;
  return tbx_draft::edit(c, [&](Draft& d) -> u32 {
    std::vector<Run>* runs = nullptr;
    Run from{};
    u32 rc = d.user_states(&runs);
    if (rc == TBX_SUCCESS) rc = Origin(b->v5).user_run(j, &from);
    if (rc != TBX_SUCCESS) return rc;
    // C's count of state i is taken from B's state j on; it must stay inside B's Gaussians.
    Run& target = (*runs)[i];
    if (from.first + target.count > bs.num_user_physical_states_total_gaussian) return TBX_BAD_MODEL;
    target = Run{from.weights, from.rows, from.invvar, from.first, target.count};
    d.mark(TBX_ID_USER_GAUSS_COUNTS);
    return TBX_SUCCESS;
  });
}

u32 tbx_model_insert_user_physical_state_v5(_TBX_ModelType* c, u16 kc, const _TBX_ModelType* b, u16 su, u16 si,
                                            u16* out_user, u16* out_impostor) {
  if (out_user == nullptr || out_impostor == nullptr) return TBX_NULL_ARGUMENT;
  if (kc >= c->v5.configuration.configuration_number_keywords) return TBX_OUT_OF_RANGE;
  if (c->v5.user_physical_state.num_user_physical_states_dimension !=
      b->v5.user_physical_state.num_user_physical_states_dimension) {
    return TBX_FAILURE;
  }
  return tbx_draft::edit(c, [&](Draft& d) -> u32 {
    const Origin origin(b->v5);
    Run user{}, impostor{};
    u32 rc = origin.user_run(su, &user);
    if (rc == TBX_SUCCESS) rc = origin.user_run(si, &impostor);
    u16 x = 0;
    if (rc == TBX_SUCCESS) rc = d.insert_user_states(kc, user, impostor, &x);
    if (rc != TBX_SUCCESS) return rc;
    *out_user = x;
    *out_impostor = static_cast<u16>(x + 1);
    return TBX_SUCCESS;
  });
}

u32 tbx_model_merge_active_user_v5(_TBX_ModelType* c, u16 kc, u16 uc, const _TBX_ModelType* b, u16 b_active) {
  return tbx_draft::edit(c, [&](Draft& d) { return d.add_pair(kc, uc, Origin(b->v5), b_active); });
}

u32 tbx_model_merge_keyword_v5(_TBX_ModelType* c, const _TBX_ModelType* b, u16 j) {
  return tbx_draft::edit(c, [&](Draft& d) { return d.append_keyword(Origin(b->v5), j); });
}

// ---- The merge -------------------------------------------------------------------------------

u32 tbx_model_global_header_merger(const _TBX_GlobalHeaderType* a, const _TBX_GlobalHeaderType* b,
                                   _TBX_GlobalHeaderType* c) {
  if (a == nullptr || b == nullptr || c == nullptr) return TBX_NULL_ARGUMENT;
  if (a->global_header_model_version != b->global_header_model_version) return TBX_FAILURE;
  c->global_header_model_version = a->global_header_model_version;
  return TBX_SUCCESS;
}

u32 tbx_model_merger(const _TBX_ModelType* a, const _TBX_ModelType* b, _TBX_ModelType* c) {
  if (a == nullptr || b == nullptr || c == nullptr) return TBX_NULL_ARGUMENT;
  if (a->global_header_model_version != b->global_header_model_version) return TBX_FAILURE;
  c->global_header_model_version = a->global_header_model_version;
  if (c->global_header_model_version != 5) return TBX_FAILURE;
  return tbx_model_merger_v5(a, b, c);
}

}  // extern "C"

namespace {

// B's keyword j and user u found by name in C's view: the first failing lookup's code (12 when C
// lacks the keyword, 13 when it lacks the user), else 0 with both indexes.
u32 find_pair_names(const _TBX_ModelTypeV5& c, const _TBX_ModelType* b, u64 j, u64 u, u16* kc, u16* uc) {
  char keyword[tbx_lookup::kNameBufferBytes];
  char user[tbx_lookup::kNameBufferBytes];
  u32 rc = tbx_model_get_keyword_spell_v5(b, static_cast<i16>(j), keyword);
  if (rc == TBX_SUCCESS) rc = tbx_model_get_user_spell_v5(b, static_cast<i16>(u), user);
  if (rc == TBX_SUCCESS) rc = tbx_lookup::keyword_index(c, keyword, kc);
  if (rc == TBX_SUCCESS) rc = tbx_lookup::user_index(c, user, uc);
  return rc;
}

bool column_has_pair(const kv::le_u16* matrix, u64 rows, u64 k_count, u64 k) {
  for (u64 r = 0; r < rows; ++r) {
    if (matrix[r * k_count + k] != 0) return true;
  }
  return false;
}

// The merge's steps on the draft of C (a copy of A): 0 when something was merged, else the
// first failing step's code or 19.
u32 merge_into(Draft& c, const _TBX_ModelType* a, const _TBX_ModelType* b) {
  const _TBX_ModelTypeV5& bv = b->v5;
  const Origin origin(bv);
  const u64 ka = a->v5.configuration.configuration_number_keywords;
  const u64 kb = bv.configuration.configuration_number_keywords;
  const u64 ub = bv.configuration.configuration_number_users;
  const kv::le_u16* b_association = bv.user_model.user_model_num_user_state_per_keyword;
  const Side b_side = model_side(b);
  char user[tbx_lookup::kNameBufferBytes];
  bool merged = false;
  u32 rc;

  // Keywords: each of B's keywords is compared with the keywords that came from A.
  for (u64 j = 0; j < kb; ++j) {
    bool matched = false;
    u64 i = 0;
    {
      const Side c_side = draft_side(c);
      for (; i < ka; ++i) {
        const u32 r = compare_keywords(c_side, i, b_side, j);
        if (r == TBX_COMPARE_OUT_OF_RANGE) return TBX_FAILURE;
        if (r == TBX_COMPARE_EQUAL) {
          matched = true;
          break;
        }
        if (compare_names(tbx_lookup::keyword_names(c_side.v), i, tbx_lookup::keyword_names(bv), j) == 0) {
          return TBX_MERGE_CONFLICT;
        }
      }
    }
    if (!matched) {
      if ((rc = c.append_keyword(origin, j)) != TBX_SUCCESS) return rc;
      merged = true;
      continue;
    }
    // A keyword both have: its pairs join later, when both keywords have pairs and no user of
    // B's pairs already has the pair in C.
    const _TBX_ModelTypeV5 cv = c.view();
    const u64 kc_count = cv.configuration.configuration_number_keywords;
    const u64 uc_count = cv.configuration.configuration_number_users;
    const kv::le_u16* c_association = cv.user_model.user_model_num_user_state_per_keyword;
    if (a->v5.configuration.configuration_number_users < 1 || !column_has_pair(c_association, uc_count, kc_count, i) ||
        ub < 1 || !column_has_pair(b_association, ub, kb, j)) {
      return TBX_NOTHING_TO_MERGE;
    }
    for (u64 u = 0; u < ub; ++u) {
      if (b_association[u * kb + j] == 0) continue;
      u16 kc = 0, uc = 0;
      rc = find_pair_names(cv, b, j, u, &kc, &uc);
      if (rc == TBX_USER_NOT_FOUND) continue;
      if (rc != TBX_SUCCESS) return rc;
      if (c_association[static_cast<u64>(uc) * kc_count + kc] != 0) return TBX_PAIR_ACTIVE;
    }
  }

  // Users of B that C does not have yet.
  for (u64 u = 0; u < ub; ++u) {
    if ((rc = tbx_model_get_user_spell_v5(b, static_cast<i16>(u), user)) != TBX_SUCCESS) return rc;
    rc = c.register_user(user);
    if (rc == TBX_USER_EXISTS) continue;
    if (rc != TBX_SUCCESS) return rc;
    merged = true;
  }
  if (ub < 1) return merged ? TBX_SUCCESS : TBX_NOTHING_TO_MERGE;

  // Pairs of B, in B's active order.
  u64 b_active = 0;
  for (u64 u = 0; u < ub; ++u) {
    for (u64 j = 0; j < kb; ++j) {
      if (b_association[u * kb + j] == 0) continue;
      u16 kc = 0, uc = 0, c_active = 0;
      {
        const Side c_side = draft_side(c);
        if ((rc = find_pair_names(c_side.v, b, j, u, &kc, &uc)) != TBX_SUCCESS) return rc;
        rc = tbx_lookup::active_user_index(c_side.v, static_cast<i16>(kc), static_cast<i16>(uc), &c_active);
        if (rc == TBX_SUCCESS && compare_pairs(c_side, c_active, b_side, b_active) != TBX_COMPARE_EQUAL) {
          return TBX_PAIR_ACTIVE;
        }
      }
      if (rc == TBX_PAIR_NOT_ACTIVE) {
        if ((rc = c.add_pair(kc, uc, origin, b_active)) != TBX_SUCCESS) return rc;
        merged = true;
      } else if (rc != TBX_SUCCESS) {
        return rc;
      }
      ++b_active;
    }
  }
  return merged ? TBX_SUCCESS : TBX_NOTHING_TO_MERGE;
}

}  // namespace

extern "C" {

u32 tbx_model_merger_v5(const _TBX_ModelType* a, const _TBX_ModelType* b, _TBX_ModelType* c) {
  if (a == nullptr || b == nullptr || c == nullptr) return TBX_NULL_ARGUMENT;
  if (a->global_header_model_version != 5 || b->global_header_model_version != 5 ||
      c->global_header_model_version != 5) {
    return TBX_WRONG_VERSION;
  }
  if (tbx_edit::is_ensemble(a) || tbx_edit::is_ensemble(b)) return TBX_BAD_MODEL;
  // C is the draft of a copy of A until the whole merge has succeeded.
  return tbx_draft::guarded([&] {
    Draft draft(a, c);
    u32 rc = draft.start_copy();
    if (rc == TBX_SUCCESS) rc = merge_into(draft, a, b);
    return rc != TBX_SUCCESS ? rc : draft.install();
  });
}

}  // extern "C"
