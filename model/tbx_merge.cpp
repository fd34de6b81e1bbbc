// Merging keyword models: the merge driver, appending a keyword, adding a pair, and copying
// keyword and user physical states from one model into another.
//
// Every new array is built in a block on C's allocation list and installed through the setters
// by id, in an order in which each setter's count check sees the new counts. Index values read
// from a model are checked before they address anything; a merged index that would no longer
// fit its field is refused as well (9), so a merge never writes a model whose references wrap.
#include "model/tbx_merge.h"

#include <cstring>

#include "model/tbx_assigner.h"
#include "model/tbx_edit_util.h"
#include "model/tbx_layout.h"
#include "model/tbx_lookup.h"

using tbx_layout::align4;
using tbx_layout::copy_bytes;
using tbx_layout::sum_u16;
using tbx_layout::sum_u32;

namespace {

// The limit itself is allowed, since the checks below refuse only what is greater: a model may
// grow to 65535 entries, and the last index is then 65534.
constexpr u64 kMaxCount = 0xFFFF;  // u16 count fields

using tbx_edit::append_one;
using tbx_edit::append_run;
using tbx_edit::insert_run;
using tbx_edit::new_array;
using tbx_edit::SetterRun;
using tbx_edit::user_defined_bit;
using tbx_lookup::count_set;

// A value shifted by delta, when the result lies in [lo, hi].
bool shifted(i64 value, i64 delta, i64 lo, i64 hi, i64* out) {
  // The sum is formed in 64 bits, so adding two 16-bit quantities cannot wrap before the range
  // test. *out keeps its old value on failure. Example: value 14 with delta 28 gives 42, which
  // fits a field limited to 0x7FFF.
  const i64 r = value + delta;
  if (r < lo || r > hi) return false;
  *out = r;
  return true;
}

// A little-endian element holding v.
template <typename T>
kv::le<T> le(T v) {
  kv::le<T> e{};
  e = v;
  return e;
}

// ---- Gaussians -----------------------------------------------------------------------------

// A run of `count` Gaussians of a physical-state section, from Gaussian `first` on.
struct GaussianRun {
  // The pointers address the start of a section's arrays, not the start of the run; readers add
  // `first` themselves. Fields marked for the other kind of state are null and must not be read.
  const kv::le_i32* weights;  // user states only
  const kv::le_i16* means;    // keyword states: the parameter rows
  const kv::le_i16* invvar;   // user states only
  // Both are in Gaussians, not in array values. A run with count 0 is allowed and contributes
  // nothing, as happens when a state is inserted at the very front or end.
  u64 first, count;
};

// Copies the runs' rows (padded to align4(dim) in the source) as compact rows of dim values.
void gather_rows(kv::le_i16* dst, const GaussianRun* runs, u64 n_runs, u64 dim, bool invvar) {
  // Source and destination have different strides: with dim 13 the source rows are 16 values apart
  // and the written rows 13 apart, so Gaussian 2 is read from value 32 and lands at value 26 of
  // the output.
  const u64 pad = align4(dim);
  for (u64 r = 0; r < n_runs; ++r) {
    const kv::le_i16* rows = invvar ? runs[r].invvar : runs[r].means;
    for (u64 g = 0; g < runs[r].count; ++g) {
      // Only the dim real values are taken; the padding of the source row stays behind. The
      // destination must hold run_total * dim values.
      copy_bytes(dst, rows + (runs[r].first + g) * pad, dim * sizeof(kv::le_i16));
      dst += dim;
    }
  }
}

// Summed in 64 bits so that the caller's comparison with kMaxCount sees the true total and not one
// already cut to 16 bits.
u64 run_total(const GaussianRun* runs, u64 n_runs) {
  u64 total = 0;
  for (u64 r = 0; r < n_runs; ++r) total += runs[r].count;
  return total;
}

// A physical state's first Gaussian and Gaussian count, from a section's per-state counts; 9 when
// the state or its Gaussians lie outside the section.
u32 state_range(const kv::le_u32* counts, u64 n_states, u64 n_gaussians, u64 state, u64* first, u64* count) {
  // This test has to come before the sum, because the sum reads the counts of the states ahead of
  // `state` and the next step reads the state's own count.
  if (state >= n_states) return TBX_BAD_MODEL;
  *first = sum_u32(counts, state);
  *count = counts[state];
  // With counts {2, 3, 1}, state 1 starts at Gaussian 2 and has 3 of them, so the section must
  // hold at least 5. The outputs are already written when this test fails, so a caller may use
  // them only after checking the result.
  if (*first + *count > n_gaussians) return TBX_BAD_MODEL;
  return TBX_SUCCESS;
}

// The array passed as counts holds one Gaussian count per state, whatever its name suggests; a
// state's start is found by summing the entries ahead of it.
u32 keyword_state_range(const _TBX_KeywordPhysicalStateTypeV5& s, u64 state, u64* first, u64* count) {
  return state_range(s.keyword_physical_state_gauss_offset, s.num_keyword_physical_states,
                     s.num_keyword_physical_states_total_gaussian, state, first, count);
}

u32 user_state_range(const _TBX_UserPhysicalStateTypeV5& s, u64 state, u64* first, u64* count) {
  return state_range(s.user_physical_state_gauss_offset, s.num_user_physical_states,
                     s.num_user_physical_states_total_gaussian, state, first, count);
}

// Describes Gaussians of either C or B without copying them. The run stays usable only as long as
// the section's arrays do, so it must be consumed before a setter replaces them.
GaussianRun user_run(const _TBX_UserPhysicalStateTypeV5& s, u64 first, u64 count) {
  return GaussianRun{s.user_physical_state_weight_gconst, s.user_physical_state_means, s.user_physical_state_invvar,
                     first, count};
}

// C's user-state Gaussians rebuilt as the concatenation of the runs: the weights, and the means
// and inverse variances as compact rows. Installs the state count and the Gaussian count (when
// `counts` is given, with the per-state counts), then 504, 505 and 506, in this order.
u32 install_user_gaussians(_TBX_ModelType* c, const GaussianRun* runs, u64 n_runs, const kv::le_u32* counts,
                           u64 n_states) {
  // The dimension is C's and is used for all runs, including those that point into B, so each
  // caller compares the two models' dimensions before it builds the runs.
  const u64 dim = c->v5.user_physical_state.num_user_physical_states_dimension;
  const u64 total = run_total(runs, n_runs);
  // Checked ahead of the allocations and the setters: a merged section too large for its 16-bit
  // counts leaves C's installed arrays as they were.
  if (total > kMaxCount || n_states > kMaxCount) return TBX_COUNT_MISMATCH;
  // Some of the runs point into the arrays C has installed at this moment. All three replacements
  // are therefore filled completely before the first setter runs.
  auto* weights = new_array<kv::le_i32>(c, total);
  auto* means = new_array<kv::le_i16>(c, total * dim);
  auto* invvar = new_array<kv::le_i16>(c, total * dim);
  if (weights == nullptr || means == nullptr || invvar == nullptr) return TBX_FAILURE;
  kv::le_i32* w = weights;
  for (u64 r = 0; r < n_runs; ++r) {
    // There is one weight word per Gaussian and no padding, so the run's first Gaussian indexes
    // the words directly, unlike the rows of means.
    copy_bytes(w, runs[r].weights + runs[r].first, runs[r].count * sizeof(kv::le_i32));
    w += runs[r].count;
  }
  gather_rows(means, runs, n_runs, dim, false);
  gather_rows(invvar, runs, n_runs, dim, true);
  SetterRun in{c};
  // No counts are given when Gaussians are exchanged one for one: the state count, the total and
  // the per-state counts then stay valid, and only the three data arrays are replaced.
  if (counts != nullptr) {
    // Neither cast loses bits, as both values were held to 65535 above.
    const u16 states = static_cast<u16>(n_states), gaussians = static_cast<u16>(total);
    in.value(TBX_ID_USER_STATES, &states)
        .value(TBX_ID_USER_GAUSSIANS, &gaussians)
        .array(TBX_ID_USER_GAUSS_COUNTS, counts, n_states);
  }
  in.array(TBX_ID_USER_WEIGHTS, weights, total)
      .array(TBX_ID_USER_MEANS, means, total * dim)
      .array(TBX_ID_USER_INVVAR, invvar, total * dim);
  return in.rc;
}

// ---- Names ---------------------------------------------------------------------------------

// Stored name `index` of an area; false when the walk leaves the area before it.
bool stored_name(const tbx_lookup::NameArea& names, u64 index, tbx_lookup::StoredName* out) {
  if (index >= names.count) return false;
  bool found = false;
  // Names vary in length, so the position of one is known only after walking those ahead of it.
  // The callback returns true at the wanted index to end the walk there, and a negative result
  // means the walk ran off the area.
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
  // Lengths are compared first, so memcmp never reads past the shorter name. The comparison is
  // byte for byte: names that differ only in case are different.
  return a.chars == b.chars && std::memcmp(a.text, b.text, a.chars) == 0 ? 0 : 1;
}

// ---- Comparisons -----------------------------------------------------------------------------

// The per-keyword arrays that hold one u16 (or i16) per keyword, compared as raw values.
template <typename T>
bool same_entry(const T* a, u64 i, const T* b, u64 j) {
  return std::memcmp(a + i, b + j, sizeof(T)) == 0;
}

// The (user row, keyword column) of the n-th set flag of a user-major matrix of `rows` x K;
// false when there are fewer set flags.
bool nth_set_flag(const kv::le_u16* matrix, u64 rows, u64 k_count, u64 n, u64* row, u64* column) {
  // n counts from 0 in row order. With three keywords and the rows {0,1,1} and {1,0,0}, n = 2
  // gives row 1, column 0. This order is the one in which the per-pair lists of a model are kept.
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

// A state for comparison: its Gaussian range, dimension, rows (parameter rows or means) and, for
// user states, the weight words.
struct FirstGaussian {
  // `first` and `count` start at 0 and are filled by the range lookup in the comparators; `rows`
  // and `weights` point to the start of the section, and `first` is added when they are read.
  u64 first, count, dim;
  const kv::le_i16* rows;
  const kv::le_i32* weights;
};

// Equal when the Gaussian counts and dimensions agree and the first Gaussians have the same
// weight word (user states) and row, rounded up to a multiple of 4 values. A range that failed
// gives the out-of-range result.
u32 compare_first_gaussians(u32 range1, const FirstGaussian& a, u32 range2, const FirstGaussian& b) {
  // A failed lookup may have left `first` at 0 or at a value outside the section, so nothing may
  // be addressed with it until both results are known to be good.
  if (range1 != TBX_SUCCESS || range2 != TBX_SUCCESS) return TBX_COMPARE_OUT_OF_RANGE;
  if (a.count != b.count || a.dim != b.dim) return TBX_COMPARE_DIFFERENT;
  if (a.count == 0) return TBX_COMPARE_EQUAL;  // no Gaussian to compare
  // Testing a's pointer is enough, because both comparators build their two operands alike: either
  // both have weights or neither has.
  if (a.weights != nullptr && !same_entry(a.weights, a.first, b.weights, b.first)) return TBX_COMPARE_DIFFERENT;
  // Rows are stored padded, so the stride and the compared length are both the padded size. With
  // dim 13, 16 values are compared and the three padding values count too.
  const u64 pad = align4(a.dim);
  return std::memcmp(a.rows + a.first * pad, b.rows + b.first * pad, pad * sizeof(kv::le_i16)) == 0
             ? TBX_COMPARE_EQUAL
             : TBX_COMPARE_DIFFERENT;
}

}  // namespace

extern "C" {

// ---- Comparators -----------------------------------------------------------------------------

u32 tbx_model_inner_physical_state_comparator_v5(const _TBX_ModelType* m1, u16 i, const _TBX_ModelType* m2, u16 j) {
  // Keyword states carry parameter rows in place of means and have no weight words, so the weights
  // are null and the shared comparison skips them.
  const _TBX_KeywordPhysicalStateTypeV5& s1 = m1->v5.keyword_physical_state;
  const _TBX_KeywordPhysicalStateTypeV5& s2 = m2->v5.keyword_physical_state;
  FirstGaussian a{0, 0, s1.num_keyword_physical_states_dimension, s1.keyword_physical_state_inner_product_params, nullptr};
  FirstGaussian b{0, 0, s2.num_keyword_physical_states_dimension, s2.keyword_physical_state_inner_product_params, nullptr};
  // The lookups fill a and b while the arguments are being evaluated. Since a and b are passed by
  // reference, the callee sees the filled values in whatever order the compiler evaluates the
  // arguments; passing them by value would break this.
  return compare_first_gaussians(keyword_state_range(s1, i, &a.first, &a.count), a,
                                 keyword_state_range(s2, j, &b.first, &b.count), b);
}

// Works as the keyword-state comparison does, but on the user section and with the weight word of
// the first Gaussian compared as well. Inverse variances take no part.
u32 tbx_model_physical_state_comparator_v5(const _TBX_ModelType* m1, u16 i, const _TBX_ModelType* m2, u16 j) {
  const _TBX_UserPhysicalStateTypeV5& s1 = m1->v5.user_physical_state;
  const _TBX_UserPhysicalStateTypeV5& s2 = m2->v5.user_physical_state;
  FirstGaussian a{0, 0, s1.num_user_physical_states_dimension, s1.user_physical_state_means,
                  s1.user_physical_state_weight_gconst};
  FirstGaussian b{0, 0, s2.num_user_physical_states_dimension, s2.user_physical_state_means,
                  s2.user_physical_state_weight_gconst};
  return compare_first_gaussians(user_state_range(s1, i, &a.first, &a.count), a,
                                 user_state_range(s2, j, &b.first, &b.count), b);
}

// Two pairs are equal when their users have the same name and both their user state and their
// impostor state compare equal. a and b are positions in each model's active order, not user
// numbers.
u32 tbx_model_active_user_comparator_v5(const _TBX_ModelType* m1, u16 a, const _TBX_ModelType* m2, u16 b) {
  const _TBX_ModelTypeV5& v1 = m1->v5;
  const _TBX_ModelTypeV5& v2 = m2->v5;
  const u64 k1 = v1.configuration.configuration_number_keywords, k2 = v2.configuration.configuration_number_keywords;
  // kw only receives the column that nth_set_flag reports. Keywords are not compared here; the
  // merge driver has already matched them by name before it calls this.
  u64 user1 = 0, user2 = 0, kw = 0;
  // The bounds come first in the condition, so the flag matrices are searched only for positions
  // below the active count. A position whose flag cannot be found is reported as out of range too.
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
  // The per-user list is indexed by active position, which is why a and b address it directly
  // while the names needed the user row found above.
  const u32 r = tbx_model_physical_state_comparator_v5(m1, v1.user_model.user_model_user_physical_state_index_per_user[a],
                                                       m2, v2.user_model.user_model_user_physical_state_index_per_user[b]);
  if (r != TBX_COMPARE_EQUAL) return r;
  // The pairs' impostor entries come first in the per-impostor list.
  if (a >= tbx_layout::user_model_counts(&v1).i || b >= tbx_layout::user_model_counts(&v2).i) {
    return TBX_COMPARE_OUT_OF_RANGE;
  }
  return tbx_model_physical_state_comparator_v5(m1, v1.user_model.user_model_user_physical_state_index_per_impostor[a],
                                                m2, v2.user_model.user_model_user_physical_state_index_per_impostor[b]);
}

// Compares cheap things first: the name, the flags and per-keyword values, then the states, end
// states, checkpoints and fillers. The first difference ends it. A different name gives the same
// result as different content, so the merge driver compares the names again to tell a conflict
// from an unrelated keyword.
u32 tbx_model_keyword_comparator_v5(const _TBX_ModelType* m1, u16 i, const _TBX_ModelType* m2, u16 j) {
  const _TBX_ModelTypeV5& v1 = m1->v5;
  const _TBX_ModelTypeV5& v2 = m2->v5;
  const _TBX_KeywordModelTypeV5& a = v1.keyword_model;
  const _TBX_KeywordModelTypeV5& b = v2.keyword_model;
  const tbx_layout::KeywordModelCounts c1 = tbx_layout::keyword_model_counts(&v1);
  const tbx_layout::KeywordModelCounts c2 = tbx_layout::keyword_model_counts(&v2);
  if (i >= c1.k || j >= c2.k) return TBX_COMPARE_OUT_OF_RANGE;

  const int names = compare_names(tbx_lookup::keyword_names(v1), i, tbx_lookup::keyword_names(v2), j);
  if (names < 0) return TBX_COMPARE_OUT_OF_RANGE;
  if (names > 0) return TBX_COMPARE_DIFFERENT;
  // The flags are one bit per keyword within a single word, so each side is tested at its own
  // keyword position instead of comparing whole words.
  if (user_defined_bit(a.keyword_model_user_defined_keyword_bit_flags, i) !=
      user_defined_bit(b.keyword_model_user_defined_keyword_bit_flags, j)) {
    return TBX_COMPARE_DIFFERENT;
  }
  // Besides comparing values, this establishes that both keywords have equal numbers of states,
  // end states and checkpoints, so the loops below can use one side's count for both. The level
  // counts are compared ahead of the memcmp, which uses c1.lk as the length for both rows.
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
  // States of all keywords lie in one array, so a keyword's first state is the sum of the counts
  // ahead of it. With counts {5, 7, 6}, keyword 2 starts at state 12, and a stored index 14 is its
  // relative state 2.
  const i64 s2 = static_cast<i64>(sum_u16(b.keyword_model_number_states_per_keywords, j));
  const u64 n = a.keyword_model_number_states_per_keywords[i];
  for (u64 t = 0; t < n; ++t) {
    const _TBX_KeywordStateTypeV5& r1 = a.keyword_model_states_per_keywords[static_cast<u64>(s1) + t];
    const _TBX_KeywordStateTypeV5& r2 = b.keyword_model_states_per_keywords[static_cast<u64>(s2) + t];
    // Physical state numbers differ between models even for identical keywords, so the states they
    // refer to are compared, never the numbers themselves.
    const u32 r = tbx_model_inner_physical_state_comparator_v5(m1, r1.physical_state, m2, r2.physical_state);
    if (r != TBX_COMPARE_EQUAL) return r;
    if (r1.maximum_duration != r2.maximum_duration || r1.minimum_duration != r2.minimum_duration) {
      return TBX_COMPARE_DIFFERENT;
    }
    // These are absolute positions in each model's score list and differ between models. They are
    // checked against the list's size, and the score found at each one is compared instead.
    const u64 d1 = r1.first_duration_score, d2 = r2.first_duration_score;
    if (d1 >= c1.sd || d2 >= c2.sd) return TBX_COMPARE_OUT_OF_RANGE;
    if (!same_entry(a.keyword_model_duration_scores, d1, b.keyword_model_duration_scores, d2)) {
      return TBX_COMPARE_DIFFERENT;
    }
    // A predecessor of 0 or more is a state index. A negative one is minus the position of a group
    // in the previous-state list, whose entry at that position is the group's size: -7 refers to
    // the group that starts at entry 7.
    const i64 p1 = r1.predecessor, p2 = r2.predecessor;
    if (p1 < 0 && p2 < 0) {
      // Groups: only their sizes are compared.
      if (static_cast<u64>(-p1) >= c1.sp || static_cast<u64>(-p2) >= c2.sp) return TBX_COMPARE_OUT_OF_RANGE;
      if (!same_entry(a.keyword_model_prev_states_per_keywords, static_cast<u64>(-p1),
                      b.keyword_model_prev_states_per_keywords, static_cast<u64>(-p2))) {
        return TBX_COMPARE_DIFFERENT;
      }
    } else if (p1 < 0 || p2 < 0 || p1 - s1 != p2 - s2) {
      // Reached when one side names a single state and the other a group, or when both name a
      // state but at different distances from their keyword's first state.
      return TBX_COMPARE_DIFFERENT;
    }
  }
  const u64 e1 = sum_u16(a.keyword_model_number_end_states_per_keywords, i);
  const u64 e2 = sum_u16(b.keyword_model_number_end_states_per_keywords, j);
  for (u64 t = 0; t < a.keyword_model_number_end_states_per_keywords[i]; ++t) {
    // End states are absolute indexes as well, so each is reduced by its own keyword's first state
    // before the comparison.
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
    // Ten bytes are the five 16-bit fields that follow the state.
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
    // The list position comes from summed counts read from the models, so it is checked against
    // each filler list's size before the entry is read.
    if (f1 + t >= c1.sf || f2 + t >= c2.sf) return TBX_COMPARE_OUT_OF_RANGE;
    const u32 r = tbx_model_inner_physical_state_comparator_v5(
        m1, a.keyword_model_number_physical_states_index_for_filler[f1 + t], m2,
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

// ---- Physical states -------------------------------------------------------------------------

u32 tbx_model_merge_inner_physical_state_v5(_TBX_ModelType* c, const _TBX_ModelType* b, u16 state, u16* out) {
  // Appends one keyword physical state of B to C and reports its new index. The installation into
  // C happens here and at once, so each call sees the states added by the calls before it.
  if (out == nullptr) return TBX_NULL_ARGUMENT;
  const _TBX_KeywordPhysicalStateTypeV5& cs = c->v5.keyword_physical_state;
  const _TBX_KeywordPhysicalStateTypeV5& bs = b->v5.keyword_physical_state;
  const u64 dim = cs.num_keyword_physical_states_dimension;
  // All rows are written with a single dimension, so states of another dimension cannot be put
  // into the same section.
  if (dim != bs.num_keyword_physical_states_dimension) return TBX_FAILURE;
  u64 first = 0, count = 0;
  const u32 range = keyword_state_range(bs, state, &first, &count);
  if (range != TBX_SUCCESS) return range;
  // Copied out before the setters run, because cs refers to C itself and shows the new counts
  // afterwards. The old state count is also the index of the appended state.
  const u64 nk = cs.num_keyword_physical_states, gk = cs.num_keyword_physical_states_total_gaussian;
  if (nk + 1 > kMaxCount || gk + count > kMaxCount) return TBX_COUNT_MISMATCH;

  const kv::le_u32 n_gauss = le<u32>(static_cast<u32>(count));
  kv::le_u32* counts = append_one(c, cs.keyword_physical_state_gauss_offset, nk, n_gauss);
  auto* rows = new_array<kv::le_i16>(c, (gk + count) * dim);
  if (counts == nullptr || rows == nullptr) return TBX_FAILURE;
  // C's own rows are repacked from their padded form together with the new ones, since the
  // installed array replaces the whole section.
  const GaussianRun runs[] = {{nullptr, cs.keyword_physical_state_inner_product_params, nullptr, 0, gk},
                              {nullptr, bs.keyword_physical_state_inner_product_params, nullptr, first, count}};
  gather_rows(rows, runs, 2, dim, false);

  const u16 new_nk = static_cast<u16>(nk + 1), new_gk = static_cast<u16>(gk + count);
  SetterRun in{c};
  in.value(TBX_ID_KEYWORD_STATES, &new_nk)
      .value(TBX_ID_KEYWORD_GAUSSIANS, &new_gk)
      .array(TBX_ID_KEYWORD_GAUSS_COUNTS, counts, nk + 1)
      .array(TBX_ID_KEYWORD_PARAMS, rows, (gk + count) * dim);
  // *out is written only on success, so a caller never picks up the index of a state that was not
  // installed.
  if (in.rc != TBX_SUCCESS) return in.rc;
  *out = static_cast<u16>(nk);
  return TBX_SUCCESS;
}

// The counterpart for user states. It is used to bring over a keyword's UBM state, which always
// goes to the end; the states of a pair are placed by tbx_model_insert_user_physical_state_v5
// instead.
u32 tbx_model_merge_physical_state_v5(_TBX_ModelType* c, const _TBX_ModelType* b, u16 state, u16* out) {
  if (out == nullptr) return TBX_NULL_ARGUMENT;
  const _TBX_UserPhysicalStateTypeV5& cs = c->v5.user_physical_state;
  const _TBX_UserPhysicalStateTypeV5& bs = b->v5.user_physical_state;
  if (cs.num_user_physical_states_dimension != bs.num_user_physical_states_dimension) return TBX_FAILURE;
  u64 first = 0, count = 0;
  const u32 range = user_state_range(bs, state, &first, &count);
  if (range != TBX_SUCCESS) return range;
  const u64 nu = cs.num_user_physical_states;
  const kv::le_u32 n_gauss = le<u32>(static_cast<u32>(count));
  kv::le_u32* counts = append_one(c, cs.user_physical_state_gauss_offset, nu, n_gauss);
  if (counts == nullptr) return TBX_FAILURE;
  // C's Gaussians come first, so existing states keep their numbers and the new state gets number
  // nu. The limits on the state and Gaussian counts are checked inside the install.
  const GaussianRun runs[] = {user_run(cs, 0, cs.num_user_physical_states_total_gaussian), user_run(bs, first, count)};
  const u32 rc = install_user_gaussians(c, runs, 2, counts, nu + 1);
  if (rc != TBX_SUCCESS) return rc;
  *out = static_cast<u16>(nu);
  return TBX_SUCCESS;
}

// Overwrites the Gaussians of user state i in C with those of B from state j on, keeping the size
// of state i. Numbers and counts of C's states do not change, so no index that refers to them
// needs an update.
u32 tbx_model_update_user_physical_states_v5(_TBX_ModelType* c, u16 i, const _TBX_ModelType* b, u16 j) {
  const _TBX_UserPhysicalStateTypeV5& cs = c->v5.user_physical_state;
  const _TBX_UserPhysicalStateTypeV5& bs = b->v5.user_physical_state;
  if (i >= cs.num_user_physical_states || j >= bs.num_user_physical_states) return TBX_OUT_OF_RANGE;
  if (cs.num_user_physical_states_dimension != bs.num_user_physical_states_dimension) return TBX_FAILURE;
  u64 gi = 0, ci = 0, gj = 0, cj = 0;
  u32 rc = user_state_range(cs, i, &gi, &ci);
  if (rc == TBX_SUCCESS) rc = user_state_range(bs, j, &gj, &cj);
  if (rc != TBX_SUCCESS) return rc;
  // C's count of state i is taken from B's state j on; it must stay inside B's Gaussians.
  if (gj + ci > bs.num_user_physical_states_total_gaussian) return TBX_BAD_MODEL;
  const u64 gu = cs.num_user_physical_states_total_gaussian;
  // C's Gaussians before state i, the replacement, then those after it. With C's counts {2, 2, 3}
  // and i = 1, the runs are Gaussians 0 to 1, two from B, and 4 to 6: the total stays 7. The range
  // check on i keeps the last subtraction from going below zero.
  const GaussianRun runs[] = {user_run(cs, 0, gi), user_run(bs, gj, ci), user_run(cs, gi + ci, gu - gi - ci)};
  return install_user_gaussians(c, runs, 3, nullptr, cs.num_user_physical_states);
}

// Puts B's user state su and impostor state si next to each other into C, at x and x + 1, and
// renumbers the states behind them. The caller still has to enter the two new numbers in C's
// lists; until then no list entry refers to them.
u32 tbx_model_insert_user_physical_state_v5(_TBX_ModelType* c, u16 kc, const _TBX_ModelType* b, u16 su, u16 si,
                                            u16* out_user, u16* out_impostor) {
  if (out_user == nullptr || out_impostor == nullptr) return TBX_NULL_ARGUMENT;
  _TBX_ModelTypeV5& v = c->v5;
  const _TBX_UserPhysicalStateTypeV5& cs = v.user_physical_state;
  const _TBX_UserPhysicalStateTypeV5& bs = b->v5.user_physical_state;
  const u64 k_count = v.configuration.configuration_number_keywords;
  const u64 u_count = v.configuration.configuration_number_users;
  if (kc >= k_count) return TBX_OUT_OF_RANGE;
  if (cs.num_user_physical_states_dimension != bs.num_user_physical_states_dimension) return TBX_FAILURE;
  u64 gu_first = 0, gu_count = 0, gi_first = 0, gi_count = 0;
  u32 rc = user_state_range(bs, su, &gu_first, &gu_count);
  if (rc == TBX_SUCCESS) rc = user_state_range(bs, si, &gi_first, &gi_count);
  if (rc != TBX_SUCCESS) return rc;

  // Position x: one past the largest state that a pair or UBM of a keyword up to kc uses (the
  // search starts from 0), or 0 in a model without user states.
  const u64 m = cs.num_user_physical_states;
  const u64 a_count = v.configuration.configuration_number_active_user_models;
  const u64 i_count = tbx_layout::user_model_counts(&v).i;
  // Both lists are edited in place after the installation, which hands over only the state counts
  // and the Gaussian arrays.
  kv::le_u16* per_user = v.user_model.user_model_user_physical_state_index_per_user;
  kv::le_u16* per_impostor = v.user_model.user_model_user_physical_state_index_per_impostor;
  u64 largest = 0;
  // Walks the flags and the list together: the n-th set flag, counted row by row, owns list entry
  // n. It returns false when the list is too short for the flags or names a state C does not have.
  // Only columns up to kc raise `largest`.
  auto scan = [&](const kv::le_u16* matrix, u64 rows, const kv::le_u16* list, u64 list_size) {
    u64 n = 0;
    for (u64 r = 0; r < rows; ++r) {
      for (u64 k = 0; k < k_count; ++k) {
        if (matrix[r * k_count + k] == 0) continue;
        if (n >= list_size || list[n] >= m) return false;
        if (k <= kc && list[n] > largest) largest = list[n];
        ++n;
      }
    }
    return true;
  };
  if (!scan(v.user_model.user_model_num_user_state_per_keyword, u_count, per_user, a_count) ||
      !scan(v.user_model.user_model_num_impostor_state_per_keyword, u_count + 1, per_impostor, i_count)) {
    return TBX_BAD_MODEL;
  }
  // Example with 6 states: if the largest number used up to keyword kc is 3, the new states take 4
  // and 5. Since each used number is below m, x exceeds m only when there are no states at all,
  // where 1 becomes 0.
  u64 x = largest + 1;
  if (x > m) x = 0;
  if (m + 2 > kMaxCount) return TBX_COUNT_MISMATCH;

  // Placeholders that make room for two entries at x; their real counts are stored right after the
  // new array exists.
  const kv::le_u32 pair_counts[2] = {{}, {}};
  kv::le_u32* counts = insert_run(c, cs.user_physical_state_gauss_offset, m, x, pair_counts, 2);
  if (counts == nullptr) return TBX_FAILURE;
  counts[x] = static_cast<u32>(gu_count);
  counts[x + 1] = static_cast<u32>(gi_count);
  // Counts C's Gaussians ahead of position x, using C's old per-state counts. The new counts array
  // already contains the inserted pair, but summing up to x would give the same number.
  const u64 gx = sum_u32(cs.user_physical_state_gauss_offset, x);
  const u64 gu = cs.num_user_physical_states_total_gaussian;
  if (gx > gu) return TBX_BAD_MODEL;
  // The run order has to match the new counts: C's states before x, the user state, the impostor
  // state, C's remaining states. With old counts {1, 1, 2, 1, 3, 1} and x = 4, gx is 5, so C is
  // split into Gaussians 0 to 4 and 5 to 8.
  const GaussianRun runs[] = {user_run(cs, 0, gx), user_run(bs, gu_first, gu_count), user_run(bs, gi_first, gi_count),
                              user_run(cs, gx, gu - gx)};
  rc = install_user_gaussians(c, runs, 4, counts, m + 2);

  // The states from x on moved up by two, whatever the installs gave.
  for (u64 n = 0; n < a_count; ++n) {
    // The state that was at x moves too, hence >= and not >. With x = 4, an entry 3 stays and an
    // entry 4 becomes 6.
    if (per_user[n] >= x) per_user[n] = static_cast<u16>(per_user[n] + 2);
  }
  for (u64 n = 0; n < i_count; ++n) {
    if (per_impostor[n] >= x) per_impostor[n] = static_cast<u16>(per_impostor[n] + 2);
  }
  *out_user = static_cast<u16>(x);
  *out_impostor = static_cast<u16>(x + 1);
  // The outputs are written in each case that reaches this point, so a caller must go by this
  // result before it uses them.
  return rc;
}

// ---- Pairs -----------------------------------------------------------------------------------

u32 tbx_model_merge_active_user_v5(_TBX_ModelType* c, u16 kc, u16 uc, const _TBX_ModelType* b, u16 b_active) {
  // Adds one pair of B to C in two steps: its two states go into C's user states, then the pair is
  // activated with their new numbers and with B's counter and thresholds.
  _TBX_ModelTypeV5& v = c->v5;
  const _TBX_ModelTypeV5& bv = b->v5;
  const u64 k_count = v.configuration.configuration_number_keywords;
  const u64 u_count = v.configuration.configuration_number_users;
  const u64 lu = v.configuration.configuration_number_user_sensitivity_levels;
  if (kc >= k_count || uc >= u_count || b_active >= bv.configuration.configuration_number_active_user_models) {
    return TBX_OUT_OF_RANGE;
  }
  // B's threshold row is read with C's level count.
  if (lu != bv.configuration.configuration_number_user_sensitivity_levels) return TBX_FAILURE;
  // Flat position in the user-major matrix: with 3 keywords, user 2 and keyword 1 give 7.
  const u64 p = static_cast<u64>(uc) * k_count + kc;
  u64 a = 0;
  // The slot is asked for before any state is inserted, so a pair refused here leaves C's user
  // states untouched.
  u32 rc = tbx_edit::pair_slot(v, p, &a);
  if (rc != TBX_SUCCESS) return rc;
  // The same position is used below to read B's per-impostor list, which has its own length and
  // therefore needs its own check.
  if (b_active >= tbx_layout::user_model_counts(&bv).i) return TBX_BAD_MODEL;

  u16 x = 0, x1 = 0;
  rc = tbx_model_insert_user_physical_state_v5(c, kc, b, bv.user_model.user_model_user_physical_state_index_per_user[b_active],
                                               bv.user_model.user_model_user_physical_state_index_per_impostor[b_active],
                                               &x, &x1);
  if (rc != TBX_SUCCESS) return rc;

  // Thresholds are stored as one row of lu values per pair: with 5 levels, the row of pair 2
  // starts at value 10.
  return tbx_edit::activate_pair(c, p, a, x, x1, bv.user_model.user_model_update_counters + b_active,
                                 bv.user_model.user_model_thresholds + static_cast<u64>(b_active) * lu);
}

// ---- Keywords --------------------------------------------------------------------------------

u32 tbx_model_merge_keyword_v5(_TBX_ModelType* c, const _TBX_ModelType* b, u16 j) {
  // Appends keyword j of B as the last keyword of C. Copied physical states are installed in C
  // along the way, while the keyword arrays are prepared separately and go in together at the end.
  // All absolute indexes in the copied blocks are shifted to where the blocks land in C.
  _TBX_ModelTypeV5& v = c->v5;
  const _TBX_ModelTypeV5& bv = b->v5;
  const _TBX_KeywordModelTypeV5& ck = v.keyword_model;
  const _TBX_KeywordModelTypeV5& bk = bv.keyword_model;
  // A snapshot of C's sizes before the merge. The positions and shifts below rely on it, and it
  // stays right because C's keyword arrays are not replaced until the final run of setters.
  const tbx_layout::KeywordModelCounts cc = tbx_layout::keyword_model_counts(&v);
  const tbx_layout::KeywordModelCounts bc = tbx_layout::keyword_model_counts(&bv);
  if (j >= bc.k) return TBX_OUT_OF_RANGE;
  // These settings exist once per model, not per keyword, so one model cannot hold two keywords
  // that need different values. The equal level counts also give all threshold rows the same
  // width.
  if (v.header.header_feature_kind != bv.header.header_feature_kind || cc.lk != bc.lk ||
      v.configuration.configuration_forgetting_factor != bv.configuration.configuration_forgetting_factor ||
      ck.keyword_model_check_point_unit_frame_length != bk.keyword_model_check_point_unit_frame_length) {
    return TBX_FAILURE;
  }
  const u64 k = cc.k;
  if (k + 1 > kMaxCount) return TBX_COUNT_MISMATCH;

  // C must satisfy the larger of the two buffer sizes, so the value is raised when B asks for more
  // and is never lowered.
  if (bv.configuration.configuration_max_smm_buffer_size > v.configuration.configuration_max_smm_buffer_size) {
    const u16 smm = bv.configuration.configuration_max_smm_buffer_size;
    const u32 rc = tbx_model_set_value(c, TBX_ID_MAX_SMM_BUFFER_SIZE, &smm);
    if (rc != TBX_SUCCESS) return rc;
  }
  u64 flags = ck.keyword_model_user_defined_keyword_bit_flags;
  // The flags are a single 64-bit word, and shifting by 64 or more is undefined in C++; keywords
  // from 64 on get no bit.
  if (user_defined_bit(bk.keyword_model_user_defined_keyword_bit_flags, j) && k < 64) flags |= u64{1} << k;

  // Per-keyword arrays: B's entry j after C's entries.
  using KM = _TBX_KeywordModelTypeV5;
  // Takes a pointer to member, so the same lambda reads C's and B's array of one kind and works
  // for each element type. The result is a new array of k + 1 entries.
  auto add = [&](auto member) { return append_one(c, ck.*member, k, (bk.*member)[j]); };
  auto* minimum = add(&KM::keyword_model_minimum_decision_lengths);
  auto* maximum = add(&KM::keyword_model_maximum_decision_lengths);
  auto* locale = add(&KM::keyword_model_locale_id_per_keywords);
  auto* rejection = add(&KM::keyword_model_rejection_confidence_thresholds);
  auto* n_states = add(&KM::keyword_model_number_states_per_keywords);
  auto* n_prev = add(&KM::keyword_model_number_prev_states_per_keywords);
  auto* n_duration = add(&KM::keyword_model_number_duration_scores_per_keywords);
  auto* n_end = add(&KM::keyword_model_number_end_states_per_keywords);
  auto* n_checkpoint = add(&KM::keyword_model_number_checkpoint_per_keywords);
  auto* filler_threshold = add(&KM::keyword_model_rejection_filler_thresholds);
  auto* n_filler = add(&KM::keyword_model_number_filler_state_per_keyword);
  auto* ends = add(&KM::keyword_model_keyword_ends_per_keywords);
  auto* seeds = add(&KM::keyword_model_user_threshold_seeds_per_keywords);
  auto* window = add(&KM::keyword_model_rejection_window_size);
  // Each keyword has a row of lk thresholds, so a whole row is appended: with 3 levels, keyword 2
  // of B is read from value 6 on.
  kv::le_i16* thresholds = append_run(c, ck.keyword_model_keyword_thresholds, k * cc.lk,
                                      bk.keyword_model_keyword_thresholds + static_cast<u64>(j) * bc.lk, bc.lk);
  if (!minimum || !maximum || !locale || !rejection || !n_states || !n_prev || !n_duration || !n_end ||
      !n_checkpoint || !filler_threshold || !n_filler || !ends || !seeds || !window || !thresholds) {
    return TBX_FAILURE;
  }

  // Names: C's names proper, then B's name j with its NUL.
  const tbx_lookup::NameArea c_names = tbx_lookup::keyword_names(v);
  // Measures the names themselves by walking them, so anything stored after the last name is not
  // carried over and B's name follows directly. A negative result means the walk left the area.
  const i64 c_name_bytes = tbx_lookup::names_bytes(c_names);
  tbx_lookup::StoredName name{};
  if (c_name_bytes < 0 || !stored_name(tbx_lookup::keyword_names(bv), j, &name)) return TBX_BAD_MODEL;
  // If C's names take 12 bytes and the new one has 5 characters, the area becomes 18 bytes and the
  // closing NUL goes to byte 17.
  const u64 name_bytes = static_cast<u64>(c_name_bytes) + name.chars + 1;
  char* names = new_array<char>(c, name_bytes);
  if (names == nullptr) return TBX_FAILURE;
  copy_bytes(names, ck.keyword_model_keyword_spells, static_cast<u64>(c_name_bytes));
  copy_bytes(names + c_name_bytes, name.text, name.chars);
  names[name_bytes - 1] = '\0';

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
  // The format's totals are 16-bit: a larger merged model could not be read back.
  if (cc.ss + nj > kMaxCount || cc.sp + npj > kMaxCount || cc.sd + ndj > kMaxCount || cc.se + nej > kMaxCount ||
      cc.sc + ncj > kMaxCount) {
    return TBX_COUNT_MISMATCH;
  }
  // The shifts turn a position in B into one in C. If C has 40 states and keyword j starts at
  // state 12 of B, the shift is 28 and B's state 14 becomes 42. A shift is negative when C's list
  // is shorter than the part of B ahead of the block.
  const i64 state_delta = static_cast<i64>(cc.ss) - static_cast<i64>(sj);
  const i64 group_delta = static_cast<i64>(cc.sp) - static_cast<i64>(pj);
  const i64 score_delta = static_cast<i64>(cc.sd) - static_cast<i64>(dj);

  // States. Each keyword physical state of B that the keyword uses is copied once, in order of
  // first use; first_copy[p] is 1 + its index in C.
  _TBX_KeywordStateTypeV5* states =
      append_run(c, ck.keyword_model_states_per_keywords, cc.ss, bk.keyword_model_states_per_keywords + sj, nj);
  const u64 nk_b = bv.keyword_physical_state.num_keyword_physical_states;
  auto* first_copy = new_array<u32>(c, nk_b);
  if (states == nullptr || first_copy == nullptr) return TBX_FAILURE;
  // Zero means that a state has not been copied yet, so the table must be cleared before the loop;
  // storing 1 + the index keeps C's state 0 distinct from that.
  std::memset(first_copy, 0, nk_b * sizeof(u32));
  for (u64 t = 0; t < nj; ++t) {
    _TBX_KeywordStateTypeV5& r = states[cc.ss + t];
    const u16 ps = r.physical_state;
    // The number comes from B and is about to index first_copy, which has nk_b entries.
    if (ps >= nk_b) return TBX_BAD_MODEL;
    if (first_copy[ps] == 0) {
      u16 copied = 0;
      // Installs the state in C immediately, so the next copy gets the next number. If C has 20
      // states and the keyword uses B's states 7, 3 and 7, they become 20, 21 and 20 again.
      const u32 rc = tbx_model_merge_inner_physical_state_v5(c, b, ps, &copied);
      if (rc != TBX_SUCCESS) return rc;
      first_copy[ps] = 1u + copied;
    }
    r.physical_state = static_cast<u16>(first_copy[ps] - 1);
    const i64 pred = r.predecessor;
    i64 moved = 0;
    // State indexes and group positions move by different amounts. Groups are stored negated, so
    // their shift is subtracted: with a group shift of 12, -9 becomes -21. A group must stay below
    // 0 and a state index at 0 or above, as the sign alone tells them apart.
    if (pred >= 0 ? !shifted(pred, state_delta, 0, 0x7FFF, &moved) : !shifted(pred, -group_delta, -0x8000, -1, &moved)) {
      return TBX_BAD_MODEL;
    }
    r.predecessor = static_cast<i16>(moved);
    // This field is unsigned, so its limit is 0xFFFF, unlike the signed predecessor above.
    if (!shifted(r.first_duration_score, score_delta, 0, 0xFFFF, &moved)) return TBX_BAD_MODEL;
    r.first_duration_score = static_cast<u16>(moved);
  }

  // Previous-state list: B's block, walked group by group; the indexes move with the states.
  kv::le_i16* prev = append_run(c, ck.keyword_model_prev_states_per_keywords, cc.sp,
                                bk.keyword_model_prev_states_per_keywords + pj, npj);
  if (prev == nullptr) return TBX_FAILURE;
  // A group is a size followed by that many state indexes. The block {2, 10, 11, 1, 12} has groups
  // at 0 and 3, and the walk ends at 5. An empty group still advances by one entry, so the loop
  // always finishes.
  for (u64 at = 0; at < npj;) {
    const i64 count = prev[cc.sp + at];
    // The group's last index lies at at + count and has to be inside the block; otherwise the loop
    // below would change entries that do not belong to this keyword.
    if (count < 0 || at + static_cast<u64>(count) >= npj) return TBX_BAD_MODEL;
    // Starts at 1 because entry 0 of the group is its size, which must not be shifted.
    for (u64 q = 1; q <= static_cast<u64>(count); ++q) {
      i64 moved = 0;
      if (!shifted(prev[cc.sp + at + q], state_delta, 0, 0x7FFF, &moved)) return TBX_BAD_MODEL;
      prev[cc.sp + at + q] = static_cast<i16>(moved);
    }
    at += static_cast<u64>(count) + 1;
  }

  // Duration scores as they are; end states and checkpoint states move with the states.
  kv::le_i16* scores =
      append_run(c, ck.keyword_model_duration_scores, cc.sd, bk.keyword_model_duration_scores + dj, ndj);
  // Each of these lists ends with B's block in its original form, so the loops below touch only
  // the entries from C's old size on.
  kv::le_u16* end_states = append_run(c, ck.keyword_model_end_states, cc.se, bk.keyword_model_end_states + ej, nej);
  _TBX_CheckpointTypeV5* checkpoints =
      append_run(c, ck.keyword_model_checkpoints, cc.sc, bk.keyword_model_checkpoints + cj, ncj);
  if (scores == nullptr || end_states == nullptr || checkpoints == nullptr) return TBX_FAILURE;
  for (u64 t = 0; t < nej; ++t) {
    i64 moved = 0;
    if (!shifted(end_states[cc.se + t], state_delta, 0, 0xFFFF, &moved)) return TBX_BAD_MODEL;
    end_states[cc.se + t] = static_cast<u16>(moved);
  }
  for (u64 t = 0; t < ncj; ++t) {
    i64 moved = 0;
    if (!shifted(checkpoints[cc.sc + t].state, state_delta, 0, 0xFFFF, &moved)) return TBX_BAD_MODEL;
    // Only the state is an index into a merged list; the other fields of the checkpoint are
    // carried over unchanged.
    checkpoints[cc.sc + t].state = static_cast<u16>(moved);
  }

  // Filler: a copy of its keyword physical state of its own.
  if (j >= bc.sf) return TBX_BAD_MODEL;
  u16 filler_state = 0;
  // B's filler list is read with j directly, one entry per keyword. The table first_copy is not
  // consulted, so a state that serves both the keyword and its filler ends up in C twice.
  u32 rc = tbx_model_merge_inner_physical_state_v5(c, b, bk.keyword_model_number_physical_states_index_for_filler[j],
                                                   &filler_state);
  if (rc != TBX_SUCCESS) return rc;
  kv::le_u16* fillers =
      append_one(c, ck.keyword_model_number_physical_states_index_for_filler, cc.sf, le<u16>(filler_state));
  if (fillers == nullptr) return TBX_FAILURE;

  // Matrices widened by a column: zero, except B's UBM flag of keyword j in the UBM row.
  const u64 u_count = v.configuration.configuration_number_users;
  const u64 bu_count = bv.configuration.configuration_number_users;
  // The impostor matrix has one row more than there are users, and that last row belongs to the
  // UBMs. With 2 users and 3 keywords in B, the entry of keyword 1 is 2 * 3 + 1 = 7.
  const u64 ubm_entry = bu_count * bc.k + j;
  const bool has_ubm = bv.user_model.user_model_num_impostor_state_per_keyword[ubm_entry] != 0;
  // A new keyword is a new column, so values cannot simply be appended to the matrix; each row has
  // to move. For 2 users and 2 keywords, {1,0, 0,1} becomes {1,0,0, 0,1,0}.
  auto* association = new_array<kv::le_u16>(c, u_count * (k + 1));
  auto* impostor = new_array<kv::le_u16>(c, (u_count + 1) * (k + 1));
  if (association == nullptr || impostor == nullptr) return TBX_FAILURE;
  // Runs once more than there are users, for the UBM row. The association matrix has no such row,
  // so its row pointer is null on that last pass.
  for (u64 r = 0; r <= u_count; ++r) {
    kv::le_u16* row = r < u_count ? association + r * (k + 1) : nullptr;
    if (row != nullptr) {
      copy_bytes(row, v.user_model.user_model_num_user_state_per_keyword + r * k, k * 2);
      row[k] = 0;
    }
    kv::le_u16* irow = impostor + r * (k + 1);
    copy_bytes(irow, v.user_model.user_model_num_impostor_state_per_keyword + r * k, k * 2);
    irow[k] = static_cast<u16>(r == u_count && has_ubm ? 1 : 0);
  }

  // UBM: a copy of B's UBM state appended to C's user states; its index ends C's per-impostor list.
  const u64 i_count = tbx_layout::user_model_counts(&v).i;
  kv::le_u16* per_impostor = nullptr;
  if (has_ubm) {
    // The number of flags set ahead of the entry is the position of its state in B's per-impostor
    // list, by the same row-by-row order the lists follow.
    const u64 r = count_set(bv.user_model.user_model_num_impostor_state_per_keyword, ubm_entry);
    u16 ubm = 0;
    rc = tbx_model_merge_physical_state_v5(c, b, bv.user_model.user_model_user_physical_state_index_per_impostor[r], &ubm);
    if (rc != TBX_SUCCESS) return rc;
    // Appending at the end is correct because the new flag sits in the last column of the last
    // row. The other new cells are zero, so no earlier list entry changes its position.
    per_impostor = append_one(c, v.user_model.user_model_user_physical_state_index_per_impostor, i_count, le<u16>(ubm));
    if (per_impostor == nullptr) return TBX_FAILURE;
  }

  const u16 new_k = static_cast<u16>(k + 1);
  SetterRun in{c};
  in.value(TBX_ID_NUMBER_KEYWORDS, &new_k)
      .value(TBX_ID_USER_DEFINED_FLAGS, &flags)
      .array(TBX_ID_MIN_DECISION_LENGTHS, minimum, k + 1)
      .array(TBX_ID_MAX_DECISION_LENGTHS, maximum, k + 1)
      .array(TBX_ID_KEYWORD_SPELLS, names, name_bytes)
      .array(TBX_ID_LOCALE_IDS, locale, k + 1)
      .array(TBX_ID_KEYWORD_THRESHOLDS, thresholds, (k + 1) * cc.lk)
      .array(TBX_ID_REJECTION_CONFIDENCE, rejection, k + 1)
      .array(TBX_ID_NUM_STATES, n_states, k + 1)
      .array(TBX_ID_NUM_PREV_STATES, n_prev, k + 1)
      .array(TBX_ID_NUM_DURATION_SCORES, n_duration, k + 1)
      .array(TBX_ID_NUM_END_STATES, n_end, k + 1)
      .array(TBX_ID_NUM_CHECKPOINTS, n_checkpoint, k + 1)
      // The keyword count has grown: every count array goes in before the array it sizes.
      .array(TBX_ID_STATES, states, cc.ss + nj)
      .array(TBX_ID_PREV_STATES, prev, cc.sp + npj)
      .array(TBX_ID_DURATION_SCORES, scores, cc.sd + ndj)
      .array(TBX_ID_END_STATES, end_states, cc.se + nej)
      .array(TBX_ID_CHECKPOINTS, checkpoints, cc.sc + ncj)
      .array(TBX_ID_REJECTION_FILLER, filler_threshold, k + 1)
      .array(TBX_ID_NUM_FILLER_STATES, n_filler, k + 1)
      .array(TBX_ID_FILLER_STATES, fillers, cc.sf + 1)
      .array(TBX_ID_KEYWORD_ENDS, ends, k + 1)
      .array(TBX_ID_THRESHOLD_SEEDS, seeds, k + 1)
      .array(TBX_ID_REJECTION_WINDOW, window, k + 1)
      .array(TBX_ID_ASSOCIATION, association, u_count * (k + 1))
      .array(TBX_ID_IMPOSTOR_MATRIX, impostor, (u_count + 1) * (k + 1));
  // Without a UBM the number of set flags is unchanged and C's list still fits. With one, the list
  // has to follow the widened matrix, which already contains the additional flag.
  if (has_ubm) in.array(TBX_ID_PER_IMPOSTOR_STATES, per_impostor, i_count + 1);
  return in.rc;
}

// ---- The merge -------------------------------------------------------------------------------

u32 tbx_model_global_header_merger(const _TBX_GlobalHeaderType* a, const _TBX_GlobalHeaderType* b,
                                   _TBX_GlobalHeaderType* c) {
  // Handles only the version: A and B must agree, and C receives the common value. C is not
  // written when they differ.
  if (a == nullptr || b == nullptr || c == nullptr) return TBX_NULL_ARGUMENT;
  if (a->global_header_model_version != b->global_header_model_version) return TBX_FAILURE;
  c->global_header_model_version = a->global_header_model_version;
  return TBX_SUCCESS;
}

// Checks and sets the version, then hands over to the merge for that version. C's version has to
// be set before the call, because tbx_model_merger_v5 refuses a target that does not already say
// 5.
u32 tbx_model_merger(const _TBX_ModelType* a, const _TBX_ModelType* b, _TBX_ModelType* c) {
  if (a == nullptr || b == nullptr || c == nullptr) return TBX_NULL_ARGUMENT;
  if (a->global_header_model_version != b->global_header_model_version) return TBX_FAILURE;
  c->global_header_model_version = a->global_header_model_version;
  if (c->global_header_model_version != 5) return TBX_FAILURE;
  return tbx_model_merger_v5(a, b, c);
}

}  // extern "C"

namespace {

// B's keyword j and user u found by name in C: the first failing lookup's code (12 when C lacks
// the keyword, 13 when it lacks the user), else 0 with both indexes.
u32 find_pair_names(const _TBX_ModelType* c, const _TBX_ModelType* b, u64 j, u64 u, u16* kc, u16* uc) {
  char keyword[tbx_lookup::kNameBufferBytes];
  char user[tbx_lookup::kNameBufferBytes];
  // Keyword j and user u have other numbers in C, so the way from one model to the other goes
  // through their spelling. Each step runs only if the one before it succeeded, and kc and uc may
  // be used only when the result is 0.
  u32 rc = tbx_model_get_keyword_spell_v5(b, static_cast<i16>(j), keyword);
  if (rc == TBX_SUCCESS) rc = tbx_model_get_user_spell_v5(b, static_cast<i16>(u), user);
  if (rc == TBX_SUCCESS) rc = tbx_model_get_keyword_index_v5(c, keyword, kc);
  if (rc == TBX_SUCCESS) rc = tbx_model_get_user_index_v5(c, user, uc);
  return rc;
}

}  // namespace

extern "C" {

// Starts from a copy of A and adds to it from B in three passes: keywords, then users, then pairs.
// The order matters, because the last pass looks up each pair's keyword and user by name in C and
// needs both to be there already.
u32 tbx_model_merger_v5(const _TBX_ModelType* a, const _TBX_ModelType* b, _TBX_ModelType* c) {
  if (a == nullptr || b == nullptr || c == nullptr) return TBX_NULL_ARGUMENT;
  if (a->global_header_model_version != 5 || b->global_header_model_version != 5 ||
      c->global_header_model_version != 5) {
    return TBX_WRONG_VERSION;
  }
  const _TBX_ModelTypeV5& av = a->v5;
  const _TBX_ModelTypeV5& bv = b->v5;
  if (tbx_edit::is_ensemble(a) || tbx_edit::is_ensemble(b)) {
    return TBX_BAD_MODEL;
  }
  // From here on C stands for A: the comparisons below read C and add to it, and A itself is no
  // longer changed or extended.
  u32 rc = tbx_model_assigner_v5(a, c);
  if (rc != TBX_SUCCESS) return rc;

  const u64 ka = av.configuration.configuration_number_keywords;
  const u64 kb = bv.configuration.configuration_number_keywords;
  const u64 ub = bv.configuration.configuration_number_users;
  const kv::le_u16* b_association = bv.user_model.user_model_num_user_state_per_keyword;
  char user[tbx_lookup::kNameBufferBytes];
  // Set when anything from B was added, which decides between success and the nothing-to-merge
  // result at the end.
  bool merged = false;

  // Keywords: each of B's keywords is compared with the keywords that came from A.
  for (u64 j = 0; j < kb; ++j) {
    bool matched = false;
    // Declared outside the loop because the position of the match is needed afterwards to look at
    // that keyword's column in C.
    u64 i = 0;
    for (; i < ka; ++i) {
      const u32 r = tbx_model_keyword_comparator_v5(c, static_cast<u16>(i), b, static_cast<u16>(j));
      if (r == TBX_COMPARE_OUT_OF_RANGE) return TBX_FAILURE;
      if (r == TBX_COMPARE_EQUAL) {
        matched = true;
        break;
      }
      // The keywords are known to differ at this point, so an equal name means two different
      // definitions under one name, and they cannot be kept side by side.
      if (compare_names(tbx_lookup::keyword_names(c->v5), i, tbx_lookup::keyword_names(bv), j) == 0) {
        return TBX_MERGE_CONFLICT;
      }
    }
    if (!matched) {
      // The keyword is added behind the existing ones, so positions below ka still belong to A's
      // keywords when the next j is compared.
      rc = tbx_model_merge_keyword_v5(c, b, static_cast<u16>(j));
      if (rc != TBX_SUCCESS) return rc;
      merged = true;
      continue;
    }
    // A keyword both have: its pairs join later, when both keywords have pairs and no user of
    // B's pairs already has the pair in C.
    const _TBX_ModelTypeV5& cv = c->v5;
    // Read again from C and not taken from A, since keywords appended for earlier j have widened
    // the matrix, and its row length must match the present layout.
    const u64 kc_count = cv.configuration.configuration_number_keywords;
    const u64 uc_count = cv.configuration.configuration_number_users;
    auto column_has_pair = [](const kv::le_u16* matrix, u64 rows, u64 k_count, u64 k) {
      for (u64 r = 0; r < rows; ++r) {
        if (matrix[r * k_count + k] != 0) return true;
      }
      return false;
    };
    // The number of users is tested before each search of a matrix. A shared keyword without pairs
    // in one of the models ends the whole call here.
    if (av.configuration.configuration_number_users < 1 ||
        !column_has_pair(cv.user_model.user_model_num_user_state_per_keyword, uc_count, kc_count, i) || ub < 1 ||
        !column_has_pair(b_association, ub, kb, j)) {
      return TBX_NOTHING_TO_MERGE;
    }
    for (u64 u = 0; u < ub; ++u) {
      if (b_association[u * kb + j] == 0) continue;
      u16 kc = 0, uc = 0;
      rc = find_pair_names(c, b, j, u, &kc, &uc);
      // A user C does not know cannot have the pair there, so this is no conflict; the next pass
      // registers that user.
      if (rc == TBX_USER_NOT_FOUND) continue;
      if (rc != TBX_SUCCESS) return rc;
      // kc and uc are C's numbers, and the matrix is addressed with C's keyword count; B's j and u
      // would point at another cell.
      if (cv.user_model.user_model_num_user_state_per_keyword[static_cast<u64>(uc) * kc_count + kc] != 0) {
        return TBX_PAIR_ACTIVE;
      }
    }
  }

  // Users of B that C does not have yet.
  for (u64 u = 0; u < ub; ++u) {
    if ((rc = tbx_model_get_user_spell_v5(b, static_cast<i16>(u), user)) != TBX_SUCCESS) return rc;
    rc = tbx_model_register_user_v5(c, user);
    // Users are matched by name, so one that both models have is kept as it is and does not count
    // as a change.
    if (rc == TBX_USER_EXISTS) continue;
    if (rc != TBX_SUCCESS) return rc;
    merged = true;
  }
  if (ub < 1) return merged ? TBX_SUCCESS : TBX_NOTHING_TO_MERGE;

  // Pairs of B, in B's active order.
  u64 b_active = 0;
  // Visits the matrix row by row, as nth_set_flag does, so b_active is the position of the current
  // pair in B's per-pair lists.
  for (u64 u = 0; u < ub; ++u) {
    for (u64 j = 0; j < kb; ++j) {
      if (b_association[u * kb + j] == 0) continue;
      u16 kc = 0, uc = 0;
      // Unlike in the keyword pass, a name that is not found is now an error, since the keywords
      // and users of B have been matched or added above.
      if ((rc = find_pair_names(c, b, j, u, &kc, &uc)) != TBX_SUCCESS) return rc;
      u16 c_active = 0;
      // Looked up anew for each pair, because a pair added earlier in this loop can move the
      // active positions of the ones behind it.
      rc = tbx_model_get_active_user_index_v5(c, static_cast<i16>(kc), static_cast<i16>(uc), &c_active);
      if (rc == TBX_SUCCESS) {
        // A pair that C already has is accepted only when it equals B's, and then nothing is
        // copied. Any other result, including an out-of-range comparison, ends the merge.
        if (tbx_model_active_user_comparator_v5(c, c_active, b, static_cast<u16>(b_active)) != TBX_COMPARE_EQUAL) {
          return TBX_PAIR_ACTIVE;
        }
      } else if (rc == TBX_PAIR_NOT_ACTIVE) {
        rc = tbx_model_merge_active_user_v5(c, kc, uc, b, static_cast<u16>(b_active));
        if (rc != TBX_SUCCESS) return rc;
        merged = true;
      } else {
        return rc;
      }
      // Advances for each set flag, whether the pair was copied or found equal; otherwise the
      // following pairs would be read from the wrong list entries.
      ++b_active;
    }
  }
  return merged ? TBX_SUCCESS : TBX_NOTHING_TO_MERGE;
}

}  // extern "C"
