/*
 * Refuses a decoded model whose counts or indices would lead outside the detector's arrays. The
 * stages run in a fixed order (configuration totals, keyword network, user states, user ring, user
 * pairs), a stage only when the sections it reads are given, and the first failure ends the check.
 * Later steps lean on earlier ones: totals are summed before indices are compared with them, and
 * the reachability walk comes after the states and end states it follows have passed. The model is
 * read, never written.
 */
#include "gmm/search/model_check.h"

namespace gmm {

namespace {

// Has no general definition, so instantiating the checks for a view without its own limit fails to
// compile.
template <typename View>
struct Limits;
template <>
struct Limits<_TBX_ModelTypeV5> {
  static constexpr u64 kKeywordDimension = 80;  // 80 extended-feature terms
};
template <>
struct Limits<_TBX_ModelTypeV5_FEx> {
  static constexpr u64 kKeywordDimension = 79;  // 79 extended-feature floats
};

// Sums in 64 bits, so 16-bit counts cannot wrap the total that indices are later compared with.
u64 sum16(const kv::le_u16* p, u64 n) {
  u64 s = 0;
  for (u64 i = 0; i < n; ++i) s += p[i];
  return s;
}

// Gaussian counts that add up to the section's total, so every state's rows lie in the section.
bool gaussians_fit(const kv::le_u32* counts, u64 states, u64 total) {
  u64 s = 0;
  for (u64 i = 0; i < states; ++i) s += counts[i];
  return s == total;
}

// Keywords and active pairs share one byte-sized entry count, so their sum is bounded, not each
// alone: 200 keywords leave room for 55 pairs.
template <typename Configuration>
bool entries_fit(const Configuration& c) {
  return u64{c.configuration_number_keywords} + c.configuration_number_active_user_models <= kMaxEntries;
}

// A state's own fields: physical state, durations, duration-score range, predecessors.
bool state_fits(const KeywordGraph& g, u64 s, u64 nk, u64 duration_scores) {
  const _TBX_KeywordStateTypeV5& r = g.records[s];
  if (r.physical_state >= nk) return false;
  const i32 signed_min = r.minimum_duration;
  // The sign of the minimum duration is not part of its length: -3 and 3 both mean 3 here.
  const u64 m = static_cast<u64>(signed_min < 0 ? -signed_min : signed_min);
  const u64 M = r.maximum_duration;
  // A minimum of exactly M + 1 is allowed; such a state has no scored duration, and the next test
  // skips its score range.
  if (m < 1 || m > M + 1) return false;
  // Durations m to M use consecutive scores. With m = 3, M = 10 and a masked first score of 100,
  // the last index is 107, so at least 108 scores must exist. The mask removes the two mark bits,
  // which are not part of the index.
  if (m <= M && (r.first_duration_score & kDurationScoreMask) + (M - m) >= duration_scores) return false;
  const i32 v = r.predecessor;
  // A predecessor may be the state itself or an earlier one, never a later one; mark_reachable
  // depends on this to finish in one descending pass.
  if (v >= 0) return static_cast<u64>(v) <= s;
  // A negative value points to a list in prev: its count, then that many states. For -5, prev[5] =
  // 2 means the predecessors are prev[6] and prev[7], so 7 must lie below prev_entries.
  const u64 at = static_cast<u64>(-v);
  if (at >= g.prev_entries) return false;
  const i32 count = g.prev[at];
  if (count < 0 || at + static_cast<u64>(count) >= g.prev_entries) return false;
  for (i32 i = 1; i <= count; ++i) {
    const i32 p = g.prev[at + static_cast<u64>(i)];
    if (p < 0 || static_cast<u64>(p) > s) return false;
  }
  return true;
}

template <typename View>
u32 check_keyword_part(const ModelParts<View>& m) {
  const auto& c = *m.configuration;
  const auto& ps = *m.keyword_physical_states;
  const auto& km = *m.keyword_model;
  if (c.configuration_number_keyword_sensitivity_levels != kLevels) return model_check::kBadModel;

  const u64 nk = ps.num_keyword_physical_states;
  if (ps.num_keyword_physical_states_dimension > Limits<View>::kKeywordDimension) return model_check::kBadModel;
  if (!gaussians_fit(ps.keyword_physical_state_gauss_offset, nk, ps.num_keyword_physical_states_total_gaussian)) {
    return model_check::kBadModel;
  }

  const KeywordGraph g = keyword_graph(&c, &km);
  const u64 k_count = g.keywords;
  // The totals are bounded before the walk below, because StateBits has room for kMaxStates states
  // and does no range check itself.
  if (g.states > kMaxStates || g.end_entries > kMaxStates) return model_check::kBadModel;
  for (u64 k = 0; k < k_count; ++k) {
    // With exactly one filler state per keyword, the filler index array can be read by keyword
    // number, as the loop over f does.
    if (km.keyword_model_number_filler_state_per_keyword[k] != 1) return model_check::kBadModel;
  }
  u64 ring = 0;
  for (u64 k = 0; k < k_count; ++k) {
    const u64 d = km.keyword_model_maximum_decision_lengths[k];
    if (km.keyword_model_minimum_decision_lengths[k] > d) return model_check::kBadModel;
    ring = d > ring ? d : ring;
  }
  // The ring is as long as the longest maximum decision length. A model without keywords leaves it
  // at 0 and is refused.
  if (ring < 1 || ring > kMaxRingLength) return model_check::kBadModel;

  const u64 duration_scores = sum16(km.keyword_model_number_duration_scores_per_keywords, k_count);
  for (u64 s = 0; s < g.states; ++s) {
    if (!state_fits(g, s, nk, duration_scores)) return model_check::kBadModel;
  }
  for (u64 f = 0; f < k_count; ++f) {
    if (km.keyword_model_number_physical_states_index_for_filler[f] >= nk) return model_check::kBadModel;
  }
  for (u64 e = 0; e < g.end_entries; ++e) {
    if (g.end_states[e] >= g.states) return model_check::kBadModel;
  }

  // Only states that lead to an end state of an enabled keyword take duration slots, so a model
  // too large with all keywords enabled can pass with fewer. A state with maximum duration 10 adds
  // 11 slots.
  if (m.keyword_enable != nullptr) {
    StateBits reached;
    mark_reachable(g, m.keyword_enable, [&](u64 s) { reached.set(s); }, [&](u64 s) { return reached.test(s); });
    u64 slots = 0;
    for (u64 s = 0; s < g.states; ++s) {
      if (reached.test(s)) slots += state_slots(g.records[s]);
    }
    if (slots > kMaxSlots) return model_check::kBadModel;
  }
  return model_check::kOk;
}

template <typename View>
u32 check_user_states(const ModelParts<View>& m) {
  const auto& ps = *m.user_physical_states;
  if (ps.num_user_physical_states_dimension > kMaxUserDimension) return model_check::kBadModel;
  const u64 total = ps.num_user_physical_states_total_gaussian;
  // This bound lets the user scorer keep its first-Gaussian indices in 16 bits.
  if (total > kMaxUserGaussians) return model_check::kBadModel;
  if (!gaussians_fit(ps.user_physical_state_gauss_offset, ps.num_user_physical_states, total)) return model_check::kBadModel;
  return model_check::kOk;
}

// The user rings hold the longest keyword plus its longest keyword-end wait.
template <typename View>
u32 check_user_ring(const ModelParts<View>& m) {
  const auto& km = *m.keyword_model;
  u64 w = 0;
  for (u64 k = 0; k < m.configuration->configuration_number_keywords; ++k) {
    // The sum is taken per keyword before the maximum: lengths 200 and 180 with windows 10 and 50
    // need 230, not 250.
    const u64 v = u64{km.keyword_model_maximum_decision_lengths[k]} + km.keyword_model_keyword_ends_per_keywords[k].window;
    w = v > w ? v : w;
  }
  return w >= 1 && w <= kMaxUserRingLength ? model_check::kOk : model_check::kBadModel;
}

template <typename View>
u32 check_user_model(const ModelParts<View>& m) {
  const auto& c = *m.configuration;
  const auto& um = *m.user_model;
  if (c.configuration_number_user_sensitivity_levels != kLevels) return model_check::kBadModel;
  const u64 k_count = c.configuration_number_keywords, users = c.configuration_number_users;
  const u64 pairs = c.configuration_number_active_user_models;
  u64 active = 0, impostors = 0;
  // The user matrix has one row per user and the impostor matrix one row more: 2 users and 3
  // keywords give 6 and 9 entries. Entries are flags, so their sums count the associations.
  for (u64 i = 0; i < users * k_count; ++i) {
    const u16 v = um.user_model_num_user_state_per_keyword[i];
    if (v > 1) return model_check::kBadModel;
    active += v;
  }
  for (u64 i = 0; i < (users + 1) * k_count; ++i) {
    const u16 v = um.user_model_num_impostor_state_per_keyword[i];
    if (v > 1) return model_check::kBadModel;
    impostors += v;
  }
  // The flags must name exactly as many pairs as the configuration, since for_each_active_pair
  // numbers pairs by counting nonzero flags. Impostor flags may outnumber the pairs but not fall
  // short of them.
  if (active != pairs || impostors < pairs) return model_check::kBadModel;
  const u64 nu = m.user_physical_states->num_user_physical_states;
  for (u64 a = 0; a < pairs; ++a) {
    if (um.user_model_user_physical_state_index_per_user[a] >= nu) return model_check::kBadModel;
    if (um.user_model_user_physical_state_index_per_impostor[a] >= nu) return model_check::kBadModel;
  }
  return model_check::kOk;
}

// A missing configuration is a bad model, while other missing sections just skip their stage. The
// entry limit comes first because it needs the configuration alone.
template <typename View>
u32 check(const ModelParts<View>& m) {
  if (m.configuration == nullptr) return model_check::kBadModel;
  if (!entries_fit(*m.configuration)) return model_check::kBadModel;
  u32 rc = model_check::kOk;
  if (m.keyword_physical_states != nullptr && m.keyword_model != nullptr) rc = check_keyword_part(m);
  if (rc == model_check::kOk && m.user_physical_states != nullptr) rc = check_user_states(m);
  if (rc == model_check::kOk && m.user_physical_states != nullptr && m.keyword_model != nullptr) rc = check_user_ring(m);
  if (rc == model_check::kOk && m.user_physical_states != nullptr && m.user_model != nullptr) rc = check_user_model(m);
  return rc;
}

}  // namespace

u32 check_model(const ModelPartsV5& parts) { return check(parts); }
u32 check_model(const ModelPartsFEx& parts) { return check(parts); }

}  // namespace gmm
