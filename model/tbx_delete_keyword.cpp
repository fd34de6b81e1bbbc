// Removing a keyword (with its pairs, UBM, keyword physical states and every per-keyword and
// per-state block), and removing the user-defined keywords of a user.
#include <algorithm>

#include "model/tbx_delete.h"
#include "model/tbx_delete_util.h"

using namespace tbx_layout;
using namespace tbx_delete;

namespace {

// Keyword k's block inside a per-state array: its first entry and its length.
struct Block {
  u64 at, n;
  bool contains(u64 i) const { return i >= at && i < at + n; }
  u64 end() const { return at + n; }
};

// A per-state array sized by a per-keyword count array: keyword k's block and the total.
struct PerState : Block {
  u64 total;
};
PerState per_state(const kv::le_u16* counts, u64 keywords, u64 k) {
  return {{sum_u16(counts, k), counts[k]}, sum_u16(counts, keywords)};
}

// Duration scores owned by a state: its maximum duration minus the magnitude of its minimum
// duration, plus 1.
i64 score_count(const _TBX_KeywordStateTypeV5& s) {
  const i64 min = s.minimum_duration;
  return i64{s.maximum_duration} - (min < 0 ? -min : min) + 1;
}

// True when every keyword but `skip` refers only to its own blocks: its previous-state block is
// a sequence of whole groups {count, count state indices}, and its states' single predecessors,
// its group members, its end states and its checkpoints name states of its own state block, and
// its states' group references name positions of its own previous-state block. Deleting keyword
// `skip` leaves the references of the keywords before it as they are and moves those after it
// down by the removed blocks' sizes, which is right only for references of this kind.
bool references_stay_inside(const _TBX_KeywordModelTypeV5& km, u64 keywords, u64 skip) {
  Block st{0, 0}, pr{0, 0}, en{0, 0}, cp{0, 0};
  for (u64 j = 0; j < keywords; ++j) {
    st = {st.end(), km.keyword_model_number_states_per_keywords[j]};
    pr = {pr.end(), km.keyword_model_number_prev_states_per_keywords[j]};
    en = {en.end(), km.keyword_model_number_end_states_per_keywords[j]};
    cp = {cp.end(), km.keyword_model_number_checkpoint_per_keywords[j]};
    if (j == skip) continue;
    for (u64 i = st.at; i < st.end(); ++i) {
      const i64 pred = km.keyword_model_states_per_keywords[i].predecessor;
      if (pred >= 0 ? !st.contains(static_cast<u64>(pred)) : !pr.contains(static_cast<u64>(-pred))) return false;
    }
    const kv::le_i16* list = km.keyword_model_prev_states_per_keywords;
    for (u64 pos = pr.at; pos < pr.end();) {
      const i64 count = list[pos];
      if (count < 0 || static_cast<u64>(count) > pr.end() - pos - 1) return false;
      for (u64 m = 1; m <= static_cast<u64>(count); ++m) {
        const i64 member = list[pos + m];
        if (member < 0 || !st.contains(static_cast<u64>(member))) return false;
      }
      pos += 1 + static_cast<u64>(count);
    }
    for (u64 i = en.at; i < en.end(); ++i) {
      if (!st.contains(km.keyword_model_end_states[i])) return false;
    }
    for (u64 i = cp.at; i < cp.end(); ++i) {
      if (!st.contains(km.keyword_model_checkpoints[i].state)) return false;
    }
  }
  return true;
}

// True when a keyword physical state is named by a state record or a filler entry outside the
// removed keyword's blocks.
bool referenced_outside(const _TBX_KeywordModelTypeV5& km, u64 states, const Block& own_states, u64 fillers,
                        const Block& own_fillers, u64 p) {
  for (u64 i = 0; i < states; ++i) {
    if (!own_states.contains(i) && km.keyword_model_states_per_keywords[i].physical_state == p) return true;
  }
  for (u64 i = 0; i < fillers; ++i) {
    if (!own_fillers.contains(i) && km.keyword_model_number_physical_states_index_for_filler[i] == p) return true;
  }
  return false;
}

// The user-defined-keyword flags without bit k: the bits above k move down by one.
u64 flags_without(u64 flags, u64 k) {
  if (k >= 64) return flags;
  const u64 low = k == 0 ? 0 : flags & ((u64{1} << k) - 1);
  const u64 high = k == 63 ? 0 : (flags >> (k + 1)) << k;
  return low | high;
}

}  // namespace

namespace tbx_delete {

u32 delete_keyword(_TBX_ModelType* model, u64 k) {
  _TBX_ModelTypeV5& v = model->v5;
  if (is_ensemble(model)) return TBX_BAD_MODEL;
  const u64 keywords = v.configuration.configuration_number_keywords;
  if (k == 0 && keywords == 1) return TBX_LAST_KEYWORD;
  if (k >= keywords) return TBX_OUT_OF_RANGE;
  _TBX_KeywordModelTypeV5& km = v.keyword_model;
  const u64 users = v.configuration.configuration_number_users;

  const PerState st = per_state(km.keyword_model_number_states_per_keywords, keywords, k);
  const PerState pr = per_state(km.keyword_model_number_prev_states_per_keywords, keywords, k);
  const PerState du = per_state(km.keyword_model_number_duration_scores_per_keywords, keywords, k);
  const PerState en = per_state(km.keyword_model_number_end_states_per_keywords, keywords, k);
  const PerState cp = per_state(km.keyword_model_number_checkpoint_per_keywords, keywords, k);
  const PerState fi = per_state(km.keyword_model_number_filler_state_per_keyword, keywords, k);
  const u64 states = st.total, prevs = pr.total, scores = du.total;
  const u64 ends = en.total, checkpoints = cp.total, fillers = fi.total;

  // Everything the edit indexes with values from the model is checked before the first change.
  const u64 physical = v.keyword_physical_state.num_keyword_physical_states;
  for (u64 i = st.at; i < st.end(); ++i) {
    if (km.keyword_model_states_per_keywords[i].physical_state >= physical) return TBX_BAD_MODEL;
  }
  for (u64 i = fi.at; i < fi.end(); ++i) {
    if (km.keyword_model_number_physical_states_index_for_filler[i] >= physical) return TBX_BAD_MODEL;
  }
  if (!references_stay_inside(km, keywords, k)) return TBX_BAD_MODEL;
  NameSpan name;
  if (!name_span(tbx_lookup::keyword_names(v), k, &name)) return TBX_BAD_MODEL;

  // Pairs (the keyword is no longer user-defined, so its pairs can go) and the UBM.
  if (k < 64) km.keyword_model_user_defined_keyword_bit_flags &= ~(u64{1} << k);
  u32 rc;
  for (u64 u = 0; u < users; ++u) {
    if (v.user_model.user_model_num_user_state_per_keyword[u * keywords + k] == 0) continue;
    if ((rc = deactivate_pair(model, k, u)) != TBX_SUCCESS) return rc;
  }
  if ((rc = delete_ubm(model, k)) != TBX_SUCCESS) return rc;
  const u64 flags = flags_without(km.keyword_model_user_defined_keyword_bit_flags, k);

  // Keyword physical states named by the keyword's states and filler entries, highest first so
  // that the removals do not renumber the ones still to come. States that something outside
  // the keyword names are kept.
  const u64 named_count = st.n + fi.n;
  auto* named = new_array<u16>(model, named_count);
  if (named == nullptr) return TBX_FAILURE;
  for (u64 i = 0; i < st.n; ++i) named[i] = km.keyword_model_states_per_keywords[st.at + i].physical_state;
  for (u64 i = 0; i < fi.n; ++i) named[st.n + i] = km.keyword_model_number_physical_states_index_for_filler[fi.at + i];
  std::sort(named, named + named_count, [](u16 a, u16 b) { return a > b; });
  u16* const named_end = std::unique(named, named + named_count);
  for (u16* p = named; p != named_end; ++p) {
    if (referenced_outside(km, states, st, fillers, fi, *p)) continue;
    if ((rc = delete_keyword_physical_state(model, *p)) != TBX_SUCCESS) return rc;
  }

  // The previous-state list never places a group at position 0, which no predecessor can name.
  // When the removed block starts the list and a later state names the group right after it,
  // one entry stays as the list's leading pad and joins the next keyword's block.
  bool keep_pad = false;
  if (pr.at == 0 && pr.n > 0) {
    for (u64 i = st.end(); i < states && !keep_pad; ++i) {
      keep_pad = km.keyword_model_states_per_keywords[i].predecessor == -static_cast<i64>(pr.n);
    }
  }
  const u64 prev_shift = keep_pad ? pr.n - 1 : pr.n;

  // Per-keyword arrays without entry k.
  const u64 kept = keywords - 1;
  bool short_of_memory = false;
  auto without_entry = [&](const void* src, u64 elem) -> u8* {
    u8* dst = new_array<u8>(model, kept * elem);
    if (dst == nullptr) {
      short_of_memory = true;
      return nullptr;
    }
    copy_without(dst, static_cast<const u8*>(src), keywords * elem, k * elem, elem);
    return dst;
  };
  const u64 levels = v.configuration.configuration_number_keyword_sensitivity_levels;
  u8* minimum = without_entry(km.keyword_model_minimum_decision_lengths, 2);
  u8* maximum = without_entry(km.keyword_model_maximum_decision_lengths, 2);
  u8* locale = without_entry(km.keyword_model_locale_id_per_keywords, 2);
  u8* thresholds = without_entry(km.keyword_model_keyword_thresholds, 2 * levels);
  u8* rejection_confidence = without_entry(km.keyword_model_rejection_confidence_thresholds, 2);
  u8* num_states = without_entry(km.keyword_model_number_states_per_keywords, 2);
  u8* num_prev = without_entry(km.keyword_model_number_prev_states_per_keywords, 2);
  u8* num_scores = without_entry(km.keyword_model_number_duration_scores_per_keywords, 2);
  u8* num_ends = without_entry(km.keyword_model_number_end_states_per_keywords, 2);
  u8* num_checkpoints = without_entry(km.keyword_model_number_checkpoint_per_keywords, 2);
  u8* rejection_filler = without_entry(km.keyword_model_rejection_filler_thresholds, 2);
  u8* num_fillers = without_entry(km.keyword_model_number_filler_state_per_keyword, 2);
  u8* keyword_ends = without_entry(km.keyword_model_keyword_ends_per_keywords, sizeof(_TBX_KeywordEndTypeV5));
  u8* seeds = without_entry(km.keyword_model_user_threshold_seeds_per_keywords, sizeof(_UserThresholdSeedTypeV5));
  u8* window = without_entry(km.keyword_model_rejection_window_size, 2);

  const u64 name_bytes = name.total - name.len;
  auto* names = new_array<char>(model, name_bytes);
  auto* new_states = new_array<_TBX_KeywordStateTypeV5>(model, states - st.n);
  const u64 new_prevs = prevs - prev_shift;
  auto* new_prev = new_array<kv::le_i16>(model, new_prevs);
  auto* new_scores = new_array<kv::le_i16>(model, scores - du.n);
  auto* new_ends = new_array<kv::le_u16>(model, ends - en.n);
  auto* new_checkpoints = new_array<_TBX_CheckpointTypeV5>(model, checkpoints - cp.n);
  auto* new_fillers = new_array<kv::le_u16>(model, fillers - fi.n);
  auto* association = new_array<kv::le_u16>(model, users * kept);
  auto* impostor = new_array<kv::le_u16>(model, (users + 1) * kept);
  if (short_of_memory || names == nullptr || new_states == nullptr || new_prev == nullptr || new_scores == nullptr ||
      new_ends == nullptr || new_checkpoints == nullptr || new_fillers == nullptr || association == nullptr ||
      impostor == nullptr) {
    return TBX_FAILURE;
  }

  copy_without(names, km.keyword_model_keyword_spells, name.total, name.at, name.len);
  if (keep_pad) {
    kv::le_u16* counts = reinterpret_cast<kv::le_u16*>(num_prev);
    counts[k] = static_cast<u16>(counts[k] + 1);  // the keyword that followed owns the pad
  }

  // States: later records move down; their predecessors and duration-score offsets follow.
  {
    i64 offset = 0;  // scores owned by the kept records so far
    u64 out = 0;
    for (u64 i = 0; i < states; ++i) {
      if (st.contains(i)) continue;
      const _TBX_KeywordStateTypeV5& old = km.keyword_model_states_per_keywords[i];
      _TBX_KeywordStateTypeV5 rec = old;
      if (i >= st.end()) {
        const i64 pred = old.predecessor;
        const i64 moved = pred >= 0 ? pred - static_cast<i64>(st.n) : pred + static_cast<i64>(prev_shift);
        rec.predecessor = static_cast<i16>(moved);
        rec.first_duration_score = static_cast<u16>(offset);
      }
      offset += score_count(old);
      new_states[out++] = rec;
    }
  }

  // Previous-state list: the groups after the removed block keep their counts; their state
  // indices move down.
  {
    const kv::le_i16* list = km.keyword_model_prev_states_per_keywords;
    copy_bytes(new_prev, list, pr.at * sizeof(kv::le_i16));
    u64 out = pr.at;
    if (keep_pad) new_prev[out++] = 0;
    for (u64 pos = pr.end(); pos < prevs;) {
      const u64 count = static_cast<u64>(list[pos].get());
      new_prev[out++] = list[pos];
      for (u64 m = 1; m <= count; ++m) new_prev[out++] = static_cast<i16>(list[pos + m] - static_cast<i64>(st.n));
      pos += 1 + count;
    }
  }

  copy_without(new_scores, km.keyword_model_duration_scores, scores, du.at, du.n);
  copy_without(new_ends, km.keyword_model_end_states, ends, en.at, en.n);
  for (u64 i = en.at; i < ends - en.n; ++i) new_ends[i] = static_cast<u16>(new_ends[i] - st.n);
  copy_without(new_checkpoints, km.keyword_model_checkpoints, checkpoints, cp.at, cp.n);
  for (u64 i = cp.at; i < checkpoints - cp.n; ++i) {
    new_checkpoints[i].state = static_cast<u16>(new_checkpoints[i].state - st.n);
  }
  copy_without(new_fillers, km.keyword_model_number_physical_states_index_for_filler, fillers, fi.at, fi.n);
  copy_without_column(association, v.user_model.user_model_num_user_state_per_keyword, users, keywords, k);
  copy_without_column(impostor, v.user_model.user_model_num_impostor_state_per_keyword, users + 1, keywords, k);

  // Counts before the arrays they size.
  const u16 new_keywords = static_cast<u16>(kept);
  return SetterRun{model}
      .value(TBX_ID_NUMBER_KEYWORDS, &new_keywords)
      .value(TBX_ID_USER_DEFINED_FLAGS, &flags)
      .array(TBX_ID_KEYWORD_SPELLS, names, name_bytes)
      .array(TBX_ID_MIN_DECISION_LENGTHS, minimum, kept)
      .array(TBX_ID_MAX_DECISION_LENGTHS, maximum, kept)
      .array(TBX_ID_LOCALE_IDS, locale, kept)
      .array(TBX_ID_KEYWORD_THRESHOLDS, thresholds, kept * levels)
      .array(TBX_ID_REJECTION_CONFIDENCE, rejection_confidence, kept)
      .array(TBX_ID_NUM_STATES, num_states, kept)
      .array(TBX_ID_STATES, new_states, states - st.n)
      .array(TBX_ID_NUM_PREV_STATES, num_prev, kept)
      .array(TBX_ID_PREV_STATES, new_prev, new_prevs)
      .array(TBX_ID_NUM_DURATION_SCORES, num_scores, kept)
      .array(TBX_ID_DURATION_SCORES, new_scores, scores - du.n)
      .array(TBX_ID_NUM_END_STATES, num_ends, kept)
      .array(TBX_ID_END_STATES, new_ends, ends - en.n)
      .array(TBX_ID_NUM_CHECKPOINTS, num_checkpoints, kept)
      .array(TBX_ID_CHECKPOINTS, new_checkpoints, checkpoints - cp.n)
      .array(TBX_ID_REJECTION_FILLER, rejection_filler, kept)
      .array(TBX_ID_NUM_FILLER_STATES, num_fillers, kept)
      .array(TBX_ID_FILLER_STATES, new_fillers, fillers - fi.n)
      .array(TBX_ID_KEYWORD_ENDS, keyword_ends, kept)
      .array(TBX_ID_THRESHOLD_SEEDS, seeds, kept)
      .array(TBX_ID_REJECTION_WINDOW, window, kept)
      .array(TBX_ID_ASSOCIATION, association, users * kept)
      .array(TBX_ID_IMPOSTOR_MATRIX, impostor, (users + 1) * kept)
      .rc;
}

}  // namespace tbx_delete

extern "C" {

u32 tbx_model_keyword_deleter_v5(_TBX_ModelType* model, u16 keyword) {
  return tbx_delete::delete_keyword(model, keyword);
}

u32 tbx_model_user_defined_keyword_deleter_v5(_TBX_ModelType* model, u16 user) {
  if (is_ensemble(model)) return TBX_BAD_MODEL;
  _TBX_ModelTypeV5& v = model->v5;
  if (user >= v.configuration.configuration_number_users) return TBX_OUT_OF_RANGE;
  for (;;) {
    const u64 keywords = v.configuration.configuration_number_keywords;
    const kv::le_u16* row = v.user_model.user_model_num_user_state_per_keyword + user * keywords;
    u64 k = 0;
    while (k < keywords && !(row[k] != 0 && user_defined_bit(v, k))) ++k;
    if (k == keywords) return TBX_SUCCESS;
    const u32 rc = tbx_delete::delete_keyword(model, k);
    if (rc != TBX_SUCCESS) return rc;
  }
}

}  // extern "C"
