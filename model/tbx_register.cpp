// User registration, pair activation and the copy of a keyword's UBM into two user physical
// states. Every new array is built in a block on the model's allocation list and installed
// through the setters by id, in an order in which each setter's count check sees the new counts.
// The edits are not undone on failure: a model whose edit failed is discarded by its caller
// (it stays safe to destroy).
#include "model/tbx_edit_util.h"
#include "model/tbx_layout.h"
#include "model/tbx_lookup.h"
#include "model/tbx_merge.h"

namespace {

using tbx_layout::copy_bytes;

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
    const i64 found = tbx_lookup::find_name(names, user);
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
      .value(TBX_ID_NUMBER_USERS, &users)
      .array(TBX_ID_USER_NAMES, area, name_bytes)
      .array(TBX_ID_ASSOCIATION, association, (u_count + 1) * k_count)
      .array(TBX_ID_IMPOSTOR_MATRIX, impostor, (u_count + 2) * k_count)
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
  if (tbx_edit::is_ensemble(model)) return TBX_BAD_MODEL;
  _TBX_ModelTypeV5& v = model->v5;
  const u64 k_count = v.configuration.configuration_number_keywords;
  const u64 u_count = v.configuration.configuration_number_users;
  if (k_count < 1) return TBX_KEYWORD_NOT_FOUND;

  u16 k = 0, u = 0;
  u32 rc = tbx_lookup::keyword_index(v, keyword, &k);
  if (rc != TBX_SUCCESS) return rc;
  if (u_count < 1) return TBX_USER_NOT_FOUND;
  rc = tbx_lookup::user_index(v, user, &u);
  if (rc != TBX_SUCCESS) return rc;

  const u64 p = u64{u} * k_count + k;
  u64 a = 0;
  if ((rc = tbx_edit::pair_slot(v, p, &a)) != TBX_SUCCESS) return rc;

  u16 user_state = 0, impostor_state = 0;
  rc = tbx_model_copy_ubm_v5(model, static_cast<i16>(k), &user_state, &impostor_state);
  if (rc != TBX_SUCCESS) return rc;

  // The pair's entries with a zero counter and a zero threshold row.
  return tbx_edit::activate_pair(model, p, a, user_state, impostor_state, nullptr, nullptr);
}

u32 tbx_model_copy_ubm_v5(_TBX_ModelType* model, i16 keyword, u16* userState, u16* impostorState) {
  if (userState == nullptr || impostorState == nullptr) return TBX_NULL_ARGUMENT;
  if (model->global_header_model_version != 5) return TBX_WRONG_VERSION;
  if (tbx_edit::is_ensemble(model)) return TBX_BAD_MODEL;
  _TBX_ModelTypeV5& v = model->v5;
  const u64 k_count = v.configuration.configuration_number_keywords;
  const u64 u_count = v.configuration.configuration_number_users;
  if (keyword < 0 || static_cast<u64>(keyword) >= k_count) return TBX_OUT_OF_RANGE;
  const u64 k = static_cast<u64>(keyword);
  const kv::le_u16* impostor = v.user_model.user_model_num_impostor_state_per_keyword;

  // 1. The keyword's entry in the UBM row.
  const u64 p = u_count * k_count + k;
  if (impostor[p] == 0) return TBX_FAILURE;
  // 2. The UBM state B (its flag is set, so its entry lies inside the per-impostor list).
  const u64 b = v.user_model.user_model_user_physical_state_index_per_impostor[tbx_layout::sum_u16(impostor, p)];
  // 3 to 8. Two copies of B after the states of the pairs and UBMs of keywords up to k, as a
  // merge inserts a pair's two states; B's range is checked there.
  return tbx_model_insert_user_physical_state_v5(model, static_cast<u16>(k), model, static_cast<u16>(b),
                                                 static_cast<u16>(b), userState, impostorState);
}

}  // extern "C"
