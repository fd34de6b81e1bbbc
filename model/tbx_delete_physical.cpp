// Removing one keyword or user physical state (a GMM) and renumbering its references.
#include "model/tbx_delete.h"
#include "model/tbx_delete_util.h"
#include "model/tbx_setters.h"

using namespace tbx_layout;

namespace {

// A GMM's Gaussians inside the whole set: the first one and how many.
struct Gaussians {
  u64 first, count;
};

// The state's Gaussians; false when the Gaussian counts do not fit the model's total.
bool locate_gaussians(const kv::le_u32* counts, u64 total, u64 state, Gaussians* g) {
  g->first = sum_u32(counts, state);
  g->count = counts[state];
  return g->first <= total && g->count <= total - g->first;
}

// The arrays of a physical-state set without one state, on the model's list. The parameter
// rows are built compact (d values per row) from the model's padded rows; the setters pad them.
struct WithoutState {
  kv::le_u32* counts = nullptr;
  kv::le_i32* weights = nullptr;  // user states only
  kv::le_i16* rows[2] = {nullptr, nullptr};
};

void compact_rows_without(kv::le_i16* dst, const kv::le_i16* src, u64 gaussians, u64 d, const Gaussians& g) {
  const u64 pad = align4(d);
  u64 out = 0;
  for (u64 r = 0; r < gaussians; ++r) {
    if (r >= g.first && r < g.first + g.count) continue;
    copy_bytes(dst + out * d, src + r * pad, d * sizeof(kv::le_i16));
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
  if (is_ensemble(model)) return TBX_BAD_MODEL;
  _TBX_KeywordPhysicalStateTypeV5& ps = v.keyword_physical_state;
  const u64 n = ps.num_keyword_physical_states;
  const u64 total = ps.num_keyword_physical_states_total_gaussian;
  const u64 d = ps.num_keyword_physical_states_dimension;
  if (p >= n) return TBX_FAILURE;
  Gaussians g;
  if (!locate_gaussians(ps.keyword_physical_state_gauss_offset, total, p, &g)) return TBX_BAD_MODEL;
  const u64 kept = total - g.count;

  WithoutState w;
  w.counts = new_array<kv::le_u32>(model, n - 1);
  w.rows[0] = new_array<kv::le_i16>(model, kept * d);
  if (w.counts == nullptr || w.rows[0] == nullptr) return TBX_FAILURE;
  copy_without(w.counts, ps.keyword_physical_state_gauss_offset, n, p, 1);
  compact_rows_without(w.rows[0], ps.keyword_physical_state_inner_product_params, total, d, g);

  ps.num_keyword_physical_states = static_cast<u16>(n - 1);
  ps.num_keyword_physical_states_total_gaussian = static_cast<u16>(kept);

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

  u32 rc = tbx_model_set_array(model, 403, w.counts, static_cast<u32>(n - 1));
  if (rc == TBX_SUCCESS) rc = tbx_model_set_array(model, 404, w.rows[0], static_cast<u32>(kept * d));
  return rc;
}

u32 delete_user_physical_state(_TBX_ModelType* model, u64 p) {
  _TBX_ModelTypeV5& v = model->v5;
  if (is_ensemble(model)) return TBX_BAD_MODEL;
  _TBX_UserPhysicalStateTypeV5& ps = v.user_physical_state;
  const u64 n = ps.num_user_physical_states;
  const u64 total = ps.num_user_physical_states_total_gaussian;
  const u64 d = ps.num_user_physical_states_dimension;
  if (p >= n) return TBX_FAILURE;
  Gaussians g;
  if (!locate_gaussians(ps.user_physical_state_gauss_offset, total, p, &g)) return TBX_BAD_MODEL;
  const u64 kept = total - g.count;

  WithoutState w;
  w.counts = new_array<kv::le_u32>(model, n - 1);
  w.weights = new_array<kv::le_i32>(model, kept);
  w.rows[0] = new_array<kv::le_i16>(model, kept * d);
  w.rows[1] = new_array<kv::le_i16>(model, kept * d);
  if (w.counts == nullptr || w.weights == nullptr || w.rows[0] == nullptr || w.rows[1] == nullptr) {
    return TBX_FAILURE;
  }
  copy_without(w.counts, ps.user_physical_state_gauss_offset, n, p, 1);
  copy_without(w.weights, ps.user_physical_state_weight_gconst, total, g.first, g.count);
  compact_rows_without(w.rows[0], ps.user_physical_state_means, total, d, g);
  compact_rows_without(w.rows[1], ps.user_physical_state_invvar, total, d, g);

  ps.num_user_physical_states = static_cast<u16>(n - 1);
  ps.num_user_physical_states_total_gaussian = static_cast<u16>(kept);

  // References: the pairs' user GMMs and every impostor entry (the UBMs included).
  _TBX_UserModelTypeV5& um = v.user_model;
  renumber_above(um.user_model_user_physical_state_index_per_user, active_pairs(v), p);
  renumber_above(um.user_model_user_physical_state_index_per_impostor, impostor_entries(v), p);

  const u32 rows = static_cast<u32>(kept * d);
  u32 rc = tbx_model_set_array(model, 503, w.counts, static_cast<u32>(n - 1));
  if (rc == TBX_SUCCESS) rc = tbx_model_set_array(model, 504, w.weights, static_cast<u32>(kept));
  if (rc == TBX_SUCCESS) rc = tbx_model_set_array(model, 505, w.rows[0], rows);
  if (rc == TBX_SUCCESS) rc = tbx_model_set_array(model, 506, w.rows[1], rows);
  return rc;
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
