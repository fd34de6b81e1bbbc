// Deactivating a (keyword, user) pair, removing a user, removing a keyword's UBM, stripping.
#include "model/tbx_delete.h"
#include "model/tbx_delete_util.h"

using namespace tbx_layout;

namespace {

// True when a user physical state is named by an entry of the per-user list (other than
// entry skip_user) or of the per-impostor list (other than entry skip_impostor).
bool user_state_referenced(const _TBX_ModelTypeV5& v, u64 state, u64 skip_user, u64 skip_impostor) {
  const _TBX_UserModelTypeV5& um = v.user_model;
  // Several entries of either list may name the same state, so both lists are scanned in full
  // before a caller may remove a GMM. The lengths are read anew on each call.
  return tbx_delete::other_entry_equals(um.user_model_user_physical_state_index_per_user, tbx_delete::active_pairs(v),
                                        skip_user, state) ||
         tbx_delete::other_entry_equals(um.user_model_user_physical_state_index_per_impostor,
                                        tbx_delete::impostor_entries(v), skip_impostor, state);
}

}  // namespace

namespace tbx_delete {

// Finds the pair's active index a, removes the GMMs that no other entry names, then drops entry a
// from the per-user, per-impostor, counter and threshold lists. The GMMs go first because their
// removal renumbers the two state lists in place, and the copies made afterwards must carry the
// new numbers.
u32 deactivate_pair(_TBX_ModelType* model, u64 k, u64 u) {
  _TBX_ModelTypeV5& v = model->v5;
  if (is_ensemble(model)) return TBX_BAD_MODEL;
  if (user_defined_bit(v, k)) return TBX_PAIR_USER_DEFINED;
  const u64 keywords = v.configuration.configuration_number_keywords;
  const u64 users = v.configuration.configuration_number_users;
  if (k >= keywords || u >= users) return TBX_OUT_OF_RANGE;
  _TBX_UserModelTypeV5& um = v.user_model;
  // The flag matrices hold one row of keywords per user: with 3 keywords, user 1 and keyword 2
  // give entry 1 * 3 + 2 = 5.
  const u64 pos = u * keywords + k;
  if (um.user_model_num_user_state_per_keyword[pos] == 0) return TBX_PAIR_NOT_ACTIVE;

  // Both lengths are taken before the active count and the flags are lowered, because the copies
  // below need the old sizes.
  const u64 pairs = active_pairs(v);
  const u64 impostors = impostor_entries(v);
  const u64 states = v.user_physical_state.num_user_physical_states;
  // The lists have entries for active pairs only, in matrix order, so the flags set before pos
  // give the index: with flags 1 0 1 1 and pos 3, a is 2. The same index works in the per-impostor
  // list because its UBM entries come last.
  const u64 a = tbx_lookup::count_set(um.user_model_num_user_state_per_keyword, pos);
  // Passing this check also means both lengths are at least 1, so the subtractions of 1 further
  // down cannot wrap.
  if (a >= pairs || a >= impostors) return TBX_BAD_MODEL;
  const u64 user_state = um.user_model_user_physical_state_index_per_user[a];
  const u64 impostor_state = um.user_model_user_physical_state_index_per_impostor[a];
  if (user_state >= states || impostor_state >= states) return TBX_BAD_MODEL;

  // The pair's two GMMs, each when no other entry names it. Removing the user GMM renumbers the
  // lists; the impostor entry is read again afterwards unless it named the same state.
  u32 rc;
  // Entry a is skipped in both lists, so a state shared only by the pair's own two entries still
  // counts as unreferenced and is removed here, once.
  if (!user_state_referenced(v, user_state, a, a)) {
    if ((rc = delete_user_physical_state(model, user_state)) != TBX_SUCCESS) return rc;
  }
  if (impostor_state != user_state) {
    // If user state 2 was removed, an impostor entry of 5 now reads 4. The per-user entry a still
    // holds 2, which by now names a different state, so it has to be skipped in the scan as well.
    const u64 now = um.user_model_user_physical_state_index_per_impostor[a];
    if (!user_state_referenced(v, now, a, a)) {
      if ((rc = delete_user_physical_state(model, now)) != TBX_SUCCESS) return rc;
    }
  }

  const u64 levels = v.configuration.configuration_number_user_sensitivity_levels;
  auto* per_user = new_array<kv::le_u16>(model, pairs - 1);
  auto* per_impostor = new_array<kv::le_u16>(model, impostors - 1);
  auto* counters = new_array<kv::le_u16>(model, pairs - 1);
  auto* thresholds = new_array<kv::le_i16>(model, (pairs - 1) * levels);
  if (per_user == nullptr || per_impostor == nullptr || counters == nullptr || thresholds == nullptr) {
    return TBX_FAILURE;
  }
  copy_without(per_user, um.user_model_user_physical_state_index_per_user, pairs, a, 1);
  copy_without(per_impostor, um.user_model_user_physical_state_index_per_impostor, impostors, a, 1);
  copy_without(counters, um.user_model_update_counters, pairs, a, 1);
  // Each pair owns a row of levels thresholds, so offset and length scale with levels: with 4
  // pairs, 3 levels and a = 1, elements 3 to 5 of 12 are dropped and 9 remain.
  copy_without(thresholds, um.user_model_thresholds, pairs * levels, a * levels, levels);

  // The count and both flags are lowered before the setters run, since they determine the lengths
  // of the arrays installed next.
  v.configuration.configuration_number_active_user_models = static_cast<u16>(pairs - 1);
  um.user_model_num_user_state_per_keyword[pos] = 0;
  um.user_model_num_impostor_state_per_keyword[pos] = 0;

  return SetterRun{model}
      .array(TBX_ID_PER_USER_STATES, per_user, pairs - 1)
      .array(TBX_ID_PER_IMPOSTOR_STATES, per_impostor, impostors - 1)
      .array(TBX_ID_UPDATE_COUNTERS, counters, pairs - 1)
      .array(TBX_ID_USER_THRESHOLDS, thresholds, (pairs - 1) * levels)
      .rc;
}

// Deactivates the user's active pairs first, which empties the user's entries from the per-pair
// lists. After that only the name and the user's row in each flag matrix are left to cut out.
u32 delete_user(_TBX_ModelType* model, u64 u) {
  _TBX_ModelTypeV5& v = model->v5;
  if (is_ensemble(model)) return TBX_BAD_MODEL;
  const u64 users = v.configuration.configuration_number_users;
  if (u >= users) return TBX_OUT_OF_RANGE;
  _TBX_UserModelTypeV5& um = v.user_model;

  // The keyword count does not change while the pairs go.
  const u64 keywords = v.configuration.configuration_number_keywords;
  u32 rc;
  // Each deactivation clears its own flag, so the next one computes its active index from
  // up-to-date flags. The first failure ends the loop, and pairs already deactivated stay that
  // way.
  for (u64 k = 0; k < keywords; ++k) {
    if (um.user_model_num_user_state_per_keyword[u * keywords + k] == 0) continue;
    if ((rc = deactivate_pair(model, k, u)) != TBX_SUCCESS) return rc;
  }

  NameSpan name;
  if (!name_span(tbx_lookup::user_names(v), u, &name)) return TBX_BAD_MODEL;
  const u64 name_bytes = name.total - name.len;
  auto* names = new_array<char>(model, name_bytes);
  auto* association = new_array<kv::le_u16>(model, (users - 1) * keywords);
  auto* impostor = new_array<kv::le_u16>(model, users * keywords);
  if (names == nullptr || association == nullptr || impostor == nullptr) return TBX_FAILURE;
  copy_without(names, um.user_model_keyword_spells, name.total, name.at, name.len);
  // The impostor matrix has one row more than the association, the UBM row, and it moves up with
  // the rest. With 3 users, 2 keywords and u = 1, the association shrinks from 6 to 4 entries and
  // the impostor matrix from 8 to 6.
  copy_without(association, um.user_model_num_user_state_per_keyword, users * keywords, u * keywords, keywords);
  copy_without(impostor, um.user_model_num_impostor_state_per_keyword, (users + 1) * keywords, u * keywords,
               keywords);

  const u16 new_users = static_cast<u16>(users - 1);
  // The user count is installed first because the names and both matrices are sized by it.
  return SetterRun{model}
      .value(TBX_ID_NUMBER_USERS, &new_users)
      .array(TBX_ID_USER_NAMES, names, name_bytes)
      .array(TBX_ID_ASSOCIATION, association, (users - 1) * keywords)
      .array(TBX_ID_IMPOSTOR_MATRIX, impostor, users * keywords)
      .rc;
}

u32 delete_ubm(_TBX_ModelType* model, u64 k) {
  _TBX_ModelTypeV5& v = model->v5;
  if (is_ensemble(model)) return TBX_BAD_MODEL;
  const u64 keywords = v.configuration.configuration_number_keywords;
  const u64 users = v.configuration.configuration_number_users;
  if (k >= keywords) return TBX_OUT_OF_RANGE;
  _TBX_UserModelTypeV5& um = v.user_model;
  const u64 pos = users * keywords + k;
  // A keyword without a UBM is a success, so repeated calls do no harm to the result.
  if (um.user_model_num_impostor_state_per_keyword[pos] == 0) return TBX_SUCCESS;

  // The flag is set, so its entry q lies inside the per-impostor list.
  const u64 q = tbx_lookup::count_set(um.user_model_num_impostor_state_per_keyword, pos);
  const u64 ubm = um.user_model_user_physical_state_index_per_impostor[q];
  if (ubm >= v.user_physical_state.num_user_physical_states) return TBX_BAD_MODEL;
  u32 rc;
  // Passing the per-user list's length as skip_user skips nothing there, because a UBM has no
  // entry in that list. Only its own entry q is left out.
  if (!user_state_referenced(v, ubm, active_pairs(v), q)) {
    if ((rc = delete_user_physical_state(model, ubm)) != TBX_SUCCESS) return rc;
  }

  // Counted while the UBM's flag is still set, so the length includes entry q. The flag is cleared
  // before the install, which expects one entry fewer.
  const u64 impostors = impostor_entries(v);
  auto* per_impostor = new_array<kv::le_u16>(model, impostors - 1);
  if (per_impostor == nullptr) return TBX_FAILURE;
  copy_without(per_impostor, um.user_model_user_physical_state_index_per_impostor, impostors, q, 1);
  um.user_model_num_impostor_state_per_keyword[pos] = 0;
  return SetterRun{model}.array(TBX_ID_PER_IMPOSTOR_STATES, per_impostor, impostors - 1).rc;
}

}  // namespace tbx_delete

extern "C" {

u32 tbx_model_active_user_delete_v5(_TBX_ModelType* model, i16 keyword, i16 user) {
  if (tbx_delete::is_ensemble(model)) return TBX_BAD_MODEL;
  // The user-defined check comes before the range checks.
  if (keyword >= 0 && tbx_delete::user_defined_bit(model->v5, static_cast<u64>(keyword))) {
    return TBX_PAIR_USER_DEFINED;
  }
  // Negative values stop here, before the casts to unsigned. The upper bounds are checked in
  // deactivate_pair.
  if (keyword < 0 || user < 0) return TBX_OUT_OF_RANGE;
  return tbx_delete::deactivate_pair(model, static_cast<u64>(keyword), static_cast<u64>(user));
}

u32 tbx_model_user_deleter_v5(_TBX_ModelType* model, u16 user) { return tbx_delete::delete_user(model, user); }

u32 tbx_model_delete_ubm_v5(_TBX_ModelType* model, i32 keyword) {
  if (tbx_delete::is_ensemble(model)) return TBX_BAD_MODEL;
  if (keyword < 0) return TBX_OUT_OF_RANGE;
  return tbx_delete::delete_ubm(model, static_cast<u64>(keyword));
}

u32 tbx_model_stripper_v5(_TBX_ModelType* model) {
  if (tbx_delete::is_ensemble(model)) return TBX_BAD_MODEL;
  const u64 keywords = model->v5.configuration.configuration_number_keywords;
  // When two keywords share a UBM state, the first call drops only its list entry and the second,
  // finding no other reference, removes the state too.
  for (u64 k = 0; k < keywords; ++k) {
    const u32 rc = tbx_delete::delete_ubm(model, k);
    if (rc != TBX_SUCCESS) return rc;
  }
  return TBX_SUCCESS;
}

u32 tbx_model_stripper(_TBX_ModelType* model) {
  if (model == nullptr) return TBX_NULL_ARGUMENT;
  if (model->global_header_model_version != 5) return TBX_WRONG_VERSION;
  return tbx_model_stripper_v5(model);
}

u32 tbx_model_is_stripped_v5(const _TBX_ModelType* model, u8* stripped) {
  const _TBX_ModelTypeV5& v = model->v5;
  const u64 keywords = v.configuration.configuration_number_keywords;
  const u64 users = v.configuration.configuration_number_users;
  // Stays 0 for a model without keywords, which therefore reports as stripped without its matrix
  // being read.
  u64 ubms = 0;
  const kv::le_u16* impostor = v.user_model.user_model_num_impostor_state_per_keyword;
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
