// Removing a keyword (with its pairs, UBM, keyword physical states and every per-keyword and
// per-state block), and removing the user-defined keywords of a user.
#include <algorithm>

#include "model/edit/tbx_delete.h"
#include "model/edit/tbx_draft.h"
#include "model/edit/tbx_edit_util.h"

using namespace tbx_layout;

namespace {

// Keyword k's block inside a per-state array: its first entry and its length.
struct Block {
  u64 at, n;
  bool contains(u64 i) const { return i >= at && i < at + n; }
  u64 end() const { return at + n; }
};

Block block_of(const std::vector<kv::le_u16>& counts, u64 k) { return {sum_u16(counts.data(), k), counts[k]}; }

// Duration scores owned by a state: its maximum duration minus the magnitude of its minimum
// duration, plus 1.
i64 score_count(const _TBX_KeywordStateTypeV5& s) {
  const i64 min = s.minimum_duration;
  return i64{s.maximum_duration} - (min < 0 ? -min : min) + 1;
}

// True when the references that deleting keyword `skip` affects stay sound: those of the
// keywords after it (predecessors, group references, group members, end states, checkpoints)
// name states and list positions after the deleted blocks, which all move down by the blocks'
// sizes; those of the keywords before it, which are copied as they are, name states and list
// positions before the deleted blocks, and their part of the previous-state list ends where the
// deleted block starts. Nothing else is checked: a keyword may name another's states.
bool references_survive(const tbx_draft::KeywordArrays& kw, u64 skip) {
  const Block st = block_of(kw.num_states, skip), pr = block_of(kw.num_prev, skip);
  const Block en = block_of(kw.num_ends, skip), cp = block_of(kw.num_checkpoints, skip);
  auto state_ok = [&](u64 i, i64 s) {
    return s >= 0 && (i < st.at ? static_cast<u64>(s) < st.at : static_cast<u64>(s) >= st.end());
  };
  // Groups {count, count state indices}, walked from `from` to `to`.
  auto groups_ok = [&](u64 from, u64 to, u64 owner) {
    for (u64 pos = from; pos < to;) {
      const i64 count = kw.prev[pos];
      if (count < 0 || static_cast<u64>(count) > to - pos - 1) return false;
      for (u64 m = 1; m <= static_cast<u64>(count); ++m) {
        if (!state_ok(owner, kw.prev[pos + m])) return false;
      }
      pos += 1 + static_cast<u64>(count);
    }
    return true;
  };
  if (!groups_ok(0, pr.at, 0) || !groups_ok(pr.end(), kw.prev.size(), st.end())) return false;
  for (u64 i = 0; i < kw.states.size(); ++i) {
    if (st.contains(i)) continue;
    const i64 pred = kw.states[i].predecessor;
    const u64 group = static_cast<u64>(-pred);
    if (pred >= 0 ? !state_ok(i, pred) : (i < st.at ? group >= pr.at : group < pr.end())) return false;
  }
  // An end state or checkpoint may name the state one past the last (the decoder lets it pass).
  for (u64 i = 0; i < kw.end_states.size(); ++i) {
    if (!en.contains(i) && !state_ok(i < en.at ? 0 : st.end(), kw.end_states[i])) return false;
  }
  for (u64 i = 0; i < kw.checkpoints.size(); ++i) {
    if (!cp.contains(i) && !state_ok(i < cp.at ? 0 : st.end(), kw.checkpoints[i].state)) return false;
  }
  return true;
}

// True when a keyword physical state is named by a state record or a filler entry outside the
// removed keyword's blocks.
bool referenced_outside(const tbx_draft::KeywordArrays& kw, const Block& own_states, const Block& own_fillers, u64 p) {
  for (u64 i = 0; i < kw.states.size(); ++i) {
    if (!own_states.contains(i) && kw.states[i].physical_state == p) return true;
  }
  for (u64 i = 0; i < kw.fillers.size(); ++i) {
    if (!own_fillers.contains(i) && kw.fillers[i] == p) return true;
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

template <typename T>
void erase_range(std::vector<T>& v, u64 at, u64 n) {
  v.erase(v.begin() + static_cast<std::ptrdiff_t>(at), v.begin() + static_cast<std::ptrdiff_t>(at + n));
}

}  // namespace

namespace tbx_draft {

u32 Draft::remove_keyword(u64 k) {
  const u64 count = this->k();
  if (k == 0 && count == 1) return TBX_LAST_KEYWORD;
  if (k >= count) return TBX_OUT_OF_RANGE;
  KeywordArrays& kw = keywords();
  UserArrays& us = users();
  std::vector<Run>* runs = nullptr;
  u32 rc = keyword_states(&runs);
  if (rc != TBX_SUCCESS) return rc;

  const Block st = block_of(kw.num_states, k), pr = block_of(kw.num_prev, k), du = block_of(kw.num_durations, k);
  const Block en = block_of(kw.num_ends, k), cp = block_of(kw.num_checkpoints, k), fi = block_of(kw.num_fillers, k);

  // Everything the edit indexes with values from the model, and everything it rewrites, is
  // checked before the first step.
  const u64 physical = runs->size();
  for (u64 i = st.at; i < st.end(); ++i) {
    if (kw.states[i].physical_state >= physical) return TBX_BAD_MODEL;
  }
  for (u64 i = fi.at; i < fi.end(); ++i) {
    if (kw.fillers[i] >= physical) return TBX_BAD_MODEL;
  }
  if (!references_survive(kw, k)) return TBX_BAD_MODEL;
  const tbx_lookup::NameArea names = kw.names.view();
  const i64 name_total = tbx_lookup::names_bytes(names);
  if (name_total < 0) return TBX_BAD_MODEL;
  // The later states' first duration scores become running sums of the kept states' score
  // counts: each count must be positive, each sum an index the format holds.
  {
    i64 offset = 0;
    bool non_positive = false;
    for (u64 i = 0; i < kw.states.size(); ++i) {
      if (st.contains(i)) continue;
      if (i >= st.end() && (non_positive || offset >= TBX_MAX_DURATION_SCORE_INDEX)) return TBX_BAD_MODEL;
      const i64 n = score_count(kw.states[i]);
      if (n < 1) non_positive = true;
      offset += n;
    }
  }

  // Pairs (the keyword is no longer user-defined, so its pairs can go) and the UBM.
  if (k < 64) flags &= ~(u64{1} << k);
  for (u64 u = 0; u < this->u(); ++u) {
    if (us.association[u * count + k] == 0) continue;
    if ((rc = deactivate_pair(k, u)) != TBX_SUCCESS) return rc;
  }
  if ((rc = remove_ubm(k)) != TBX_SUCCESS) return rc;
  flags = flags_without(flags, k);

  // Keyword physical states named by the keyword's states and filler entries, highest first so
  // that the removals do not renumber the ones still to come. States that something outside
  // the keyword names are kept.
  std::vector<u16> named;
  named.reserve(st.n + fi.n);
  for (u64 i = st.at; i < st.end(); ++i) named.push_back(kw.states[i].physical_state);
  for (u64 i = fi.at; i < fi.end(); ++i) named.push_back(kw.fillers[i]);
  std::sort(named.begin(), named.end(), [](u16 a, u16 b) { return a > b; });
  named.erase(std::unique(named.begin(), named.end()), named.end());
  for (u16 p : named) {
    if (referenced_outside(kw, st, fi, p)) continue;
    if ((rc = remove_keyword_state(p)) != TBX_SUCCESS) return rc;
  }

  // Names without name k.
  {
    const tbx_lookup::NameArea now = kw.names.view();
    const u64 at = sum_u16(now.lengths, k), len = now.lengths[k];
    std::vector<char> kept(now.area, now.area + name_total);
    erase_range(kept, at, len);
    if ((rc = kw.names.assign(kept.data(), kept.size(), count - 1, 0x7FFF)) != TBX_SUCCESS) return rc;
  }

  // The previous-state list never places a group at position 0, which no predecessor can name.
  // When the removed block starts the list and a later state names the group right after it,
  // one entry stays as the list's leading pad and joins the next keyword's block.
  bool keep_pad = false;
  if (pr.at == 0 && pr.n > 0) {
    for (u64 i = st.end(); i < kw.states.size() && !keep_pad; ++i) {
      keep_pad = kw.states[i].predecessor == -static_cast<i64>(pr.n);
    }
  }
  const u64 prev_shift = keep_pad ? pr.n - 1 : pr.n;

  // States: later records move down; their predecessors and duration-score offsets follow.
  {
    std::vector<_TBX_KeywordStateTypeV5> states;
    states.reserve(kw.states.size() - st.n);
    i64 offset = 0;  // scores owned by the kept records so far
    for (u64 i = 0; i < kw.states.size(); ++i) {
      if (st.contains(i)) continue;
      const _TBX_KeywordStateTypeV5& old = kw.states[i];
      _TBX_KeywordStateTypeV5 rec = old;
      if (i >= st.end()) {
        const i64 pred = old.predecessor;
        rec.predecessor =
            static_cast<i16>(pred >= 0 ? pred - static_cast<i64>(st.n) : pred + static_cast<i64>(prev_shift));
        rec.first_duration_score = static_cast<u16>(offset);
      }
      offset += score_count(old);
      states.push_back(rec);
    }
    kw.states = std::move(states);
  }

  // Previous-state list: the groups after the removed block keep their counts; their state
  // indices move down.
  {
    std::vector<kv::le_i16> prev(kw.prev.begin(), kw.prev.begin() + static_cast<std::ptrdiff_t>(pr.at));
    if (keep_pad) prev.push_back(kv::le_i16{});
    for (u64 pos = pr.end(); pos < kw.prev.size();) {
      const u64 n = static_cast<u64>(kw.prev[pos].get());
      prev.push_back(kw.prev[pos]);
      for (u64 m = 1; m <= n; ++m) {
        kv::le_i16 e{};
        e = static_cast<i16>(kw.prev[pos + m] - static_cast<i64>(st.n));
        prev.push_back(e);
      }
      pos += 1 + n;
    }
    kw.prev = std::move(prev);
  }

  erase_range(kw.durations, du.at, du.n);
  erase_range(kw.end_states, en.at, en.n);
  for (u64 i = en.at; i < kw.end_states.size(); ++i) kw.end_states[i] = static_cast<u16>(kw.end_states[i] - st.n);
  erase_range(kw.checkpoints, cp.at, cp.n);
  for (u64 i = cp.at; i < kw.checkpoints.size(); ++i) {
    kw.checkpoints[i].state = static_cast<u16>(kw.checkpoints[i].state - st.n);
  }
  erase_range(kw.fillers, fi.at, fi.n);

  // Per-keyword arrays without entry k (the keyword that followed owns the list's pad).
  const u64 levels = config.configuration_number_keyword_sensitivity_levels;
  for (std::vector<kv::le_u16>* v :
       {&kw.minimum, &kw.maximum, &kw.locale, &kw.num_states, &kw.num_prev, &kw.num_durations, &kw.num_ends,
        &kw.num_checkpoints, &kw.num_fillers, &kw.window}) {
    erase_range(*v, k, 1);
  }
  erase_range(kw.rejection_confidence, k, 1);
  erase_range(kw.rejection_filler, k, 1);
  erase_range(kw.thresholds, k * levels, levels);
  erase_range(kw.ends, k, 1);
  erase_range(kw.seeds, k, 1);
  if (keep_pad) kw.num_prev[k] = static_cast<u16>(kw.num_prev[k] + 1);

  // Matrices without column k (it holds no set flag by now).
  auto without_column = [&](std::vector<kv::le_u16>& m) {
    std::vector<kv::le_u16> out;
    out.reserve(m.size() - m.size() / count);
    for (u64 i = 0; i < m.size(); ++i) {
      if (i % count != k) out.push_back(m[i]);
    }
    m = std::move(out);
  };
  without_column(us.association);
  without_column(us.impostor);
  config.configuration_number_keywords = static_cast<u16>(count - 1);
  return TBX_SUCCESS;
}

u32 Draft::remove_user_defined_keywords(u64 user) {
  if (user >= u()) return TBX_OUT_OF_RANGE;
  for (;;) {
    const u64 keywords = k();
    const std::vector<kv::le_u16>& association = users().association;
    u64 kk = 0;
    while (kk < keywords && !(association[user * keywords + kk] != 0 && tbx_edit::user_defined_bit(flags, kk))) ++kk;
    if (kk == keywords) return TBX_SUCCESS;
    const u32 rc = remove_keyword(kk);
    if (rc != TBX_SUCCESS) return rc;
  }
}

}  // namespace tbx_draft

namespace tbx_delete {

u32 delete_keyword(_TBX_ModelType* model, u64 keyword) {
  return tbx_draft::edit_unless_ensemble(model, [&](tbx_draft::Draft& d) { return d.remove_keyword(keyword); });
}

}  // namespace tbx_delete

extern "C" {

u32 tbx_model_keyword_deleter_v5(_TBX_ModelType* model, u16 keyword) {
  return tbx_delete::delete_keyword(model, keyword);
}

u32 tbx_model_user_defined_keyword_deleter_v5(_TBX_ModelType* model, u16 user) {
  return tbx_draft::edit_unless_ensemble(model,
                                         [&](tbx_draft::Draft& d) { return d.remove_user_defined_keywords(user); });
}

}  // extern "C"
