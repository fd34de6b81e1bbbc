// Entering a new active pair (shared by pair activation and the merge).
#include "model/tbx_edit_util.h"

#include "model/tbx_lookup.h"

namespace tbx_edit {

u32 pair_slot(const _TBX_ModelTypeV5& v, u64 p, u64* a) {
  const _TBX_UserModelTypeV5& um = v.user_model;
  if (um.user_model_num_user_state_per_keyword[p] != 0) return TBX_PAIR_ACTIVE;
  if (um.user_model_num_impostor_state_per_keyword[p] != 0) return TBX_BAD_MODEL;
  *a = tbx_lookup::count_set(um.user_model_num_user_state_per_keyword, p);
  const u64 active = v.configuration.configuration_number_active_user_models;
  // An index equal to the list length is valid and means appending. The active count is stored in
  // 16 bits, so 65534 active pairs can still grow by one, but 65535 cannot.
  if (*a > active || *a > tbx_layout::user_model_counts(&v).i || active + 1 > 0xFFFF) return TBX_BAD_MODEL;
  return TBX_SUCCESS;
}

u32 activate_pair(_TBX_ModelType* model, u64 p, u64 a, u16 user_state, u16 impostor_state, const kv::le_u16* counter,
                  const kv::le_i16* thresholds) {
  _TBX_ModelTypeV5& v = model->v5;
  _TBX_UserModelTypeV5& um = v.user_model;
  // A and I: the lengths of the per-user and per-impostor lists before the pair is set.
  const u64 active = v.configuration.configuration_number_active_user_models;
  // Must be read before the impostor flag is set below, or the new entry would already be counted.
  const u64 impostors = tbx_layout::user_model_counts(&v).i;
  const u64 lu = v.configuration.configuration_number_user_sensitivity_levels;
  kv::le_u16 user_entry{}, impostor_entry{};
  user_entry = user_state;
  impostor_entry = impostor_state;
  // Entries from a onwards move up by one, which keeps the lists in matrix order. Index a suits
  // both state lists because the UBM entries follow those of all pairs.
  auto* per_user = insert_run(model, um.user_model_user_physical_state_index_per_user, active, a, &user_entry, 1);
  auto* per_impostor =
      insert_run(model, um.user_model_user_physical_state_index_per_impostor, impostors, a, &impostor_entry, 1);
  auto* counters = insert_run(model, um.user_model_update_counters, active, a, counter, 1);
  auto* rows = insert_run(model, um.user_model_thresholds, active * lu, a * lu, thresholds, lu);
  // All four arrays are built before the model's count, flags or lists change, so a shortage of
  // memory leaves those as they were.
  if (per_user == nullptr || per_impostor == nullptr || counters == nullptr || rows == nullptr) return TBX_FAILURE;

  // Count and flags go up before the installs, whose lengths must agree with them. The cast keeps
  // the value because pair_slot has refused a full count.
  v.configuration.configuration_number_active_user_models = static_cast<u16>(active + 1);
  um.user_model_num_user_state_per_keyword[p] = 1;
  um.user_model_num_impostor_state_per_keyword[p] = 1;
  return SetterRun{model}
      .array(TBX_ID_PER_USER_STATES, per_user, active + 1)
      .array(TBX_ID_PER_IMPOSTOR_STATES, per_impostor, impostors + 1)
      .array(TBX_ID_UPDATE_COUNTERS, counters, active + 1)
      .array(TBX_ID_USER_THRESHOLDS, rows, (active + 1) * lu)
      .rc;
}

}  // namespace tbx_edit
