// Deactivating a (keyword, user) pair, removing a user, removing a keyword's UBM, stripping.
#include "model/edit/tbx_delete.h"
#include "model/edit/tbx_draft.h"
#include "model/edit/tbx_edit_util.h"

using namespace tbx_layout;

namespace tbx_draft {

namespace {

template <typename T>
void erase_range(std::vector<T>& v, u64 at, u64 n) {
  // The iterators are formed without a check, so the caller must make sure that at + n does not
  // pass v.size().
  v.erase(v.begin() + static_cast<std::ptrdiff_t>(at), v.begin() + static_cast<std::ptrdiff_t>(at + n));
}

}  // namespace

// The user-defined test runs first, so such a keyword is reported as user-defined even when the
// user is out of range. The checks come before the first change, so a refused pair leaves the
// draft's lists and matrices as they were.
u32 Draft::deactivate_pair(u64 k, u64 u) {
  if (tbx_edit::user_defined_bit(flags, k)) return TBX_PAIR_USER_DEFINED;
  const u64 keywords = this->k(), users_count = this->u();
  if (k >= keywords || u >= users_count) return TBX_OUT_OF_RANGE;
  UserArrays& us = users();
  // The matrix has one row per user: with 3 keywords, user 2 and keyword 1 are at 2 * 3 + 1 = 7.
  const u64 pos = u * keywords + k;
  if (us.association[pos] == 0) return TBX_PAIR_NOT_ACTIVE;

  std::vector<Run>* runs = nullptr;
  u32 rc = user_states(&runs);
  if (rc != TBX_SUCCESS) return rc;
  // The pair's slot in the lists is the number of set flags before pos: flags 1 0 1 1 and pos 3
  // give slot 2. The same slot serves the impostor list, because its UBM entries follow those of
  // the pairs.
  const u64 a = tbx_lookup::count_set(us.association.data(), pos);
  if (a >= us.per_user.size() || a >= us.per_impostor.size()) return TBX_BAD_MODEL;
  const u64 user_state = us.per_user[a];
  const u64 impostor_state = us.per_impostor[a];
  if (user_state >= runs->size() || impostor_state >= runs->size()) return TBX_BAD_MODEL;

  // The pair's two GMMs, each when no other entry names it. Removing the user GMM renumbers the
  // lists; the impostor entry is read again afterwards unless it named the same state.
  if (!user_state_named(user_state, a, a) && (rc = remove_user_state(user_state)) != TBX_SUCCESS) return rc;
  // With user state 3 and impostor state 5, removing state 3 turns the impostor entry into 4, so
  // the old number would remove the wrong GMM.
  if (impostor_state != user_state) {
    const u64 now = us.per_impostor[a];
    if (!user_state_named(now, a, a) && (rc = remove_user_state(now)) != TBX_SUCCESS) return rc;
  }

  const u64 levels = config.configuration_number_user_sensitivity_levels;
  // The entries go after the states, since the steps above still find and skip the pair's own
  // entries by slot a.
  erase_range(us.per_user, a, 1);
  erase_range(us.per_impostor, a, 1);
  erase_range(us.counters, a, 1);
  erase_range(us.thresholds, a * levels, levels);
  config.configuration_number_active_user_models = static_cast<u16>(config.configuration_number_active_user_models - 1);
  // Clearing both flags keeps the matrix sums equal to the list lengths, which counts_fit compares
  // before an install.
  us.association[pos] = 0;
  us.impostor[pos] = 0;
  for (tbx_field_id id : {TBX_ID_ASSOCIATION, TBX_ID_PER_USER_STATES, TBX_ID_IMPOSTOR_MATRIX,
                          TBX_ID_PER_IMPOSTOR_STATES, TBX_ID_UPDATE_COUNTERS, TBX_ID_USER_THRESHOLDS}) {
    mark(id);
  }
  return TBX_SUCCESS;
}

// The pairs go first because deactivate_pair needs the user's matrix row to find their slots. An
// active pair with a user-defined keyword stops the removal with TBX_PAIR_USER_DEFINED, so those
// keywords must be removed beforehand.
u32 Draft::remove_user(u64 u) {
  const u64 users_count = this->u();
  if (u >= users_count) return TBX_OUT_OF_RANGE;
  // The keyword count does not change while the pairs go.
  const u64 keywords = k();
  UserArrays& us = users();
  u32 rc;
  for (u64 kk = 0; kk < keywords; ++kk) {
    if (us.association[u * keywords + kk] == 0) continue;
    if ((rc = deactivate_pair(kk, u)) != TBX_SUCCESS) return rc;
  }

  const tbx_lookup::NameArea names = us.names.view();
  const i64 total = tbx_lookup::names_bytes(names);
  if (total < 0) return TBX_BAD_MODEL;
  // A length includes the name's NUL: lengths 3 and 4 put user 1 at byte 3, and 4 bytes are cut.
  const u64 at = sum_u16(names.lengths, u), len = names.lengths[u];
  std::vector<char> kept(names.area, names.area + total);
  erase_range(kept, at, len);
  if ((rc = us.names.assign(kept.data(), kept.size(), users_count - 1, 0xFFFF)) != TBX_SUCCESS) return rc;
  // Erasing the row moves the UBM row up by one, to where the reduced user count looks for it.
  // Nothing is marked here: mark_consequences sees the changed count and marks the names and both
  // matrices.
  erase_range(us.association, u * keywords, keywords);
  erase_range(us.impostor, u * keywords, keywords);
  config.configuration_number_users = static_cast<u16>(users_count - 1);
  return TBX_SUCCESS;
}

u32 Draft::remove_ubm(u64 k) {
  const u64 keywords = this->k(), users_count = u();
  if (k >= keywords) return TBX_OUT_OF_RANGE;
  UserArrays& us = users();
  const u64 pos = users_count * keywords + k;
  // A keyword without a UBM counts as done and marks nothing, so stripping a model that has none
  // leaves the draft unchanged.
  if (us.impostor[pos] == 0) return TBX_SUCCESS;

  std::vector<Run>* runs = nullptr;
  u32 rc = user_states(&runs);
  if (rc != TBX_SUCCESS) return rc;
  // The flag is set, so its entry q lies inside the per-impostor list.
  const u64 q = tbx_lookup::count_set(us.impostor.data(), pos);
  if (q >= us.per_impostor.size()) return TBX_BAD_MODEL;
  const u64 ubm = us.per_impostor[q];
  if (ubm >= runs->size()) return TBX_BAD_MODEL;
  // The first skip position is one past the last user entry and so skips none: a state that a pair
  // also uses stays, and just the UBM's reference goes.
  if (!user_state_named(ubm, us.per_user.size(), q) && (rc = remove_user_state(ubm)) != TBX_SUCCESS) return rc;
  erase_range(us.per_impostor, q, 1);
  us.impostor[pos] = 0;
  mark(TBX_ID_IMPOSTOR_MATRIX);
  mark(TBX_ID_PER_IMPOSTOR_STATES);
  return TBX_SUCCESS;
}

}  // namespace tbx_draft

namespace tbx_delete {

using tbx_draft::Draft;

u32 deactivate_pair(_TBX_ModelType* model, u64 keyword, u64 user) {
  return tbx_draft::edit_unless_ensemble(model, [&](Draft& d) { return d.deactivate_pair(keyword, user); });
}

u32 delete_user(_TBX_ModelType* model, u64 user) {
  return tbx_draft::edit_unless_ensemble(model, [&](Draft& d) { return d.remove_user(user); });
}

u32 delete_ubm(_TBX_ModelType* model, u64 keyword) {
  return tbx_draft::edit_unless_ensemble(model, [&](Draft& d) { return d.remove_ubm(keyword); });
}

}  // namespace tbx_delete

extern "C" {

u32 tbx_model_active_user_delete_v5(_TBX_ModelType* model, i16 keyword, i16 user) {
  if (tbx_edit::is_ensemble(model)) return TBX_BAD_MODEL;
  // The user-defined check comes before the range checks.
  if (keyword >= 0 && tbx_edit::user_defined_bit(model->v5, static_cast<u64>(keyword))) return TBX_PAIR_USER_DEFINED;
  // Negative values are stopped before the casts, which would turn -1 into a huge index that
  // deactivate_pair would use for its flag test before its range test.
  if (keyword < 0 || user < 0) return TBX_OUT_OF_RANGE;
  return tbx_delete::deactivate_pair(model, static_cast<u64>(keyword), static_cast<u64>(user));
}

u32 tbx_model_user_deleter_v5(_TBX_ModelType* model, u16 user) { return tbx_delete::delete_user(model, user); }

u32 tbx_model_delete_ubm_v5(_TBX_ModelType* model, i32 keyword) {
  if (tbx_edit::is_ensemble(model)) return TBX_BAD_MODEL;
  if (keyword < 0) return TBX_OUT_OF_RANGE;
  return tbx_delete::delete_ubm(model, static_cast<u64>(keyword));
}

u32 tbx_model_stripper_v5(_TBX_ModelType* model) {
  // Every UBM on one draft, installed once.
  return tbx_draft::edit_unless_ensemble(model, [](tbx_draft::Draft& d) {
    for (u64 k = 0; k < d.k(); ++k) {
      const u32 rc = d.remove_ubm(k);
      if (rc != TBX_SUCCESS) return rc;
    }
    return static_cast<u32>(TBX_SUCCESS);
  });
}

u32 tbx_model_stripper(_TBX_ModelType* model) {
  if (model == nullptr) return TBX_NULL_ARGUMENT;
  if (model->global_header_model_version != 5) return TBX_WRONG_VERSION;
  return tbx_model_stripper_v5(model);
}

// Neither pointer is tested here; tbx_model_is_stripped does that for its callers.
u32 tbx_model_is_stripped_v5(const _TBX_ModelType* model, u8* stripped) {
  const _TBX_ModelTypeV5& v = model->v5;
  const u64 keywords = v.configuration.configuration_number_keywords;
  const u64 users = v.configuration.configuration_number_users;
  u64 ubms = 0;
  const kv::le_u16* impostor = v.user_model.user_model_num_impostor_state_per_keyword;
  // With 2 users and 3 keywords the row starts at entry 6. Without keywords the row is empty and
  // the matrix pointer is not touched.
  if (keywords != 0) ubms = sum_u16(impostor + users * keywords, keywords);  // the UBM row
  *stripped = ubms == 0 ? 1 : 0;
  return TBX_SUCCESS;
}

u32 tbx_model_is_stripped(const _TBX_ModelType* model, u8* stripped) {
  if (model == nullptr || stripped == nullptr) return TBX_NULL_ARGUMENT;
  if (model->global_header_model_version != 5) return TBX_WRONG_VERSION;
  return tbx_model_is_stripped_v5(model, stripped);
}

}  // extern "C"
