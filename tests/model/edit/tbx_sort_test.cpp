/*
 * Checks the reordering of keyword states so that predecessors come before the states that follow
 * them, along with the test that tells whether a model is already in that order. Random topologies
 * are built into bytes and decoded several times: one copy goes through the sort, one through a
 * slow matrix version, and one stays as the original for comparing the graphs. The sort edits the
 * decoded model in place, so comparing bytes shows both a correct result and an untouched refusal.
 * Hand-made models then pin down exact orders, tie breaking, shared groups and the refused cases.
 */
#include <algorithm>
#include <deque>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/edit/tbx_sort.h"
#include "model/keyword/tbx_codec.h"
#include "model/keyword/tbx_layout.h"
#include "support/model_builder.h"

namespace {

using kvtest::DecodedModel;
using kvtest::ModelBuilder;

// Reference: the sort over a T x T predecessor matrix, transcribed step by step (in-degrees are
// recounted over whole columns; a group is renumbered through every state that names it).
bool matrix_sort(_TBX_ModelTypeV5* v) {
  // Works in three steps: fill the matrix, take states out keyword by keyword as their in-degree
  // falls to zero, then rewrite the model. Nothing is written to the model until an order for the
  // whole of it is known, so returning false leaves it unchanged.
  const u64 K = v->configuration.configuration_number_keywords;
  if (K < 1) return false;
  const tbx_layout::KeywordModelCounts c = tbx_layout::keyword_model_counts(v);
  const u64 T = c.ss, E = c.se;
  if (T == 0) return false;
  _TBX_KeywordModelTypeV5& m = v->keyword_model;
  _TBX_KeywordStateTypeV5* st = m.keyword_model_states_per_keywords;
  kv::le_i16* list = m.keyword_model_prev_states_per_keywords;

  std::vector<std::vector<u16>> M(T, std::vector<u16>(T, 0));
  for (u64 s = 0; s < T; ++s) {
    // A value of zero or more names a single predecessor state. A negative one is minus an offset
    // into the list, where a count is followed by that many states: -3 with list[3] = 2 reads
    // list[4] and list[5].
    const int p = st[s].predecessor;
    if (p >= 0) {
      // Row p, column s means that s follows p. A state repeated within a group sets the same cell
      // again and so counts once.
      M[p][s] = 1;
    } else {
      for (int i = 1; i <= list[-p]; ++i) M[static_cast<u64>(list[-p + i].get())][s] = 1;
    }
  }
  // Counts over the states of the whole model, not just the keyword's own. A predecessor in
  // another keyword thus keeps the degree above zero, and since the loop below clears edges inside
  // one keyword only, that state is never queued.
  auto in_degree = [&](u64 s) {
    u64 d = 0;
    for (u64 p = 0; p < T; ++p) d += M[p][s];
    return d;
  };
  std::vector<u16> order;
  u64 first = 0;
  for (u64 k = 0; k < K; ++k) {
    const u64 n = m.keyword_model_number_states_per_keywords[k];
    // First in, first out, filled in ascending state order. This fixes the order among states that
    // are free at the same time, which the byte comparison with the real sort depends on.
    std::deque<u64> queue;
    for (u64 s = first; s < first + n; ++s) {
      if (in_degree(s) == 0) queue.push_back(s);
    }
    while (!queue.empty()) {
      const u64 s = queue.front();
      queue.pop_front();
      order.push_back(static_cast<u16>(s));
      for (u64 t = first; t < first + n; ++t) {
        if (M[s][t] == 1) {
          M[s][t] = 0;
          // The degree reaches zero just once, when the last edge is cleared, so a state cannot be
          // queued twice.
          if (in_degree(t) == 0) queue.push_back(t);
        }
      }
    }
    first += n;
  }
  // An edge still set belongs to a cycle, a self-loop or a predecessor in another keyword; no
  // valid order exists then.
  for (const auto& row : M) {
    for (u16 cell : row) {
      if (cell == 1) return false;
    }
  }
  if (order.size() < T) return false;
  std::vector<u16> new_index(T);
  // Turns "old state at position i" into "new position of an old state". For the order 0, 1, 5, 4,
  // 2, 3, old state 5 gets new index 2 and old state 3 gets 5.
  for (u64 i = 0; i < T; ++i) new_index[order[i]] = static_cast<u16>(i);
  // Records are written to their new places in the loop below, so reading from the live array
  // would pick up ones already overwritten.
  std::vector<_TBX_KeywordStateTypeV5> old(st, st + T);
  for (u64 i = 0; i < T; ++i) {
    _TBX_KeywordStateTypeV5 r = old[i];
    const int p = r.predecessor;
    if (p >= 0) {
      r.predecessor = static_cast<i16>(new_index[p]);
    } else {
      // Group members are replaced in place while the group keeps its offset. A non-empty group
      // named by two states would be mapped twice here, so the input must not share one; an empty
      // group has no members to map.
      for (int j = 1; j <= list[-p]; ++j) list[-p + j] = static_cast<i16>(new_index[static_cast<u64>(list[-p + j].get())]);
    }
    st[new_index[i]] = r;
  }
  // End states and checkpoints also hold state indexes and have to follow the same mapping, or
  // they would point at whatever state took the old place.
  for (u64 i = 0; i < E; ++i) m.keyword_model_end_states[i] = new_index[m.keyword_model_end_states[i]];
  for (u64 i = 0; i < c.sc; ++i) m.keyword_model_checkpoints[i].state = new_index[m.keyword_model_checkpoints[i].state];
  return true;
}

// A keyword's state i: an empty group (no predecessor), one predecessor, or a group.
struct StatePlan {
  std::vector<int> preds;
  // With no predecessors the default stands for an entry state, written as an empty group. When
  // false, preds holds exactly one state.
  bool group = true;
};
// State numbers in a plan count from the keyword's own first state, not from the start of the
// model.
struct KeywordPlan {
  std::vector<StatePlan> states;
  std::vector<int> ends, checkpoints;
};

// Random keyword topologies. acyclic: predecessors come from earlier positions of a random
// permutation, so an order exists; otherwise any state of the keyword (cycles, self-loops).
std::vector<KeywordPlan> random_plans(std::mt19937& rng, bool acyclic) {
  // Both bounds are inclusive, so callers must not pass a high bound below the low one.
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  std::vector<KeywordPlan> plans(static_cast<size_t>(pick(1, 3)));
  for (KeywordPlan& kp : plans) {
    const int n = pick(1, 9);
    std::vector<int> perm(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) perm[static_cast<size_t>(i)] = i;
    std::shuffle(perm.begin(), perm.end(), rng);
    kp.states.resize(static_cast<size_t>(n));
    for (int pos = 0; pos < n; ++pos) {
      // Positions run through the permutation, not through state numbers. With perm = {2, 0, 1},
      // state 2 is an entry, state 0 may follow 2, and state 1 may follow 2 or 0. The plan has no
      // cycle, yet state 0 may come before its predecessor, which gives the sort work to do.
      StatePlan& sp = kp.states[static_cast<size_t>(perm[static_cast<size_t>(pos)])];
      const int avail = acyclic ? pos : n;
      auto candidate = [&]() { return acyclic ? perm[static_cast<size_t>(pick(0, avail - 1))] : pick(0, n - 1); };
      // Kind 0 leaves an entry state, 1 takes a single predecessor, 2 and 3 make a group. The
      // first acyclic position has no candidates and must be an entry, as candidate() would
      // otherwise draw from an empty range.
      const int kind = avail == 0 ? 0 : pick(0, 3);
      if (kind == 1) {
        sp.group = false;
        sp.preds = {candidate()};
      } else if (kind >= 2) {
        const int count = pick(2, 3);  // a group of one is not a valid model
        for (int j = 0; j < count; ++j) sp.preds.push_back(candidate());  // repeats allowed
      }
    }
    for (int e = 0, ne = pick(1, 2); e < ne; ++e) kp.ends.push_back(pick(0, n - 1));
    for (int e = 0, nc = pick(0, 2); e < nc; ++e) kp.checkpoints.push_back(pick(0, n - 1));
  }
  return plans;
}

std::vector<u8> build_plans(const std::vector<KeywordPlan>& plans) {
  ModelBuilder b;
  b.keyword_gaussians(1, 4).user_gaussians(1, 4);
  for (size_t k = 0; k < plans.size(); ++k) {
    kvtest::KeywordBuilder& kb = b.keyword("kw" + std::to_string(k));
    const KeywordPlan& kp = plans[k];
    kb.states(static_cast<int>(kp.states.size())).end_states(kp.ends);
    for (int cp : kp.checkpoints) kb.checkpoint(cp);
    for (size_t i = 0; i < kp.states.size(); ++i) {
      const StatePlan& sp = kp.states[i];
      // An entry state also takes this branch and passes an empty list; the other branch reads
      // preds[0] and needs one element.
      if (sp.group) {
        kb.predecessors(static_cast<int>(i), sp.preds);
      } else {
        kb.predecessor(static_cast<int>(i), sp.preds[0]);
      }
    }
  }
  b.user("u").active_all();
  return b.build();
}

// Predecessor set of state s, as state indexes.
std::set<int> preds_of(const _TBX_ModelTypeV5& v, u64 s) {
  // Returning a set drops the order and the repeats of a group, so a group {2, 2} compares equal
  // to the single predecessor 2.
  const _TBX_KeywordModelTypeV5& m = v.keyword_model;
  const int p = m.keyword_model_states_per_keywords[s].predecessor;
  if (p >= 0) return {p};
  std::set<int> out;
  for (int i = 1; i <= m.keyword_model_prev_states_per_keywords[-p]; ++i) {
    out.insert(m.keyword_model_prev_states_per_keywords[-p + i]);
  }
  return out;
}

// After a sort: every keyword's block is a permutation of itself and every reference names the
// same state as before. States are told apart by their keyword physical state (one each).
void expect_same_graph(const _TBX_ModelTypeV5& before, const _TBX_ModelTypeV5& after) {
  const tbx_layout::KeywordModelCounts c = tbx_layout::keyword_model_counts(&before);
  const auto& bm = before.keyword_model;
  const auto& am = after.keyword_model;
  std::map<u16, u64> new_pos;  // physical state -> new index
  for (u64 s = 0; s < c.ss; ++s) new_pos[am.keyword_model_states_per_keywords[s].physical_state] = s;
  // Fails if two states share a physical state, since they could then not be told apart and the
  // mapping below would mean nothing.
  ASSERT_EQ(new_pos.size(), c.ss);
  std::vector<u64> ni(c.ss);
  // ni[s] is the new index of old state s; the checks below translate the old references through
  // it.
  for (u64 s = 0; s < c.ss; ++s) ni[s] = new_pos.at(bm.keyword_model_states_per_keywords[s].physical_state);
  u64 first = 0;
  for (u64 k = 0; k < c.k; ++k) {
    const u64 n = bm.keyword_model_number_states_per_keywords[k];
    for (u64 s = first; s < first + n; ++s) {
      // Keywords find their states by adding up the state counts, so a state that left its block
      // would belong to another keyword.
      EXPECT_GE(ni[s], first);
      EXPECT_LT(ni[s], first + n);
    }
    first += n;
  }
  for (u64 s = 0; s < c.ss; ++s) {
    const _TBX_KeywordStateTypeV5& a = am.keyword_model_states_per_keywords[ni[s]];
    const _TBX_KeywordStateTypeV5& b = bm.keyword_model_states_per_keywords[s];
    EXPECT_EQ(a.first_duration_score, b.first_duration_score);
    EXPECT_EQ(a.minimum_duration, b.minimum_duration);
    EXPECT_EQ(a.maximum_duration, b.maximum_duration);
    std::set<int> mapped;
    for (int p : preds_of(before, s)) mapped.insert(static_cast<int>(ni[static_cast<u64>(p)]));
    EXPECT_EQ(preds_of(after, ni[s]), mapped) << "state " << s;
  }
  for (u64 i = 0; i < c.se; ++i) EXPECT_EQ(am.keyword_model_end_states[i], ni[bm.keyword_model_end_states[i]]);
  for (u64 i = 0; i < c.sc; ++i) {
    EXPECT_EQ(am.keyword_model_checkpoints[i].state, ni[bm.keyword_model_checkpoints[i].state]);
  }
}

TEST(TbxSort, RandomTopologiesMatchTheMatrixReference) {
  // A fixed seed lets a failing round be repeated with the same standard library.
  std::mt19937 rng(7);
  int sorted = 0, refused = 0;
  for (int round = 0; round < 600; ++round) {
    const bool acyclic = round % 2 == 0;
    const std::vector<u8> bytes = build_plans(random_plans(rng, acyclic));
    DecodedModel ours = kvtest::decode_model(bytes);
    DecodedModel ref = kvtest::decode_model(bytes);
    DecodedModel original = kvtest::decode_model(bytes);
    ASSERT_EQ(ours.rc, TBX_SUCCESS);
    const bool ok = sort_keyword_model_states(&ours.v5());
    const bool ref_ok = matrix_sort(&ref.v5());
    ASSERT_EQ(ok, ref_ok) << "round " << round;
    // Holds for refused rounds as well, as neither sort may have written anything by then.
    EXPECT_EQ(ours.bytes, ref.bytes) << "round " << round;
    if (acyclic) {
      EXPECT_TRUE(ok);
    }
    if (ok) {
      ++sorted;
      EXPECT_TRUE(is_keyword_model_states_sorted(&ours.v5()));
      expect_same_graph(original.v5(), ours.v5());
      // Sorting again changes nothing.
      std::vector<u8> once = ours.bytes;
      // In the sorted model the queue frees states in the order they already have, so a second
      // pass maps each state to itself.
      EXPECT_TRUE(sort_keyword_model_states(&ours.v5()));
      EXPECT_EQ(ours.bytes, once);
    } else {
      ++refused;
      EXPECT_EQ(ours.bytes, bytes);
    }
  }
  EXPECT_GT(refused, 50);  // the cyclic rounds do find cycles and self-loops
  // The 300 acyclic rounds must all sort, so going above 300 also requires some of the
  // unrestricted rounds to have an order.
  EXPECT_GT(sorted, 300);
}

TEST(TbxSort, OrderedModelsPassTheTestAndStayUnchanged) {
  for (const kvtest::SampleModel& sample : kvtest::sample_models()) {
    DecodedModel d = kvtest::decode_model(sample.bytes);
    ASSERT_EQ(d.rc, TBX_SUCCESS) << sample.name;
    EXPECT_TRUE(is_keyword_model_states_sorted(&d.v5())) << sample.name;
    EXPECT_TRUE(sort_keyword_model_states(&d.v5())) << sample.name;
    // This asks more than passing the order test. With states entry, follower of 0, entry, that
    // test passes, but the queue takes both entries first and gives 0, 2, 1.
    EXPECT_EQ(d.bytes, sample.bytes) << sample.name;
  }
}

TEST(TbxSort, OrderTest) {
  struct Case {
    const char* name;
    std::vector<KeywordPlan> plans;
    bool sorted;
  };
  // State 0 is the entry and each later state follows the one before it.
  auto chain = [](int n) {
    KeywordPlan kp;
    kp.states.resize(static_cast<size_t>(n));
    for (int i = 1; i < n; ++i) kp.states[static_cast<size_t>(i)] = {{i - 1}, false};
    kp.ends = {n - 1};
    return kp;
  };
  // Has a valid order, 2, 0, 1, but is not in it: state 0 names the later state 2.
  KeywordPlan backwards = chain(3);
  backwards.states[0] = {{2}, false};  // state 0 follows state 2
  backwards.states[2] = {{}, true};
  // The order test rejects only predecessors with a higher index, so a state naming itself passes
  // here, although the sort refuses it.
  KeywordPlan self = chain(3);
  self.states[1] = {{1}, false};
  // One later member, state 3, is enough to fail the group even though its other member comes
  // earlier.
  KeywordPlan group_later = chain(4);
  group_later.states[1] = {{0, 3}, true};
  KeywordPlan group_earlier = chain(4);
  group_earlier.states[3] = {{0, 1, 2}, true};
  const Case cases[] = {
      {"chains", {chain(3), chain(5)}, true},
      {"groups of earlier states", {chain(2), group_earlier}, true},
      {"a state before its predecessor", {chain(2), backwards}, false},
      {"a state naming itself", {self}, true},
      {"a group naming a later state", {group_later}, false},
  };
  for (const Case& c : cases) {
    DecodedModel d = kvtest::decode_model(build_plans(c.plans));
    ASSERT_EQ(d.rc, TBX_SUCCESS) << c.name;
    EXPECT_EQ(is_keyword_model_states_sorted(&d.v5()), c.sorted) << c.name;
  }
  // A model without keywords counts as ordered, but the sort has nothing to work on and returns
  // false. A null model gets false from both.
  _TBX_ModelType empty{};
  EXPECT_TRUE(is_keyword_model_states_sorted(&empty.v5));
  EXPECT_FALSE(sort_keyword_model_states(&empty.v5));
  EXPECT_FALSE(is_keyword_model_states_sorted(nullptr));
  EXPECT_FALSE(sort_keyword_model_states(nullptr));
}

// The state total is taken in full width: a model of 32,768 states or more is examined (a total
// read as a signed 16-bit number would be negative and pass every model).
TEST(TbxSort, OrderTestExaminesModelsOf32768StatesOrMore) {
  for (u16 total : {u16{32767}, u16{32768}, u16{40000}}) {
    std::vector<_TBX_KeywordStateTypeV5> states(total);
    // Predecessors are signed 16-bit numbers, so states past 32768 cannot name their direct
    // neighbour and all name 32767, which is still earlier. State 0 names itself, which the order
    // test accepts and which saves building a group.
    for (u32 i = 0; i < total; ++i) states[i].predecessor = static_cast<i16>(i == 0 ? 0 : std::min<u32>(i - 1, 32767));
    kv::le_u16 counts[1], ones[1];
    counts[0] = total;
    ones[0] = 1;
    kv::le_i16 list[1];
    list[0] = 0;
    // Assembled by hand from pointers to the local arrays above, which must outlive both calls.
    _TBX_ModelType m{};
    m.v5.configuration.configuration_number_keywords = 1;
    _TBX_KeywordModelTypeV5& km = m.v5.keyword_model;
    km.keyword_model_number_states_per_keywords = counts;
    km.keyword_model_number_prev_states_per_keywords = ones;
    km.keyword_model_prev_states_per_keywords = list;
    km.keyword_model_states_per_keywords = states.data();
    EXPECT_TRUE(is_keyword_model_states_sorted(&m.v5)) << total;
    // State 100 lies well inside the array, and its new predecessor is 32766 for the smallest
    // total and 32767 for the others. A loop that ran over no states would miss it and still
    // return true.
    states[100].predecessor = static_cast<i16>(total > 32767 ? 32767 : total - 1);  // a later state
    EXPECT_FALSE(is_keyword_model_states_sorted(&m.v5)) << total;
  }
}

TEST(TbxSort, ReordersAKeywordAndRenumbersEveryReference) {
  // Keyword 1 (states 2..5): 2 follows 4, 3 follows {2, 5}, 4 follows 5, 5 is the entry. The
  // order becomes 5, 4, 2, 3; keyword 0 stays.
  KeywordPlan first;
  first.states = {{{}, true}, {{0}, false}};
  first.ends = {1};
  KeywordPlan second;
  // In keyword-local numbers: the group {0, 3} means model states 2 and 5.
  second.states = {{{2}, false}, {{0, 3}, true}, {{3}, false}, {{}, true}};
  second.ends = {1, 2};
  second.checkpoints = {0, 3};
  const std::vector<u8> bytes = build_plans({first, second});
  DecodedModel d = kvtest::decode_model(bytes);
  DecodedModel before = kvtest::decode_model(bytes);
  ASSERT_EQ(d.rc, TBX_SUCCESS);
  EXPECT_FALSE(is_keyword_model_states_sorted(&d.v5()));
  // Only state 5 is free at first. It frees 4, as 3 still waits for 2; then 4 frees 2, and 2 frees
  // 3.
  ASSERT_TRUE(sort_keyword_model_states(&d.v5()));
  EXPECT_TRUE(is_keyword_model_states_sorted(&d.v5()));
  const _TBX_KeywordModelTypeV5& m = d.v5().keyword_model;
  const _TBX_KeywordModelTypeV5& b = before.v5().keyword_model;
  const int old_of_new[] = {0, 1, 5, 4, 2, 3};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(m.keyword_model_states_per_keywords[i].physical_state,
              b.keyword_model_states_per_keywords[old_of_new[i]].physical_state);
  }
  EXPECT_EQ(m.keyword_model_states_per_keywords[3].predecessor, 2);  // old 4 follows old 5
  EXPECT_EQ(preds_of(d.v5(), 5), (std::set<int>{4, 2}));            // old 3 follows old 2 and 5
  // Keyword 0 owns end entry 0. Entries 1 and 2 were states 3 and 4 and become 5 and 3; likewise
  // the checkpoints on 2 and 5 become 4 and 2.
  EXPECT_EQ(m.keyword_model_end_states[1], 5);
  EXPECT_EQ(m.keyword_model_end_states[2], 3);
  EXPECT_EQ(m.keyword_model_checkpoints[0].state, 4);
  EXPECT_EQ(m.keyword_model_checkpoints[1].state, 2);
  expect_same_graph(before.v5(), d.v5());
}

TEST(TbxSort, StatesFreedTogetherKeepTheirOrder) {
  // Two entry states after a state that needs both: 1 and 2 have empty groups, 0 follows both.
  KeywordPlan kp;
  // States 1 and 2 start in the queue in that order, and 0 is freed once both are out, so the
  // result is 1, 2, 0.
  kp.states = {{{1, 2}, true}, {{}, true}, {{}, true}};
  kp.ends = {0};
  DecodedModel d = kvtest::decode_model(build_plans({kp}));
  DecodedModel before = kvtest::decode_model(build_plans({kp}));
  ASSERT_TRUE(sort_keyword_model_states(&d.v5()));
  const auto* s = d.v5().keyword_model.keyword_model_states_per_keywords;
  const auto* b = before.v5().keyword_model.keyword_model_states_per_keywords;
  EXPECT_EQ(s[0].physical_state, b[1].physical_state);
  EXPECT_EQ(s[1].physical_state, b[2].physical_state);
  EXPECT_EQ(s[2].physical_state, b[0].physical_state);
}

// Models the sort refuses, leaving every byte as it was.
TEST(TbxSort, RefusesWithoutChangingTheModel) {
  KeywordPlan a;
  a.states = {{{}, true}, {{0}, false}, {{1}, false}};
  a.ends = {2};
  KeywordPlan b = a;
  b.states[0] = {{2}, false};  // cycle 0 -> 1 -> 2 -> 0
  // Two chains of three: keyword 0 owns states 0 to 2 and keyword 1 owns 3 to 5. In the edits
  // below, index 4 is therefore the middle of the second chain, 1 lies in the other keyword, and 6
  // is the first index past the states.
  const std::vector<u8> base = build_plans({a, a});
  struct Case {
    const char* name;
    std::vector<u8> bytes;
    // Applied to the decoded model; null where the built bytes already hold the condition to be
    // refused.
    void (*edit)(_TBX_ModelTypeV5&);
  };
  const Case cases[] = {
      {"cycle", build_plans({a, b}), nullptr},
      {"self-loop", base, [](_TBX_ModelTypeV5& v) { v.keyword_model.keyword_model_states_per_keywords[4].predecessor = 4; }},
      {"predecessor in another keyword", base,
       [](_TBX_ModelTypeV5& v) { v.keyword_model.keyword_model_states_per_keywords[4].predecessor = 1; }},
      {"predecessor past the states", base,
       [](_TBX_ModelTypeV5& v) { v.keyword_model.keyword_model_states_per_keywords[4].predecessor = 6; }},
      {"end state past the states", base, [](_TBX_ModelTypeV5& v) { v.keyword_model.keyword_model_end_states[1] = 6; }},
      {"group past the list", base,
       [](_TBX_ModelTypeV5& v) {
         // The list has sp entries, so offset sp is the first one behind it and even the group's
         // count would be read from outside.
         const u64 sp = tbx_layout::keyword_model_counts(&v).sp;
         v.keyword_model.keyword_model_states_per_keywords[3].predecessor = static_cast<i16>(-static_cast<int>(sp));
       }},
      {"group count past the list", base,
       [](_TBX_ModelTypeV5& v) {
         // The group of the second chain's entry state starts inside the list, but a count of 5
         // reaches past its end.
         const int g = -v.keyword_model.keyword_model_states_per_keywords[3].predecessor;
         v.keyword_model.keyword_model_prev_states_per_keywords[g] = 5;
       }},
      {"shared non-empty group", build_plans({a, [] {
                                                KeywordPlan k;
                                                k.states = {{{}, true}, {{}, true}, {{0, 1}, true}, {{0, 1}, true}};
                                                k.ends = {3};
                                                return k;
                                              }()}),
       [](_TBX_ModelTypeV5& v) {
         // Keyword 0 has three states, so 5 and 6 are the third and fourth state of the second
         // plan. Their groups already list the same members; after the edit both name one stored
         // group, and only that sharing causes the refusal.
         auto* s = v.keyword_model.keyword_model_states_per_keywords;
         s[6].predecessor = s[5].predecessor.get();
       }},
  };
  for (const Case& c : cases) {
    DecodedModel d = kvtest::decode_model(c.bytes);
    ASSERT_EQ(d.rc, TBX_SUCCESS) << c.name;
    if (c.edit != nullptr) c.edit(d.v5());
    // Taken after the edit, so a difference later on can come only from the sort.
    const std::vector<u8> edited = d.bytes;
    EXPECT_FALSE(sort_keyword_model_states(&d.v5())) << c.name;
    EXPECT_EQ(d.bytes, edited) << c.name;
  }
}

TEST(TbxSort, StatesMayShareAnEmptyGroup) {
  KeywordPlan kp;
  kp.states = {{{1}, false}, {{}, true}, {{}, true}};
  kp.ends = {0};
  DecodedModel d = kvtest::decode_model(build_plans({kp}));
  auto* s = d.v5().keyword_model.keyword_model_states_per_keywords;
  // Sharing is allowed here because an empty group contains no state numbers, so nothing in it can
  // be renumbered twice.
  s[2].predecessor = s[1].predecessor.get();
  ASSERT_TRUE(sort_keyword_model_states(&d.v5()));
  // The order becomes 1, 2, 0. The two entry states now lead and still name the same empty group,
  // while old state 0 sits at 2 and its predecessor, old state 1, is now 0.
  EXPECT_EQ(s[0].predecessor, s[1].predecessor);
  EXPECT_EQ(s[2].predecessor, 0);
}

}  // namespace
