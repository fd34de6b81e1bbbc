// User registration, pair activation and the copy of a keyword's UBM into two user physical
// states. Every new array is built in a block on the model's allocation list and installed
// through the setters by id, in an order in which each setter's count check sees the new counts.
// The edits are not undone on failure: a model whose edit failed is discarded by its caller
// (it stays safe to destroy).
#include "model/tbx_edit_util.h"
#include "model/tbx_layout.h"
#include "model/tbx_lookup.h"

namespace {

using tbx_layout::copy_bytes;

// Array ids.
constexpr u32 kUserGaussCounts = 503, kUserWeights = 504, kUserMeans = 505, kUserInvvar = 506;
constexpr u32 kUpdateCounters = 700, kUserThresholds = 701, kUserNames = 702, kAssociation = 703;
constexpr u32 kPerUserStates = 704, kImpostorMatrix = 705, kPerImpostorStates = 706;
// Value ids.
constexpr u32 kNumUsers = 301, kNumUserStates = 500, kNumUserGaussians = 501;

using tbx_edit::new_array;
using tbx_edit::SetterRun;

}  // namespace

extern "C" {

u32 tbx_model_register_user(_TBX_ModelType* model, const char* user) {
  if (model == nullptr) return TBX_NULL_ARGUMENT;
  if (model->global_header_model_version != 5) return TBX_WRONG_VERSION;
  return tbx_model_register_user_v5(model, user);
}

u32 tbx_model_register_user_v5(_TBX_ModelType* model, const char* user) {
  if (user == nullptr) return TBX_NULL_ARGUMENT;
  // Only a version-5 model has the view read below.
  if (model->global_header_model_version != 5) return TBX_WRONG_VERSION;
  _TBX_ModelTypeV5& v = model->v5;
  if (tbx_edit::is_ensemble(model)) return TBX_BAD_MODEL;
  const u64 k_count = v.configuration.configuration_number_keywords;
  const u64 u_count = v.configuration.configuration_number_users;
  const _TBX_UserModelTypeV5& um = v.user_model;

  const tbx_lookup::NameArea names = tbx_lookup::user_names(v);
  if (u_count > 0) {
    const i64 found = tbx_lookup::find_name(names, user, ~u64{0});
    if (found == -2) return TBX_FAILURE;
    if (found >= 0) return TBX_USER_EXISTS;
  }

  // Names: the existing names proper, then the new one with its NUL.
  const i64 old_bytes = tbx_lookup::names_bytes(names);
  if (old_bytes < 0) return TBX_FAILURE;
  const u64 len = tbx_lookup::caller_name_length(user);
  const u64 name_bytes = static_cast<u64>(old_bytes) + len + 1;
  char* area = new_array<char>(model, name_bytes);
  if (area == nullptr) return TBX_FAILURE;
  copy_bytes(area, names.area, static_cast<u64>(old_bytes));
  copy_bytes(area + old_bytes, user, len);
  area[old_bytes + static_cast<i64>(len)] = '\0';

  // Association: the U rows, then a zero row for the new user. Impostor matrix: the U user
  // rows, a zero row for the new user, then the UBM row.
  const u64 user_rows = u_count * k_count;
  auto* association =
      tbx_edit::append_run<kv::le_u16>(model, um.user_model_num_user_state_per_keyword, user_rows, nullptr, k_count);
  auto* impostor = tbx_edit::insert_run<kv::le_u16>(model, um.user_model_num_impostor_state_per_keyword,
                                                    user_rows + k_count, user_rows, nullptr, k_count);
  if (association == nullptr || impostor == nullptr) return TBX_FAILURE;

  const u16 users = static_cast<u16>(u_count + 1);
  return SetterRun{model}
      .value(kNumUsers, &users)
      .array(kUserNames, area, name_bytes)
      .array(kAssociation, association, (u_count + 1) * k_count)
      .array(kImpostorMatrix, impostor, (u_count + 2) * k_count)
      .rc;
}

u32 tbx_model_register_active_user(_TBX_ModelType* model, const char* keyword, const char* user) {
  if (model == nullptr) return TBX_NULL_ARGUMENT;
  if (model->global_header_model_version != 5) return TBX_WRONG_VERSION;
  return tbx_model_register_active_user_v5(model, keyword, user);
}

u32 tbx_model_register_active_user_v5(_TBX_ModelType* model, const char* keyword, const char* user) {
  if (keyword == nullptr || user == nullptr) return TBX_NULL_ARGUMENT;
  if (model->global_header_model_version != 5) return TBX_KEYWORD_NOT_FOUND;
  _TBX_ModelTypeV5& v = model->v5;
  const u64 k_count = v.configuration.configuration_number_keywords;
  const u64 u_count = v.configuration.configuration_number_users;
  const u64 lu = v.configuration.configuration_number_user_sensitivity_levels;
  if (k_count < 1) return TBX_KEYWORD_NOT_FOUND;

  u16 k = 0, u = 0;
  u32 rc = tbx_lookup::keyword_index(v, keyword, &k);
  if (rc != TBX_SUCCESS) return rc;
  if (u_count < 1) return TBX_USER_NOT_FOUND;
  rc = tbx_lookup::user_index(v, user, &u);
  if (rc != TBX_SUCCESS) return rc;

  _TBX_UserModelTypeV5& um = v.user_model;
  const u64 p = u64{u} * k_count + k;
  if (um.user_model_num_user_state_per_keyword[p] != 0) return TBX_PAIR_ACTIVE;
  // The impostor matrix's user rows carry the association's flags: with this pair's impostor
  // flag already set the per-impostor list would end one entry short of the matrix.
  if (um.user_model_num_impostor_state_per_keyword[p] != 0) return TBX_BAD_MODEL;
  const u64 a = tbx_lookup::count_set(um.user_model_num_user_state_per_keyword, p);
  // A and I: the lengths of the per-user and per-impostor lists, taken before the pair is set.
  const u64 active = v.configuration.configuration_number_active_user_models;
  const u64 impostors = tbx_layout::sum_u16(um.user_model_num_impostor_state_per_keyword, (u_count + 1) * k_count);
  // The new pair's entries go in at index a of both lists.
  if (a > active || a > impostors) return TBX_BAD_MODEL;

  u16 user_state = 0, impostor_state = 0;
  rc = tbx_model_copy_ubm_v5(model, static_cast<i16>(k), &user_state, &impostor_state);
  if (rc != TBX_SUCCESS) return rc;

  // The new pair's entries: its two states, a zero counter and a zero threshold row.
  kv::le_u16 user_entry{}, impostor_entry{};
  user_entry = user_state;
  impostor_entry = impostor_state;
  auto* per_user =
      tbx_edit::insert_run(model, um.user_model_user_physical_state_index_per_user, active, a, &user_entry, 1);
  auto* per_impostor =
      tbx_edit::insert_run(model, um.user_model_user_physical_state_index_per_impostor, impostors, a, &impostor_entry, 1);
  auto* counters = tbx_edit::insert_run<kv::le_u16>(model, um.user_model_update_counters, active, a, nullptr, 1);
  auto* thresholds =
      tbx_edit::insert_run<kv::le_i16>(model, um.user_model_thresholds, active * lu, a * lu, nullptr, lu);
  if (per_user == nullptr || per_impostor == nullptr || counters == nullptr || thresholds == nullptr) {
    return TBX_FAILURE;
  }

  v.configuration.configuration_number_active_user_models = static_cast<u16>(active + 1);
  um.user_model_num_user_state_per_keyword[p] = 1;
  um.user_model_num_impostor_state_per_keyword[p] = 1;

  return SetterRun{model}
      .array(kPerUserStates, per_user, active + 1)
      .array(kPerImpostorStates, per_impostor, impostors + 1)
      .array(kUpdateCounters, counters, active + 1)
      .array(kUserThresholds, thresholds, (active + 1) * lu)
      .rc;
}

u32 tbx_model_copy_ubm_v5(_TBX_ModelType* model, i16 keyword, u16* userState, u16* impostorState) {
  if (userState == nullptr || impostorState == nullptr) return TBX_NULL_ARGUMENT;
  if (model->global_header_model_version != 5) return TBX_WRONG_VERSION;
  _TBX_ModelTypeV5& v = model->v5;
  const u64 k_count = v.configuration.configuration_number_keywords;
  const u64 u_count = v.configuration.configuration_number_users;
  if (keyword < 0 || static_cast<u64>(keyword) >= k_count) return TBX_OUT_OF_RANGE;
  const u64 k = static_cast<u64>(keyword);
  _TBX_UserModelTypeV5& um = v.user_model;
  _TBX_UserPhysicalStateTypeV5& ps = v.user_physical_state;
  const kv::le_u16* association = um.user_model_num_user_state_per_keyword;
  const kv::le_u16* impostor = um.user_model_num_impostor_state_per_keyword;
  kv::le_u16* per_user = um.user_model_user_physical_state_index_per_user;
  kv::le_u16* per_impostor = um.user_model_user_physical_state_index_per_impostor;

  // 1. The keyword's entry in the UBM row.
  const u64 p = u_count * k_count + k;
  if (impostor[p] == 0) return TBX_FAILURE;
  const u64 active = v.configuration.configuration_number_active_user_models;
  const u64 impostors = tbx_layout::sum_u16(impostor, (u_count + 1) * k_count);

  // 2. The UBM state B and its Gaussians.
  const u64 nu = ps.num_user_physical_states;
  const u64 gu = ps.num_user_physical_states_total_gaussian;
  const u64 du = ps.num_user_physical_states_dimension;
  const u64 row = tbx_layout::align4(du);
  const kv::le_u32* counts = ps.user_physical_state_gauss_offset;
  const u64 r = tbx_layout::sum_u16(impostor, p);
  const u64 b = per_impostor[r];
  if (b >= nu) return TBX_BAD_MODEL;
  const u64 b_first = tbx_layout::sum_u32(counts, b);
  const u64 g = counts[b];
  if (b_first + g > gu) return TBX_BAD_MODEL;

  // 3. Insertion point: one past the largest state that a keyword up to k refers to.
  u64 largest = 0;
  for (u64 uu = 0, i = 0; uu < u_count; ++uu) {
    for (u64 c = 0; c < k_count; ++c) {
      if (association[uu * k_count + c] == 0) continue;
      if (i >= active) return TBX_BAD_MODEL;
      if (c <= k && per_user[i] > largest) largest = per_user[i];
      ++i;
    }
  }
  for (u64 uu = 0, i = 0; uu <= u_count; ++uu) {
    for (u64 c = 0; c < k_count; ++c) {
      if (impostor[uu * k_count + c] == 0) continue;
      if (c <= k && per_impostor[i] > largest) largest = per_impostor[i];
      ++i;
    }
  }
  const u64 at = largest + 1;
  if (at > nu) return TBX_BAD_MODEL;

  // 4. Gaussian counts: states 0..P-1, G, G, states P..Nu-1.
  auto* new_counts = new_array<kv::le_u32>(model, nu + 2);
  if (new_counts == nullptr) return TBX_FAILURE;
  copy_bytes(new_counts, counts, 4 * at);
  new_counts[at] = static_cast<u32>(g);
  new_counts[at + 1] = static_cast<u32>(g);
  copy_bytes(new_counts + at + 2, counts + at, 4 * (nu - at));

  // 5. Weights and compact rows: Gaussians 0..O-1, B's Gaussians twice, the rest.
  const u64 o = tbx_layout::sum_u32(counts, at);
  if (o > gu) return TBX_BAD_MODEL;
  const u64 total = gu + 2 * g;
  auto* weights = new_array<kv::le_i32>(model, total);
  auto* means = new_array<kv::le_i16>(model, total * du);
  auto* invvar = new_array<kv::le_i16>(model, total * du);
  if (weights == nullptr || means == nullptr || invvar == nullptr) return TBX_FAILURE;
  const kv::le_i32* old_weights = ps.user_physical_state_weight_gconst;
  copy_bytes(weights, old_weights, 4 * o);
  copy_bytes(weights + o, old_weights + b_first, 4 * g);
  copy_bytes(weights + o + g, old_weights + b_first, 4 * g);
  copy_bytes(weights + o + 2 * g, old_weights + o, 4 * (gu - o));
  auto compact = [&](kv::le_i16* dst, const kv::le_i16* src) {
    auto put = [&](u64 to, u64 from) { copy_bytes(dst + to * du, src + from * row, 2 * du); };
    for (u64 i = 0; i < o; ++i) put(i, i);
    for (u64 i = 0; i < g; ++i) {
      put(o + i, b_first + i);
      put(o + g + i, b_first + i);
    }
    for (u64 i = o; i < gu; ++i) put(i + 2 * g, i);
  };
  compact(means, ps.user_physical_state_means);
  compact(invvar, ps.user_physical_state_invvar);

  // 6. Install.
  const u16 states = static_cast<u16>(nu + 2), gaussians = static_cast<u16>(total);
  const u32 rc = SetterRun{model}
                     .value(kNumUserStates, &states)
                     .value(kNumUserGaussians, &gaussians)
                     .array(kUserGaussCounts, new_counts, nu + 2)
                     .array(kUserWeights, weights, total)
                     .array(kUserMeans, means, total * du)
                     .array(kUserInvvar, invvar, total * du)
                     .rc;

  // 7. States at or past P move up by 2 in both lists, whatever step 6 gave.
  for (u64 i = 0; i < active; ++i) {
    if (per_user[i] >= at) per_user[i] = static_cast<u16>(per_user[i] + 2);
  }
  for (u64 i = 0; i < impostors; ++i) {
    if (per_impostor[i] >= at) per_impostor[i] = static_cast<u16>(per_impostor[i] + 2);
  }

  // 8.
  *userState = static_cast<u16>(at);
  *impostorState = static_cast<u16>(at + 1);
  return rc;
}

}  // extern "C"
