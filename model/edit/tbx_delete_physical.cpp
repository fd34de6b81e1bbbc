// Removing one keyword or user physical state (a GMM) and renumbering its references.
#include "model/edit/tbx_delete.h"
#include "model/edit/tbx_draft.h"

namespace tbx_draft {

namespace {

// Decrements every entry above `state`.
void renumber_above(std::vector<kv::le_u16>& list, u64 state) {
  for (kv::le_u16& e : list) {
    if (e > state) e = static_cast<u16>(e - 1);
  }
}

}  // namespace

u32 Draft::remove_user_state(u64 p) {
  std::vector<Run>* runs = nullptr;
  const u32 rc = user_states(&runs);
  if (rc != TBX_SUCCESS) return rc;
  if (p >= runs->size()) return TBX_FAILURE;
  runs->erase(runs->begin() + static_cast<std::ptrdiff_t>(p));
  // References: the pairs' user GMMs and every impostor entry (the UBMs included).
  UserArrays& us = users();
  renumber_above(us.per_user, p);
  renumber_above(us.per_impostor, p);
  mark(TBX_ID_USER_GAUSS_COUNTS);
  mark(TBX_ID_PER_USER_STATES);
  mark(TBX_ID_PER_IMPOSTOR_STATES);
  return TBX_SUCCESS;
}

u32 Draft::remove_keyword_state(u64 p) {
  std::vector<Run>* runs = nullptr;
  const u32 rc = keyword_states(&runs);
  if (rc != TBX_SUCCESS) return rc;
  if (p >= runs->size()) return TBX_FAILURE;
  runs->erase(runs->begin() + static_cast<std::ptrdiff_t>(p));
  // References: every state record and every filler entry; those equal to p belong to what is
  // being removed and are left alone.
  KeywordArrays& kw = keywords();
  for (_TBX_KeywordStateTypeV5& s : kw.states) {
    if (s.physical_state > p) s.physical_state = static_cast<u16>(s.physical_state - 1);
  }
  renumber_above(kw.fillers, p);
  mark(TBX_ID_KEYWORD_GAUSS_COUNTS);
  mark(TBX_ID_STATES);
  mark(TBX_ID_FILLER_STATES);
  return TBX_SUCCESS;
}

}  // namespace tbx_draft

namespace tbx_delete {

u32 delete_keyword_physical_state(_TBX_ModelType* model, u64 state) {
  return tbx_draft::edit_unless_ensemble(model, [&](tbx_draft::Draft& d) { return d.remove_keyword_state(state); });
}

u32 delete_user_physical_state(_TBX_ModelType* model, u64 state) {
  return tbx_draft::edit_unless_ensemble(model, [&](tbx_draft::Draft& d) { return d.remove_user_state(state); });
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
