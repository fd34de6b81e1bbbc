// The detector's view of a decoded keyword model: the check every module runs before it sizes
// or lays out anything, and the walks over the search network and the pairs that several
// modules share.
//
// The keyword-model decoder checks the format's rules only (a physical-state index equal to Nk,
// an end state equal to Ss and predecessor lists outside their array all pass), while the
// detector indexes its arrays with these values every frame. check_model refuses, once, every
// model whose values would send a module outside an array; after it the modules index freely.
//
//   gmm::ModelPartsV5 parts;
//   parts.configuration = &v5.configuration;
//   parts.keyword_physical_states = &v5.keyword_physical_state;
//   parts.keyword_model = &v5.keyword_model;
//   parts.keyword_enable = enable;                   // also checks the slot total
//   if (gmm::check_model(parts) != gmm::model_check::kOk) return GMM_BAD_MODEL;
#pragma once

#include <cstddef>
#include <cstring>

#include "core/fixed/fixed_approx.h"
#include "tbx/tbx_fex.h"
#include "tbx/tbx_model.h"

namespace gmm::model_check {
// Results of the model check; the modules that run it answer kNullArgument for a missing part.
enum Result : u32 { kOk = 0, kNullArgument = 4, kBadModel = 6 };
}  // namespace gmm::model_check

// The same codes as plain engine codes, for callers that compare them with other codes.
inline constexpr u32 GMM_NULL_ARGUMENT = gmm::model_check::kNullArgument;
inline constexpr u32 GMM_BAD_MODEL = gmm::model_check::kBadModel;

namespace gmm {

// Limits of the detector's arrays and fields.
inline constexpr u64 kMaxStates = 32767;        // state and end-state totals (i16 fields)
inline constexpr u64 kMaxRingLength = 32767;    // filler ring length D (i16 position)
inline constexpr u64 kMaxSlots = 65535;         // duration slots T (u16 first-slot indices)
inline constexpr u64 kMaxUserRingLength = 16383;  // W: a window sum x 4 stays inside 32 bits
inline constexpr u64 kMaxEntries = 255;         // keywords + active pairs (byte entry count)
inline constexpr u64 kMaxUserDimension = 40;    // the user frame has 40 values
inline constexpr u64 kMaxUserGaussians = 65535; // u16 first-Gaussian indices
inline constexpr u64 kLevels = TBX_SENSITIVITY_LEVELS;
inline constexpr u16 kDurationScoreMask = 0x3FFF;  // the top two bits are reachability marks

// The sections a module reads; null sections are not checked. keyword_enable (with the keyword
// physical states and the keyword model) adds the slot total of the enabled keywords.
template <typename View>
struct ModelParts {
  const decltype(View::configuration)* configuration = nullptr;
  const decltype(View::keyword_physical_state)* keyword_physical_states = nullptr;
  const decltype(View::user_physical_state)* user_physical_states = nullptr;
  const decltype(View::keyword_model)* keyword_model = nullptr;
  const decltype(View::user_model)* user_model = nullptr;
  const u8* keyword_enable = nullptr;
};
using ModelPartsV5 = ModelParts<_TBX_ModelTypeV5>;
using ModelPartsFEx = ModelParts<_TBX_ModelTypeV5_FEx>;

// model_check::kOk when the given sections are safe for the detector, else kBadModel. The fixed
// build's extended feature has 80 terms, the float build's 79: that bounds the keyword dimension.
u32 check_model(const ModelPartsV5& parts);
u32 check_model(const ModelPartsFEx& parts);

// ---- The search network ------------------------------------------------------------------

// The arrays of the search network, read the same way from both builds' keyword models (the
// members sit at the same offsets, checked below), so a walk over it is one function.
struct KeywordGraph {
  u64 keywords = 0;
  u64 states = 0;       // S
  u64 prev_entries = 0; // Sp
  u64 end_entries = 0;  // E
  const kv::le_u16* states_per_keyword = nullptr;
  const kv::le_u16* end_states_per_keyword = nullptr;
  _TBX_KeywordStateTypeV5* records = nullptr;
  const kv::le_i16* prev = nullptr;
  const kv::le_u16* end_states = nullptr;
};

#define GMM_SAME_OFFSET(member)                                                         \
  static_assert(offsetof(_TBX_KeywordModelTypeV5, member) == offsetof(_TBX_KeywordModelType_FEx, member))
GMM_SAME_OFFSET(keyword_model_number_states_per_keywords);
GMM_SAME_OFFSET(keyword_model_number_prev_states_per_keywords);
GMM_SAME_OFFSET(keyword_model_number_end_states_per_keywords);
GMM_SAME_OFFSET(keyword_model_states_per_keywords);
GMM_SAME_OFFSET(keyword_model_prev_states_per_keywords);
GMM_SAME_OFFSET(keyword_model_end_states);
#undef GMM_SAME_OFFSET
static_assert(offsetof(_TBX_ConfigurationTypeV5, configuration_number_keywords) == 0 &&
              offsetof(_TBX_ConfigurationType_FEx, configuration_number_keywords) == 0);
static_assert(offsetof(_TBX_ConfigurationTypeV5, configuration_number_users) == 2 &&
              offsetof(_TBX_ConfigurationType_FEx, configuration_number_users) == 2);

template <typename T>
inline T read_member(const void* record, size_t offset) {
  T v;
  std::memcpy(&v, static_cast<const unsigned char*>(record) + offset, sizeof v);
  return v;
}

// The network of either build's keyword model (the configuration gives K).
inline KeywordGraph keyword_graph(const void* configuration, const void* keyword_model) {
  using M = _TBX_KeywordModelTypeV5;
  KeywordGraph g;
  g.keywords = read_member<u16>(configuration, offsetof(_TBX_ConfigurationTypeV5, configuration_number_keywords));
  g.states_per_keyword = read_member<const kv::le_u16*>(keyword_model, offsetof(M, keyword_model_number_states_per_keywords));
  const auto* prev_per_keyword =
      read_member<const kv::le_u16*>(keyword_model, offsetof(M, keyword_model_number_prev_states_per_keywords));
  g.end_states_per_keyword =
      read_member<const kv::le_u16*>(keyword_model, offsetof(M, keyword_model_number_end_states_per_keywords));
  g.records = read_member<_TBX_KeywordStateTypeV5*>(keyword_model, offsetof(M, keyword_model_states_per_keywords));
  g.prev = read_member<const kv::le_i16*>(keyword_model, offsetof(M, keyword_model_prev_states_per_keywords));
  g.end_states = read_member<const kv::le_u16*>(keyword_model, offsetof(M, keyword_model_end_states));
  for (u64 k = 0; k < g.keywords; ++k) {
    g.states += g.states_per_keyword[k];
    g.prev_entries += prev_per_keyword[k];
    g.end_entries += g.end_states_per_keyword[k];
  }
  return g;
}

// Calls visit(p) for each predecessor p of state s that lies inside the network (a model that
// passed check_model has no other).
template <typename Visit>
inline void for_each_predecessor(const KeywordGraph& g, u64 s, Visit visit) {
  const i32 v = g.records[s].predecessor;
  if (v >= 0) {
    if (static_cast<u64>(v) < g.states) visit(static_cast<u64>(v));
    return;
  }
  const u64 at = static_cast<u64>(-v);
  if (at >= g.prev_entries) return;
  const i32 count = g.prev[at];
  for (i32 i = 1; i <= count && at + static_cast<u64>(i) < g.prev_entries; ++i) {
    const i32 p = g.prev[at + static_cast<u64>(i)];
    if (p >= 0 && static_cast<u64>(p) < g.states) visit(static_cast<u64>(p));
  }
}

// Calls visit(k, end state) for the end states of the enabled keywords, in order.
template <typename Visit>
inline void for_each_enabled_end_state(const KeywordGraph& g, const u8* enable, Visit visit) {
  u64 e = 0;
  for (u64 k = 0; k < g.keywords; ++k) {
    const u64 n = g.end_states_per_keyword[k];
    for (u64 i = 0; i < n && e + i < g.end_entries; ++i) {
      const u64 s = g.end_states[e + i];
      if (enable[k] != 0 && s < g.states) visit(k, s);
    }
    e += n;
  }
}

// Reachability backwards from the end states of the enabled keywords in one pass over the
// states in descending order: predecessors never come after their state, so every state's
// successors are settled before it is visited. mark(s) sets, marked(s) tests a state's flag;
// the flags start clear.
template <typename Mark, typename Marked>
inline void mark_reachable(const KeywordGraph& g, const u8* enable, Mark mark, Marked marked) {
  for_each_enabled_end_state(g, enable, [&](u64, u64 s) { mark(s); });
  for (u64 s = g.states; s-- > 0;) {
    if (marked(s)) for_each_predecessor(g, s, mark);
  }
}

// Duration slots of a state: maximum + 1.
inline u64 state_slots(const _TBX_KeywordStateTypeV5& r) { return u64{r.maximum_duration} + 1; }

// A bitset over the states of a checked model, for work that must not write the model.
struct StateBits {
  u64 words[(kMaxStates + 64) / 64] = {};
  void set(u64 s) { words[s >> 6] |= u64{1} << (s & 63); }
  bool test(u64 s) const { return (words[s >> 6] >> (s & 63)) & 1; }
};

// ---- Pairs -------------------------------------------------------------------------------

// Calls visit(a, k) for every active pair a (users in order, keywords in order) of a U x K
// user-major association matrix.
template <typename Visit>
inline void for_each_active_pair(const kv::le_u16* association, u64 keywords, u64 users, Visit visit) {
  u64 a = 0;
  for (u64 u = 0; u < users; ++u) {
    for (u64 k = 0; k < keywords; ++k) {
      if (association[u * keywords + k] != 0) visit(a++, k);
    }
  }
}

// ---- Sensitivities -----------------------------------------------------------------------

// A sensitivity level as the modules store it: never past the last column of a threshold row.
inline u8 clamp_level(u32 level, u32 levels) {
  const u32 last = (levels == 0 ? 1u : levels) - 1;
  const u32 top = last < kLevels - 1 ? last : static_cast<u32>(kLevels - 1);
  return static_cast<u8>(level > top ? top : level);
}

// Clamps n sensitivities in place and stores their level indices: levels x s / 100, an integer
// quotient in the fixed build and a truncated float quotient in the float build.
template <bool kFloat>
inline void set_levels(u8* sensitivity, u16* level_index, u64 n, u32 levels) {
  for (u64 i = 0; i < n; ++i) {
    sensitivity[i] = clamp_level(sensitivity[i], levels);
    if constexpr (kFloat) {
      level_index[i] = static_cast<u16>(static_cast<float>(levels) * static_cast<float>(sensitivity[i]) / 100.0f);
    } else {
      level_index[i] = static_cast<u16>(divide_int32(static_cast<i32>(levels * sensitivity[i]), 100));
    }
  }
}

// The entry of row `row` of a threshold table of `levels` columns that a level index selects
// (the last column for an index past it).
inline u64 threshold_index(u64 row, u64 level, u64 levels) { return row * levels + (level < levels ? level : levels - 1); }

}  // namespace gmm
