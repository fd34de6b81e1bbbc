// Keyword search against a plain reference Viterbi built here from the recurrences (slot by
// slot, every frame, both builds), and the edge cases of layout, reachability, sensitivities,
// results, rejection and failing frames.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <algorithm>
#include <functional>
#include <memory>
#include <optional>

#include "core/fixed/fixed_approx.h"
#include "core/fixed/overflow.h"
#include "gmm/search/keyword_search.h"
#include "support/gmm_model_builder.h"

namespace {

using kvtest::Arena;
using kvtest::DecodedFEx;
using kvtest::DecodedV5;
using kvtest::FlatModel;
using kvtest::ModelBuilder;

using Frames = std::vector<std::vector<i16>>;

// ---- The two builds, as the tests drive them -----------------------------------------------

struct FixedBuild {
  using View = _TBX_ModelTypeV5;
  using State = _MultipleKeywordDetectionDataType;
  using Score = i32;
  using Emission = i16;
  // The value sits halfway to INT32_MIN, so adding it once more, as the filler term of a non-entry
  // state does, gives exactly INT32_MIN when the other operand is also a reset score and does not
  // yet saturate.
  static constexpr Score kReset = -(1 << 30);

  static u32 get_size(View& v, const u8* enable, u32* size) {
    return MultipleKeywordDetection_get_size(&v.configuration, &v.keyword_model, &v.keyword_physical_state, enable, size);
  }
  static u32 init(State* st, View& v, const u8* enable, u8* sensitivity, void* arena) {
    return MultipleKeywordDetection_init(st, &v.configuration, &v.keyword_model, &v.keyword_physical_state, enable,
                                         sensitivity, arena);
  }
  static u32 process(State* st, const std::vector<i16>& frame, i16 reuse) {
    return MultipleKeywordDetection_process(st, frame.data(), reuse);
  }
  static u32 reinit(State* st) { return MultipleKeywordDetection_reinit(st); }

  // Emissions of every keyword physical state, from a scorer of its own.
  struct Scorer {
    // The scorer's arena and cache are apart from those of the search under test, so taking the
    // reference emissions does not touch the scores the search has cached for its own frame.
    explicit Scorer(View& v) : arena(InnerProductPhysicalState_get_size(&v.keyword_physical_state)) {
      EXPECT_EQ(InnerProductPhysicalState_init(&sc, &v.keyword_physical_state, arena.data()), 0u);
    }
    std::vector<i16> scores(const std::vector<i16>& frame) {
      // The reset comes first because the scorer caches emissions; without it, scores of the
      // previous frame could be returned for this one.
      InnerProductPhysicalState_reinit(&sc);
      i32 t[80];
      InnerProductPhysicalState_compute_sqrfeature(frame.data(), t);
      // The fixed transform has 80 entries against 79 in the float build. The last one is set here
      // so that each physical state is scored from the same defined value.
      t[79] = 0;
      std::vector<i16> out(sc.section->num_keyword_physical_states);
      for (size_t p = 0; p < out.size(); ++p) InnerProductPhysicalState_process(&sc, static_cast<i16>(p), t, &out[p]);
      return out;
    }
    Arena arena;
    _InnerProductPhysicalStateDataType sc{};
  };

  // Reference arithmetic: exact sums clamped to 32 bits.
  static Score add(Score a, Score b) { return static_cast<Score>(std::clamp<i64>(i64{a} + b, INT32_MIN, INT32_MAX)); }
  static bool greater(Score a, Score b) { return a > b; }
  // A fixed duration score is stored at half its weight and doubled on use, then held to 16 bits.
  // A stored 100 adds 200, while a stored 20000 would be 40000 and adds 32767.
  static Score duration(const View& v, u64 i) {
    return std::clamp(2 * i32{v.keyword_model.keyword_model_duration_scores[i].get()}, -32768, 32767);
  }
};

struct FloatBuild {
  using View = _TBX_ModelTypeV5_FEx;
  using State = _MultipleKeywordDetectionDataType_f;
  using Score = float;
  using Emission = float;
  // This is -2^26, exact in a float. Neighbouring floats at this size are 4 to 8 apart, so scores
  // built on a reset slot depend on the order in which small terms are added, and the reference
  // has to keep that order.
  static constexpr Score kReset = -67108864.0f;

  static u32 get_size(View& v, const u8* enable, u32* size) {
    return MultipleKeywordDetection_get_size_f(&v.configuration, &v.keyword_model, &v.keyword_physical_state, enable,
                                               size);
  }
  static u32 init(State* st, View& v, const u8* enable, u8* sensitivity, void* arena) {
    return MultipleKeywordDetection_init_f(st, &v.configuration, &v.keyword_model, &v.keyword_physical_state, enable,
                                           sensitivity, arena);
  }
  static u32 process(State* st, const std::vector<i16>& frame, i16 reuse) {
    const std::vector<float> x = kvtest::to_float(frame);
    return MultipleKeywordDetection_process_f(st, x.data(), reuse);
  }
  static u32 reinit(State* st) { return MultipleKeywordDetection_reinit_f(st); }

  struct Scorer {
    explicit Scorer(View& v) : arena(InnerProductPhysicalState_get_size_f(&v.keyword_physical_state)) {
      EXPECT_EQ(InnerProductPhysicalState_init_f(&sc, &v.keyword_physical_state, arena.data()), 0u);
    }
    std::vector<float> scores(const std::vector<i16>& frame) {
      InnerProductPhysicalState_reinit_f(&sc);
      const std::vector<float> x = kvtest::to_float(frame);
      float t[79];
      InnerProductPhysicalState_compute_sqrfeature_f(x.data(), t);
      std::vector<float> out(sc.section->num_keyword_physical_states);
      for (size_t p = 0; p < out.size(); ++p) InnerProductPhysicalState_process_f(&sc, static_cast<i16>(p), t, &out[p]);
      return out;
    }
    Arena arena;
    _InnerProductPhysicalStateDataType_f sc{};
  };

  static Score add(Score a, Score b) { return a + b; }
  // Scores within about one part in 2^23 count as equal, so rounding noise does not decide between
  // paths. Near 1000 the margin is about 0.00012: the next float up, 0.00006 away, is not greater,
  // but the one after it is. A NaN on either side gives false.
  static bool greater(Score a, Score b) {
    return a - b > 0x1p-23f * std::max(std::fabs(a), std::fabs(b));
  }
  static Score duration(const View& v, u64 i) { return v.keyword_model.keyword_model_duration_scores[i].get(); }
};

// The overloads take a typed null pointer, so templates can ask which build they are in at compile
// time without creating a build object. The answer is usable in if constexpr, which matters where
// only one branch would compile.
constexpr bool is_fixed(const FixedBuild*) { return true; }
constexpr bool is_fixed(const FloatBuild*) { return false; }

// ---- Reference Viterbi -------------------------------------------------------------------
// Plain containers per state and per keyword, reachability by a depth-first walk, and the
// recurrences as stated: states in descending order, best predecessor from slot 0, slots below
// the minimum moving down, then stay / enter / filler per slot from the minimum to the maximum.

template <typename B>
struct Reference {
  using Score = typename B::Score;
  using View = typename B::View;
  // The model is held by reference, so the harness that owns it has to outlive this object.
  View& v;
  std::vector<u8> enable;
  // K counts keywords and S the states of all keywords together, so a state index is global. D is
  // the largest maximum decision length, taken over disabled keywords as well, and is the length
  // of every filler ring.
  u64 K = 0, S = 0, D = 0;
  std::vector<u64> first_state, keyword_of;
  std::vector<bool> reach;
  // A slot index is the number of further frames a path must spend in the state before it may
  // leave, so slot 0 is the one that successors and end states read. Each state has one spare
  // entry at index maximum_duration that stays at the reset value: neither the step nor the rebase
  // writes it, and it lets the top slot read a "stay" candidate without a special case.
  std::vector<std::vector<Score>> slot;
  // Length in frames of the path held in the slot of the same index. It is fixed at entry to the
  // state and already counts the whole chosen duration, so it is exact once the path reaches slot
  // 0.
  std::vector<std::vector<u16>> len;
  // Running sums of each keyword's filler emission, one per frame, for the last D frames. The
  // filler score of a span is the difference of two entries.
  std::vector<std::vector<Score>> ring;
  // The ring index of the frame being worked on, the number of completed frames, and the frames
  // since the last rebase.
  u64 pos = 0, frames = 0, since_rebase = 0;
  // Total taken off by float rebases since the reset. The sum before the first frame was 0, so on
  // the present scale it is the negative of this total.
  float offset_sum = 0;
  // The running sum and count give the long-run filler mean; span_mean keeps the filler mean over
  // the span of the last evaluated path.
  std::vector<Score> sums, span_mean;
  std::vector<u16> counts;
  std::vector<i16> hold;

  Reference(View& view, std::vector<u8> en) : v(view), enable(std::move(en)) {
    const auto& km = v.keyword_model;
    K = v.configuration.configuration_number_keywords;
    for (u64 k = 0; k < K; ++k) {
      first_state.push_back(S);
      for (u64 i = 0; i < km.keyword_model_number_states_per_keywords[k]; ++i) keyword_of.push_back(k);
      S += km.keyword_model_number_states_per_keywords[k];
      D = std::max<u64>(D, km.keyword_model_maximum_decision_lengths[k]);
    }
    reach.assign(S, false);
    std::vector<u64> stack;
    for (u64 k = 0, e = 0; k < K; ++k) {
      // End states form one flat list across the keywords, so e advances through disabled keywords
      // too. Stopping it there would pair later keywords with the wrong end states.
      for (u64 i = 0; i < km.keyword_model_number_end_states_per_keywords[k]; ++i, ++e) {
        if (enable[k]) stack.push_back(km.keyword_model_end_states[e]);
      }
    }
    while (!stack.empty()) {
      const u64 s = stack.back();
      stack.pop_back();
      // A state may be pushed several times through different successors. The check on popping
      // expands it once, which also ends the walk if predecessors form a loop.
      if (reach[s]) continue;
      reach[s] = true;
      for (u64 p : preds(s)) stack.push_back(p);
    }
    reset();
  }

  const _TBX_KeywordStateTypeV5& rec(u64 s) const { return v.keyword_model.keyword_model_states_per_keywords[s]; }
  // A predecessor of 0 or more is a single state. A negative value points into a shared list at
  // its magnitude, where a count is followed by that many states: with -3, list[3] = 2 means the
  // states in list[4] and list[5]. A count of 0 gives a state without predecessors.
  std::vector<u64> preds(u64 s) const {
    const i32 p = rec(s).predecessor;
    if (p >= 0) return {static_cast<u64>(p)};
    std::vector<u64> out;
    const auto* list = v.keyword_model.keyword_model_prev_states_per_keywords;
    for (i32 i = 1; i <= list[-p]; ++i) out.push_back(static_cast<u64>(list[-p + i].get()));
    return out;
  }

  void reset() {
    slot.assign(S, {});
    len.assign(S, {});
    for (u64 s = 0; s < S; ++s) {
      slot[s].assign(rec(s).maximum_duration + 1u, B::kReset);
      len[s].assign(rec(s).maximum_duration + 1u, 0);
    }
    ring.assign(K, std::vector<Score>(D, 0));
    pos = frames = since_rebase = 0;
    offset_sum = 0;
    sums.assign(K, 0);
    counts.assign(K, 0);
    hold.assign(K, 0);
    // Sized on first use and not cleared afterwards, so span means survive a reset while every
    // other running value above starts over.
    if (span_mean.empty()) span_mean.assign(K, 0);
  }

  void step(const std::vector<typename B::Emission>& e) {
    const auto& km = v.keyword_model;
    for (u64 k = 0; k < K; ++k) {
      const Score f = e[km.keyword_model_number_physical_states_index_for_filler[k]];
      // The fixed sum wraps instead of saturating. Spans are taken as wrapped differences, which
      // come out right across a wrap, whereas a saturated entry would spoil each span that touches
      // it.
      ring[k][pos] = frames == 0 ? f : wrap(f, ring[k][(pos + D - 1) % D]);
      // Once 32767 frames are counted the mean starts again from the current frame alone, so the
      // count stays within 1 to 32767 after the first frame.
      if (counts[k] == 32767) {
        sums[k] = f;
        counts[k] = 1;
      } else {
        sums[k] = B::add(sums[k], f);
        ++counts[k];
      }
    }
    // A path entering from the filler starts with the current frame, so it takes the filler sum up
    // to the previous one. With D = 200 and position 0 this is entry 199, which is still 0 on the
    // first frame after a reset.
    const u64 r = (pos + D - 1) % D;
    // Descending order keeps predecessors with lower indices at their values from the previous
    // frame while their successors read them. In ascending order a path could run through several
    // states within one frame.
    for (u64 s = S; s-- > 0;) {
      if (!reach[s]) continue;
      Score best = B::kReset;
      u16 best_len = 0;
      // A single predecessor is taken as it is, even when its score is below the reset value. A
      // group starts from the reset value with length 0 and needs a strictly greater score, so the
      // first of equal predecessors wins and an empty group leaves the reset score.
      if (rec(s).predecessor >= 0) {
        best = slot[rec(s).predecessor][0];
        best_len = len[rec(s).predecessor][0];
      } else {
        for (u64 p : preds(s)) {
          if (B::greater(slot[p][0], best)) {
            best = slot[p][0];
            best_len = len[p][0];
          }
        }
      }
      // The sign of the minimum duration is a flag: negative means the state may be entered from
      // the filler. The magnitude is the minimum itself, so -2 is an entry state of at least 2
      // frames. It has to be at least 1, because the loop below writes slot j - 1.
      const i32 mn = rec(s).minimum_duration;
      const u64 m = static_cast<u64>(std::abs(mn)), M = rec(s).maximum_duration;
      const Score em = e[rec(s).physical_state];
      // Copies of the previous frame's slots, so every read below sees old values whatever order
      // the slots are written in.
      std::vector<Score> old = slot[s];
      std::vector<u16> old_len = len[s];
      // Slots below the minimum cannot be entered directly, as that would make a stay shorter than
      // allowed. Paths there just move one slot down and take the emission; their length was
      // settled at entry.
      for (u64 j = 1; j < m; ++j) {
        slot[s][j - 1] = B::add(old[j], em);
        len[s][j - 1] = old_len[j];
      }
      for (u64 j = m; j <= M; ++j) {
        // Duration scores are stored in a row from the minimum to the maximum. With a minimum of
        // 2, a maximum of 5 and a first index of 7, durations 2 to 5 use entries 7 to 10. The mask
        // drops the top two bits, one of which the reachability walk without a stack uses as a
        // mark.
        const Score d = B::duration(v, (rec(s).first_duration_score & 0x3FFF) + (j - m));
        Score choice = old[j];
        u16 cl = old_len[j];
        // Entering for j frames charges the duration score once and adds all j frames to the
        // length at once. With j = 3 the path is in slot 2 after this frame, slot 1 after the next
        // and slot 0 after the third. A tie keeps the path already in the slot.
        if (B::greater(B::add(best, d), choice)) {
          choice = B::add(best, d);
          cl = static_cast<u16>(best_len + j);
        }
        // A non-entry state gets the reset value added as a penalty, not a ban: if the other
        // candidates are at the reset level too, a positive filler sum can still win with a very
        // low score. The order of the additions is part of the result, since the fixed sums
        // saturate at each step and the float sums round.
        const Score filler = B::add(B::add(ring[keyword_of[s]][r], d), mn < 0 ? Score{0} : B::kReset);
        if (B::greater(filler, choice)) {
          choice = filler;
          cl = static_cast<u16>(j);
        }
        slot[s][j - 1] = B::add(choice, em);
        len[s][j - 1] = cl;
      }
    }
  }

  // After the step: the counters and the rebase (the results are checked separately).
  void advance() {
    ++frames;
    // The counter is compared after the increment, so a limit of 3 rebases on the fourth frame. It
    // has to happen before the position moves on, because the fixed rebase may read the ring value
    // of the frame just finished.
    if (++since_rebase > v.configuration.configuration_max_smm_buffer_size) {
      rebase();
      since_rebase = 0;
    }
    pos = (pos + 1) % D;
  }

  // The fixed sum goes through unsigned arithmetic, where wrapping modulo 2^32 is defined; a
  // signed overflow would be undefined.
  static Score wrap(Score a, Score b) {
    if constexpr (std::is_same_v<Score, i32>) {
      return static_cast<i32>(static_cast<u32>(a) + static_cast<u32>(b));
    } else {
      return a + b;
    }
  }
  // a / b with 7 more fractional bits (fixed) or the plain quotient (float).
  static Score mean(Score a, u16 b) {
    if constexpr (std::is_same_v<Score, i32>) {
      u16 e = 0;
      // The quotient comes back as a mantissa and a binary exponent. The exponent is read as
      // signed, because quotients below one make it negative, and the 7 extra fractional bits are
      // already counted in the 8 taken off it.
      const i64 m = s32_div_s32_s32_normalized(a, b, &e);
      const int shift = static_cast<i16>(e) - 8;
      // The shift is capped at 40, which keeps a 15-bit mantissa inside 64 bits before the clamp.
      // On the right-shift side, a distance of 31 or more gives 0 or -1, the same as shifting all
      // magnitude bits out.
      if (shift > 0) return static_cast<i32>(std::clamp<i64>(m << std::min(shift, 40), INT32_MIN, INT32_MAX));
      return static_cast<i32>(-shift >= 31 ? (m < 0 ? -1 : 0) : m >> -shift);
    } else {
      return a / static_cast<float>(b);
    }
  }
  // Undoes a wrap between two ring values. If 2147483640 grows by 20 it wraps to -2147483636, and
  // the wrapped difference of the two is again 20.
  static Score minus(Score a, Score b) {
    if constexpr (std::is_same_v<Score, i32>) {
      return static_cast<i32>(static_cast<u32>(a) - static_cast<u32>(b));
    } else {
      return a - b;
    }
  }

  // Shifts scores and filler rings down by a common offset, which keeps them in range and leaves
  // the differences between paths and filler as they were, except where a fixed slot saturates.
  // The fixed build takes an offset per keyword, the float build one for all.
  void rebase() {
    if constexpr (std::is_same_v<Score, i32>) {
      for (u64 k = 0; k < K; ++k) {
        std::optional<i32> best;
        for (u64 s = 0; s < S; ++s) {
          if (!reach[s] || keyword_of[s] != k) continue;
          for (u64 j = 0; j < rec(s).maximum_duration; ++j) best = std::max(best.value_or(INT32_MIN), slot[s][j]);
        }
        // A keyword with no reachable state has no best slot, so its newest ring value is taken
        // and becomes 0. Otherwise the best slot becomes 0 and the rest are at or below it.
        const i32 off = best ? *best : ring[k][pos];
        for (u64 s = 0; s < S; ++s) {
          if (!reach[s] || keyword_of[s] != k) continue;
          for (u64 j = 0; j < rec(s).maximum_duration; ++j) {
            // Slots saturate here while the ring entries below wrap, matching how each is added to
            // in the step. A slot near the reset value can be pushed to INT32_MIN by a large
            // positive offset.
            slot[s][j] = static_cast<i32>(std::clamp<i64>(i64{slot[s][j]} - off, INT32_MIN, INT32_MAX));
          }
        }
        for (auto& x : ring[k]) x = static_cast<i32>(static_cast<u32>(x) - static_cast<u32>(off));
      }
    } else {
      // The search for the best slot starts at -2048, so the offset does not go below that. If
      // every slot is lower, all scores are raised by 2048.
      float off = -2048.0f;
      for (u64 s = 0; s < S; ++s) {
        if (!reach[s]) continue;
        for (u64 j = 0; j < rec(s).maximum_duration; ++j) {
          if (B::greater(slot[s][j], off)) off = slot[s][j];
        }
      }
      for (u64 s = 0; s < S; ++s) {
        if (!reach[s]) continue;
        for (u64 j = 0; j < rec(s).maximum_duration; ++j) slot[s][j] -= off;
      }
      // The shared offset is also taken off the rings of disabled keywords, so all rings stay on
      // the same scale and one offset_sum serves them all.
      for (auto& rk : ring) {
        for (auto& x : rk) x -= off;
      }
      offset_sum += off;
    }
  }
};

// The implementation with its decoded model, arena and inputs.
template <typename B>
struct Harness {
  // Just one of the two decoded models is created, according to the build; the other pointer stays
  // null. The search state refers to the model and the arena, so both have to live as long as the
  // harness is used.
  std::unique_ptr<DecodedV5> v5;
  std::unique_ptr<DecodedFEx> fex;
  std::vector<u8> enable, sensitivity;
  std::unique_ptr<Arena> arena;
  typename B::State st{};
  u32 size = 0, size_rc = 0, init_rc = 0;

  Harness(const std::vector<u8>& bytes, std::vector<u8> en, std::vector<u8> sens = {})
      : enable(std::move(en)), sensitivity(std::move(sens)) {
    // Tests that do not care about sensitivities get level 50 for each keyword. The vector is a
    // member because init writes its clamped levels back into it.
    if (sensitivity.empty()) sensitivity.assign(enable.size(), 50);
    if constexpr (is_fixed(static_cast<B*>(nullptr))) {
      v5 = std::make_unique<DecodedV5>(bytes);
      EXPECT_EQ(v5->rc(), 0u);
    } else {
      fex = std::make_unique<DecodedFEx>(bytes);
      EXPECT_EQ(fex->rc(), 0u);
    }
    size_rc = B::get_size(view(), enable.data(), &size);
    arena = std::make_unique<Arena>(size);
    // Without a valid size init is not called and init_rc keeps its 0, so a failed size query
    // shows only in size_rc.
    if (size_rc == 0) init_rc = B::init(&st, view(), enable.data(), sensitivity.data(), arena->data());
  }
  typename B::View& view() {
    if constexpr (is_fixed(static_cast<B*>(nullptr))) {
      return v5->view();
    } else {
      return fex->view();
    }
  }
};

template <typename B>
void expect_same_search(Harness<B>& h, Reference<B>& ref, int frame) {
  auto& st = h.st;
  for (u64 s = 0; s < ref.S; ++s) {
    ASSERT_EQ(st.reachable[s] != 0, ref.reach[s]) << "state " << s;
    if (!ref.reach[s]) continue;
    for (u64 j = 0; j < ref.slot[s].size(); ++j) {
      // Scores are compared exactly, in the float build too. This holds only while the reference
      // performs its additions in the same order as the search. The spare slot of each state is
      // included, so a stray write there shows up as well.
      ASSERT_EQ(st.slot_scores[st.first_slot[s] + j], ref.slot[s][j]) << "frame " << frame << " state " << s << " slot " << j;
      ASSERT_EQ(st.slot_lengths[st.first_slot[s] + j], ref.len[s][j]) << "frame " << frame << " state " << s << " slot " << j;
    }
  }
  for (u64 k = 0; k < ref.K; ++k) {
    for (u64 i = 0; i < ref.D; ++i) ASSERT_EQ(st.rings[k][i], ref.ring[k][i]) << "frame " << frame << " ring " << k;
  }
  ASSERT_EQ(static_cast<u64>(st.ring_position), ref.pos);
  ASSERT_EQ(st.frames_processed, ref.frames);
}

// Confidence, entries and detections of the current frame from the reference's state.
template <typename B>
void expect_same_result(Harness<B>& h, Reference<B>& ref, u64 q, u64 frames) {
  // Here q is the ring index of the current frame and frames the number completed before it. The
  // reference must have done its step but not yet advanced, since a rebase would change the scores
  // that this frame's result was made from.
  auto& st = h.st;
  const auto& km = h.view().keyword_model;
  using Score = typename B::Score;
  // The starting confidence is the floor of each build, and a candidate must be strictly above it.
  // A double holds both i16 and float values exactly, so the comparisons below lose nothing.
  std::vector<double> conf(ref.K, is_fixed(static_cast<B*>(nullptr)) ? -32768.0 : -1.0);
  std::vector<u16> length(ref.K, 0), clamped(ref.K, 0);
  std::vector<Score> filler(ref.K, 0);
  std::vector<bool> ended(ref.K, false);
  // End states are first looked at when the current frame completes the shortest decision length.
  // With a length of 5 that is the frame after four completed ones. The signed comparison lets a
  // length of 0 pass at once.
  if (static_cast<i64>(frames) >= i64{st.min_decision_length} - 1) {
    for (u64 e = 0, k = 0, n = 0; e < static_cast<u64>(st.num_end_states); ++e, ++n) {
      // The loop moves to the keyword that owns end state e and skips keywords that list none.
      while (n >= km.keyword_model_number_end_states_per_keywords[k]) {
        ++k;
        n = 0;
      }
      const u64 s = km.keyword_model_end_states[e];
      if (!ref.reach[s]) continue;
      const u16 L = ref.len[s][0];
      // The ring holds D sums, so a span can reach back D - 1 frames at most. With D = 12 a path
      // of 20 frames gives 11, and its start is read from the oldest entry, at (q + 1) % 12.
      const u64 C = std::min<u64>(L, ref.D - 1);
      Score start;
      if constexpr (is_fixed(static_cast<B*>(nullptr))) {
        // A path that started with the first frame, or is said to be longer than the input, has no
        // ring entry before it, so the sum before any frame is used. With 5 completed frames, a
        // length of 6 covers the very first frame and takes this branch.
        start = static_cast<i64>(frames) - L < 0 ? 0 : ref.ring[k][(q + ref.D - C) % ref.D];
      } else {
        start = static_cast<i64>(frames) - L < 0 ? -ref.offset_sum : ref.ring[k][(q + ref.D - C) % ref.D];
      }
      // Both spans use the same start, so they compare the keyword path with the filler over the
      // same frames.
      const Score fspan = Reference<B>::minus(ref.ring[k][q], start), pspan = Reference<B>::minus(ref.slot[s][0], start);
      double c;
      if constexpr (is_fixed(static_cast<B*>(nullptr))) {
        i16 v = 0;
        // The fixed confidence comes from the function under test, so this comparison checks the
        // spans and lengths handed to it and the choice among end states. Its arithmetic has a
        // test of its own below.
        MultipleKeywordDetection_compute_confidence(&st, pspan, fspan, static_cast<i16>(L), &v);
        c = v;
      } else {
        const auto& cf = h.view().configuration;
        // The division is by the full path length even when the span had to be shortened to fit
        // the ring.
        c = cf.configuration_keyword_gmap_scale * (cf.configuration_keyword_gmap_ratio * pspan - fspan) / static_cast<float>(L);
      }
      if (is_fixed(static_cast<B*>(nullptr)) ? c > conf[k] : B::greater(static_cast<float>(c), static_cast<float>(conf[k]))) {
        conf[k] = c;
        length[k] = L;
        clamped[k] = static_cast<u16>(C);
        filler[k] = fspan;
      }
      // Set for each end state that was evaluated, even if none got above the floor. In that case
      // filler and clamped are still 0 when the span mean is formed.
      ended[k] = true;
    }
  }
  u16 any = 0;
  for (u64 k = 0; k < ref.K; ++k) {
    const auto& entry = st.result.entries[k];
    ASSERT_EQ(static_cast<double>(entry.confidence), conf[k]) << "keyword " << k;
    ASSERT_EQ(entry.length, length[k]) << "keyword " << k;
    ASSERT_EQ(entry.filler_score, filler[k]) << "keyword " << k;
    // Each keyword has 100 threshold levels in a row, so keyword 2 at level 50 reads entry 250.
    const double threshold = km.keyword_model_keyword_thresholds[k * 100 + st.threshold_levels[k]].get();
    const bool over = is_fixed(static_cast<B*>(nullptr))
                          ? conf[k] > threshold
                          : B::greater(static_cast<float>(conf[k]), static_cast<float>(threshold));
    const bool fired = over && length[k] >= km.keyword_model_minimum_decision_lengths[k];
    ASSERT_EQ(entry.detected != 0, fired) << "keyword " << k;
    any = static_cast<u16>(any | entry.detected);
  }
  ASSERT_EQ(st.result.detected, any);

  // Rejection: hold counts run down; a keyword whose span is explained much better by the
  // filler than its long-run filler mean is held for its window.
  for (u64 k = 0; k < ref.K; ++k) {
    // A keyword without an evaluated end state keeps its earlier span mean, which can therefore
    // date from an older frame.
    if (ended[k]) ref.span_mean[k] = Reference<B>::mean(filler[k], clamped[k]);
    // (A float span of no frames is 0 / 0.)
    ASSERT_TRUE(st.span_means[k] == ref.span_mean[k] || (std::isnan(st.span_means[k]) && std::isnan(ref.span_mean[k])))
        << "keyword " << k << ": " << st.span_means[k] << " " << ref.span_mean[k];
    // The count runs down before the conditions are tested, so a hit in this frame leaves the full
    // window and not one frame less.
    ref.hold[k] = static_cast<i16>(std::max(ref.hold[k] - 1, 0));
    const auto threshold = km.keyword_model_rejection_confidence_thresholds[k].get();
    const auto filler_threshold = km.keyword_model_rejection_filler_thresholds[k].get();
    // The step has already added the current frame to the running sum, so the long-run mean
    // includes it.
    const Score long_mean = Reference<B>::mean(ref.sums[k], ref.counts[k]);
    bool hit;
    if constexpr (is_fixed(static_cast<B*>(nullptr))) {
      const i64 diff = std::clamp<i64>(i64{ref.span_mean[k]} - long_mean, -32768, 32767);
      // The lowest fixed confidence as a threshold switches rejection off for the keyword, as -1.0
      // does in the float build. More than D completed frames are needed, so with D = 200 the
      // earliest possible hit is with 201 frames behind the current one.
      hit = threshold != -32768 && frames > ref.D && conf[k] < threshold && diff > filler_threshold;
    } else {
      hit = B::greater(threshold, -1.0f) && frames > ref.D && B::greater(threshold, static_cast<float>(conf[k])) &&
            B::greater(ref.span_mean[k] - long_mean, filler_threshold);
    }
    if (hit) ref.hold[k] = static_cast<i16>(km.keyword_model_rejection_window_size[k].get());
    ASSERT_EQ(st.hold[k], ref.hold[k]) << "keyword " << k;
  }
}

// Runs the implementation and the reference over the frames and compares after every frame.
template <typename B>
int run_against_reference(Harness<B>& h, const Frames& frames, bool reuse_alternate = false) {
  Reference<B> ref(h.view(), h.enable);
  // The span means are not reset: they carry over from an earlier run.
  ref.span_mean.assign(h.st.span_means, h.st.span_means + ref.K);
  typename B::Scorer scorer(h.view());
  std::vector<typename B::Emission> e;
  int detections = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    // Odd frames ask the search to reuse its scores, and the reference then keeps the emissions of
    // the frame before. Frame 0 is never a reuse, so there is a set of scores to fall back on.
    const i16 reuse = reuse_alternate && (i & 1) ? 1 : 0;
    if (reuse == 0) e = scorer.scores(frames[i]);
    const u32 rc = B::process(&h.st, frames[i], reuse);
    if (rc != 0) {
      // ADD_FAILURE is used because a fatal assertion cannot be placed in a function that returns
      // a value.
      ADD_FAILURE() << "frame " << i << " failed";
      return detections;
    }
    // Taken before the step and the advance, because the result check needs the position and frame
    // count of this frame. The slots are compared only after the advance, when the reference has
    // also done its rebase.
    const u64 q = ref.pos, n = ref.frames;
    ref.step(e);
    expect_same_result(h, ref, q, n);
    // A fatal assertion in a helper returns from that helper alone, so each call is followed by
    // this check to stop at the first differing frame.
    if (testing::Test::HasFatalFailure()) return detections;
    ref.advance();
    expect_same_search(h, ref, static_cast<int>(i));
    if (testing::Test::HasFatalFailure()) return detections;
    detections += h.st.result.detected;
  }
  return detections;
}

// ---- Models ------------------------------------------------------------------------------

struct SearchModel {
  std::string name;
  FlatModel flat;
  std::vector<u8> enable;
  Frames frames;
};

Frames concat(std::initializer_list<Frames> parts) {
  Frames out;
  for (const Frames& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Each model aims at different branches of the search: plain chains, groups of predecessors with
// several end states, disabled keywords, frequent rebases, varied durations, rejection, and paths
// longer than the ring.
std::vector<SearchModel> search_models() {
  std::vector<SearchModel> out;
  kvtest::GmmRecipe recipe;
  recipe.keywords = 2;
  recipe.states = 8;
  recipe.physical_states = 20;
  recipe.min_duration = 1;
  recipe.max_duration = 3;
  recipe.min_decision = 5;
  recipe.max_decision = 60;
  const kvtest::GmmModel chain = kvtest::gmm_model(recipe);
  const Frames speech = concat({chain.background_frames(30, 1), chain.keyword_frames(0, 2), chain.background_frames(20, 3),
                                chain.keyword_frames(1, 4), chain.background_frames(70, 5)});
  out.push_back({"linear chains", chain.flat, {1, 1}, speech});

  {
    ModelBuilder b;
    b.keyword("hello there").states(6).decision_lengths(4, 40);
    // State 2 skips over state 1, state 4 chooses among three predecessors, and two end states
    // compete for the one result entry.
    b.keyword("wake up").states(7).predecessor(2, 0).predecessors(4, {1, 2, 3}).entry(3).end_states({5, 6});
    // The empty list for state 0 gives a group without members, so its best predecessor stays at
    // the reset score with length 0.
    b.keyword("lights on").states(4).predecessors(0, {}).predecessors(3, {0, 1, 2}).duration(2, 2, 5);
    FlatModel f = b.flat();
    kvtest::fill_keyword_gaussians(f, 11, {static_cast<int>(f.filler_states[0]), static_cast<int>(f.filler_states[1]),
                                           static_cast<int>(f.filler_states[2])});
    out.push_back({"skips, groups and several end states", f, {1, 1, 1}, chain.background_frames(160, 6)});
    out.push_back({"a disabled keyword between two enabled", f, {1, 0, 1}, chain.background_frames(90, 7)});
    FlatModel often = f;
    // Such a small limit makes the rebase run many times in 120 frames, which shows whether slots,
    // rings and early path starts stay on one scale.
    often.configuration.configuration_max_smm_buffer_size = 3;
    out.push_back({"rebase every fourth frame", often, {1, 1, 0}, chain.background_frames(120, 8)});
  }
  {
    ModelBuilder b;
    b.keyword("hello there").states(5).durations(2, 6).duration(1, 3, 3).duration(3, 4, 3).entry(2).decision_lengths(8, 90);
    b.keyword("good morning").states(3).durations(1, 8).decision_lengths(3, 30);
    FlatModel f = b.flat();
    kvtest::fill_keyword_gaussians(f, 12, {static_cast<int>(f.filler_states[0]), static_cast<int>(f.filler_states[1])});
    out.push_back({"durations and entry states", f, {1, 1}, chain.background_frames(150, 9)});
  }
  {
    FlatModel f = chain.flat;
    for (auto& t : f.keyword_thresholds) t = static_cast<i16>(t / 8);  // detections in the speech
    for (size_t k = 0; k < f.rejection_confidence.size(); ++k) {
      // A confidence threshold this high and a negative filler margin make the rejection
      // conditions easy to meet, so the hold counts do get set and run down.
      f.rejection_confidence[k] = 20000;
      f.rejection_filler[k] = -200;
      f.rejection_window[k] = 6;
    }
    out.push_back({"detections and rejection", f, {1, 1}, speech});
    // The copy still has the lowered thresholds and rejection values. The ring is now 12 entries
    // long, from the larger of the two limits.
    f.max_lengths = {12, 10};  // paths longer than the ring: clamped spans
    out.push_back({"paths longer than the filler ring", f, {1, 1}, speech});
  }
  return out;
}

template <typename B>
void check_against_reference() {
  for (const SearchModel& m : search_models()) {
    SCOPED_TRACE(m.name);
    Harness<B> h(kvtest::write_model(m.flat), m.enable);
    ASSERT_EQ(h.size_rc, 0u);
    ASSERT_EQ(h.init_rc, 0u);
    const int detections = run_against_reference(h, m.frames);
    if (testing::Test::HasFatalFailure()) return;
    EXPECT_TRUE(h.arena->guard_intact());
    // The name is the key for this check, so renaming the model would drop it without notice. It
    // makes sure that the detected branch is exercised and not just compared as zeros.
    if (m.name == "detections and rejection") {
      EXPECT_GT(detections, 0);
    }
    // The same frames again after a reset, now with alternate frames reusing the scores.
    ASSERT_EQ(B::reinit(&h.st), 0u);
    run_against_reference(h, m.frames, true);
    if (testing::Test::HasFatalFailure()) return;
  }
}

TEST(KeywordSearch, FixedMatchesTheReferenceViterbi) { check_against_reference<FixedBuild>(); }
TEST(KeywordSearch, FloatMatchesTheReferenceViterbi) { check_against_reference<FloatBuild>(); }

// Sums that leave 32 bits saturate and raise the overflow flag: a predecessor and a filler ring
// near the top, a slot below the minimum near the bottom, and a doubled duration score.
TEST(KeywordSearch, SaturationInsideTheSearchStep) {
  ModelBuilder b;
  b.keyword("hello there").states(2).durations(1, 1);  // state 0 entry, state 1 <- 0
  b.keyword("wake up").states(1).durations(2, 2);      // one state with a slot below its minimum
  FlatModel f = b.flat();
  kvtest::fill_keyword_gaussians(f, 2, {});
  f.duration_scores[1] = 20000;  // state 1: doubled past 16 bits
  Harness<FixedBuild> h(kvtest::write_model(f), {1, 1});
  ASSERT_EQ(h.init_rc, 0u);
  auto& st = h.st;
  // The search step is called directly, without processing a frame, so the emissions are placed in
  // the scorer's cache by hand: 100 for every physical state, then -100 for the one used by
  // keyword 1.
  for (u64 p = 0; p < f.nk; ++p) st.scorer.cache[p] = 100;
  st.scorer.cache[f.states[2].physical_state] = -100;
  const u64 r = static_cast<u64>(st.ring_length) - 1;  // position 0: the previous frame's ring value
  st.rings[0][r] = INT32_MAX - 5;
  st.slot_scores[st.first_slot[0]] = INT32_MAX - 10;
  st.slot_lengths[st.first_slot[0]] = 3;
  // Slot 1 lies below the minimum duration of 2, so it can only move down. INT32_MIN + 5 - 100
  // leaves the range and has to stop at INT32_MIN.
  st.slot_scores[st.first_slot[2] + 1] = INT32_MIN + 5;
  st.slot_lengths[st.first_slot[2] + 1] = 6;
  const i32 d0 = 2 * f.duration_scores[0];
  // The overflow flag is cleared right before the call, so the flag read afterwards can only come
  // from this one step.
  clearOverflow();
  ASSERT_EQ(MultipleKeywordDetection_search(&st), 0u);
  EXPECT_EQ(isOverflow(), 1u);
  // State 1 enters from state 0: (INT32_MAX - 10) + 32767, saturated, + 100.
  EXPECT_EQ(st.slot_scores[st.first_slot[1]], INT32_MAX);
  // The length 3 of state 0 plus the single frame spent in state 1. State 1 still sees the old
  // score of state 0 because it is updated first.
  EXPECT_EQ(st.slot_lengths[st.first_slot[1]], 4);
  // State 0 enters from the filler: (INT32_MAX - 5) + d0 + 100.
  EXPECT_EQ(st.slot_scores[st.first_slot[0]], static_cast<i32>(std::min<i64>(i64{INT32_MAX} - 5 + d0 + 100, INT32_MAX)));
  EXPECT_EQ(st.slot_lengths[st.first_slot[0]], 1);
  // Keyword 1's slot 1 moves down to slot 0 with its emission.
  EXPECT_EQ(st.slot_scores[st.first_slot[2]], INT32_MIN);
  EXPECT_EQ(st.slot_lengths[st.first_slot[2]], 6);
}

// ---- Confidence --------------------------------------------------------------------------

TEST(KeywordSearch, ConfidenceIsTheScaledSpanDifferencePerFrameInQ15) {
  Harness<FixedBuild> h(ModelBuilder().keyword("wake up").build(), {1});
  ASSERT_EQ(h.init_rc, 0u);
  // The fixed scale is a fraction with 31 fractional bits, so dividing by 2^31 gives its real
  // value.
  const double scale = h.view().configuration.configuration_keyword_gmap_scale / 2147483648.0;
  struct Case {
    i32 path, filler;
    i16 length;
  } cases[] = {{4000, 1000, 50}, {1000, 4000, 50}, {1, 0, 1}, {0, 0, 30}, {-200000, 100, 7}, {30000000, 0, 3},
               {5000, 5000, 1}, {123456, -654321, 240}, {100, 0, 0}, {-100, 0, 0}};
  for (const Case& c : cases) {
    i16 v = 0;
    clearOverflow();
    ASSERT_EQ(MultipleKeywordDetection_compute_confidence(&h.st, c.path, c.filler, c.length, &v), 0u);
    const double n = std::floor(scale * (static_cast<double>(c.path) - c.filler));
    // With a length of 0 the result goes to a limit chosen by the sign of the scaled difference,
    // or is 0 if that is 0. Taking the floor first matters for small values: 0.3 becomes 0, but
    // -0.3 becomes -1 and so gives -32768.
    const double want = c.length == 0 ? (n > 0 ? 32767.0 : n < 0 ? -32768.0 : 0.0)
                                      : std::clamp(n * 2048.0 / c.length, -32768.0, 32767.0);
    // The quotient's mantissa has 15 bits.
    EXPECT_NEAR(v, want, std::fabs(want) / 8192.0 + 1.0) << c.path << " " << c.filler << " " << c.length;
  }
  float f = 0;
  Harness<FloatBuild> hf(ModelBuilder().keyword("wake up").build(), {1});
  // The float function takes the length and the output before the path and filler scores, unlike
  // the fixed one.
  ASSERT_EQ(MultipleKeywordDetection_compute_confidence_f(&hf.st, 10, &f, 30.0f, 10.0f), 0u);
  const auto& cf = hf.view().configuration;
  EXPECT_FLOAT_EQ(f, cf.configuration_keyword_gmap_scale * (cf.configuration_keyword_gmap_ratio * 30.0f - 10.0f) / 10.0f);
}

// ---- Layout, reachability and sensitivities ----------------------------------------------

FlatModel three_keywords() {
  ModelBuilder b;
  b.keyword("hello there").states(4).durations(1, 2);
  b.keyword("wake up").states(3).durations(2, 5);
  b.keyword("lights on").states(5).durations(1, 1);
  FlatModel f = b.flat();
  kvtest::fill_keyword_gaussians(f, 3, {});
  return f;
}

TEST(KeywordSearch, ArenaSizeFollowsTheEnabledKeywordsAndSlots) {
  const FlatModel f = three_keywords();
  const std::vector<u8> bytes = kvtest::write_model(f);
  auto al = [](u64 n) { return (n + 7) & ~u64{7}; };
  // S is 4 + 3 + 5 states. D is the default longest decision length of the built model, and P the
  // number of keyword physical states.
  const u64 K = 3, S = 12, E = 3, F = 3, D = 200, P = f.nk;
  struct Case {
    std::vector<u8> enable;
    u64 slots;
  } cases[] = {{{1, 1, 1}, 4 * 3 + 3 * 6 + 5 * 2}, {{1, 0, 1}, 4 * 3 + 5 * 2}, {{0, 0, 0}, 0}, {{0, 1, 0}, 18}};
  for (const Case& c : cases) {
    Harness<FixedBuild> h(bytes, c.enable);
    ASSERT_EQ(h.size_rc, 0u);
    const u64 T = c.slots;
    // Every array is rounded up to 8 bytes separately, so two bytes for each of 3 keywords take 8
    // and not 6. Just the slot arrays depend on what is enabled. The rings are one block, with 8
    // bytes per ring for the pointer and then D values of 4 bytes.
    const u64 want = al(K) + al(2 * K) + 16 * K + al(2 * E) + al(S) + al(S) + al(4 * P) + al(2 * P) + al(2 * S) +
                     al(4 * T) + al(8 * F + 4 * F * D) + al(2 * T) + al(2 * K) + al(4 * F) + al(4 * F) + al(2 * F);
    EXPECT_EQ(h.size, want);
    ASSERT_EQ(h.init_rc, 0u);
    // Slots of the enabled keywords are contiguous; a disabled keyword owns none.
    u64 next = 0;
    for (u64 s = 0; s < S; ++s) {
      // An unreachable state gets the running index without advancing it, so its first slot is the
      // same as that of the next state and must not be used.
      EXPECT_EQ(h.st.first_slot[s], next) << s;
      if (h.st.reachable[s]) next += f.states[s].maximum_duration + 1u;
    }
    EXPECT_EQ(next, T);
    Harness<FloatBuild> hf(bytes, c.enable);
    // The float build differs in one array, where the values per physical state take 4 bytes in
    // place of 2.
    EXPECT_EQ(hf.size, want - al(2 * P) + al(4 * P));
  }
  // Nothing enabled: nothing is ever detected.
  Harness<FixedBuild> none(bytes, {0, 0, 0});
  const kvtest::GmmModel g = kvtest::gmm_model(kvtest::GmmRecipe{});
  for (const auto& x : g.background_frames(40, 2)) {
    ASSERT_EQ(FixedBuild::process(&none.st, x, 0), 0u);
    EXPECT_EQ(none.st.result.detected, 0);
  }
}

TEST(KeywordSearch, ReachabilityWalksAgreeAndTheSizeQueryLeavesTheModelAlone) {
  ModelBuilder b;
  b.keyword("hello there").states(5).predecessors(3, {0, 1}).end_states({2, 4});
  b.keyword("wake up").states(4).predecessor(3, 1);  // state 2 reaches no end
  FlatModel f = b.flat();
  kvtest::fill_keyword_gaussians(f, 5, {});
  DecodedV5 d(kvtest::write_model(f));
  ASSERT_EQ(d.rc(), 0u);
  auto& v = d.view();
  // The walk without a stack writes marks into the model itself, so the bytes are saved to prove
  // that they are put back.
  const std::vector<u8> before = d.bytes();
  const std::vector<u8> enable = {1, 1};
  u32 size = 0;
  ASSERT_EQ(MultipleKeywordDetection_get_size(&v.configuration, &v.keyword_model, &v.keyword_physical_state,
                                              enable.data(), &size),
            0u);
  EXPECT_EQ(d.bytes(), before);

  // Keyword 0: 4 <- 3 <- {0, 1}, 2 <- 1 <- 0; keyword 1: 8 <- 6 <- 5 <- ... state 7 unreached.
  const std::vector<u8> want = {1, 1, 1, 1, 1, 1, 1, 0, 1};
  // The flags start at 7, neither 0 nor 1, so an entry that the walk forgot to write would show.
  std::vector<u8> flags(9, 7);
  u32 stack[4];
  ASSERT_EQ(MultipleKeywordDetection_travel_nodes(9, &v.configuration, &v.keyword_model, enable.data(), stack, flags.data()), 0u);
  EXPECT_EQ(flags, want);
  ASSERT_EQ(MultipleKeywordDetection_travel_nodes_no_stack(9, &v.configuration, &v.keyword_model, enable.data()), 0u);
  for (u64 s = 0; s < 9; ++s) {
    const u16 field = v.keyword_model.keyword_model_states_per_keywords[s].first_duration_score;
    // Here the reachability mark is bit 0x4000 of the field whose low 14 bits index the duration
    // scores. Code that reads the index has to mask it until the rollback has run, and bit 0x8000
    // must be clear when the walk ends.
    EXPECT_EQ((field & 0x4000) != 0, want[s] != 0) << s;
    EXPECT_EQ(field & 0x8000, 0) << s;
  }
  EXPECT_NE(d.bytes(), before);
  ASSERT_EQ(MultipleKeywordDetection_travel_model_rollback(9, &v.keyword_model), 0u);
  EXPECT_EQ(d.bytes(), before);

  const std::vector<u8> only_second = {0, 1};
  ASSERT_EQ(MultipleKeywordDetection_travel_nodes(9, &v.configuration, &v.keyword_model, only_second.data(), stack,
                                                  flags.data()),
            0u);
  // The array still holds the ones of the earlier walk, so the zeros for keyword 0 show that old
  // flags are cleared.
  EXPECT_EQ(flags, (std::vector<u8>{0, 0, 0, 0, 0, 1, 1, 0, 1}));
}

TEST(KeywordSearch, SensitivitiesAreClampedToTheLastLevel) {
  const std::vector<u8> bytes = kvtest::write_model(three_keywords());
  for (auto build : {0, 1}) {
    std::vector<u8> sens = {99, 100, 255};
    std::vector<u16> levels;
    if (build == 0) {
      Harness<FixedBuild> h(bytes, {1, 1, 1}, sens);
      ASSERT_EQ(h.init_rc, 0u);
      // The caller's own array is read back, because init stores the clamped levels there as well
      // as in its state.
      sens = h.sensitivity;
      levels.assign(h.st.threshold_levels, h.st.threshold_levels + 3);
      u16 t = 0;
      ASSERT_EQ(MultipleKeywordDetection_extract_target_threshold(&h.st, 1, &t), 0u);
      EXPECT_EQ(static_cast<i16>(t), h.view().keyword_model.keyword_model_keyword_thresholds[100 + 99].get());
      // With three keywords, index 3 is the first one past the end. It and a negative index return
      // 1.
      EXPECT_EQ(MultipleKeywordDetection_extract_target_threshold(&h.st, 3, &t), 1u);
      EXPECT_EQ(MultipleKeywordDetection_extract_target_threshold(&h.st, -1, &t), 1u);
    } else {
      Harness<FloatBuild> h(bytes, {1, 1, 1}, sens);
      ASSERT_EQ(h.init_rc, 0u);
      sens = h.sensitivity;
      levels.assign(h.st.threshold_levels, h.st.threshold_levels + 3);
      float t = 0;
      ASSERT_EQ(MultipleKeywordDetection_extract_target_threshold_f(&h.st, 2, &t), 0u);
      EXPECT_EQ(t, h.view().keyword_model.keyword_model_keyword_thresholds[200 + 99].get());
    }
    EXPECT_EQ(sens, (std::vector<u8>{99, 99, 99}));
    EXPECT_EQ(levels, (std::vector<u16>{99, 99, 99}));
  }
  Harness<FixedBuild> low(bytes, {1, 1, 1}, {0, 37, 98});
  EXPECT_EQ(std::vector<u16>(low.st.threshold_levels, low.st.threshold_levels + 3), (std::vector<u16>{0, 37, 98}));
}

// ---- Results -----------------------------------------------------------------------------

// The first end state of equal confidence stays in the entry; a path that began before the
// first frame measures its filler span from 0.
TEST(KeywordSearch, ResultsTieBreakAndEarlyPaths) {
  ModelBuilder b;
  b.keyword("hello there").states(3).end_states({1, 2}).decision_lengths(1, 100);
  FlatModel f = b.flat();
  kvtest::fill_keyword_gaussians(f, 1, {});
  Harness<FixedBuild> h(kvtest::write_model(f), {1});
  ASSERT_EQ(h.init_rc, 0u);
  auto& st = h.st;
  // With 5 completed frames both paths, of 10 and 20 frames, began before the input, so their
  // spans start from 0 and no older ring entry is read.
  st.frames_processed = 5;
  st.rings[0][st.ring_position] = 0;
  // End state 1: span 1000 over 10 frames; end state 2: 2000 over 20 (the same quotient).
  st.slot_scores[st.first_slot[1]] = 1000;
  st.slot_lengths[st.first_slot[1]] = 10;
  st.slot_scores[st.first_slot[2]] = 2000;
  st.slot_lengths[st.first_slot[2]] = 20;
  _MultipleKeywordDetectionResultEntryType entries[1];
  // The header starts with a detected value of 9 and points at a local entry, so the results go to
  // the caller's storage and not to the state's own entries.
  _MultipleKeywordDetectionResultType header{9, entries};
  ASSERT_EQ(MultipleKeywordDetection_update_result(&st, &header), 0u);
  i16 c = 0;
  MultipleKeywordDetection_compute_confidence(&st, 1000, 0, 10, &c);
  EXPECT_EQ(entries[0].confidence, c);
  // The two end states have the same confidence, so the length is what tells which of them was
  // kept.
  EXPECT_EQ(entries[0].length, 10);
  EXPECT_EQ(entries[0].filler_score, 0);  // ring value at the position minus a start of 0

  _MultipleKeywordDetectionResultType copy{};
  ASSERT_EQ(MultipleKeywordDetection_get_result(&st, &copy), 0u);
  // The header is copied but the entries are not: the copy points at the state's own array, which
  // later frames write again.
  EXPECT_EQ(copy.entries, st.result.entries);
  EXPECT_EQ(copy.detected, st.result.detected);
}

TEST(KeywordSearch, AnEnsembleFiresOnlyWithEveryKeyword) {
  ModelBuilder b;
  b.keyword("hello there").states(3).decision_lengths(1, 50);
  // The two variants bring the ensemble to three keywords of three states each, so their end
  // states are 2, 5 and 8.
  b.ensemble_variant("01").ensemble_variant("02");
  FlatModel f = b.flat();
  kvtest::fill_keyword_gaussians(f, 4, {});
  Harness<FixedBuild> h(kvtest::write_model(f), {1, 1, 1});
  ASSERT_EQ(h.init_rc, 0u);
  auto& st = h.st;
  // Enough completed frames to pass the shortest decision length and to make the 10-frame paths
  // start inside the input.
  st.frames_processed = 100;
  auto fire = [&](std::vector<bool> pass) {
    for (u64 k = 0; k < 3; ++k) {
      const u64 s = 3 * k + 2;  // each keyword's end state
      // The path scores are far above or far below anything the filler contributes, so the outcome
      // for each keyword depends on the flag alone.
      st.slot_scores[st.first_slot[s]] = pass[k] ? 1 << 24 : -(1 << 24);
      st.slot_lengths[st.first_slot[s]] = 10;
    }
    MultipleKeywordDetection_update_result(&st, &st.result);
    return std::vector<u8>{st.result.entries[0].detected, st.result.entries[1].detected, st.result.entries[2].detected};
  };
  // Two keywords over their thresholds are not enough: their own detected flags are cleared too,
  // not just the overall one.
  EXPECT_EQ(fire({true, true, false}), (std::vector<u8>{0, 0, 0}));
  EXPECT_EQ(st.result.detected, 0);
  EXPECT_EQ(fire({true, true, true}), (std::vector<u8>{1, 1, 1}));
  EXPECT_EQ(st.result.detected, 1);
}

// ---- Rejection ---------------------------------------------------------------------------

TEST(KeywordSearch, RejectionHoldsAndItsDisabledThreshold) {
  FlatModel f = three_keywords();
  f.rejection_confidence = {1000, -32768, 1000};  // keyword 1 never blocked
  f.rejection_filler = {100, 100, 100};
  f.rejection_window = {5, 6, 7};
  Harness<FixedBuild> h(kvtest::write_model(f), {1, 1, 1});
  ASSERT_EQ(h.init_rc, 0u);
  auto& st = h.st;
  // Span mean 200 (Q11) against a long mean of 0: the filler explains the span much better.
  struct Case {
    const char* name;
    u32 frames;
    i16 confidence;
    i32 span_mean;
    std::vector<i16> want;  // hold counts after one update from 0
  } cases[] = {
      {"every condition met", 201, 500, 200, {5, 0, 7}},
      {"not more than D frames", 200, 500, 200, {0, 0, 0}},
      {"confidence not below the threshold", 201, 1000, 200, {0, 0, 0}},
      {"span mean difference not above the threshold", 201, 500, 100, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    for (u64 k = 0; k < 3; ++k) {
      st.hold[k] = 0;
      st.result.entries[k].confidence = c.confidence;
      st.span_means[k] = c.span_mean;
      st.filler_sums[k] = 0;
      // A count of 1 with a sum of 0 gives a long-run mean of exactly 0, so the span mean is
      // itself the difference that is compared with the filler threshold of 100.
      st.filler_counts[k] = 1;
    }
    st.frames_processed = c.frames;
    ASSERT_EQ(MultipleKeywordDetection_update_rejection_result(&st), 0u);
    EXPECT_EQ(std::vector<i16>(st.hold, st.hold + 3), c.want) << c.name;
  }
  // Hold counts run down by one per frame.
  st.hold[0] = 3;
  st.hold[1] = 1;
  // With no completed frames no new hold can start, so just the countdown is seen: 3 becomes 2, 1
  // becomes 0, and 0 stays.
  st.frames_processed = 0;
  MultipleKeywordDetection_update_rejection_result(&st);
  EXPECT_EQ(std::vector<i16>(st.hold, st.hold + 3), (std::vector<i16>{2, 0, 0}));

  // The value 9 shows that the function writes its answer even when that answer is 0.
  u8 held = 9;
  st.hold[0] = 1;
  ASSERT_EQ(MultipleKeywordDetection_check_rejection(&st, &held), 0u);
  EXPECT_EQ(held, 0);  // keyword 1 and 2 are enabled and not held
  Harness<FixedBuild> some(kvtest::write_model(f), {1, 0, 0});
  some.st.hold[0] = 1;
  ASSERT_EQ(MultipleKeywordDetection_check_rejection(&some.st, &held), 0u);
  EXPECT_EQ(held, 1);  // a disabled keyword does not count
  Harness<FloatBuild> none(kvtest::write_model(f), {0, 0, 0});
  held = 0;
  ASSERT_EQ(MultipleKeywordDetection_check_rejection_f(&none.st, &held), 0u);
  EXPECT_EQ(held, 1);  // nothing enabled counts as all held

  // Float: a threshold not above -1.0 disables the keyword.
  Harness<FloatBuild> hf(kvtest::write_model(f), {1, 1, 1});
  for (u64 k = 0; k < 3; ++k) {
    // This is below the float thresholds of keywords 0 and 2 but still above -1.0, the value that
    // switches keyword 1 off.
    hf.st.result.entries[k].confidence = -0.9f;
    hf.st.span_means[k] = 1.0f;
    hf.st.filler_sums[k] = 0.0f;
    hf.st.filler_counts[k] = 1;
  }
  hf.st.frames_processed = 201;
  ASSERT_EQ(MultipleKeywordDetection_update_rejection_result_f(&hf.st), 0u);
  EXPECT_EQ(std::vector<i16>(hf.st.hold, hf.st.hold + 3), (std::vector<i16>{5, 0, 7}));
}

TEST(KeywordSearch, RunningFillerMeansRestartAt32767Frames) {
  Harness<FixedBuild> h(kvtest::write_model(three_keywords()), {1, 1, 1});
  auto& st = h.st;
  st.filler_counts[1] = 32767;
  st.filler_sums[1] = 123456;
  ASSERT_EQ(MultipleKeywordDetection_update_rejection(&st, -40, 1), 0u);
  // The old sum is dropped and not scaled down, so the new mean begins with the frame that would
  // have been number 32768.
  EXPECT_EQ(st.filler_sums[1], -40);
  EXPECT_EQ(st.filler_counts[1], 1);
  st.filler_sums[0] = INT32_MIN + 10;
  clearOverflow();
  ASSERT_EQ(MultipleKeywordDetection_update_rejection(&st, -40, 0), 0u);
  EXPECT_EQ(st.filler_sums[0], INT32_MIN);
  EXPECT_EQ(isOverflow(), 1u);
  EXPECT_EQ(MultipleKeywordDetection_update_rejection(&st, 1, 3), 1u);
  EXPECT_EQ(MultipleKeywordDetection_update_rejection(&st, 1, -1), 1u);
  Harness<FloatBuild> hf(kvtest::write_model(three_keywords()), {1, 1, 1});
  // The float function takes the keyword before the value, the reverse of the fixed one.
  ASSERT_EQ(MultipleKeywordDetection_update_rejection_f(&hf.st, 2, 1.5f), 0u);
  EXPECT_EQ(hf.st.filler_sums[2], 1.5f);
  EXPECT_EQ(hf.st.filler_counts[2], 1);
}

// ---- Resets, failing frames and queries --------------------------------------------------

TEST(KeywordSearch, PerKeywordResetTouchesOnlyThatKeyword) {
  Harness<FixedBuild> h(kvtest::write_model(three_keywords()), {1, 1, 1});
  auto& st = h.st;
  const kvtest::GmmModel g = kvtest::gmm_model(kvtest::GmmRecipe{});
  for (const auto& x : g.background_frames(30, 4)) ASSERT_EQ(FixedBuild::process(&st, x, 0), 0u);
  // States 4 to 6 belong to keyword 1, so its slots run from the first slot of state 4 up to the
  // first slot of state 7.
  const u64 first1 = st.first_slot[4], end1 = st.first_slot[7];
  // The copy runs to the end of the last state, number 11, which has a maximum duration of 1 and
  // so 2 slots.
  std::vector<i32> slots(st.slot_scores, st.slot_scores + st.first_slot[11] + 2);
  std::vector<i32> ring0(st.rings[0], st.rings[0] + 200), ring2(st.rings[2], st.rings[2] + 200);
  const u32 frames = st.frames_processed;
  ASSERT_EQ(MultipleKeywordDetection_reinit_perKW(&st, 1), 0u);
  for (u64 i = 0; i < slots.size(); ++i) {
    EXPECT_EQ(st.slot_scores[i], i >= first1 && i < end1 ? -(1 << 30) : slots[i]) << i;
  }
  EXPECT_EQ(std::vector<i32>(st.rings[0], st.rings[0] + 200), ring0);
  EXPECT_EQ(std::vector<i32>(st.rings[2], st.rings[2] + 200), ring2);
  EXPECT_TRUE(std::all_of(st.rings[1], st.rings[1] + 200, [](i32 x) { return x == 0; }));
  EXPECT_EQ(st.filler_counts[1], 0);
  EXPECT_EQ(st.filler_counts[0], 30);
  // The frame count is shared by all keywords, so resetting one of them must leave it alone.
  EXPECT_EQ(st.frames_processed, frames);
  EXPECT_EQ(MultipleKeywordDetection_reinit_perKW(&st, 3), 1u);

  i32 value = 0;
  // The query takes a state index, not a keyword: state 5 belongs to keyword 1, so its ring is
  // read. State 12 and position 200 are each the first value out of range.
  ASSERT_EQ(MultipleKeywordDetection_get_filler_score(&st, 5, 3, &value), 0u);
  EXPECT_EQ(value, st.rings[1][3]);
  EXPECT_EQ(MultipleKeywordDetection_get_filler_score(&st, 12, 3, &value), 1u);
  EXPECT_EQ(MultipleKeywordDetection_get_filler_score(&st, 5, 200, &value), 1u);
  float fv = 0;
  Harness<FloatBuild> hf(kvtest::write_model(three_keywords()), {1, 1, 1});
  EXPECT_EQ(MultipleKeywordDetection_get_filler_score_f(&hf.st, -1, 0, &fv), 1u);
}

TEST(KeywordSearch, ASaturatedStateScoreFailsTheFrameWithoutAdvancing) {
  FlatModel f = three_keywords();
  // Physical state 1 (keyword 0's second state) loses its Gaussians: it scores -32768.
  f.keyword_gauss_counts[2] += f.keyword_gauss_counts[1];
  // The Gaussians are handed to the next physical state, so the total stays the same and the flat
  // tables still fit the counts.
  f.keyword_gauss_counts[1] = 0;
  Harness<FixedBuild> h(kvtest::write_model(f), {1, 1, 1});
  ASSERT_EQ(h.init_rc, 0u);
  auto& st = h.st;
  const kvtest::GmmModel g = kvtest::gmm_model(kvtest::GmmRecipe{});
  const Frames frames = g.background_frames(3, 4);
  for (int round = 0; round < 2; ++round) {
    clearOverflow();
    EXPECT_EQ(FixedBuild::process(&st, frames[round], 0), 1u);
    EXPECT_EQ(st.frames_processed, 0u);
    EXPECT_EQ(st.ring_position, 0);
    EXPECT_NE(st.rings[0][0], 0);      // the filler ring value at the position is written
    // The filler part of a frame runs before the failing state, so a failed frame still adds to
    // the running count. The second round writes the same ring position again but brings the count
    // to 2.
    EXPECT_EQ(st.filler_counts[0], round + 1);
  }
  // The float build fails on the lowest float the same way.
  Harness<FloatBuild> hf(kvtest::write_model(f), {1, 1, 1});
  EXPECT_EQ(FloatBuild::process(&hf.st, frames[0], 0), 1u);
  EXPECT_EQ(hf.st.frames_processed, 0u);
}

TEST(KeywordSearch, NullArgumentsAndRefusedArenas) {
  const std::vector<u8> bytes = kvtest::write_model(three_keywords());
  DecodedV5 d(bytes);
  auto& v = d.view();
  const u8 enable[3] = {1, 1, 1};
  u8 sens[3] = {1, 2, 3};
  u32 size = 0;
  EXPECT_EQ(MultipleKeywordDetection_get_size(nullptr, &v.keyword_model, &v.keyword_physical_state, enable, &size), 4u);
  EXPECT_EQ(MultipleKeywordDetection_get_size(&v.configuration, nullptr, &v.keyword_physical_state, enable, &size), 4u);
  ASSERT_EQ(MultipleKeywordDetection_get_size(&v.configuration, &v.keyword_model, &v.keyword_physical_state, enable, &size), 0u);
  // The 8 spare bytes mean that a start 4 bytes in still has enough room, so the refusal below is
  // about the pointer and not about space.
  Arena arena(size + 8);
  _MultipleKeywordDetectionDataType st{};
  EXPECT_EQ(MultipleKeywordDetection_init(&st, &v.configuration, &v.keyword_model, &v.keyword_physical_state, enable,
                                          sens, static_cast<u8*>(arena.data()) + 4),
            1u);
  EXPECT_EQ(MultipleKeywordDetection_init(&st, &v.configuration, &v.keyword_model, &v.keyword_physical_state, enable,
                                          nullptr, arena.data()),
            1u);
  // A missing configuration returns 4, while the missing sensitivities and the shifted arena
  // return 1, so callers can tell the two kinds of failure apart.
  EXPECT_EQ(MultipleKeywordDetection_init(&st, nullptr, &v.keyword_model, &v.keyword_physical_state, enable, sens,
                                          arena.data()),
            4u);
}

}  // namespace
