/*
 * Runs a Viterbi search for several keywords at once, one frame per call, and measures how far
 * each keyword's best path beats a filler score over the same frames. The algorithm is written
 * once as templates over Fixed and Float, and the C functions at the end choose the build.
 * get_size and init share count_model and layout_of, so one arena from the caller holds every
 * table. process_frame scores the physical states, extends the filler rings, then runs search,
 * update_result and update_rejection_result in that order, since each reads what the earlier ones
 * left in the state.
 */
#include "gmm/search/keyword_search.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "core/fixed/fixed_approx.h"
#include "core/fixed/fixed_basic.h"
#include "gmm/frontend/float_greater.h"
#include "gmm/search/model_check.h"

namespace gmm {

namespace {

constexpr u64 align8(u64 n) { return (n + 7) & ~u64{7}; }

// ---- The two builds ----------------------------------------------------------------------
// Everything that differs between the builds: score types, reset values, the comparison, the
// saturation, the confidence and the means. The steps themselves are written once below.

i32 wrap_add(i32 a, i32 b) { return static_cast<i32>(static_cast<u32>(a) + static_cast<u32>(b)); }
// Differences of ring totals survive wrap-around as long as the true span fits in 32 bits: a total
// that went from 2147483647 by 5 to -2147483644 still gives 5 here.
i32 wrap_sub(i32 a, i32 b) { return static_cast<i32>(static_cast<u32>(a) - static_cast<u32>(b)); }

// a / b with 7 more fractional bits: the normalised quotient's mantissa shifted into place.
i32 mean_q7(i32 a, i32 b) {
  // The exponent comes back in an unsigned 16-bit variable but is signed, so it is cast to i16
  // before 8 is taken off; without the cast a negative exponent would turn into a huge left shift.
  u16 e = 0;
  const i32 m = s32_div_s32_s32_normalized(a, b, &e);
  return kv::fx::detail::shl32_sat(m, static_cast<i16>(e) - 8);
}

struct Fixed {
  using State = _MultipleKeywordDetectionDataType;
  using Configuration = _TBX_ConfigurationTypeV5;
  using KeywordModel = _TBX_KeywordModelTypeV5;
  using PhysicalStates = _TBX_KeywordPhysicalStateTypeV5;
  using Parts = ModelPartsV5;
  using Score = i32;
  using Emission = i16;
  using Header = _MultipleKeywordDetectionResultType;
  // Halfway to INT32_MIN: a slot no path has reached loses against real paths, yet can take 32768
  // emissions of -32768 before add has to clamp.
  static constexpr Score kReset = -(1 << 30);
  static constexpr Score kNonEntry = -(1 << 30);
  // The lowest i16, so a computed confidence has to be above it to replace it; a keyword that
  // still shows this value had no such path.
  static constexpr i16 kNoConfidence = -32768;

  // Saturating addition; the overflow is collected in ov and raised once per step. Sums leave
  // the 32-bit range only on hostile models, so the clamp is a branch that is never taken.
  static Score add(Score a, Score b, u32& ov) {
    i32 r;
    // An addition overflows only when both operands have the same sign, so the sign of a alone
    // tells which end to clamp to.
    if (__builtin_add_overflow(a, b, &r)) [[unlikely]] {
      ov = 1;
      return a < 0 ? INT32_MIN : INT32_MAX;
    }
    return r;
  }
  static Score sub(Score a, Score b) { return wrap_sub(a, b); }
  static Score ring_add(Score a, Score b) { return wrap_add(a, b); }
  static bool greater(Score a, Score b) { return a > b; }
  // Stored Q3 duration scores doubled into the Q4 of the state scores.
  static Score duration(i16 d, u32& ov) {
    // Doubling leaves the 16-bit range for d above 16383 or below -16384; 20000 becomes 40000 and
    // is saturated, with the overflow noted in ov.
    const i32 v = 2 * i32{d};
    if (v > 32767 || v < -32768) [[unlikely]] return kv::fx::detail::sat16_into(v, ov);
    return v;
  }
  static u64 scorer_bytes(const PhysicalStates* ps) { return InnerProductPhysicalState_get_size(ps); }
  static u32 init_scorer(State* st, const PhysicalStates* ps, void* arena) {
    return InnerProductPhysicalState_init(&st->scorer, ps, arena);
  }
  static void reset_scorer(State* st) { InnerProductPhysicalState_reinit(&st->scorer); }
  static Score early_start(const State*) { return 0; }
  static void reset_rebase(State*) {}
  // Ensemble models fire all keywords together.
  static bool ensemble(const Configuration& c) { return c.configuration_is_ensemble != 0; }
  // The state scores come one by one from the cache.
  static void score_all(State*, const PreparedFeature&) {}
  // Sensitivity levels as integer quotients.
  static constexpr bool kFloatLevels = false;

  static i16 confidence(const State* st, Score path_span, Score filler_span, i64 length) {
    // The scale acts as a fraction of 2^31, because 31 bits are dropped below: a scale of 2^30
    // turns a span difference of 1000 into 500.
    const i64 product = i64{st->configuration->configuration_keyword_gmap_scale} * wrap_sub(path_span, filler_span);
    i32 n;
    // Reached by (-2^31) x (-2^31) = 2^62, whose quotient 2^31 does not fit in an i32, so the
    // largest i32 stands in and the overflow is raised.
    if (product >= (i64{1} << 62)) {
      kv::fx::raise_overflow();
      n = 0x7FFFFFFF;
    } else {
      n = static_cast<i32>(product >> 31);
    }
    u16 e = 0;
    const i32 m = s32_div_s32_s32_normalized(n, static_cast<i32>(length), &e);
    // The signed exponent decides the direction of the shift. The left shift is capped at 40 to
    // keep the factor itself inside 64 bits, and the final sat16 brings the result into the range
    // of a confidence.
    const int shift = static_cast<i16>(e) - 4;
    const i64 v = shift > 0 ? i64{m} * (i64{1} << (shift > 40 ? 40 : shift))
                            : kv::fx::detail::asr64(m, -shift);
    return kv::fx::detail::sat16(v);
  }
  static Score span_mean(Score span, u16 length) { return mean_q7(span, length); }
  static Score long_mean(Score sum, u16 count) { return mean_q7(sum, count); }
  // Computed in 64 bits so that the difference cannot wrap before it is saturated to 16 bits.
  static i32 mean_difference(Score span, Score mean) { return kv::fx::detail::sat16(i64{span} - mean); }
  // A threshold of -32768 switches rejection off for that keyword; no confidence could be below it
  // anyway.
  static bool rejection_enabled(i16 threshold) { return threshold != -32768; }
  static bool below(i16 confidence, i16 threshold) { return confidence < threshold; }
  static Score filler_sum(Score sum, Emission v) { return kv::fx::detail::sat32(i64{sum} + v); }
  // Either end of the 16-bit range counts as a failed score and makes process_frame refuse the
  // frame.
  static bool failed_score(Emission v) { return v == 32767 || v == -32768; }
};

struct Float {
  using State = _MultipleKeywordDetectionDataType_f;
  using Configuration = _TBX_ConfigurationType_FEx;
  using KeywordModel = _TBX_KeywordModelType_FEx;
  using PhysicalStates = _TBX_KeywordPhysicalStateType_FEx;
  using Parts = ModelPartsFEx;
  using Score = float;
  using Emission = float;
  using Header = _MultipleKeywordDetectionResultType_f;
  // Beyond this magnitude neighbouring floats are 8 apart, so a small emission added to an
  // unreached slot may round away and leave it where it is.
  static constexpr Score kReset = -67108864.0f;  // -2^26
  static constexpr Score kNonEntry = -67108864.0f;
  static constexpr float kNoConfidence = -1.0f;

  static Score add(Score a, Score b, u32&) { return a + b; }
  static Score sub(Score a, Score b) { return a - b; }
  static Score ring_add(Score a, Score b) { return a + b; }
  static bool greater(Score a, Score b) { return float_greater(a, b); }
  static Score duration(float d, u32&) { return d; }
  static u64 scorer_bytes(const PhysicalStates* ps) { return InnerProductPhysicalState_get_size_f(ps); }
  static u32 init_scorer(State* st, const PhysicalStates* ps, void* arena) {
    return InnerProductPhysicalState_init_f(&st->scorer, ps, arena);
  }
  static void reset_scorer(State* st) { InnerProductPhysicalState_reinit_f(&st->scorer); }
  // Each rebase moves the ring totals, so the zero from before the first frame moves with them:
  // after offsets of -300 and -200 it stands at 500.
  static Score early_start(const State* st) { return -st->rebase_offset; }
  // The rebase offsets accumulate: a path that started before any frame counts from minus them.
  static void reset_rebase(State* st) { st->rebase_offset = 0.0f; }
  static bool ensemble(const Configuration&) { return false; }
  // Every state not yet computed in this frame, several states' rows at a time.
  static void score_all(State* st, const float* terms) { score_all_states_f(&st->scorer, terms); }
  // Sensitivity levels as truncated float quotients.
  static constexpr bool kFloatLevels = true;

  // Unlike the fixed build, the path span has a ratio of its own here, applied before the filler
  // span is subtracted.
  static float confidence(const State* st, Score path_span, Score filler_span, i64 length) {
    const _TBX_ConfigurationType_FEx& c = *st->configuration;
    return c.configuration_keyword_gmap_scale * (c.configuration_keyword_gmap_ratio * path_span - filler_span) /
           static_cast<float>(length);
  }
  static Score span_mean(Score span, u16 length) { return span / static_cast<float>(length); }
  static Score long_mean(Score sum, u16 count) { return sum / static_cast<float>(count); }
  static float mean_difference(Score span, Score mean) { return span - mean; }
  static bool rejection_enabled(float threshold) { return float_greater(threshold, -1.0f); }
  // The operands are swapped instead of negating the comparison, so equal values do not count as
  // below and the same float_greater decides.
  static bool below(float confidence, float threshold) { return float_greater(threshold, confidence); }
  static Score filler_sum(Score sum, Emission v) { return sum + v; }
  // The lowest float (a state without Gaussians), not a number, infinite, or next to the
  // largest float.
  static bool failed_score(float v) {
    if (v == -FLT_MAX || !std::isfinite(v)) return true;
    const float a = std::fabs(v);
    return std::fabs(FLT_MAX - v) <= kFloatEpsilon * (a < FLT_MAX ? a : FLT_MAX);
  }
};

// ---- Sizes and layout --------------------------------------------------------------------

struct Counts {
  // ring is the longest maximum decision length, which every keyword's ring gets; slots covers
  // only the states reachable from enabled keywords, so it depends on the enable flags as well as
  // on the model.
  u64 keywords = 0, states = 0, ends = 0, fillers = 0, ring = 0, physical = 0, slots = 0;
  i64 min_decision = 0;
};

// Byte offsets from the start of the arena, each a multiple of 8, so an arena aligned to 8 aligns
// every table in it.
struct Layout {
  u64 enable, levels, results, end_map, state_map, reachable, scorer, first_slot, slots, rings, lengths, hold, sums,
      means, counts, total;
};

// The one place that fixes the order and size of the tables. With 3 keywords, enable takes 3 bytes
// rounded to 8, levels starts at 8 and takes 6 rounded to 8, and results starts at 16 with 48
// bytes. A table added here is counted by get_size and placed by init alike.
Layout layout_of(const Counts& c, u64 scorer_bytes) {
  Layout l;
  u64 at = 0;
  auto take = [&at](u64 bytes) {
    const u64 here = at;
    at += align8(bytes);
    return here;
  };
  l.enable = take(c.keywords);
  l.levels = take(2 * c.keywords);
  l.results = take(16 * c.keywords);
  l.end_map = take(2 * c.ends);
  l.state_map = take(c.states);
  l.reachable = take(c.states);
  l.scorer = take(scorer_bytes);
  l.first_slot = take(2 * c.states);
  l.slots = take(4 * c.slots);
  // The table of ring pointers comes first, 8 bytes each, followed by the ring values; init relies
  // on this order when it sets the pointers.
  l.rings = take(8 * c.fillers + 4 * c.fillers * c.ring);
  l.lengths = take(2 * c.slots);
  l.hold = take(2 * c.keywords);
  l.sums = take(4 * c.fillers);
  l.means = take(4 * c.fillers);
  l.counts = take(2 * c.fillers);
  l.total = at;
  return l;
}

// Checks the model and counts what the arena holds; the slot total over the states reachable
// from the enabled keywords, found without writing anything.
template <typename B>
u32 count_model(const typename B::Configuration* c, const typename B::KeywordModel* km,
                const typename B::PhysicalStates* ps, const u8* enable, Counts* out) {
  if (c == nullptr || km == nullptr || ps == nullptr || enable == nullptr) return keyword_search::kNullArgument;
  typename B::Parts parts;
  parts.configuration = c;
  parts.keyword_physical_states = ps;
  parts.keyword_model = km;
  parts.keyword_enable = enable;
  // The model has to pass before keyword_graph and the loops below follow its counts and indexes.
  if (check_model(parts) != model_check::kOk) return keyword_search::kBadModel;

  const KeywordGraph g = keyword_graph(c, km);
  Counts n;
  n.keywords = g.keywords;
  n.states = g.states;
  n.ends = g.end_entries;
  n.fillers = g.keywords;  // one filler per keyword in a checked model
  n.physical = ps->num_keyword_physical_states;
  // Starts from the first keyword's length, because a start of 0 would win every minimum.
  n.min_decision = g.keywords == 0 ? 0 : i64{km->keyword_model_minimum_decision_lengths[0].get()};
  for (u64 k = 0; k < g.keywords; ++k) {
    const u64 mx = km->keyword_model_maximum_decision_lengths[k];
    const i64 mn = km->keyword_model_minimum_decision_lengths[k];
    n.ring = mx > n.ring ? mx : n.ring;
    n.min_decision = mn < n.min_decision ? mn : n.min_decision;
  }
  // The marks are kept in a local bit set, so sizing works before there is any arena and leaves
  // the caller's data untouched.
  StateBits reached;
  mark_reachable(g, enable, [&](u64 s) { reached.set(s); }, [&](u64 s) { return reached.test(s); });
  for (u64 s = 0; s < g.states; ++s) {
    // Unreachable states get no slots. An arena sized for one set of enable flags may therefore be
    // too small for another; get_size and init need the same flags.
    if (reached.test(s)) n.slots += state_slots(g.records[s]);
  }
  *out = n;
  return keyword_search::kOk;
}

template <typename B>
u32 get_size(const typename B::Configuration* c, const typename B::KeywordModel* km,
             const typename B::PhysicalStates* ps, const u8* enable, u32* size) {
  if (size == nullptr) return keyword_search::kNullArgument;
  *size = 0;
  Counts n;
  // On any refusal the size stays 0, so a caller that ignores the code does not allocate from a
  // stale number.
  const u32 rc = count_model<B>(c, km, ps, enable, &n);
  if (rc != keyword_search::kOk) return rc;
  *size = static_cast<u32>(layout_of(n, B::scorer_bytes(ps)).total);
  return keyword_search::kOk;
}

// ---- Reset -------------------------------------------------------------------------------

template <typename B>
void reset_state_slots(typename B::State* st, u64 s) {
  // search reads slots 0 to the maximum duration but writes only up to one below it. The last slot
  // thus keeps the kReset written here, and a path staying in the state cannot come out of it.
  const _TBX_KeywordStateTypeV5& r = st->keyword_model->keyword_model_states_per_keywords[s];
  const u64 b = st->first_slot[s];
  for (u64 j = 0; j < state_slots(r); ++j) {
    st->slot_scores[b + j] = B::kReset;
    st->slot_lengths[b + j] = 0;
  }
}

template <typename B>
void reset_ring(typename B::State* st, u64 f) {
  // Zero is the total before any frame, so after a reset a path entering from the filler starts at
  // 0.
  for (u64 i = 0; i < static_cast<u64>(st->ring_length); ++i) st->rings[f][i] = 0;
}

template <typename B>
u32 reinit(typename B::State* st) {
  // Clears progress only: the enable copy, the levels, the table pointers, the span means and the
  // last result remain as they were.
  B::reset_scorer(st);
  st->frames_processed = 0;
  st->frames_since_rebase = 0;
  for (u64 s = 0; s < static_cast<u64>(st->num_states); ++s) {
    if (st->reachable[s]) reset_state_slots<B>(st, s);
  }
  const u64 k_count = st->configuration->configuration_number_keywords;
  for (u64 k = 0; k < k_count; ++k) {
    // Rings are indexed by keyword here and by filler in process_frame, which agree because a
    // checked model has one filler per keyword.
    reset_ring<B>(st, k);
    st->hold[k] = 0;
  }
  st->ring_position = 0;
  // The accumulated offset belongs to the ring values just cleared; if it were kept, early paths
  // would be measured from a wrong start.
  B::reset_rebase(st);
  for (u64 f = 0; f < static_cast<u64>(st->num_fillers); ++f) {
    st->filler_sums[f] = 0;
    st->filler_counts[f] = 0;
  }
  return keyword_search::kOk;
}

// ---- Init --------------------------------------------------------------------------------

template <typename B>
u32 init(typename B::State* st, const typename B::Configuration* c, const typename B::KeywordModel* km,
         const typename B::PhysicalStates* ps, const u8* enable, u8* sensitivity, void* arena) {
  Counts n;
  // The model is judged before the state and the arena, so a bad model is reported as such even
  // when those pointers are null, and nothing has been written by then.
  const u32 rc = count_model<B>(c, km, ps, enable, &n);
  if (rc != keyword_search::kOk) return rc;
  if (st == nullptr || sensitivity == nullptr || arena == nullptr || (reinterpret_cast<uintptr_t>(arena) & 7) != 0) {
    return keyword_search::kRefused;
  }
  const Layout l = layout_of(n, B::scorer_bytes(ps));
  u8* base = static_cast<u8*>(arena);
  const KeywordGraph g = keyword_graph(c, km);
  using Score = typename B::Score;

  st->configuration = c;
  st->keyword_model = km;
  st->num_states = static_cast<i16>(n.states);
  st->num_fillers = static_cast<i16>(n.fillers);
  st->ring_length = static_cast<i16>(n.ring);
  st->min_decision_length = static_cast<i16>(n.min_decision);
  st->num_end_states = static_cast<i16>(n.ends);

  st->enable = base + l.enable;
  // Later changes to the caller's flags have no effect, since this copy is what check_rejection
  // reads and the reachable states are fixed below.
  std::memcpy(st->enable, enable, n.keywords);
  st->threshold_levels = reinterpret_cast<u16*>(base + l.levels);
  set_levels<B::kFloatLevels>(sensitivity, st->threshold_levels, n.keywords,
                                       c->configuration_number_keyword_sensitivity_levels);
  st->result.detected = 0;
  st->result.entries = reinterpret_cast<decltype(st->result.entries)>(base + l.results);
  std::memset(st->result.entries, 0, 16 * n.keywords);

  st->end_state_keyword = reinterpret_cast<u16*>(base + l.end_map);
  st->state_keyword = base + l.state_map;
  // e and s run on across the keywords: end state counts of 1 and 2 give the map 0, 1, 1. Both
  // tables let search and update_result find the keyword without summing counts on every frame.
  for (u64 k = 0, e = 0, s = 0; k < n.keywords; ++k) {
    for (u64 i = 0; i < g.end_states_per_keyword[k]; ++i) st->end_state_keyword[e++] = static_cast<u16>(k);
    for (u64 i = 0; i < g.states_per_keyword[k]; ++i) st->state_keyword[s++] = static_cast<u8>(k);
  }

  st->reachable = base + l.reachable;
  // The flags have to be zero before the walk, which tests them to see whether a state was visited
  // already.
  std::memset(st->reachable, 0, n.states);
  mark_reachable(g, enable, [&](u64 s) { st->reachable[s] = 1; }, [&](u64 s) { return st->reachable[s] != 0; });

  if (B::init_scorer(st, ps, base + l.scorer) != score::kOk) return keyword_search::kRefused;

  st->first_slot = reinterpret_cast<u16*>(base + l.first_slot);
  u64 slots = 0;
  for (u64 s = 0; s < n.states; ++s) {
    // An unreachable state gets the next free index but owns no slots there, so its first_slot
    // must not be used without testing reachable.
    st->first_slot[s] = static_cast<u16>(slots);
    if (st->reachable[s]) slots += state_slots(g.records[s]);
  }
  if (slots != n.slots) return keyword_search::kRefused;  // the arena was sized for another slot total

  st->slot_scores = reinterpret_cast<Score*>(base + l.slots);
  st->rings = reinterpret_cast<Score**>(base + l.rings);
  // The pointer table fills 8 bytes per filler, so the values behind it start aligned. With a ring
  // length of 100, filler 2 starts at value 200.
  Score* ring = reinterpret_cast<Score*>(base + l.rings + 8 * n.fillers);
  for (u64 f = 0; f < n.fillers; ++f) st->rings[f] = ring + f * n.ring;
  st->slot_lengths = reinterpret_cast<u16*>(base + l.lengths);
  st->hold = reinterpret_cast<i16*>(base + l.hold);
  st->filler_sums = reinterpret_cast<Score*>(base + l.sums);
  st->span_means = reinterpret_cast<Score*>(base + l.means);
  st->filler_counts = reinterpret_cast<u16*>(base + l.counts);
  // reinit does not clear the means, so they get their first value here.
  for (u64 k = 0; k < n.keywords; ++k) st->span_means[k] = 0;
  return reinit<B>(st);
}

// ---- One Viterbi step --------------------------------------------------------------------

template <typename B>
u32 search(typename B::State* st) {
  using Score = typename B::Score;
  // Slots are counted by the frames a path still has to spend in its state. A path entering with
  // duration 3 is scored for this frame and stored in slot 2, then moves to slot 1 and slot 0,
  // where it has had its three emissions and may leave.
  const auto& km = *st->keyword_model;
  const _TBX_KeywordStateTypeV5* records = km.keyword_model_states_per_keywords;
  const auto* prev = km.keyword_model_prev_states_per_keywords;
  const auto* durations = km.keyword_model_duration_scores;
  const u64 ring_length = static_cast<u64>(st->ring_length);
  // The entry of the previous frame: process_frame has already written the current frame at
  // ring_position. With position 0 and length 100 this is entry 99.
  const u64 r = (static_cast<u64>(st->ring_position) + ring_length - 1) % ring_length;
  Score* score = st->slot_scores;
  u16* length = st->slot_lengths;
  u32 ov = 0;
  // The scores are updated in place, highest state first, so that a predecessor with a lower index
  // still holds last frame's value in slot 0. Going upwards would let a path cross several states
  // in one frame.
  for (u64 s = static_cast<u64>(st->num_states); s-- > 0;) {
    if (!st->reachable[s]) continue;
    const _TBX_KeywordStateTypeV5& rec = records[s];
    const u64 b = st->first_slot[s];
    // The field carries two facts: its magnitude is the minimum duration, and a negative sign
    // marks a state where a path may start from the filler. The magnitude must be at least 1,
    // since the loop below writes slot j - 1.
    const i32 signed_min = rec.minimum_duration;
    const u64 m = static_cast<u64>(signed_min < 0 ? -signed_min : signed_min);
    const u64 top = rec.maximum_duration;
    // Read straight from the scorer's cache, so every physical state has to be scored for this
    // frame before the search runs.
    const Score e = st->scorer.cache[rec.physical_state.get()];
    // The mask drops the mark bits that travel_nodes_no_stack may keep in the top of this field.
    const u64 o = rec.first_duration_score & kDurationScoreMask;

    // Best predecessor (slot 0 of the previous frame).
    Score best = B::kReset;
    u16 best_length = 0;
    // A value of 0 or more is the single predecessor. A negative one points to a list: for -5,
    // prev[5] holds the count and the state indexes start at prev[6].
    const i32 v = rec.predecessor;
    if (v >= 0) {
      // No reachable test is needed, because the walk that marked this state also marked its
      // predecessors.
      const u64 pb = st->first_slot[v];
      best = score[pb];
      best_length = length[pb];
    } else {
      const u64 at = static_cast<u64>(-v);
      const i32 count = prev[at];
      for (i32 i = 1; i <= count; ++i) {
        const u64 pb = st->first_slot[prev[at + static_cast<u64>(i)].get()];
        // Strictly greater, so of equal predecessors the first in the list wins, and when none
        // beats kReset the path has length 0.
        if (B::greater(score[pb], best)) {
          best = score[pb];
          best_length = length[pb];
        }
      }
    }

    // Slots below the minimum only move down, adding the emission.
    for (u64 j = 1; j < m; ++j) {
      score[b + j - 1] = B::add(score[b + j], e, ov);
      length[b + j - 1] = length[b + j];
    }
    const Score filler_base = st->rings[st->state_keyword[s]][r];
    // States where no path may start get a penalty of kNonEntry, which makes the filler choice
    // lose without a separate branch in the loop.
    const Score penalty = signed_min < 0 ? Score{0} : B::kNonEntry;
    for (u64 j = m; j <= top; ++j) {
      // The stored scores begin at the minimum duration: with m = 3, a duration of 5 uses the
      // third one, o + 2.
      const Score d = B::duration(durations[o + (j - m)].get(), ov);
      Score choice = score[b + j];  // stay
      u16 choice_length = length[b + j];
      const Score enter = B::add(best, d, ov);
      if (B::greater(enter, choice)) {
        choice = enter;
        // The whole duration is added on entry, not frame by frame, so a path in slot 0 already
        // carries its full length in frames.
        choice_length = static_cast<u16>(best_length + j);
      }
      // A new path starts from the filler total up to the previous frame, which makes its score
      // comparable with paths begun at other times. On equal scores staying wins over entering,
      // and entering over the filler.
      const Score filler = B::add(B::add(filler_base, d, ov), penalty, ov);
      if (B::greater(filler, choice)) {
        choice = filler;
        choice_length = static_cast<u16>(j);
      }
      score[b + j - 1] = B::add(choice, e, ov);
      length[b + j - 1] = choice_length;
    }
  }
  // Overflows are gathered in a local flag and raised once here, which keeps the inner loops free
  // of writes to shared state.
  kv::fx::detail::raise_if(ov);
  return keyword_search::kOk;
}

// ---- Results -----------------------------------------------------------------------------

template <typename B>
u64 threshold_column(const typename B::State* st, u64 k) {
  return threshold_index(k, st->threshold_levels[k], st->configuration->configuration_number_keyword_sensitivity_levels);
}

template <typename B>
u32 update_result(typename B::State* st, typename B::Header* header) {
  using Score = typename B::Score;
  const u64 k_count = st->configuration->configuration_number_keywords;
  auto* entry = header->entries;
  // The header is cleared before the early return below, so the first frames report no detection
  // and not the entries of an earlier frame. The caller's header must already point to an entry
  // per keyword.
  header->detected = 0;
  for (u64 k = 0; k < k_count; ++k) {
    entry[k].confidence = B::kNoConfidence;
    entry[k].length = 0;
    entry[k].clamped_length = 0;
    entry[k].filler_score = 0;
    entry[k].detected = 0;
  }
  const i64 frames = st->frames_processed;
  // The current frame is not counted yet in frames_processed. With a minimum decision length of
  // 30, counts 0 to 28 return here and the 30th frame is the first to be judged.
  if (frames < i64{st->min_decision_length} - 1) return keyword_search::kOk;

  const auto& km = *st->keyword_model;
  const u64 ring_length = static_cast<u64>(st->ring_length);
  const u64 q = static_cast<u64>(st->ring_position);
  for (u64 e = 0; e < static_cast<u64>(st->num_end_states); ++e) {
    const u64 s = km.keyword_model_end_states[e];
    // A state of a disabled keyword has no slots of its own; reading at its first_slot would take
    // another state's score or run past the table.
    if (!st->reachable[s]) continue;
    const u64 k = st->end_state_keyword[e];
    const u64 b = st->first_slot[s];
    const u16 path_length = st->slot_lengths[b];
    // The ring holds ring_length totals, and going back that many would land on the newest one
    // again, so the longest step back is one less.
    const u16 clamped = static_cast<u16>(path_length < ring_length - 1 ? path_length : ring_length - 1);
    const Score* ring = st->rings[k];
    // The filler total just before the path began. On the fifth frame (frames = 4) a path of
    // length 5 began with the first frame, 4 - 5 is negative and no such entry exists. With q = 2,
    // a ring length of 100 and a length of 10, it is entry 92.
    const Score start = frames - path_length < 0 ? B::early_start(st) : ring[(q + ring_length - clamped) % ring_length];
    const Score filler_span = B::sub(ring[q], start);
    // The path score contains the filler total it started from, so subtracting the same start
    // leaves only the frames of the path; both spans then cover those frames.
    const Score path_span = B::sub(st->slot_scores[b], start);
    const auto confidence = B::confidence(st, path_span, filler_span, path_length);
    // A keyword may have several end states; the one with the highest confidence fills the entry,
    // and the first of equal ones stays.
    if (B::greater(confidence, entry[k].confidence)) {
      entry[k].confidence = confidence;
      entry[k].length = path_length;
      entry[k].clamped_length = clamped;
      entry[k].filler_score = filler_span;
    }
    // Taken from the entry, not from the end state at hand, so after the last end state it
    // describes the winning path.
    st->span_means[k] = B::span_mean(entry[k].filler_score, entry[k].clamped_length);
  }

  u64 fired = 0;
  for (u64 k = 0; k < k_count; ++k) {
    const bool over = B::greater(entry[k].confidence, km.keyword_model_keyword_thresholds[threshold_column<B>(st, k)].get());
    // The early return used the shortest minimum over all keywords, so each path still has to meet
    // its own keyword's minimum here.
    if (over && entry[k].length >= km.keyword_model_minimum_decision_lengths[k]) {
      entry[k].detected = 1;
      ++fired;
    }
  }
  // An ensemble fires only when every keyword does, and then with all of them.
  if (B::ensemble(*st->configuration) && fired != k_count) {
    for (u64 k = 0; k < k_count; ++k) entry[k].detected = 0;
    fired = 0;
  }
  header->detected = fired != 0 ? 1 : 0;
  return keyword_search::kOk;
}

template <typename B>
u32 update_rejection_result(typename B::State* st) {
  const u64 k_count = st->configuration->configuration_number_keywords;
  const auto& km = *st->keyword_model;
  // The countdown runs before a hold is set, so a hold started in this frame keeps its full window
  // and is reduced from the next frame on.
  for (u64 k = 0; k < k_count; ++k) st->hold[k] = static_cast<i16>(st->hold[k] > 0 ? st->hold[k] - 1 : 0);
  for (u64 k = 0; k < k_count; ++k) {
    const auto threshold = km.keyword_model_rejection_confidence_thresholds[k].get();
    if (!B::rejection_enabled(threshold)) continue;
    // update_rejection has already counted this frame's filler value when process_frame gets here,
    // so the divisor is at least 1.
    const auto long_mean = B::long_mean(st->filler_sums[k], st->filler_counts[k]);
    const auto diff = B::mean_difference(st->span_means[k], long_mean);
    // A hold starts when the keyword's confidence is low while its filler scored clearly better
    // over the span than it does in the long run. Before the ring has been filled once, nothing is
    // held.
    if (st->frames_processed > static_cast<u32>(st->ring_length) &&
        B::below(st->result.entries[k].confidence, threshold) &&
        B::greater(diff, km.keyword_model_rejection_filler_thresholds[k].get())) {
      st->hold[k] = static_cast<i16>(km.keyword_model_rejection_window_size[k].get());
    }
  }
  return keyword_search::kOk;
}

template <typename B>
u32 update_rejection(typename B::State* st, typename B::Emission value, i64 filler) {
  if (filler < 0 || filler >= st->num_fillers) return keyword_search::kRefused;
  // When the count reaches 32767 the mean starts over from the current value, which keeps the
  // counter within the positive 16-bit range and drops the old history.
  if (st->filler_counts[filler] == 32767) {
    st->filler_sums[filler] = value;
    st->filler_counts[filler] = 1;
  } else {
    st->filler_sums[filler] = B::filler_sum(st->filler_sums[filler], value);
    ++st->filler_counts[filler];
  }
  return keyword_search::kOk;
}

// ---- Rebase ------------------------------------------------------------------------------

// Calls visit(slot index) for slots 0..M-1 of the reachable states of keyword k (all keywords
// for k < 0).
template <typename B, typename Visit>
void for_each_rebased_slot(const typename B::State* st, i64 k, Visit visit) {
  const auto& km = *st->keyword_model;
  const _TBX_KeywordStateTypeV5* records = km.keyword_model_states_per_keywords;
  for (u64 s = 0; s < static_cast<u64>(st->num_states); ++s) {
    if (!st->reachable[s] || (k >= 0 && st->state_keyword[s] != k)) continue;
    const u64 b = st->first_slot[s];
    // The last slot is left out on purpose: it has to stay at kReset, and shifting it by the
    // offset would give search a false path to stay in.
    for (u64 j = 0; j < records[s].maximum_duration; ++j) visit(b + j);
  }
}

// Fixed: per keyword, the greatest slot score of its states; a keyword without slots (a
// disabled keyword) takes its newest ring value, so its ring stays inside 32 bits as well.
u32 rebase_fixed(_MultipleKeywordDetectionDataType* st) {
  // For slot scores of -5000 and -7000 the offset is -5000, which makes them 0 and -2000, and a
  // ring total of -4800 becomes 200. Slots and ring move by the same amount, so the spans in
  // update_result do not change.
  const u64 k_count = st->configuration->configuration_number_keywords;
  const u64 ring_length = static_cast<u64>(st->ring_length);
  for (u64 k = 0; k < k_count; ++k) {
    bool any = false;
    i32 offset = 0;
    for_each_rebased_slot<Fixed>(st, static_cast<i64>(k), [&](u64 i) {
      // The flag marks the first slot, because scores are usually negative and a start of 0 would
      // hide the real maximum.
      if (!any || st->slot_scores[i] > offset) offset = st->slot_scores[i];
      any = true;
    });
    if (!any) offset = st->rings[k][st->ring_position];
    for_each_rebased_slot<Fixed>(st, static_cast<i64>(k), [&](u64 i) {
      // Subtracted in 64 bits and saturated, so an unreached slot near the bottom stops at the
      // lowest value and does not wrap into a winning score.
      st->slot_scores[i] = kv::fx::detail::sat32(i64{st->slot_scores[i]} - offset);
    });
    for (u64 i = 0; i < ring_length; ++i) st->rings[k][i] = wrap_sub(st->rings[k][i], offset);
  }
  return keyword_search::kOk;
}

// Float: one offset for all keywords, never below -2048, accumulated.
u32 rebase_float(_MultipleKeywordDetectionDataType_f* st) {
  // The start value doubles as the floor: if no slot is above -2048, every score is raised by just
  // 2048.
  float offset = -2048.0f;
  for_each_rebased_slot<Float>(st, -1, [&](u64 i) {
    if (float_greater(st->slot_scores[i], offset)) offset = st->slot_scores[i];
  });
  for_each_rebased_slot<Float>(st, -1, [&](u64 i) { st->slot_scores[i] -= offset; });
  const u64 k_count = st->configuration->configuration_number_keywords;
  for (u64 k = 0; k < k_count; ++k) {
    for (u64 i = 0; i < static_cast<u64>(st->ring_length); ++i) st->rings[k][i] -= offset;
  }
  // early_start needs the sum of all offsets, as the ring entries have been shifted by each of
  // them.
  st->rebase_offset += offset;
  return keyword_search::kOk;
}

// Two overloads, so that process_frame can call rebase without knowing the build.
u32 rebase(_MultipleKeywordDetectionDataType* st) { return rebase_fixed(st); }
u32 rebase(_MultipleKeywordDetectionDataType_f* st) { return rebase_float(st); }

// ---- One frame ---------------------------------------------------------------------------

u32 score_state(_MultipleKeywordDetectionDataType* st, i64 s, const PreparedFeature& f, i16* v) {
  return inner_product_score(&st->scorer, s, f, v);
}
// Same name as the fixed one, with the prepared terms in place of a PreparedFeature, so the
// templates below fit both builds.
u32 score_state(_MultipleKeywordDetectionDataType_f* st, i64 s, const float* terms, float* v) {
  return inner_product_score_f(&st->scorer, s, terms, v);
}

template <typename B, typename Feature>
u32 process_frame(typename B::State* st, const Feature& feature, i16 reuse) {
  // A non-zero reuse keeps the scores already in the cache, so it is only right when they were
  // computed for this same frame.
  if (reuse == 0) B::reset_scorer(st);
  B::score_all(st, feature);
  bool failed = false;
  typename B::Emission v{};
  const u64 physical = st->scorer.section->num_keyword_physical_states;
  // Visits every physical state so that the cache is complete before search reads it directly. A
  // failed score does not stop the loop; it is remembered and refuses the frame further down.
  for (u64 p = 0; p < physical; ++p) {
    if (score_state(st, static_cast<i64>(p), feature, &v) != score::kOk) return keyword_search::kRefused;
    failed = failed || B::failed_score(v);
  }
  const auto& km = *st->keyword_model;
  const u64 ring_length = static_cast<u64>(st->ring_length);
  const u64 q = static_cast<u64>(st->ring_position);
  for (u64 f = 0; f < static_cast<u64>(st->num_fillers); ++f) {
    const i64 filler = km.keyword_model_number_physical_states_index_for_filler[f].get();
    if (score_state(st, filler, feature, &v) != score::kOk) return keyword_search::kRefused;
    failed = failed || B::failed_score(v);
    update_rejection<B>(st, v, static_cast<i64>(f));
    typename B::Score* ring = st->rings[f];
    // Each entry is a running total: filler scores of -10, -12 and -9 store -10, -22 and -31. The
    // first frame has no predecessor and stores its own score.
    ring[q] = st->frames_processed != 0 ? B::ring_add(v, ring[(q + ring_length - 1) % ring_length])
                                        : static_cast<typename B::Score>(v);
  }
  // Refusing here leaves frames_processed and ring_position alone, so the next frame writes the
  // same ring entries again.
  if (failed) return keyword_search::kRefused;
  search<B>(st);
  update_result<B>(st, &st->result);
  update_rejection_result<B>(st);
  ++st->frames_processed;
  // Counts frames since the last rebase: with a limit of 200 the rebase comes after the 201st
  // frame.
  if (++st->frames_since_rebase > st->configuration->configuration_max_smm_buffer_size) {
    rebase(st);
    st->frames_since_rebase = 0;
  }
  // Advanced last, because search, update_result and rebase_fixed all take ring_position as the
  // entry of the current frame.
  st->ring_position = static_cast<i16>((q + 1) % ring_length);
  return keyword_search::kOk;
}

// ---- Small queries -----------------------------------------------------------------------

template <typename B, typename Out>
u32 extract_target_threshold(const typename B::State* st, i64 k, Out* out) {
  if (k < 0 || k >= st->configuration->configuration_number_keywords) return keyword_search::kRefused;
  // The fixed entry point returns the threshold through an unsigned 16-bit output, so a negative
  // one comes out wrapped, -1 as 65535.
  const auto t = st->keyword_model->keyword_model_keyword_thresholds[threshold_column<B>(st, static_cast<u64>(k))].get();
  *out = static_cast<Out>(t);
  return keyword_search::kOk;
}

template <typename B, typename Out>
u32 get_filler_score(const typename B::State* st, i64 s, i64 position, Out* out) {
  // position is a raw ring index, not an age. Between frames the newest total sits one place
  // before ring_position.
  if (s < 0 || s >= st->num_states || position < 0 || position >= st->ring_length) return keyword_search::kRefused;
  *out = st->rings[st->state_keyword[s]][position];
  return keyword_search::kOk;
}

template <typename B>
u32 reinit_keyword(typename B::State* st, u64 k) {
  const auto& km = *st->keyword_model;
  if (k >= st->configuration->configuration_number_keywords) return keyword_search::kRefused;
  // The states of the keywords lie one after another in the model, so summing the counts of the
  // keywords before k gives its first state: counts of 12, 9 and 15 put keyword 2 at state 21.
  u64 first = 0, filler = 0;
  for (u64 i = 0; i < k; ++i) {
    first += km.keyword_model_number_states_per_keywords[i];
    filler += km.keyword_model_number_filler_state_per_keyword[i];
  }
  for (u64 s = first; s < first + km.keyword_model_number_states_per_keywords[k]; ++s) {
    if (st->reachable[s]) reset_state_slots<B>(st, s);
  }
  // The slots and the ring have to be cleared together, because path scores contain ring totals.
  // The frame count, ring position and hold count are shared or kept, so other keywords go on
  // undisturbed.
  reset_ring<B>(st, k);
  for (u64 f = filler; f < filler + km.keyword_model_number_filler_state_per_keyword[k]; ++f) {
    st->filler_sums[f] = 0;
    st->filler_counts[f] = 0;
  }
  return keyword_search::kOk;
}

}  // namespace

}  // namespace gmm

using gmm::Fixed;
using gmm::Float;

extern "C" {

// ---- Fixed build -------------------------------------------------------------------------

u32 MultipleKeywordDetection_get_size(const _TBX_ConfigurationTypeV5* c, const _TBX_KeywordModelTypeV5* km,
                                      const _TBX_KeywordPhysicalStateTypeV5* ps, const u8* enable, u32* size) {
  return gmm::get_size<Fixed>(c, km, ps, enable, size);
}

u32 MultipleKeywordDetection_init(_MultipleKeywordDetectionDataType* st, const _TBX_ConfigurationTypeV5* c,
                                  const _TBX_KeywordModelTypeV5* km, const _TBX_KeywordPhysicalStateTypeV5* ps,
                                  const u8* enable, u8* sensitivity, void* arena) {
  return gmm::init<Fixed>(st, c, km, ps, enable, sensitivity, arena);
}

u32 MultipleKeywordDetection_reinit(_MultipleKeywordDetectionDataType* st) { return gmm::reinit<Fixed>(st); }

u32 MultipleKeywordDetection_reinit_perKW(_MultipleKeywordDetectionDataType* st, u16 keyword) {
  return gmm::reinit_keyword<Fixed>(st, keyword);
}

u32 MultipleKeywordDetection_process(_MultipleKeywordDetectionDataType* st, const i16* frame, i16 reuse) {
  // The frame is prepared once here and used for every physical state.
  gmm::PreparedFeature f;
  gmm::prepare_frame(frame, &f);
  return gmm::process_frame<Fixed>(st, f, reuse);
}

// Runs the step alone, on the scores in the cache and the rings as they stand; the caller has to
// have filled both for the frame.
u32 MultipleKeywordDetection_search(_MultipleKeywordDetectionDataType* st) { return gmm::search<Fixed>(st); }

u32 MultipleKeywordDetection_update_result(_MultipleKeywordDetectionDataType* st,
                                           _MultipleKeywordDetectionResultType* header) {
  return gmm::update_result<Fixed>(st, header);
}

u32 MultipleKeywordDetection_compute_confidence(_MultipleKeywordDetectionDataType* st, i32 path_span, i32 filler_span,
                                                i16 length, i16* confidence) {
  *confidence = Fixed::confidence(st, path_span, filler_span, length);
  return gmm::keyword_search::kOk;
}

u32 MultipleKeywordDetection_update_rejection_result(_MultipleKeywordDetectionDataType* st) {
  return gmm::update_rejection_result<Fixed>(st);
}

u32 MultipleKeywordDetection_update_rejection(_MultipleKeywordDetectionDataType* st, i16 value, i16 filler) {
  return gmm::update_rejection<Fixed>(st, value, filler);
}

// One body for both builds: K, the enable copy and the hold counts sit at the same places.
u32 MultipleKeywordDetection_check_rejection(_MultipleKeywordDetectionDataType* st, u8* all_held) {
  using S = _MultipleKeywordDetectionDataType;
  // The members are read by byte offset because the alias below passes a float state, whose type
  // differs but whose layout agrees at these places.
  const void* c = gmm::read_member<const void*>(st, offsetof(S, configuration));
  const u16 k_count = gmm::read_member<u16>(c, offsetof(_TBX_ConfigurationTypeV5, configuration_number_keywords));
  const u8* enable = gmm::read_member<const u8*>(st, offsetof(S, enable));
  const i16* hold = gmm::read_member<const i16*>(st, offsetof(S, hold));
  u8 held = 1;
  for (u64 k = 0; k < k_count; ++k) {
    // Disabled keywords are passed over, so with none enabled the answer is 1.
    if (enable[k] != 0 && hold[k] < 1) held = 0;
  }
  *all_held = held;
  return gmm::keyword_search::kOk;
}
u32 MultipleKeywordDetection_check_rejection_f(_MultipleKeywordDetectionDataType_f*, u8*)
    __attribute__((alias("MultipleKeywordDetection_check_rejection")));

u32 MultipleKeywordDetection_rebase(_MultipleKeywordDetectionDataType* st) { return gmm::rebase(st); }

u32 MultipleKeywordDetection_extract_target_threshold(_MultipleKeywordDetectionDataType* st, i16 keyword,
                                                      u16* threshold) {
  return gmm::extract_target_threshold<Fixed>(st, keyword, threshold);
}

u32 MultipleKeywordDetection_get_filler_score(_MultipleKeywordDetectionDataType* st, i16 s, i32 position, i32* value) {
  return gmm::get_filler_score<Fixed>(st, s, position, value);
}

// One body for both builds: the headers have one layout.
u32 MultipleKeywordDetection_get_result(_MultipleKeywordDetectionDataType* st, _MultipleKeywordDetectionResultType* out) {
  // Copies the header with its entries pointer, not the entries. The caller's result therefore
  // points into the arena, and the next processed frame overwrites what it sees.
  std::memcpy(static_cast<void*>(out),
              reinterpret_cast<const unsigned char*>(st) + offsetof(_MultipleKeywordDetectionDataType, result),
              sizeof(_MultipleKeywordDetectionResultType));
  return gmm::keyword_search::kOk;
}
u32 MultipleKeywordDetection_get_result_f(_MultipleKeywordDetectionDataType_f*, _MultipleKeywordDetectionResultType_f*)
    __attribute__((alias("MultipleKeywordDetection_get_result")));

// The network walks read both builds' models through gmm::keyword_graph.
u32 MultipleKeywordDetection_travel_nodes(i16 num_states, const _TBX_ConfigurationTypeV5* c,
                                          const _TBX_KeywordModelTypeV5* km, const u8* enable, u32*, u8* flags) {
  gmm::KeywordGraph g = gmm::keyword_graph(c, km);
  const u64 n = num_states < 0 ? 0 : static_cast<u64>(num_states);
  // Limits the walk to the caller's state count, since flags has room for only that many; a
  // negative count is taken as 0.
  if (n < g.states) g.states = n;
  std::memset(flags, 0, n);
  gmm::mark_reachable(g, enable, [&](u64 s) { flags[s] = 1; }, [&](u64 s) { return flags[s] != 0; });
  return gmm::keyword_search::kOk;
}
u32 MultipleKeywordDetection_travel_nodes_f(i16, const _TBX_ConfigurationType_FEx*, const _TBX_KeywordModelType_FEx*,
                                            const u8*, u32*, u8*)
    __attribute__((alias("MultipleKeywordDetection_travel_nodes")));

u32 MultipleKeywordDetection_travel_nodes_no_stack(i16 num_states, const _TBX_ConfigurationTypeV5* c,
                                                   _TBX_KeywordModelTypeV5* km, const u8* enable) {
  // The two top bits of a state's first_duration_score serve as its marks, so the model has to be
  // writable, and travel_model_rollback has to clear them afterwards. A mark left over from an
  // earlier walk would hide that state's predecessors.
  constexpr u16 kPending = 0x8000, kReached = 0x4000;
  gmm::KeywordGraph g = gmm::keyword_graph(c, km);
  const u64 n = num_states < 0 ? 0 : static_cast<u64>(num_states);
  if (n < g.states) g.states = n;
  auto field = [&](u64 s) -> kv::le_u16& { return g.records[s].first_duration_score; };
  gmm::for_each_enabled_end_state(g, enable, [&](u64, u64 s) { field(s) = static_cast<u16>(field(s) | kPending); });
  // Sweeps until one finds nothing pending. For a chain where state 2 follows 1 and 1 follows 0,
  // the first sweep handles 2, the second 1 and the third 0, and the fourth ends the loop.
  for (bool pending = true; pending;) {
    pending = false;
    for (u64 s = 0; s < g.states; ++s) {
      const u16 v = field(s);
      if ((v & kPending) == 0) continue;
      pending = true;
      // Marked as reached before its predecessors are visited, so a state that is its own
      // predecessor is not made pending again and the sweeps come to an end.
      field(s) = static_cast<u16>((v & ~kPending) | kReached);
      gmm::for_each_predecessor(g, s, [&](u64 p) {
        if ((field(p) & kReached) == 0) field(p) = static_cast<u16>(field(p) | kPending);
      });
    }
  }
  return gmm::keyword_search::kOk;
}
u32 MultipleKeywordDetection_travel_nodes_no_stack_f(i16, const _TBX_ConfigurationType_FEx*, _TBX_KeywordModelType_FEx*,
                                                     const u8*)
    __attribute__((alias("MultipleKeywordDetection_travel_nodes_no_stack")));

u32 MultipleKeywordDetection_travel_model_rollback(i16 num_states, _TBX_KeywordModelTypeV5* km) {
  // num_states should cover every state that the walk marked; the marks beyond it would remain in
  // the model.
  for (i32 s = 0; s < num_states; ++s) {
    kv::le_u16& f = km->keyword_model_states_per_keywords[s].first_duration_score;
    f = static_cast<u16>(f & gmm::kDurationScoreMask);
  }
  return gmm::keyword_search::kOk;
}

// ---- Float build -------------------------------------------------------------------------

u32 MultipleKeywordDetection_get_size_f(const _TBX_ConfigurationType_FEx* c, const _TBX_KeywordModelType_FEx* km,
                                        const _TBX_KeywordPhysicalStateType_FEx* ps, const u8* enable, u32* size) {
  return gmm::get_size<Float>(c, km, ps, enable, size);
}

u32 MultipleKeywordDetection_init_f(_MultipleKeywordDetectionDataType_f* st, const _TBX_ConfigurationType_FEx* c,
                                    const _TBX_KeywordModelType_FEx* km, const _TBX_KeywordPhysicalStateType_FEx* ps,
                                    const u8* enable, u8* sensitivity, void* arena) {
  return gmm::init<Float>(st, c, km, ps, enable, sensitivity, arena);
}

u32 MultipleKeywordDetection_reinit_f(_MultipleKeywordDetectionDataType_f* st) { return gmm::reinit<Float>(st); }

u32 MultipleKeywordDetection_process_f(_MultipleKeywordDetectionDataType_f* st, const float* frame, i16 reuse) {
  float terms[GMM_EXTENDED_TERMS_F];
  InnerProductPhysicalState_compute_sqrfeature_f(frame, terms);
  // Passed on as a pointer, so that Feature is deduced as a pointer type and not as an array of
  // fixed length.
  const float* feature = terms;
  return gmm::process_frame<Float>(st, feature, reuse);
}

u32 MultipleKeywordDetection_search_f(_MultipleKeywordDetectionDataType_f* st) { return gmm::search<Float>(st); }

u32 MultipleKeywordDetection_update_result_f(_MultipleKeywordDetectionDataType_f* st,
                                             _MultipleKeywordDetectionResultType_f* header) {
  return gmm::update_result<Float>(st, header);
}

u32 MultipleKeywordDetection_compute_confidence_f(_MultipleKeywordDetectionDataType_f* st, i16 length,
                                                  float* confidence, float path_span, float filler_span) {
  *confidence = Float::confidence(st, path_span, filler_span, length);
  return gmm::keyword_search::kOk;
}

u32 MultipleKeywordDetection_update_rejection_result_f(_MultipleKeywordDetectionDataType_f* st) {
  return gmm::update_rejection_result<Float>(st);
}

u32 MultipleKeywordDetection_update_rejection_f(_MultipleKeywordDetectionDataType_f* st, i16 filler, float value) {
  // The exported order is filler, then value, the reverse of the fixed function and of the
  // template called here.
  return gmm::update_rejection<Float>(st, value, filler);
}

u32 MultipleKeywordDetection_rebase_f(_MultipleKeywordDetectionDataType_f* st) { return gmm::rebase(st); }

u32 MultipleKeywordDetection_extract_target_threshold_f(_MultipleKeywordDetectionDataType_f* st, i16 keyword,
                                                        float* threshold) {
  return gmm::extract_target_threshold<Float>(st, keyword, threshold);
}

u32 MultipleKeywordDetection_get_filler_score_f(_MultipleKeywordDetectionDataType_f* st, i16 s, i32 position,
                                                float* value) {
  return gmm::get_filler_score<Float>(st, s, position, value);
}

}  // extern "C"
