// User registration, pair activation and the copy of a keyword's UBM into two user physical
// states, each planned on a draft of the model and installed once.
#include "model/edit/tbx_draft.h"
#include "model/edit/tbx_edit_util.h"
#include "model/edit/tbx_register.h"
#include "model/keyword/tbx_layout.h"
#include "model/keyword/tbx_lookup.h"

using tbx_draft::Draft;

namespace tbx_draft {

u32 Draft::register_user(const char* user) {
  UserArrays& us = users();
  const u64 k_count = k(), u_count = u();
  const tbx_lookup::NameArea names = us.names.view();
  if (u_count > 0) {
    const i64 found = tbx_lookup::find_name(names, user);
    if (found == -2) return TBX_FAILURE;
    if (found >= 0) return TBX_USER_EXISTS;
  }
  // Names: the existing names proper, then the new one with its NUL.
  const i64 old_bytes = tbx_lookup::names_bytes(names);
  if (old_bytes < 0) return TBX_FAILURE;
  const u64 len = tbx_lookup::caller_name_length(user);
  std::vector<char> text(names.area, names.area + old_bytes);
  text.insert(text.end(), user, user + len);
  text.push_back('\0');
  const u32 rc = us.names.assign(text.data(), text.size(), u_count + 1, 0xFFFF);
  if (rc != TBX_SUCCESS) return rc;
  // Association: a zero row for the new user. Impostor matrix: a zero row before the UBM row.
  us.association.resize(us.association.size() + k_count);
  us.impostor.insert(us.impostor.begin() + static_cast<std::ptrdiff_t>(u_count * k_count), k_count, kv::le_u16{});
  config.configuration_number_users = static_cast<u16>(u_count + 1);
  return TBX_SUCCESS;
}

u32 Draft::copy_ubm(u64 k, u16* user_state, u16* impostor_state) {
  if (k >= this->k()) return TBX_OUT_OF_RANGE;
  UserArrays& us = users();
  // 1. The keyword's entry in the UBM row.
  const u64 p = u() * this->k() + k;
  if (us.impostor[p] == 0) return TBX_FAILURE;
  // 2. The UBM state B (its flag is set, so its entry lies inside the per-impostor list).
  const u64 b = us.per_impostor[tbx_layout::sum_u16(us.impostor.data(), p)];
  std::vector<Run>* runs = nullptr;
  u32 rc = user_states(&runs);
  if (rc != TBX_SUCCESS) return rc;
  if (b >= runs->size()) return TBX_BAD_MODEL;
  // 3 to 8. Two copies of B after the states of the pairs and UBMs of keywords up to k, as a
  // merge inserts a pair's two states.
  const Run ubm = (*runs)[b];
  u16 x = 0;
  if ((rc = insert_user_states(k, ubm, ubm, &x)) != TBX_SUCCESS) return rc;
  *user_state = x;
  *impostor_state = static_cast<u16>(x + 1);
  return TBX_SUCCESS;
}

}  // namespace tbx_draft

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
  return tbx_draft::edit_unless_ensemble(model, [&](Draft& d) { return d.register_user(user); });
}

u32 tbx_model_register_active_user(_TBX_ModelType* model, const char* keyword, const char* user) {
  if (model == nullptr) return TBX_NULL_ARGUMENT;
  if (model->global_header_model_version != 5) return TBX_WRONG_VERSION;
  return tbx_model_register_active_user_v5(model, keyword, user);
}

u32 tbx_model_register_active_user_v5(_TBX_ModelType* model, const char* keyword, const char* user) {
  if (keyword == nullptr || user == nullptr) return TBX_NULL_ARGUMENT;
  if (model->global_header_model_version != 5) return TBX_KEYWORD_NOT_FOUND;
  return tbx_draft::edit_unless_ensemble(model, [&](Draft& d) -> u32 {
    const _TBX_ModelTypeV5& v = model->v5;
    const u64 k_count = v.configuration.configuration_number_keywords;
    const u64 u_count = v.configuration.configuration_number_users;
    if (k_count < 1) return TBX_KEYWORD_NOT_FOUND;
    u16 k = 0, u = 0;
    u32 rc = tbx_lookup::keyword_index(v, keyword, &k);
    if (rc != TBX_SUCCESS) return rc;
    if (u_count < 1) return TBX_USER_NOT_FOUND;
    if ((rc = tbx_lookup::user_index(v, user, &u)) != TBX_SUCCESS) return rc;

    const u64 p = u64{u} * k_count + k;
    u64 a = 0;
    if ((rc = d.pair_slot(p, &a)) != TBX_SUCCESS) return rc;
    u16 user_state = 0, impostor_state = 0;
    if ((rc = d.copy_ubm(k, &user_state, &impostor_state)) != TBX_SUCCESS) return rc;
    // The pair's entries with a zero counter and a zero threshold row.
    d.activate_pair(p, a, user_state, impostor_state, nullptr, nullptr);
    return TBX_SUCCESS;
  });
}

u32 tbx_model_copy_ubm_v5(_TBX_ModelType* model, i16 keyword, u16* userState, u16* impostorState) {
  if (userState == nullptr || impostorState == nullptr) return TBX_NULL_ARGUMENT;
  if (model->global_header_model_version != 5) return TBX_WRONG_VERSION;
  if (tbx_edit::is_ensemble(model)) return TBX_BAD_MODEL;
  if (keyword < 0 || keyword >= model->v5.configuration.configuration_number_keywords) return TBX_OUT_OF_RANGE;
  return tbx_draft::edit(model,
                         [&](Draft& d) { return d.copy_ubm(static_cast<u64>(keyword), userState, impostorState); });
}

}  // extern "C"
