// Keyword state order test and topological sort.
//
// The sort is Kahn's algorithm per keyword block over the distinct predecessor edges of the whole
// model, kept as sorted adjacency lists (memory linear in the states and list entries). Among the
// states that become free together the lower old index goes first, and a state freed later goes
// behind every state already waiting; edges that leave or enter another keyword's block are never
// removed, so such a state never becomes free and the sort refuses the model.
#include "model/edit/tbx_sort.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "model/keyword/tbx_layout.h"

namespace {

template <typename T>
std::unique_ptr<T[]> heap_array(u64 n) {
  return std::unique_ptr<T[]>(new (std::nothrow) T[n == 0 ? 1 : n]);
}

// The group at position g of a previous-state list of sp entries: a count, then that many state
// indexes at g+1.. . False when the count is negative or the group reaches past the list.
bool group_at(const kv::le_i16* list, u64 sp, u64 g, u64* count) {
  if (g >= sp) return false;
  const i16 c = list[g];
  if (c < 0 || g + static_cast<u64>(c) >= sp) return false;
  *count = static_cast<u64>(c);
  return true;
}

}  // namespace

extern "C" {

bool is_keyword_model_states_sorted(const _TBX_ModelTypeV5* view) {
  if (view == nullptr) return false;
  if (view->configuration.configuration_number_keywords < 1) return true;
  const tbx_layout::KeywordModelCounts c = tbx_layout::keyword_model_counts(view);
  // The state total in full width: a model of 32,768 states or more is examined like any other.
  const u64 total = c.ss;
  if (total < 1) return true;
  const _TBX_KeywordModelTypeV5& m = view->keyword_model;
  const kv::le_i16* list = m.keyword_model_prev_states_per_keywords;
  for (u64 s = 0; s < total; ++s) {
    const i16 p = m.keyword_model_states_per_keywords[s].predecessor;
    if (p >= 0) {
      if (static_cast<u64>(p) > s) return false;
      continue;
    }
    const u64 g = static_cast<u64>(-static_cast<i32>(p));
    u64 count = 0;
    if (!group_at(list, c.sp, g, &count)) return false;
    for (u64 i = 1; i <= count; ++i) {
      if (list[g + i] > static_cast<i64>(s)) return false;
    }
  }
  return true;
}

bool sort_keyword_model_states(_TBX_ModelTypeV5* view) {
  if (view == nullptr) return false;
  const u64 keywords = view->configuration.configuration_number_keywords;
  if (keywords < 1) return false;
  const tbx_layout::KeywordModelCounts c = tbx_layout::keyword_model_counts(view);
  const u64 total = c.ss;
  if (total == 0 || total > 0xFFFF) return false;
  _TBX_KeywordModelTypeV5& m = view->keyword_model;
  _TBX_KeywordStateTypeV5* states = m.keyword_model_states_per_keywords;
  kv::le_i16* list = m.keyword_model_prev_states_per_keywords;

  // Validate every predecessor reference. Each group's entries (count and indexes) must belong
  // to that group alone: the renumbering maps an index entry once, so a non-empty group named by
  // several states, or groups that overlap, cannot be kept consistent. States may share an empty
  // group. owner[e] is 1 + the position of the group holding entry e, 0 when none does.
  auto owner = heap_array<u16>(c.sp);
  if (!owner) return false;
  std::memset(owner.get(), 0, c.sp * sizeof(u16));
  u64 n_keys = 0;
  for (u64 s = 0; s < total; ++s) {
    const i16 p = states[s].predecessor;
    if (p >= 0) {
      if (static_cast<u64>(p) >= total) return false;
      ++n_keys;
      continue;
    }
    const u64 g = static_cast<u64>(-static_cast<i32>(p));
    u64 count = 0;
    if (!group_at(list, c.sp, g, &count)) return false;
    const u16 tag = static_cast<u16>(g + 1);
    if (owner[g] != 0 && (owner[g] != tag || count != 0)) return false;
    owner[g] = tag;
    for (u64 i = 1; i <= count; ++i) {
      const i16 q = list[g + i];
      if (q < 0 || static_cast<u64>(q) >= total || owner[g + i] != 0) return false;
      owner[g + i] = tag;
    }
    n_keys += count;
  }

  // Distinct edges p -> s as keys p * 2^16 + s, sorted: grouped by p, targets ascending. At most
  // one per state and group entry.
  auto keys = heap_array<u32>(n_keys);
  if (!keys) return false;
  n_keys = 0;
  for (u64 s = 0; s < total; ++s) {
    const i16 p = states[s].predecessor;
    if (p >= 0) {
      keys[n_keys++] = (static_cast<u32>(p) << 16) | static_cast<u32>(s);
      continue;
    }
    const u64 g = static_cast<u64>(-static_cast<i32>(p));
    const u64 count = static_cast<u16>(list[g].get());
    for (u64 i = 1; i <= count; ++i) {
      keys[n_keys++] = (static_cast<u32>(static_cast<u16>(list[g + i].get())) << 16) | static_cast<u32>(s);
    }
  }
  // Every reference that the renumbering maps must name a state.
  for (u64 i = 0; i < c.se; ++i) {
    if (m.keyword_model_end_states[i] >= total) return false;
  }
  for (u64 i = 0; i < c.sc; ++i) {
    if (m.keyword_model_checkpoints[i].state >= total) return false;
  }
  std::sort(keys.get(), keys.get() + n_keys);
  n_keys = static_cast<u64>(std::unique(keys.get(), keys.get() + n_keys) - keys.get());

  auto first_edge = heap_array<u32>(total + 1);  // edges of p: first_edge[p] .. first_edge[p+1]
  auto in_degree = heap_array<u32>(total);
  auto order = heap_array<u16>(total);
  if (!first_edge || !in_degree || !order) return false;
  std::memset(in_degree.get(), 0, total * sizeof(u32));
  for (u64 e = 0, p = 0; p <= total; ++p) {
    while (e < n_keys && (keys[e] >> 16) < p) ++e;
    first_edge[p] = static_cast<u32>(e);
  }
  for (u64 e = 0; e < n_keys; ++e) ++in_degree[keys[e] & 0xFFFFu];

  u64 queued = 0;
  u64 block = 0;
  for (u64 k = 0; k < keywords; ++k) {
    const u64 lo = block;
    const u64 hi = block + m.keyword_model_number_states_per_keywords[k];
    block = hi;
    u64 head = queued;
    for (u64 s = lo; s < hi; ++s) {
      if (in_degree[s] == 0) order[queued++] = static_cast<u16>(s);
    }
    while (head < queued) {
      const u64 s = order[head++];
      for (u64 e = first_edge[s]; e < first_edge[s + 1]; ++e) {
        const u64 t = keys[e] & 0xFFFFu;
        if (t < lo || t >= hi) continue;
        if (--in_degree[t] == 0) order[queued++] = static_cast<u16>(t);
      }
    }
  }
  if (queued < total) return false;

  auto new_index = heap_array<u16>(total);
  auto old_states = heap_array<_TBX_KeywordStateTypeV5>(total);
  if (!new_index || !old_states) return false;
  for (u64 i = 0; i < total; ++i) new_index[order[i]] = static_cast<u16>(i);
  std::memcpy(old_states.get(), states, total * sizeof(_TBX_KeywordStateTypeV5));
  for (u64 i = 0; i < total; ++i) {
    _TBX_KeywordStateTypeV5 record = old_states[i];
    const i16 p = record.predecessor;
    if (p >= 0) record.predecessor = static_cast<i16>(new_index[p]);
    states[new_index[i]] = record;
  }
  for (u64 i = 0; i < c.sp; ++i) {
    const bool index_entry = owner[i] != 0 && static_cast<u64>(owner[i] - 1) != i;
    if (index_entry) list[i] = static_cast<i16>(new_index[static_cast<u16>(list[i].get())]);
  }
  for (u64 i = 0; i < c.se; ++i) {
    m.keyword_model_end_states[i] = new_index[m.keyword_model_end_states[i]];
  }
  for (u64 i = 0; i < c.sc; ++i) {
    m.keyword_model_checkpoints[i].state = new_index[m.keyword_model_checkpoints[i].state];
  }
  return true;
}

}  // extern "C"
