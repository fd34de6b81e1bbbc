/*
 * Checks what merging two models produces, which inputs are refused and what the comparison
 * functions count as equal. Inputs are built as bytes, decoded, merged into a new model, written
 * back and decoded again. The result is then rendered as text keyed by keyword and user name, so
 * that source and merged models can be compared although their indexes differ. Tests of exact
 * placement check the raw index tables instead. Models created by hand must be destroyed before a
 * test ends, because the fixture checks the shared allocation list afterwards.
 */
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KenvarSoundModel.h"
#include "model/edit/tbx_delete.h"
#include "model/edit/tbx_merge.h"
#include "model/edit/tbx_sort.h"
#include "model/keyword/tbx_codec.h"
#include "model/keyword/tbx_layout.h"
#include "model/keyword/tbx_lookup.h"
#include "model/keyword/tbx_memory.h"
#include "support/editable_model.h"
#include "support/model_builder.h"

namespace {

using kvtest::DecodedModel;
using kvtest::entries;
using kvtest::ModelBuilder;
using kvtest::user_gmm;

// Shared fixture of the tests below. It holds no data of its own and adds one check that runs
// after each test body.
class TbxMerge : public ::testing::Test {
 protected:
  // Runs once the locals of the test body are gone, so a model still registered here was created
  // and not destroyed. Whoever calls tbx_model_create must therefore also call tbx_model_destroy,
  // on failing merges too.
  void TearDown() override { EXPECT_EQ(tbx_allocation_list_owner_count(), 0u); }
};

// ---- Reading a model by names, independently of the merge's own comparisons -----------------

std::vector<std::string> names(const char* area, const kv::le_u16* lengths, u64 n) {
  // Names lie back to back in one area, each ended by a zero byte. The string constructor stops at
  // that byte, while the offset moves on by the stored length, which counts it: "bob" has length
  // 4, so the next name starts at offset 4.
  std::vector<std::string> out;
  u64 at = 0;
  for (u64 i = 0; i < n; ++i) {
    out.emplace_back(area + at);
    at += lengths[i];
  }
  return out;
}
std::vector<std::string> keyword_names(const _TBX_ModelTypeV5& v) {
  return names(v.keyword_model.keyword_model_keyword_spells, v.keyword_model.keyword_model_keyword_spell_lengths,
               v.configuration.configuration_number_keywords);
}
std::vector<std::string> user_names(const _TBX_ModelTypeV5& v) {
  return names(v.user_model.user_model_keyword_spells, v.user_model.user_model_keyword_spell_lengths,
               v.configuration.configuration_number_users);
}

std::string keyword_state_content(const _TBX_ModelTypeV5& v, u64 ps) {
  const _TBX_KeywordPhysicalStateTypeV5& s = v.keyword_physical_state;
  // An index past the table gives a marker instead of a read out of bounds, so a bad reference in
  // a merged model shows up as a text mismatch.
  if (ps >= s.num_keyword_physical_states) return "<bad state>";
  // The per-state entries are used as Gaussian counts, despite the field's name: the sum of the
  // entries before ps is the state's first Gaussian, and its own entry says how many follow.
  u64 first = tbx_layout::sum_u32(s.keyword_physical_state_gauss_offset, ps);
  // Rows are stored with their length rounded up to a multiple of 4, but d values are printed.
  // With d = 39 the rows are 40 values apart and the last value of each is left out of the text.
  const u64 d = s.num_keyword_physical_states_dimension, pad = tbx_layout::align4(d);
  std::ostringstream o;
  o << "[";
  for (u64 g = first; g < first + s.keyword_physical_state_gauss_offset[ps]; ++g) {
    for (u64 i = 0; i < d; ++i) o << s.keyword_physical_state_inner_product_params[g * pad + i] << ",";
  }
  o << "]";
  return o.str();
}

std::string gmm_content(const _TBX_ModelTypeV5& v, u64 state) {
  // The state is rendered by weights, means and inverse variances and not by its index, so a copy
  // at another index gives the same text.
  const kvtest::UserGmm g = user_gmm(v, static_cast<u32>(state));
  std::ostringstream o;
  for (i32 w : g.weights) o << w << ",";
  for (i16 m : g.means) o << m << ",";
  for (i16 m : g.invvar) o << m << ",";
  return o.str();
}

// Everything that belongs to keyword k, with state indexes relative to its block and physical
// states by their content.
std::string keyword_content(const _TBX_ModelTypeV5& v, u64 k) {
  const _TBX_KeywordModelTypeV5& m = v.keyword_model;
  const u64 K = v.configuration.configuration_number_keywords, U = v.configuration.configuration_number_users;
  const u64 lk = v.configuration.configuration_number_keyword_sensitivity_levels;
  // The arrays of all keywords are concatenated, so the counts of the keywords before k add up to
  // where its own block starts. With 4 and 5 states in the first two keywords, the block of
  // keyword 2 starts at state 9. End states and checkpoints work the same way with their own
  // counts.
  const i64 s = static_cast<i64>(tbx_layout::sum_u16(m.keyword_model_number_states_per_keywords, k));
  const u64 e = tbx_layout::sum_u16(m.keyword_model_number_end_states_per_keywords, k);
  const u64 c = tbx_layout::sum_u16(m.keyword_model_number_checkpoint_per_keywords, k);
  std::ostringstream o;
  // The user-defined flags are one bit per keyword, with keyword k at bit k, so a flag has to move
  // when its keyword gets another index.
  o << keyword_names(v)[k] << " udk" << ((m.keyword_model_user_defined_keyword_bit_flags >> k) & 1)
    << " len" << m.keyword_model_minimum_decision_lengths[k] << "-" << m.keyword_model_maximum_decision_lengths[k]
    << " loc" << m.keyword_model_locale_id_per_keywords[k] << " rej" << m.keyword_model_rejection_confidence_thresholds[k]
    << "/" << m.keyword_model_rejection_filler_thresholds[k] << "/" << m.keyword_model_rejection_window_size[k]
    << " thr";
  // Each keyword owns lk consecutive thresholds, so those of keyword k start at k * lk.
  for (u64 l = 0; l < lk; ++l) o << m.keyword_model_keyword_thresholds[k * lk + l] << ",";
  o << " states";
  for (i64 t = 0; t < m.keyword_model_number_states_per_keywords[k]; ++t) {
    const _TBX_KeywordStateTypeV5& r = m.keyword_model_states_per_keywords[s + t];
    o << " {" << keyword_state_content(v, r.physical_state) << " d" << int{r.minimum_duration} << ".."
      << int{r.maximum_duration} << " scores";
    // One score is stored for each allowed duration, both ends included: 2 to 4 gives 3 scores.
    // The sign of the minimum duration is a separate mark, so its absolute value is taken here,
    // while the signed value is printed above to keep the mark in the comparison.
    const int n_scores = r.maximum_duration - std::abs(int{r.minimum_duration}) + 1;
    for (int q = 0; q < n_scores; ++q) o << m.keyword_model_duration_scores[r.first_duration_score + q] << ",";
    // A value of zero or more is the state index of a single predecessor. A negative value is the
    // negated position of a group in the shared predecessor table, where the member count comes
    // first and the members follow: -5 means the count is at 5 and the first member at 6.
    const i64 p = r.predecessor;
    if (p >= 0) {
      // Subtracting the start of the block makes the index relative, so a keyword gives the same
      // text wherever the merge places it.
      o << " after " << p - s;
    } else {
      o << " after group";
      for (int q = 1; q <= m.keyword_model_prev_states_per_keywords[-p]; ++q) {
        o << " " << m.keyword_model_prev_states_per_keywords[-p + q] - s;
      }
    }
    o << "}";
  }
  o << " ends";
  for (u64 t = 0; t < m.keyword_model_number_end_states_per_keywords[k]; ++t) o << " " << m.keyword_model_end_states[e + t] - s;
  o << " checkpoints";
  for (u64 t = 0; t < m.keyword_model_number_checkpoint_per_keywords[k]; ++t) {
    const _TBX_CheckpointTypeV5& cp = m.keyword_model_checkpoints[c + t];
    o << " " << cp.state - s << ":";
    // The carried bytes are printed as numbers, since a u8 sent to the stream directly would come
    // out as a character.
    for (u8 b : cp.carried) o << int{b} << ".";
  }
  o << " filler " << keyword_state_content(v, m.keyword_model_number_physical_states_index_for_filler[k]);
  o << " end";
  // The record is printed byte by byte, so a difference in any of its 8 bytes changes the text.
  for (u64 b = 0; b < 8; ++b) o << int{reinterpret_cast<const u8*>(&m.keyword_model_keyword_ends_per_keywords[k])[b]} << ".";
  o << " seed";
  for (int w = 0; w < 8; ++w) o << m.keyword_model_user_threshold_seeds_per_keywords[k].words[w] << ",";
  // The impostor table has one row of K entries per user and then one more row for the UBMs, so
  // the UBM entry of keyword k is at U * K + k. Zero there means that the keyword has none, and
  // the text then has no "ubm" part.
  const kv::le_u16* imp = v.user_model.user_model_num_impostor_state_per_keyword;
  if (imp[U * K + k] != 0) {
    // The state indexes are stored densely, for the set entries of the table alone. The number of
    // set entries before this one is therefore its position in that array.
    const u64 r = tbx_lookup::count_set(imp, U * K + k);
    o << " ubm " << gmm_content(v, v.user_model.user_model_user_physical_state_index_per_impostor[r]);
  }
  return o.str();
}

// The pair's data, or "" when it is not active.
std::string pair_content(const _TBX_ModelTypeV5& v, u64 k, u64 u) {
  const u64 K = v.configuration.configuration_number_keywords;
  const kv::le_u16* assoc = v.user_model.user_model_num_user_state_per_keyword;
  if (assoc[u * K + k] == 0) return "";
  // The same rank gives the pair's position in the user states, impostor states, counters and
  // thresholds. This holds because the pair entries come before the UBM row, so the UBMs do not
  // shift them.
  const u64 a = tbx_lookup::count_set(assoc, u * K + k);
  const u64 lu = v.configuration.configuration_number_user_sensitivity_levels;
  std::ostringstream o;
  o << "user " << gmm_content(v, v.user_model.user_model_user_physical_state_index_per_user[a]) << " impostor "
    << gmm_content(v, v.user_model.user_model_user_physical_state_index_per_impostor[a]) << " counter "
    << v.user_model.user_model_update_counters[a] << " thr";
  // Each active pair owns lu consecutive thresholds, counted by its rank a and not by its place in
  // the user-by-keyword table.
  for (u64 l = 0; l < lu; ++l) o << v.user_model.user_model_thresholds[a * lu + l] << ",";
  return o.str();
}

using Contents = std::map<std::string, std::string>;
Contents keywords_of(const _TBX_ModelTypeV5& v) {
  // Keyed by name, so two models with the same keywords in another order compare equal; order is
  // checked separately through keyword_names. If a name occurred twice, the later keyword would
  // replace the earlier one here.
  Contents out;
  const std::vector<std::string> kn = keyword_names(v);
  for (u64 k = 0; k < kn.size(); ++k) out[kn[k]] = keyword_content(v, k);
  return out;
}
Contents pairs_of(const _TBX_ModelTypeV5& v) {
  Contents out;
  const std::vector<std::string> kn = keyword_names(v), un = user_names(v);
  for (u64 u = 0; u < un.size(); ++u) {
    for (u64 k = 0; k < kn.size(); ++k) {
      const std::string p = pair_content(v, k, u);
      // Inactive pairs get no entry, so comparing two of these maps also checks which pairs are
      // active, not just the data of the active ones.
      if (!p.empty()) out[kn[k] + "/" + un[u]] = p;
    }
  }
  return out;
}

// ---- Running a merge ---------------------------------------------------------------------------

struct MergeResult {
  u32 rc = 0;
  // Stays empty when the merge fails. Callers check rc before they decode it.
  std::vector<u8> bytes;  // the written result (success only)
};

// Merges a and b (decoded from their bytes) into a new model; checks that neither input changed.
MergeResult merge(const std::vector<u8>& a, const std::vector<u8>& b) {
  // Both inputs are decoded from their own copies of the bytes, so a and b stay available as the
  // reference for the checks at the end.
  DecodedModel ma = kvtest::decode_model(a), mb = kvtest::decode_model(b);
  EXPECT_EQ(ma.rc, TBX_SUCCESS);
  EXPECT_EQ(mb.rc, TBX_SUCCESS);
  // Copies the structs themselves, which covers counts, scalars and pointers but not the arrays
  // behind the pointers. The comparison of the byte buffers below complements it.
  const _TBX_ModelType before_a = *ma.model, before_b = *mb.model;
  _TBX_ModelType* c = tbx_model_create(5);
  MergeResult r;
  r.rc = tbx_model_merger(ma.model.get(), mb.model.get(), c);
  // The result has to be written before c is destroyed, since the writer reads from c.
  if (r.rc == TBX_SUCCESS) r.bytes = kvtest::write_decoded(c);
  tbx_model_destroy(c);
  // The inputs are compared after c is destroyed, so a destroy that changed an input through
  // something shared with c would be noticed too.
  EXPECT_EQ(ma.bytes, a);
  EXPECT_EQ(mb.bytes, b);
  EXPECT_EQ(std::memcmp(&before_a, ma.model.get(), sizeof before_a), 0);
  EXPECT_EQ(std::memcmp(&before_b, mb.model.get(), sizeof before_b), 0);
  return r;
}

// The merge of a and b holds the union of keywords, users and pairs, each as in its source.
void expect_union(const std::vector<u8>& a, const std::vector<u8>& b) {
  const MergeResult r = merge(a, b);
  // ASSERT leaves this helper and not the calling test, so a caller goes on with its next pair of
  // models after a failure.
  ASSERT_EQ(r.rc, TBX_SUCCESS);
  DecodedModel c = kvtest::decode_model(r.bytes), da = kvtest::decode_model(a), db = kvtest::decode_model(b);
  ASSERT_EQ(c.rc, TBX_SUCCESS);
  // Decoding the result and writing it again has to give the same bytes, which shows that the
  // merged model survives a round trip.
  EXPECT_EQ(kvtest::write_decoded(c.model.get()), r.bytes);

  // The expected order is that of the first model, followed by the names that are new in the
  // second, in the second's order. For model_a and model_b the users become alice, bob, dave,
  // erin: bob is in both and keeps his place.
  std::vector<std::string> want_keywords = keyword_names(da.v5()), want_users = user_names(da.v5());
  for (const std::string& k : keyword_names(db.v5())) {
    if (!keywords_of(da.v5()).count(k)) want_keywords.push_back(k);
  }
  for (const std::string& u : user_names(db.v5())) {
    if (std::find(want_users.begin(), want_users.end(), u) == want_users.end()) want_users.push_back(u);
  }
  EXPECT_EQ(keyword_names(c.v5()), want_keywords);
  EXPECT_EQ(user_names(c.v5()), want_users);

  // Starts from the second model's entries and lets the first overwrite them, so for a name in
  // both the first model's content is expected.
  Contents want_kw = keywords_of(db.v5()), want_pairs = pairs_of(db.v5());
  for (const auto& [name, content] : keywords_of(da.v5())) want_kw[name] = content;
  for (const auto& [name, content] : pairs_of(da.v5())) want_pairs[name] = content;
  EXPECT_EQ(keywords_of(c.v5()), want_kw);
  EXPECT_EQ(pairs_of(c.v5()), want_pairs);
  EXPECT_TRUE(is_keyword_model_states_sorted(&c.v5()));
}

// ---- Fixtures ----------------------------------------------------------------------------------

// hey (UBM), lights on (group, checkpoints, two end states, user-defined); alice: hey; bob: both.
std::vector<u8> model_a() {
  // Has three active pairs: alice with hey, bob with hey, and bob with lights on. Its keywords
  // have 4 and 5 states. The index checks further down depend on these numbers, so a change here
  // moves them.
  ModelBuilder b;
  b.keyword("hey").states(4).durations(2, 4).checkpoint(1);
  b.keyword("lights on").states(5).predecessors(3, {1, 2}).end_states({3, 4}).checkpoint(2).checkpoint(4).user_defined();
  b.user("alice").active("hey");
  b.user("bob").active_all();
  return b.build();
}

// hello (states sharing physical states, filler sharing one, user-defined, own rejection), yo
// (no UBM); bob: hello; dave: both; erin: none.
std::vector<u8> model_b() {
  // Has three users and two keywords, so its UBM row starts at entry 6 of the impostor table. The
  // user bob is also in the first model, which makes the merge join a user by name, and erin shows
  // that a user without pairs is kept.
  ModelBuilder b;
  b.seed(999);
  b.keyword("hello").states(4).physical_state(2, 0).physical_state(3, 1).filler(0).predecessors(2, {0, 1})
      .end_states({2, 3}).checkpoint(3).user_defined().rejection(1234, -55, 9).locale(0x0407);
  b.keyword("yo").states(2).ubm(false).decision_lengths(5, 50);
  b.user("bob").active("hello");
  b.user("dave").active_all();
  b.user("erin");
  return b.build();
}

TEST_F(TbxMerge, UnionOfKeywordsUsersAndPairs) {
  // Both directions are run because the first model keeps its order and the second is appended, so
  // the two calls append different data.
  expect_union(model_a(), model_b());
  expect_union(model_b(), model_a());
  // Generic models and a model with users.
  const std::vector<u8> generic = ModelBuilder().keyword("x").states(2).keyword("zz").build();
  // A model without users is tried on either side: once the users all come from the second model,
  // once all from the first.
  expect_union(generic, model_b());
  expect_union(model_a(), generic);
}

// Looks at the raw indexes, because the text comparison shows physical states by content and would
// not notice extra copies.
TEST_F(TbxMerge, AppendedKeywordCopiesEachPhysicalStateOnce) {
  const MergeResult r = merge(model_a(), model_b());
  ASSERT_EQ(r.rc, TBX_SUCCESS);
  DecodedModel a = kvtest::decode_model(model_a()), b = kvtest::decode_model(model_b());
  DecodedModel c = kvtest::decode_model(r.bytes);
  // hello's states use physical states 0 and 1 (twice each) and its filler reuses 0: two copies
  // for the states, one more for the filler; yo has two states and a filler of its own.
  const u16 nk_a = a.v5().keyword_physical_state.num_keyword_physical_states;
  EXPECT_EQ(c.v5().keyword_physical_state.num_keyword_physical_states, nk_a + 3 + 3);
  const auto* st = c.v5().keyword_model.keyword_model_states_per_keywords;
  // The merged keywords are hey, lights on, hello, yo, so hello is number 2 and its first state is
  // at 4 + 5 = 9.
  const u64 s = tbx_layout::sum_u16(c.v5().keyword_model.keyword_model_number_states_per_keywords, 2);
  EXPECT_EQ(st[s].physical_state, nk_a);
  EXPECT_EQ(st[s + 1].physical_state, nk_a + 1);
  EXPECT_EQ(st[s + 2].physical_state, nk_a);
  EXPECT_EQ(st[s + 3].physical_state, nk_a + 1);
  EXPECT_EQ(c.v5().keyword_model.keyword_model_number_physical_states_index_for_filler[2], nk_a + 2);
  // User-defined flags: lights on (1) stays, hello (2) keeps its flag at its new index.
  EXPECT_EQ(c.v5().keyword_model.keyword_model_user_defined_keyword_bit_flags, 0b110u);
  // hello's UBM is appended: the last user state, the last per-impostor entry.
  const _TBX_ModelTypeV5& cv = c.v5();
  const u64 i_count = tbx_layout::user_model_counts(&cv).i;
  // Per-impostor entries of the UBM row come last and follow keyword order. The last keyword, yo,
  // has no UBM, so the final entry is hello's.
  const u16 last = cv.user_model.user_model_user_physical_state_index_per_impostor[i_count - 1];
  const u64 ubm_b = b.v5().user_model.user_model_user_physical_state_index_per_impostor
                        [tbx_lookup::count_set(b.v5().user_model.user_model_num_impostor_state_per_keyword, 3 * 2)];
  EXPECT_EQ(gmm_content(cv, last), gmm_content(b.v5(), ubm_b));
  // With 4 users and 4 keywords the UBM row is entries 16 to 19 of the impostor table: set for
  // hey, lights on and hello, zero for yo.
  EXPECT_EQ(entries(cv.user_model.user_model_num_impostor_state_per_keyword + cv.configuration.configuration_number_users * 4, 4),
            (std::vector<u16>{1, 1, 1, 0}));
}

// hey, yo; alice: both. The same keywords (equal data), with bob on both.
TEST_F(TbxMerge, EqualKeywordsAreKeptOnceAndTheirPairsJoin) {
  // Both models get the same keywords from the same builder calls and differ in the user's name,
  // so the merge has to find the keywords equal and add the second user's pairs to them.
  auto build = [](const char* user) {
    ModelBuilder b;
    b.keyword("hey").states(3);
    b.keyword("yo").states(2);
    b.user(user).active_all();
    return b.build();
  };
  const std::vector<u8> a = build("alice"), b = build("bob");
  expect_union(a, b);
  const MergeResult r = merge(a, b);
  DecodedModel c = kvtest::decode_model(r.bytes);
  const _TBX_ModelTypeV5& v = c.v5();
  EXPECT_EQ(keyword_names(v), (std::vector<std::string>{"hey", "yo"}));
  // A's states: pairs 0 (hey) and 1 (yo), impostors 2 and 3, UBMs 4 (hey) and 5 (yo). bob's hey
  // states go right after the ones that hey uses (0, 2, 4): 5 and 6, and yo's UBM moves to 7;
  // bob's yo states then come after everything: 8 and 9.
  EXPECT_EQ(entries(v.user_model.user_model_user_physical_state_index_per_user, 4), (std::vector<u16>{0, 1, 5, 8}));
  EXPECT_EQ(entries(v.user_model.user_model_user_physical_state_index_per_impostor, 6),
            (std::vector<u16>{2, 3, 6, 9, 4, 7}));
  // Six states come from the first model and four from bob's two pairs, a user and an impostor
  // state each. The second model's UBMs add nothing, since the keywords they belong to are already
  // there.
  EXPECT_EQ(v.user_physical_state.num_user_physical_states, 10);
}

// Merges of (a, b) with their expected result code.
struct MergeCase {
  // Added to the failure message, since the cases share a single EXPECT line.
  const char* name;
  std::vector<u8> a, b;
  u32 rc;
};
// Taking the array by reference lets the compiler derive N, so a case can be added to a table
// without updating a count.
template <size_t N>
void expect_codes(const MergeCase (&cases)[N]) {
  for (const MergeCase& c : cases) EXPECT_EQ(merge(c.a, c.b).rc, c.rc) << c.name;
}

// Merges that must succeed, for building fixtures.
std::vector<u8> merged(const std::vector<u8>& a, const std::vector<u8>& b) {
  // A failed merge is recorded but does not stop the caller, which then gets an empty vector.
  const MergeResult r = merge(a, b);
  EXPECT_EQ(r.rc, TBX_SUCCESS);
  return r.bytes;
}

TEST_F(TbxMerge, EdgeCasesOfTheResult) {
  // Built with the same defaults as the "hey" models in the table, so their keyword data is equal
  // and the cases differ in their users and pairs alone.
  const std::vector<u8> hey = ModelBuilder().keyword("hey").build();
  const std::vector<u8> users = kvtest::sample_models()[2].bytes;  // hey, hello; alice, bob, carol
  ModelBuilder other_states;
  other_states.keyword("hey").states(4);
  ModelBuilder other_thresholds;
  other_thresholds.keyword("hey").thresholds({7, 8});
  // yo, then a hey equal to the first model's, then zed.
  const std::vector<u8> shared_then_more =
      merged(merged(ModelBuilder().keyword("yo").build(), hey), ModelBuilder().keyword("zed").states(2).build());
  // A shared keyword decides the result of the whole call: yo and zed in the first case are new,
  // yet the expected code is TBX_NOTHING_TO_MERGE. Pairs on one side of a shared keyword give the
  // same code; the test above, where both sides have pairs for it, succeeds.
  const MergeCase cases[] = {
      {"generic models sharing a keyword", hey, shared_then_more, TBX_NOTHING_TO_MERGE},
      {"a generic model with itself", hey, hey, TBX_NOTHING_TO_MERGE},
      {"a model whose first keyword has a pair, with itself", users, users, TBX_PAIR_ACTIVE},
      {"same name, other states", hey, other_states.build(), TBX_MERGE_CONFLICT},
      {"same name, other thresholds", hey, other_thresholds.build(), TBX_MERGE_CONFLICT},
      // A pair that both models have is refused at the keyword, even when it is equal.
      {"equal keyword, equal pair", ModelBuilder().keyword("hey").user("al").active("hey").build(),
       ModelBuilder().keyword("hey").user("al").active("hey").build(), TBX_PAIR_ACTIVE},
      // A shared keyword with pairs on one side only.
      {"shared keyword, pairs only in the second",
       hey, ModelBuilder().keyword("hey").user("al").active("hey").build(), TBX_NOTHING_TO_MERGE},
      {"shared keyword, pairs only in the first",
       ModelBuilder().keyword("hey").user("al").active("hey").build(), hey, TBX_NOTHING_TO_MERGE},
  };
  expect_codes(cases);
}

// One keyword, and copies of it with one part changed: each part the comparison covers gives 18,
// the parts it leaves out keep the keywords equal (19: nothing to merge between generic models).
TEST_F(TbxMerge, KeywordComparisonCoversEachPart) {
  ModelBuilder builder;
  builder.keyword("hey").states(4).predecessors(2, {0, 1}).predecessor(3, 2).checkpoint(1).end_states({2, 3});
  // The edits are made on the flat form, whose arrays can be changed one field at a time and then
  // written out, which allows combinations that the builder has no call for.
  const kvtest::FlatModel base = builder.flat();
  const std::vector<u8> a = kvtest::write_model(base);
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing; an edit
    // works just on the model passed to it.
    void (*edit)(kvtest::FlatModel&);
    u32 rc;
  };
  // Parameter rows are 80 values long with two per physical state, so a state takes 160. Index 2 *
  // 80 + 3 is in the first row of state 1, and 80 + 3 is in the second row of state 0, a part that
  // the comparison leaves out. In the group case, + 2 skips the count and the first member and so
  // changes the second member.
  const Case cases[] = {
      {"nothing", [](kvtest::FlatModel&) {}, TBX_NOTHING_TO_MERGE},
      {"user-defined flag", [](kvtest::FlatModel& f) { f.user_defined_flags = 1; }, TBX_MERGE_CONFLICT},
      {"minimum length", [](kvtest::FlatModel& f) { f.min_lengths[0] += 1; }, TBX_MERGE_CONFLICT},
      {"maximum length", [](kvtest::FlatModel& f) { f.max_lengths[0] += 1; }, TBX_MERGE_CONFLICT},
      {"locale", [](kvtest::FlatModel& f) { f.locales[0] += 1; }, TBX_MERGE_CONFLICT},
      {"threshold", [](kvtest::FlatModel& f) { f.keyword_thresholds[99] += 1; }, TBX_MERGE_CONFLICT},
      {"rejection threshold", [](kvtest::FlatModel& f) { f.rejection_confidence[0] += 1; }, TBX_MERGE_CONFLICT},
      {"physical state row", [](kvtest::FlatModel& f) { f.keyword_params[2 * 80 + 3] += 1; }, TBX_MERGE_CONFLICT},
      {"second Gaussian", [](kvtest::FlatModel& f) { f.keyword_params[80 + 3] += 1; }, TBX_NOTHING_TO_MERGE},
      {"entry mark", [](kvtest::FlatModel& f) { f.states[1].minimum_duration = static_cast<i8>(-f.states[1].minimum_duration); },
       TBX_MERGE_CONFLICT},
      {"maximum duration, same score count", [](kvtest::FlatModel& f) {
         // Both bounds move up by one, so the number of scores stays the same for a positive
         // minimum: 2 to 4 and 3 to 5 both have 3. The change is then seen in the durations
         // themselves and the score table keeps its size.
         f.states[1].minimum_duration = static_cast<i8>(f.states[1].minimum_duration + 1);
         f.states[1].maximum_duration = static_cast<u8>(f.states[1].maximum_duration + 1);
       }, TBX_MERGE_CONFLICT},
      {"first duration score", [](kvtest::FlatModel& f) { f.duration_scores[f.states[2].first_duration_score] += 1; },
       TBX_MERGE_CONFLICT},
      {"later duration score", [](kvtest::FlatModel& f) { f.duration_scores[f.states[2].first_duration_score + 1] += 1; },
       TBX_NOTHING_TO_MERGE},
      {"single predecessor", [](kvtest::FlatModel& f) { f.states[3].predecessor = 1; }, TBX_MERGE_CONFLICT},
      {"group member", [](kvtest::FlatModel& f) { f.prev_states[static_cast<size_t>(-f.states[2].predecessor) + 2] = 2; },
       TBX_NOTHING_TO_MERGE},
      {"end state", [](kvtest::FlatModel& f) { f.end_states[0] = 1; }, TBX_MERGE_CONFLICT},
      {"checkpoint state", [](kvtest::FlatModel& f) { f.checkpoints[0].state = 2; }, TBX_MERGE_CONFLICT},
      {"checkpoint field 1", [](kvtest::FlatModel& f) { f.checkpoints[0].carried[0] ^= 1; }, TBX_MERGE_CONFLICT},
      {"checkpoint field 5", [](kvtest::FlatModel& f) { f.checkpoints[0].carried[9] ^= 1; }, TBX_MERGE_CONFLICT},
      {"checkpoint fields 6 and 7", [](kvtest::FlatModel& f) { f.checkpoints[0].carried[10] ^= 1; f.checkpoints[0].carried[13] ^= 1; },
       TBX_NOTHING_TO_MERGE},
      {"filler threshold", [](kvtest::FlatModel& f) { f.rejection_filler[0] += 1; }, TBX_MERGE_CONFLICT},
      {"filler state row", [](kvtest::FlatModel& f) { f.keyword_params[static_cast<size_t>(f.filler_states[0]) * 160] += 1; },
       TBX_MERGE_CONFLICT},
      {"keyword end", [](kvtest::FlatModel& f) { f.keyword_ends[0].window = 7; }, TBX_MERGE_CONFLICT},
      {"seed", [](kvtest::FlatModel& f) { f.seeds[0].words[7] = 5; }, TBX_MERGE_CONFLICT},
      {"rejection window", [](kvtest::FlatModel& f) { f.rejection_window[0] += 1; }, TBX_MERGE_CONFLICT},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh copy of the base, so edits do not add up.
    kvtest::FlatModel f = base;
    c.edit(f);
    EXPECT_EQ(merge(a, kvtest::write_model(f)).rc, c.rc) << c.name;
  }
  // Row padding counts too (the writer writes it as zero: it is set in the bytes).
  DecodedModel padded = kvtest::decode_model(a);
  // The decoded rows point into the model's own byte buffer, so subtracting the start of the
  // buffer gives their offset in the file, which is equally valid in the copy b.
  const auto* rows =
      reinterpret_cast<const u8*>(padded.v5().keyword_physical_state.keyword_physical_state_inner_product_params);
  std::vector<u8> b = a;
  // Values take 2 bytes, so 2 * 79 is the low byte of the 80th value of the first row, which is
  // its padding.
  b[static_cast<size_t>(rows - padded.bytes.data()) + 2 * 79] = 1;
  EXPECT_EQ(merge(a, b).rc, TBX_MERGE_CONFLICT) << "row padding";
}

// A second model naming one user twice: its second pair meets the first in C.
TEST_F(TbxMerge, PairPresentTwiceIsKeptOnceWhenEqual) {
  ModelBuilder bb;
  bb.keyword("yo");
  bb.user("bob").active("yo");
  bb.user("bob2").active("yo");
  // Two users with different names are built first and renamed in the flat form, which puts the
  // same name in the model twice.
  kvtest::FlatModel f = bb.flat();
  f.user_spells = {'b', 'o', 'b', '\0', 'b', 'o', 'b', '\0'};  // both users named "bob"
  f.user_spell_lengths = {4, 4};
  // Lengths and total have to match the new names: "bob2" took 5 bytes with its zero byte, so the
  // area shrinks from 9 to 8.
  f.user_spells_bytes = 8;
  const std::vector<u8> different = kvtest::write_model(f);
  // The same, with the second pair on the first pair's GMMs and data.
  f.per_user_states[1] = f.per_user_states[0];
  // With one keyword, pair 1 is the second user's. Once both its user and its impostor state are
  // those of pair 0, the two pairs are equal.
  f.per_impostor_states[1] = f.per_impostor_states[0];
  const std::vector<u8> equal = kvtest::write_model(f);
  const std::vector<u8> a = ModelBuilder().keyword("hey").build();
  // The first bob adds the pair to C, and the second is matched to him by name. With other data,
  // the second pair conflicts with the one already there; with equal data it is skipped.
  EXPECT_EQ(merge(a, different).rc, TBX_PAIR_ACTIVE);
  const MergeResult r = merge(a, equal);
  ASSERT_EQ(r.rc, TBX_SUCCESS);
  DecodedModel c = kvtest::decode_model(r.bytes);
  EXPECT_EQ(user_names(c.v5()), (std::vector<std::string>{"bob"}));
  EXPECT_EQ(c.v5().configuration.configuration_number_active_user_models, 1);
}

TEST_F(TbxMerge, Refusals) {
  const std::vector<u8> a = model_a();
  const std::vector<u8> ensemble = kvtest::sample_models()[3].bytes;
  ModelBuilder kind;
  kind.feature_kind(0x11).keyword("new");
  ModelBuilder dims;
  dims.keyword_gaussians(2, 40).keyword("new");
  // Gives each flat case its own model to change. The keyword is new to the first model, so the
  // refusal comes from the changed field and not from a shared keyword.
  auto flat_new = [] {
    ModelBuilder b;
    b.keyword("new");
    return b.flat();
  };
  kvtest::FlatModel forgetting = flat_new();
  // One step away from the default is enough: the setting has to be equal in both models.
  forgetting.configuration.configuration_forgetting_factor += 1;
  kvtest::FlatModel unit = flat_new();
  unit.checkpoint_unit += 1;
  // A state naming the physical state one past the last (the decoder lets it pass).
  kvtest::FlatModel past = flat_new();
  past.states[1].physical_state = past.nk;
  const MergeCase cases[] = {
      {"ensemble second", a, ensemble, TBX_BAD_MODEL},
      {"ensemble first", ensemble, a, TBX_BAD_MODEL},
      {"feature kind", a, kind.build(), TBX_FAILURE},
      {"keyword dimension", a, dims.build(), TBX_FAILURE},
      {"forgetting factor", a, kvtest::write_model(forgetting), TBX_FAILURE},
      {"checkpoint unit", a, kvtest::write_model(unit), TBX_FAILURE},
      {"physical state past the last", a, kvtest::write_model(past), TBX_BAD_MODEL},
  };
  expect_codes(cases);

  // User-state dimensions that differ: the pair's GMMs are not copied.
  ModelBuilder bb;
  // The keyword itself can be merged, as its dimensions match. The mismatch is in the Gaussians of
  // zed's pair, which have dimension 12.
  bb.keyword("yo");
  bb.user("zed").active("yo");
  bb.user_gaussians(2, 12);
  EXPECT_EQ(merge(ModelBuilder().keyword("hey").user("al").active("hey").build(), bb.build()).rc, TBX_FAILURE);

  // Versions.
  DecodedModel da = kvtest::decode_model(a);
  // All zero apart from the version, which is enough because these calls have to return on the
  // version alone.
  _TBX_ModelType v4{};
  v4.global_header_model_version = 4;
  _TBX_ModelType* c = tbx_model_create(5);
  EXPECT_EQ(tbx_model_merger(da.model.get(), &v4, c), TBX_FAILURE);
  EXPECT_EQ(tbx_model_merger(&v4, &v4, c), TBX_FAILURE);
  // The headers are merged before the call fails, so c now carries version 4. It is set back to 5
  // before the ensemble case below.
  EXPECT_EQ(c->global_header_model_version, 4u);
  EXPECT_EQ(tbx_model_merger(nullptr, da.model.get(), c), TBX_NULL_ARGUMENT);
  EXPECT_EQ(tbx_model_merger_v5(da.model.get(), &v4, c), TBX_WRONG_VERSION);
  // An ensemble input is refused before C is touched.
  c->global_header_model_version = 5;
  DecodedModel de = kvtest::decode_model(ensemble);
  EXPECT_EQ(tbx_model_merger_v5(da.model.get(), de.model.get(), c), TBX_BAD_MODEL);
  // An untouched target still has no keywords and owns no blocks.
  EXPECT_EQ(c->v5.configuration.configuration_number_keywords, 0);
  EXPECT_EQ(tbx_allocation_list_block_count(&c->v5), 0u);
  tbx_model_destroy(c);

  // The first two fields differ between the headers and the merge still succeeds, so the version
  // is what has to agree.
  _TBX_GlobalHeaderType h1{1, 2, 5}, h2{3, 4, 5}, h3{};
  EXPECT_EQ(tbx_model_global_header_merger(&h1, &h2, &h3), TBX_SUCCESS);
  EXPECT_EQ(h3.global_header_model_version, 5u);
  h2.global_header_model_version = 4;
  EXPECT_EQ(tbx_model_global_header_merger(&h1, &h2, &h3), TBX_FAILURE);
}

// Two valid models whose merge the format cannot hold are refused before C is touched (9, and
// 23 through the model object): duration-score indices that reach 16384, a body past 1,000,000
// bytes, an end state past the merged states.
TEST_F(TbxMerge, ResultsTheFormatCannotHoldAreRefused) {
  // Durations 1 to 100 give 100 scores per state. The first model has 100 states and so 10000
  // scores. With 70 more states the last one starts at 10000 + 6900 = 16900, past the limit; with
  // 60 the last score is at 15999, which still fits.
  auto scores = [](const char* name, int states) {
    ModelBuilder b;
    b.keyword(name).states(states).durations(1, 100);  // 100 duration scores per state
    return b.build();
  };
  // The size is about 2 * 160 bytes per Gaussian: 1900 give 608,000 bytes and 1600 give 512,000.
  // Each model fits by itself, while the two together pass 1,000,000.
  auto big = [](const char* name, int gaussians) {
    ModelBuilder b;
    b.keyword(name).states(1);
    b.keyword_gaussians(gaussians, 79);  // 160 bytes per Gaussian, two physical states
    return b.build();
  };
  kvtest::FlatModel past_end = [] {
    ModelBuilder b;
    b.keyword("x").keyword("y");
    return b.flat();
  }();
  // The reader accepts this index, as the readFrom checks below require. In the merge, B's states
  // follow those of hey, so the moved index equals the total number of merged states, one past the
  // last.
  past_end.end_states[0] = static_cast<u16>(past_end.states.size());  // one past B's last state
  const std::vector<u8> scores_a = scores("a", 100), big_a = big("a", 1900), big_b = big("b", 1600);
  // Guards for the fixture: if an input were too large by itself, the case would no longer test
  // the merged size.
  ASSERT_LT(big_a.size(), 1000000u);
  ASSERT_LT(big_b.size(), 1000000u);
  ASSERT_GT(big_a.size() + big_b.size(), 1000000u);
  const MergeCase cases[] = {
      {"duration-score index 16384 or more", scores_a, scores("b", 70), TBX_BAD_MODEL},
      {"duration-score indexes below 16384", scores_a, scores("b", 60), TBX_SUCCESS},
      {"body past 1,000,000 bytes", big_a, big_b, TBX_BAD_MODEL},
      {"end state past the merged states", ModelBuilder().keyword("hey").build(), kvtest::write_model(past_end),
       TBX_BAD_MODEL},
  };
  for (const MergeCase& c : cases) {
    // Names the case in failures from this loop, including those of the checks that have no
    // message of their own.
    SCOPED_TRACE(c.name);
    DecodedModel da = kvtest::decode_model(c.a), db = kvtest::decode_model(c.b);
    _TBX_ModelType* merged = tbx_model_create(5);
    EXPECT_EQ(tbx_model_merger_v5(da.model.get(), db.model.get(), merged), c.rc);
    if (c.rc != TBX_SUCCESS) {
      EXPECT_EQ(tbx_allocation_list_block_count(&merged->v5), 0u);  // nothing installed
    } else {
      // A success has to be readable as well: the accepted result is written and decoded again.
      EXPECT_EQ(kvtest::decode_model(kvtest::write_decoded(merged)).rc, TBX_SUCCESS);
    }
    tbx_model_destroy(merged);
    KenvarSoundModel ka, kb, kc;
    std::vector<u8> a = c.a, b = c.b;
    ASSERT_EQ(ka.readFrom(a.data(), static_cast<u32>(a.size())), 0u);
    ASSERT_EQ(kb.readFrom(b.data(), static_cast<u32>(b.size())), 0u);
    EXPECT_EQ(kc.mergeFrom(ka, kb), c.rc == TBX_SUCCESS ? 0u : 23u);
  }
}

TEST_F(TbxMerge, Comparators) {
  DecodedModel a = kvtest::decode_model(model_a()), b = kvtest::decode_model(model_b());
  DecodedModel a2 = kvtest::decode_model(model_a());
  _TBX_ModelType* ma = a.model.get();
  _TBX_ModelType* mb = b.model.get();
  EXPECT_EQ(tbx_model_keyword_comparator_v5(ma, 1, a2.model.get(), 1), TBX_COMPARE_EQUAL);
  EXPECT_EQ(tbx_model_keyword_comparator_v5(ma, 0, mb, 0), TBX_COMPARE_DIFFERENT);
  // The first model has keywords 0 and 1, so 2 is the first index out of range.
  EXPECT_EQ(tbx_model_keyword_comparator_v5(ma, 2, mb, 0), TBX_COMPARE_OUT_OF_RANGE);
  EXPECT_EQ(tbx_model_inner_physical_state_comparator_v5(ma, 3, a2.model.get(), 3), TBX_COMPARE_EQUAL);
  EXPECT_EQ(tbx_model_inner_physical_state_comparator_v5(ma, 3, ma, 4), TBX_COMPARE_DIFFERENT);
  const u16 nk = a.v5().keyword_physical_state.num_keyword_physical_states;
  // nk is the number of physical states and so one past the last valid index.
  EXPECT_EQ(tbx_model_inner_physical_state_comparator_v5(ma, nk, ma, 0), TBX_COMPARE_OUT_OF_RANGE);
  EXPECT_EQ(tbx_model_physical_state_comparator_v5(ma, 1, a2.model.get(), 1), TBX_COMPARE_EQUAL);
  EXPECT_EQ(tbx_model_physical_state_comparator_v5(ma, 1, ma, 2), TBX_COMPARE_DIFFERENT);
  EXPECT_EQ(tbx_model_active_user_comparator_v5(ma, 2, a2.model.get(), 2), TBX_COMPARE_EQUAL);
  EXPECT_EQ(tbx_model_active_user_comparator_v5(ma, 1, a2.model.get(), 2), TBX_COMPARE_DIFFERENT);
  // The index counts active pairs. The first model has three, so 3 is out of range.
  EXPECT_EQ(tbx_model_active_user_comparator_v5(ma, 3, ma, 0), TBX_COMPARE_OUT_OF_RANGE);
  // The same keyword at another position compares equal: indexes are taken relative.
  const std::vector<u8> moved = merged(ModelBuilder().keyword("first").states(2).build(), model_b());
  DecodedModel m = kvtest::decode_model(moved);
  // In the merged model, hello and yo follow "first" as keywords 1 and 2, while they are 0 and 1
  // in their source.
  EXPECT_EQ(tbx_model_keyword_comparator_v5(m.model.get(), 1, mb, 0), TBX_COMPARE_EQUAL);
  EXPECT_EQ(tbx_model_keyword_comparator_v5(m.model.get(), 2, mb, 1), TBX_COMPARE_EQUAL);
  EXPECT_EQ(tbx_model_keyword_comparator_v5(m.model.get(), 2, mb, 0), TBX_COMPARE_DIFFERENT);
}

// A model with one keyword deleted, merged with the model of that keyword alone, holds the
// original's keywords, users and pairs again (the keyword order follows the merge).
TEST_F(TbxMerge, DeletedKeywordMergesBack) {
  // Deletes the named keywords one after the other from a private copy and returns the written
  // bytes, so the original can be reused for the other half.
  auto without = [](const std::vector<u8>& bytes, std::vector<const char*> keywords) {
    kvtest::EditableModel m(bytes);
    EXPECT_EQ(m.rc(), TBX_SUCCESS);
    for (const char* k : keywords) EXPECT_EQ(tbx_model_deleter(m.get(), k, nullptr), TBX_SUCCESS) << k;
    return m.write();
  };
  ModelBuilder b1;
  b1.keyword("hey").states(4).checkpoint(2);
  b1.keyword("yo").states(3).predecessors(2, {0, 1}).end_states({1, 2});
  b1.keyword("hello").states(2).ubm(false);
  b1.user("alice").active("hey").active("hello");
  b1.user("bob").active("yo");
  ModelBuilder b2;
  b2.keyword("hey").states(2);
  b2.keyword("yo").states(5).checkpoint(4).user_defined();
  b2.user("alice").active_all();
  b2.user("bob").active("yo");
  // Each case lists the keywords to delete so that yo is left alone. In the second model alice has
  // pairs with both keywords, so she is in both halves and has to be joined by name when they are
  // merged.
  const std::pair<std::vector<u8>, std::vector<const char*>> cases[] = {{b1.build(), {"hey", "hello"}},
                                                                         {b2.build(), {"hey"}}};
  for (const auto& [original, others] : cases) {
    const std::vector<u8> rest = without(original, {"yo"});
    const std::vector<u8> yo = without(original, others);
    DecodedModel o = kvtest::decode_model(original);
    // Both orders are tried, since either half may be the one that keeps its indexes while the
    // other is appended.
    for (const std::vector<u8>& back : {merged(rest, yo), merged(yo, rest)}) {
      DecodedModel c = kvtest::decode_model(back);
      ASSERT_EQ(c.rc, TBX_SUCCESS);
      EXPECT_EQ(keywords_of(c.v5()), keywords_of(o.v5()));
      EXPECT_EQ(pairs_of(c.v5()), pairs_of(o.v5()));
      const std::vector<std::string> users = user_names(c.v5());
      // The order of users depends on which half came first, so they are compared as a set.
      EXPECT_EQ(std::set<std::string>(users.begin(), users.end()), (std::set<std::string>{"alice", "bob"}));
      // The content maps would not show leftover or doubled states, so the state counts are
      // compared as well.
      EXPECT_EQ(c.v5().user_physical_state.num_user_physical_states, o.v5().user_physical_state.num_user_physical_states);
      EXPECT_EQ(c.v5().keyword_physical_state.num_keyword_physical_states,
                o.v5().keyword_physical_state.num_keyword_physical_states);
    }
  }
}

TEST_F(TbxMerge, UpdatingAUserStateOverwritesItsGaussians) {
  kvtest::EditableModel c(model_a());
  DecodedModel b = kvtest::decode_model(model_b());
  ASSERT_EQ(c.rc(), TBX_SUCCESS);
  const std::vector<u8> before = c.write();
  // State 2 is the neighbour of the state to be overwritten and serves as a control: an update
  // that wrote past its own Gaussians would change it.
  const std::string other = gmm_content(c.v5(), 2);
  // Puts the second model's user state 3 in place of state 1. No state is added, so indexes held
  // elsewhere in the model stay valid.
  ASSERT_EQ(tbx_model_update_user_physical_states_v5(c.get(), 1, b.model.get(), 3), TBX_SUCCESS);
  EXPECT_EQ(gmm_content(c.v5(), 1), gmm_content(b.v5(), 3));
  EXPECT_EQ(gmm_content(c.v5(), 2), other);
  EXPECT_EQ(tbx_model_update_user_physical_states_v5(c.get(), 99, b.model.get(), 0), TBX_OUT_OF_RANGE);
  // The edited model still has to be writable and readable, also after the refused call with index
  // 99.
  kvtest::DecodedModel again = kvtest::decode_model(c.write());
  EXPECT_EQ(again.rc, TBX_SUCCESS);
}

}  // namespace
