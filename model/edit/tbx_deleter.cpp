// Deleting a keyword, a user or a (keyword, user) pair by name, on one draft of the model.
#include "model/edit/tbx_delete.h"
#include "model/edit/tbx_draft.h"
#include "model/keyword/tbx_lookup.h"

using tbx_draft::Draft;

namespace {

// A lookup's result for the deleter: not found as given, a name walk off its area refuses the
// model.
u32 lookup_failure(u32 rc) { return rc == TBX_FAILURE ? TBX_BAD_MODEL : rc; }

// Keyword only: the keyword, then every user that has no active pair with another keyword.
u32 delete_keyword_and_idle_users(Draft& d, u64 k) {
  const u64 keywords = d.k(), users = d.u();
  const std::vector<kv::le_u16>& association = d.users().association;
  std::vector<bool> keep(users, false);
  for (u64 u = 0; u < users; ++u) {
    for (u64 c = 0; c < keywords; ++c) {
      if (c != k && association[u * keywords + c] != 0) keep[u] = true;
    }
  }
  u32 rc = d.remove_keyword(k);
  if (rc != TBX_SUCCESS) return rc;
  for (u64 u = users; u-- > 0;) {
    if (!keep[u] && (rc = d.remove_user(u)) != TBX_SUCCESS) return rc;
  }
  return TBX_SUCCESS;
}

// Both names: the pair, and the user when that was its last pair.
u32 delete_pair_by_index(Draft& d, u64 k, u64 u) {
  const u64 keywords = d.k();
  const std::vector<kv::le_u16>& association = d.users().association;
  bool other_pair = false;
  for (u64 c = 0; c < keywords; ++c) {
    if (c != k && association[u * keywords + c] != 0) other_pair = true;
  }
  const u32 rc = d.deactivate_pair(k, u);
  if (rc != TBX_SUCCESS) return rc;
  return other_pair ? TBX_SUCCESS : d.remove_user(u);
}

}  // namespace

extern "C" {

u32 tbx_model_deleter_v5(_TBX_ModelType* model, const char* keyword, const char* user) {
  return tbx_draft::edit_unless_ensemble(model, [&](Draft& d) -> u32 {
    const _TBX_ModelTypeV5& v = model->v5;
    u16 k = 0, u = 0;
    if (keyword != nullptr) {
      if (model->global_header_model_version != 5) return TBX_WRONG_VERSION;
      if (v.configuration.configuration_number_keywords < 1) return TBX_KEYWORD_NOT_FOUND;
      const u32 rc = tbx_model_get_keyword_index_v5(model, keyword, &k);  // reads up to 200 bytes of the name
      if (rc != TBX_SUCCESS) return lookup_failure(rc);
      if (user == nullptr) return delete_keyword_and_idle_users(d, k);
    } else {
      if (user == nullptr) return TBX_FAILURE;
      if (model->global_header_model_version != 5) return TBX_WRONG_VERSION;
    }

    if (v.configuration.configuration_number_users < 1) return TBX_USER_NOT_FOUND;
    const u32 rc = tbx_model_get_user_index_v5(model, user, &u);
    if (rc != TBX_SUCCESS) return lookup_failure(rc);
    if (keyword != nullptr) return delete_pair_by_index(d, k, u);

    // User only: its own keywords first (a failure there is not reported), then the user.
    d.remove_user_defined_keywords(u);
    return d.remove_user(u);
  });
}

u32 tbx_model_deleter(_TBX_ModelType* model, const char* keyword, const char* user) {
  if (model == nullptr) return TBX_NULL_ARGUMENT;
  if (model->global_header_model_version != 5) return TBX_FAILURE;
  return tbx_model_deleter_v5(model, keyword, user);
}

}  // extern "C"
