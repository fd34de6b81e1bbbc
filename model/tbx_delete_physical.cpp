// Removing one keyword or user physical state (a GMM) and renumbering its references.
#include "model/tbx_delete.h"
#include "model/tbx_delete_util.h"

using namespace tbx_layout;

namespace {

// A GMM's Gaussians inside the whole set: the first one and how many.
struct Gaussians {
  u64 first, count;
};

// One set of physical states: its count fields, its dimension and its per-state Gaussian counts.
struct StateSet {
  u16* states;
  u16* gaussians;
  u64 dim;
  const kv::le_u32* counts;
};

// State p's removal from a set: its Gaussians, the set's sizes before, and the new per-state
// Gaussian counts (on the model's list).
struct Removal {
  Gaussians g;
  u64 states, total, dim, kept;
  kv::le_u32* counts;
};

// Locates state p's Gaussians and builds the counts without it. 1 when p is not a state or
// memory is short, 9 for an ensemble model or Gaussian counts that do not fit the set's total.
u32 begin_removal(_TBX_ModelType* model, const StateSet& set, u64 p, Removal* r) {
  if (tbx_delete::is_ensemble(model)) return TBX_BAD_MODEL;
  r->states = *set.states;
  r->total = *set.gaussians;
  r->dim = set.dim;
  if (p >= r->states) return TBX_FAILURE;
  r->g.first = sum_u32(set.counts, p);
  r->g.count = set.counts[p];
  if (r->g.first > r->total || r->g.count > r->total - r->g.first) return TBX_BAD_MODEL;
  r->kept = r->total - r->g.count;
  r->counts = tbx_delete::new_array<kv::le_u32>(model, r->states - 1);
  if (r->counts == nullptr) return TBX_FAILURE;
  tbx_delete::copy_without(r->counts, set.counts, r->states, p, 1);
  return TBX_SUCCESS;
}

// Writes the set's counts without the removed state.
void lower_counts(const StateSet& set, const Removal& r) {
  *set.states = static_cast<u16>(r.states - 1);
  *set.gaussians = static_cast<u16>(r.kept);
}

// Parameter rows without state p's, compact (d values per row) from the model's padded rows;
// the setters pad them again.
void compact_rows_without(kv::le_i16* dst, const kv::le_i16* src, const Removal& r) {
  const u64 pad = align4(r.dim);
  u64 out = 0;
  for (u64 row = 0; row < r.total; ++row) {
    if (row >= r.g.first && row < r.g.first + r.g.count) continue;
    copy_bytes(dst + out * r.dim, src + row * pad, r.dim * sizeof(kv::le_i16));
    ++out;
  }
}

// Decrements every entry above `state` of list[0, n).
void renumber_above(kv::le_u16* list, u64 n, u64 state) {
  for (u64 i = 0; i < n; ++i) {
    if (list[i] > state) list[i] = static_cast<u16>(list[i] - 1);
  }
}

}  // namespace

namespace tbx_delete {

u32 delete_keyword_physical_state(_TBX_ModelType* model, u64 p) {
  _TBX_ModelTypeV5& v = model->v5;
  _TBX_KeywordPhysicalStateTypeV5& ps = v.keyword_physical_state;
  const StateSet set{&ps.num_keyword_physical_states, &ps.num_keyword_physical_states_total_gaussian,
                     ps.num_keyword_physical_states_dimension, ps.keyword_physical_state_gauss_offset};
  Removal r;
  const u32 rc = begin_removal(model, set, p, &r);
  if (rc != TBX_SUCCESS) return rc;
  auto* rows = new_array<kv::le_i16>(model, r.kept * r.dim);
  if (rows == nullptr) return TBX_FAILURE;
  compact_rows_without(rows, ps.keyword_physical_state_inner_product_params, r);
  lower_counts(set, r);

  // References: every state record and every filler entry.
  _TBX_KeywordModelTypeV5& km = v.keyword_model;
  const u64 k = v.configuration.configuration_number_keywords;
  const u64 states = sum_u16(km.keyword_model_number_states_per_keywords, k);
  for (u64 i = 0; i < states; ++i) {
    kv::le_u16& ref = km.keyword_model_states_per_keywords[i].physical_state;
    if (ref > p) ref = static_cast<u16>(ref - 1);
  }
  renumber_above(km.keyword_model_number_physical_states_index_for_filler,
                 sum_u16(km.keyword_model_number_filler_state_per_keyword, k), p);

  return SetterRun{model}
      .array(TBX_ID_KEYWORD_GAUSS_COUNTS, r.counts, r.states - 1)
      .array(TBX_ID_KEYWORD_PARAMS, rows, r.kept * r.dim)
      .rc;
}

u32 delete_user_physical_state(_TBX_ModelType* model, u64 p) {
  _TBX_ModelTypeV5& v = model->v5;
  _TBX_UserPhysicalStateTypeV5& ps = v.user_physical_state;
  const StateSet set{&ps.num_user_physical_states, &ps.num_user_physical_states_total_gaussian,
                     ps.num_user_physical_states_dimension, ps.user_physical_state_gauss_offset};
  Removal r;
  const u32 rc = begin_removal(model, set, p, &r);
  if (rc != TBX_SUCCESS) return rc;
  auto* weights = new_array<kv::le_i32>(model, r.kept);
  auto* means = new_array<kv::le_i16>(model, r.kept * r.dim);
  auto* invvar = new_array<kv::le_i16>(model, r.kept * r.dim);
  if (weights == nullptr || means == nullptr || invvar == nullptr) return TBX_FAILURE;
  copy_without(weights, ps.user_physical_state_weight_gconst, r.total, r.g.first, r.g.count);
  compact_rows_without(means, ps.user_physical_state_means, r);
  compact_rows_without(invvar, ps.user_physical_state_invvar, r);
  lower_counts(set, r);

  // References: the pairs' user GMMs and every impostor entry (the UBMs included).
  _TBX_UserModelTypeV5& um = v.user_model;
  renumber_above(um.user_model_user_physical_state_index_per_user, active_pairs(v), p);
  renumber_above(um.user_model_user_physical_state_index_per_impostor, impostor_entries(v), p);

  const u64 rows = r.kept * r.dim;
  return SetterRun{model}
      .array(TBX_ID_USER_GAUSS_COUNTS, r.counts, r.states - 1)
      .array(TBX_ID_USER_WEIGHTS, weights, r.kept)
      .array(TBX_ID_USER_MEANS, means, rows)
      .array(TBX_ID_USER_INVVAR, invvar, rows)
      .rc;
}

}  // namespace tbx_delete

extern "C" {

u32 tbx_model_keyword_physical_state_deleter_v5(_TBX_ModelType* model, u16 state) {
  return tbx_delete::delete_keyword_physical_state(model, state);
}

u32 tbx_model_user_physical_state_deleter_v5(_TBX_ModelType* model, i16 state) {
  if (state < 0) return TBX_FAILURE;
  return tbx_delete::delete_user_physical_state(model, static_cast<u64>(state));
}

}  // extern "C"
