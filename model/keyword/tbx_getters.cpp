// Totals and prefix offsets over a keyword model's count arrays.
#include "model/keyword/tbx_layout.h"
#include "model/keyword/tbx_setters.h"

using namespace tbx_layout;

namespace {

// Returned as u64 so that the matrix sizes computed from it below are 64-bit products.
u64 keywords(const _TBX_ModelType* m) { return m->v5.configuration.configuration_number_keywords; }

// Sum of the first min(k, K) entries of a per-keyword count array (the array holds K entries).
u32 prefix(const _TBX_ModelType* m, const kv::le_u16* counts, u64 k) {
  // A k past the last keyword gives the full total instead of an error, and the sum never runs
  // beyond K entries.
  const u64 n = k < keywords(m) ? k : keywords(m);
  // A null array sums to 0.
  return clamp_u32(sum_u16(counts, n));
}

// Adds the counts of the states before s, leaving out s itself. With counts 4, 2, 5, state 2 gives
// 6, while 3 is already out of range and gives 0xFFFFFFFF. The same value also stands for a sum
// too large for 32 bits.
u32 gauss_offset(const kv::le_u32* counts, u64 states, u64 s) {
  if (s >= states) return 0xFFFFFFFFu;
  return clamp_u32(sum_u32(counts, s));
}

}  // namespace

extern "C" {

u32 tbx_model_keyword_physical_state_get_gauss_offset(const _TBX_ModelType* m, u16 s) {
  const _TBX_KeywordPhysicalStateTypeV5& p = m->v5.keyword_physical_state;
  return gauss_offset(p.keyword_physical_state_gauss_offset, p.num_keyword_physical_states, s);
}

u32 tbx_model_user_physical_state_get_gauss_offset(const _TBX_ModelType* m, u16 s) {
  const _TBX_UserPhysicalStateTypeV5& p = m->v5.user_physical_state;
  return gauss_offset(p.user_physical_state_gauss_offset, p.num_user_physical_states, s);
}

// The total of a per-keyword count array and its prefix sum before keyword k.
#define TBX_COUNT_GETTERS(total, offset, counts)                                        \
  u32 total(const _TBX_ModelType* m) {                                                   \
    return prefix(m, m->v5.keyword_model.counts, keywords(m));                           \
  }                                                                                      \
  u32 offset(const _TBX_ModelType* m, u16 k) { return prefix(m, m->v5.keyword_model.counts, k); }

// With counts 3, 5, 2 the total is 10, and the offsets are 0 for keyword 0, 3 for keyword 1 and 8
// for keyword 2. Any higher k gives 10, unlike the gauss offsets, which report an error value.
TBX_COUNT_GETTERS(tbx_model_get_keyword_model_total_num_states, tbx_model_get_keyword_model_states_offset,
                  keyword_model_number_states_per_keywords)
TBX_COUNT_GETTERS(tbx_model_get_keyword_model_total_num_prev_states, tbx_model_get_keyword_model_prev_states_offset,
                  keyword_model_number_prev_states_per_keywords)
TBX_COUNT_GETTERS(tbx_model_get_keyword_model_total_num_duration_scores,
                  tbx_model_get_keyword_model_duration_scores_offset, keyword_model_number_duration_scores_per_keywords)
TBX_COUNT_GETTERS(tbx_model_get_keyword_model_total_num_end_states, tbx_model_get_keyword_model_end_states_offset,
                  keyword_model_number_end_states_per_keywords)
TBX_COUNT_GETTERS(tbx_model_get_keyword_model_total_num_checkpoints, tbx_model_get_keyword_model_checkpoints_offset,
                  keyword_model_number_checkpoint_per_keywords)

#undef TBX_COUNT_GETTERS

u32 tbx_model_get_user_model_total_num_user_physical_states(const _TBX_ModelType* m) {
  // One count per pair of user and keyword: 2 users and 3 keywords make 6 entries. Over this many
  // u16 values the sum can pass 32 bits, hence the clamp.
  const u64 entries = u64{m->v5.configuration.configuration_number_users} * keywords(m);
  return clamp_u32(sum_u16(m->v5.user_model.user_model_num_user_state_per_keyword, entries));
}

u32 tbx_model_get_user_model_total_num_impostor_physical_states(const _TBX_ModelType* m) {
  // The impostor matrix has one row more than there are users, so 2 users and 3 keywords make 9
  // entries, and a model without users still has K.
  const u64 entries = (u64{m->v5.configuration.configuration_number_users} + 1) * keywords(m);
  return clamp_u32(sum_u16(m->v5.user_model.user_model_num_impostor_state_per_keyword, entries));
}

u32 tbx_model_get_keyword_user_association(const _TBX_ModelType* m, u16 k, u16 u) {
  const u64 kk = keywords(m);
  // The error value differs from both valid answers, so callers must test for it before treating
  // the result as a yes or no.
  if (k >= kk || u >= m->v5.configuration.configuration_number_users) return 0xFFFFFFFFu;
  const kv::le_u16* a = m->v5.user_model.user_model_num_user_state_per_keyword;
  // A missing array means that no user is tied to a keyword. The range check comes first, so bad
  // indices still report an error.
  if (a == nullptr) return 0;
  // Rows are users and columns are keywords: with 3 keywords, user 1 and keyword 2 read entry 5.
  return a[u * kk + k] != 0 ? 1u : 0u;
}

}  // extern "C"
