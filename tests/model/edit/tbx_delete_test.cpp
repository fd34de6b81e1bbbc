// Deleting keywords, users and pairs, and stripping. Most checks compare the edited model, as
// written, with the model that the builder produces from the description without the deleted
// item (values stamped by owner, so every other item's data must match byte for byte).
#include "model/edit/tbx_delete.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "model/keyword/tbx_codec.h"
#include "model/keyword/tbx_memory.h"
#include "support/editable_model.h"
#include "support/model_builder.h"
#include "support/owner_stamped_model.h"

namespace {

using kvtest::FlatModel;
using kvtest::ModelBuilder;

using Model = kvtest::EditableModel;

// Writes the model; the output must decode and write again to the same bytes.
std::vector<u8> written(Model& model) {
  const std::vector<u8> out = model.write();
  EXPECT_FALSE(out.empty());
  Model again(out);
  EXPECT_EQ(again.rc(), TBX_SUCCESS);
  EXPECT_EQ(again.write(), out);
  return out;
}

class TbxDelete : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(tbx_allocation_list_owner_count(), 0u) << "blocks left on the allocation list"; }
};

// ---- The sample description ---------------------------------------------------------------

// Keywords with every per-state feature (duration ranges, predecessor groups, several end
// states, checkpoints), distinct per-keyword values, a user-defined keyword ("x") and a keyword
// without UBM ("yo"); users with one, several, all or no pairs.
struct Sample {
  std::set<std::string> drop_keywords{}, drop_users{};
  std::set<std::pair<std::string, std::string>> drop_pairs{};  // (keyword, user)
  bool strip = false;

  std::vector<u8> build() const {
    ModelBuilder b;
    auto kw = [&](const std::string& name) -> kvtest::KeywordBuilder* {
      if (drop_keywords.count(name) != 0) return nullptr;
      kvtest::KeywordBuilder& k = b.keyword(name);
      if (strip) k.ubm(false);
      return &k;
    };
    if (auto* k = kw("hey")) {
      k->states(5).durations(2, 6).duration(1, 1, 4).end_states({3, 4}).checkpoint(2).checkpoint(4);
      k->thresholds({1000, 900, 800}).seed(3 << 20, 1 << 17).rejection(100, -5, 7);
    }
    if (auto* k = kw("lights on")) {
      k->states(4).predecessors(3, {1, 2}).locale(0x0407).rejection(9000, -300, 25).checkpoint(3);
      k->decision_lengths(5, 50);
    }
    if (auto* k = kw("x")) k->states(1).keyword_end(30, 99, 5, 3, 40).user_defined().rejection(1, 2, 3);
    if (auto* k = kw("yo")) {
      k->states(3).predecessors(2, {0, 1}).checkpoint(1).end_states({1, 2}).durations(1, 2);
      if (!strip) k->ubm(false);
      k->rejection(-7, 8, 99);
    }
    const std::vector<std::string> all = {"hey", "lights on", "x", "yo"};
    const std::vector<std::pair<std::string, std::vector<std::string>>> users = {
        {"alice", {"hey", "x"}}, {"bob", {"lights on"}}, {"carol", all}, {"dave", {}}};
    for (const auto& [name, pairs] : users) {
      if (drop_users.count(name) != 0) continue;
      kvtest::UserBuilder& u = b.user(name);
      for (const std::string& k : pairs) {
        if (drop_keywords.count(k) == 0 && drop_pairs.count({k, name}) == 0) u.active(k);
      }
      if (drop_keywords.count("hey") == 0) u.thresholds("hey", {static_cast<i16>(300 + name.size()), 200});
    }
    return kvtest::build_owner_stamped(b);
  }
};

// ---- Deleting by name ----------------------------------------------------------------------

TEST_F(TbxDelete, DeletingAKeywordGivesTheModelBuiltWithoutItAndItsIdleUsers) {
  struct Case {
    const char* keyword;
    std::set<std::string> users_removed;
  };
  const Case cases[] = {
      {"hey", {"dave"}},                // the first keyword: the later blocks move to the front
      {"lights on", {"bob", "dave"}},   // bob had no other pair; dave had none at all
      {"x", {"dave"}},                  // user-defined keyword: later flags move down
      {"yo", {"dave"}},                 // the last keyword, without UBM
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keyword);
    Model model(Sample{}.build());
    ASSERT_EQ(model.rc(), TBX_SUCCESS);
    ASSERT_EQ(tbx_model_deleter(model.get(), c.keyword, nullptr), TBX_SUCCESS);
    Sample expected;
    expected.drop_keywords = {c.keyword};
    expected.drop_users = c.users_removed;
    EXPECT_EQ(written(model), expected.build());
  }
}

TEST_F(TbxDelete, DeletingAKeywordMovesLaterStateIndicesAndFlagsDown) {
  Model model(Sample{}.build());
  const _TBX_KeywordModelTypeV5& km = model.v5().keyword_model;
  const u16 first_end_of_x = km.keyword_model_end_states[2 + 1];  // hey has two end states, lights on one
  ASSERT_EQ(km.keyword_model_user_defined_keyword_bit_flags, 1u << 2);
  ASSERT_EQ(tbx_model_deleter(model.get(), "lights on", nullptr), TBX_SUCCESS);
  EXPECT_EQ(model.v5().configuration.configuration_number_keywords, 3);
  EXPECT_EQ(km.keyword_model_user_defined_keyword_bit_flags, 1u << 1);
  EXPECT_EQ(km.keyword_model_end_states[2], first_end_of_x - 4);  // lights on had 4 states
  // yo's state 2 (global 5 + 1 + 2 = 8 now) follows the group {its states 0 and 1}.
  const i16 pred = km.keyword_model_states_per_keywords[8].predecessor;
  ASSERT_LT(pred, 0);
  EXPECT_EQ(km.keyword_model_prev_states_per_keywords[-pred], 2);
  EXPECT_EQ(km.keyword_model_prev_states_per_keywords[-pred + 1], 6);
  EXPECT_EQ(km.keyword_model_prev_states_per_keywords[-pred + 2], 7);
  EXPECT_EQ(km.keyword_model_checkpoints[km.keyword_model_number_checkpoint_per_keywords[0]].state, 7);
  EXPECT_STREQ(km.keyword_model_keyword_spells + km.keyword_model_keyword_spell_lengths[0], "x");
  EXPECT_EQ(model.v5().configuration.configuration_number_users, 2);  // alice, carol
}

// Deleting a pair or a user gives the model built without it and what goes with it.
TEST_F(TbxDelete, DeletingAPairOrAUserGivesTheModelBuiltWithoutIt) {
  struct Case {
    const char* keyword;  // null: the user with everything of it
    const char* user;
    Sample expected;
  };
  const Case cases[] = {
      // alice keeps her pair with x.
      {"hey", "alice", {.drop_pairs = {{"hey", "alice"}}}},
      // bob's last pair: bob goes too.
      {"lights on", "bob", {.drop_users = {"bob"}}},
      // carol is paired with the user-defined x: x goes (with alice's pair), then carol; dave
      // stays without any pair.
      {nullptr, "carol", {.drop_keywords = {"x"}, .drop_users = {"carol"}}},
      // bob has no user-defined keyword.
      {nullptr, "bob", {.drop_users = {"bob"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.keyword ? c.keyword : "-") + "/" + c.user);
    Model model(Sample{}.build());
    ASSERT_EQ(tbx_model_deleter(model.get(), c.keyword, c.user), TBX_SUCCESS);
    EXPECT_EQ(written(model), c.expected.build());
  }
}

TEST_F(TbxDelete, AUserWhoseUserDefinedKeywordIsTheOnlyKeywordIsNotRemoved) {
  // The keyword removal gives 11 (not reported); the user removal then meets the keyword's
  // pair, which cannot be deactivated on its own: 17, nothing changed.
  ModelBuilder b;
  b.keyword("mine").user_defined();
  b.user("u").active("mine");
  const std::vector<u8> bytes = kvtest::build_owner_stamped(b);
  Model model(bytes);
  EXPECT_EQ(tbx_model_deleter(model.get(), nullptr, "u"), TBX_PAIR_USER_DEFINED);
  EXPECT_EQ(written(model), bytes);
}

TEST_F(TbxDelete, RefusalsByNameLeaveTheModelUnchanged) {
  const std::vector<u8> bytes = Sample{}.build();
  struct Case {
    const char* keyword;
    const char* user;
    u32 rc;
  };
  const Case cases[] = {
      {"nope", nullptr, TBX_KEYWORD_NOT_FOUND}, {"nope", "alice", TBX_KEYWORD_NOT_FOUND},
      {nullptr, "nobody", TBX_USER_NOT_FOUND},  {"hey", "nobody", TBX_USER_NOT_FOUND},
      {nullptr, nullptr, TBX_FAILURE},          {"x", "alice", TBX_PAIR_USER_DEFINED},
      {"yo", "alice", TBX_PAIR_NOT_ACTIVE},     {"hey", "dave", TBX_PAIR_NOT_ACTIVE},
      {"Hey", nullptr, TBX_KEYWORD_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.keyword ? c.keyword : "-") + "/" + (c.user ? c.user : "-"));
    Model model(bytes);
    EXPECT_EQ(tbx_model_deleter(model.get(), c.keyword, c.user), c.rc);
    EXPECT_EQ(written(model), bytes);
  }
}

TEST_F(TbxDelete, TheOnlyKeywordIsNeverDeleted) {
  ModelBuilder b;
  b.keyword("hey");
  b.user("alice").active("hey");
  const std::vector<u8> bytes = kvtest::build_owner_stamped(b);
  Model model(bytes);
  EXPECT_EQ(tbx_model_deleter(model.get(), "hey", nullptr), TBX_LAST_KEYWORD);
  EXPECT_EQ(written(model), bytes);
  EXPECT_EQ(tbx_model_keyword_deleter_v5(model.get(), 0), TBX_LAST_KEYWORD);
}

TEST_F(TbxDelete, EnsembleModelsAreRefusedBeforeAnyChange) {
  ModelBuilder b;
  b.keyword("hey").states(4);
  b.ensemble_variant("01").ensemble_variant("zz");
  const std::vector<u8> bytes = kvtest::build_owner_stamped(b);
  Model model(bytes);
  ASSERT_EQ(model.rc(), TBX_SUCCESS);
  EXPECT_EQ(tbx_model_deleter(model.get(), "hey#ESB#01", nullptr), TBX_BAD_MODEL);
  EXPECT_EQ(tbx_model_deleter(model.get(), "nope", nullptr), TBX_BAD_MODEL);
  EXPECT_EQ(tbx_model_deleter(model.get(), nullptr, nullptr), TBX_BAD_MODEL);
  EXPECT_EQ(tbx_model_stripper(model.get()), TBX_BAD_MODEL);
  EXPECT_EQ(tbx_model_keyword_deleter_v5(model.get(), 1), TBX_BAD_MODEL);
  EXPECT_EQ(tbx_model_delete_ubm_v5(model.get(), 0), TBX_BAD_MODEL);
  EXPECT_EQ(written(model), bytes);
}

TEST_F(TbxDelete, NullModelsAndOtherVersions) {
  EXPECT_EQ(tbx_model_deleter(nullptr, "hey", nullptr), TBX_NULL_ARGUMENT);
  EXPECT_EQ(tbx_model_stripper(nullptr), TBX_NULL_ARGUMENT);
  u8 stripped = 7;
  EXPECT_EQ(tbx_model_is_stripped(nullptr, &stripped), TBX_NULL_ARGUMENT);

  const std::vector<u8> v4 = kvtest::V4Fixture{}.build();
  _TBX_ModelType* m = tbx_model_create(4);
  ASSERT_EQ(tbx_model_decoder(v4.data(), static_cast<u32>(v4.size()), m), TBX_SUCCESS);
  EXPECT_EQ(tbx_model_deleter(m, "hey", nullptr), TBX_FAILURE);
  EXPECT_EQ(tbx_model_stripper(m), TBX_WRONG_VERSION);
  EXPECT_EQ(tbx_model_is_stripped(m, &stripped), TBX_WRONG_VERSION);
  EXPECT_EQ(stripped, 7);
  tbx_model_destroy(m);
}

TEST_F(TbxDelete, CallerNamesAreReadUpTo200Bytes) {
  const std::string long_name(199, 'k');
  ModelBuilder b;
  b.keyword("hey");
  b.keyword(long_name);
  b.user(std::string(199, 'u')).active("hey").active(long_name);
  Model model(kvtest::build_owner_stamped(b));
  // No NUL within 200 bytes: the first 199 characters are the name.
  std::vector<char> unterminated(400, 'k');
  EXPECT_EQ(tbx_model_deleter(model.get(), unterminated.data(), nullptr), TBX_SUCCESS);
  EXPECT_EQ(model.v5().configuration.configuration_number_keywords, 1);
  std::vector<char> user(260, 'u');
  EXPECT_EQ(tbx_model_deleter(model.get(), "hey", user.data()), TBX_SUCCESS);
  EXPECT_EQ(model.v5().configuration.configuration_number_users, 0);
  written(model);
}

TEST_F(TbxDelete, KeywordDeletionKeepsUsersBeyondTheFirst64Apart) {
  auto build = [](bool full) {
    ModelBuilder b;
    b.keyword("a").states(1);
    if (full) b.keyword("b").states(1);
    for (int u = 0; u < 66; ++u) {
      kvtest::UserBuilder& ub = b.user("user" + std::to_string(u));
      if (u == 64 || u == 1) ub.active("a");
      if (full && (u == 65 || u == 1 || u == 2)) ub.active("b");
    }
    return kvtest::build_owner_stamped(b);
  };
  Model model(build(true));
  ASSERT_EQ(tbx_model_deleter(model.get(), "b", nullptr), TBX_SUCCESS);
  ModelBuilder expected;
  expected.keyword("a").states(1);
  expected.user("user1").active("a");
  expected.user("user64").active("a");
  EXPECT_EQ(written(model), kvtest::build_owner_stamped(expected));
}

// ---- Physical states -----------------------------------------------------------------------

TEST_F(TbxDelete, AKeywordWhoseFillerSharesAStateGmmRemovesExactlyItsOwnStates) {
  // yo's filler is its state 0's physical state (global 4: hey has 3 states and a filler).
  auto build = [](bool with_yo) {
    ModelBuilder b;
    b.keyword("hey");
    if (with_yo) b.keyword("yo").states(2).filler(4);
    b.keyword("zz").states(2);
    b.user("al").active_all();
    return kvtest::build_owner_stamped(b);
  };
  Model model(build(true));
  ASSERT_EQ(model.v5().keyword_physical_state.num_keyword_physical_states, 4 + 2 + 3);
  ASSERT_EQ(tbx_model_deleter(model.get(), "yo", nullptr), TBX_SUCCESS);
  EXPECT_EQ(written(model), build(false));
}

TEST_F(TbxDelete, AKeywordGmmNamedByAnotherKeywordIsKept) {
  ModelBuilder b;
  b.keyword("hey");
  b.keyword("yo").states(2);
  b.keyword("zz").states(2).physical_state(1, 4);  // yo's state 0 GMM
  Model model(kvtest::build_owner_stamped(b));
  const _TBX_KeywordPhysicalStateTypeV5& ps = model.v5().keyword_physical_state;
  const u64 row = 4 * 2 * 80;  // physical state 4: two Gaussians of 80 padded values before each
  const std::vector<i16> shared = kvtest::entries(ps.keyword_physical_state_inner_product_params + row, 160);
  const u16 before = ps.num_keyword_physical_states;
  ASSERT_EQ(tbx_model_deleter(model.get(), "yo", nullptr), TBX_SUCCESS);
  EXPECT_EQ(ps.num_keyword_physical_states, before - 2);  // yo's state 1 and filler; state 0's GMM stays
  const _TBX_KeywordModelTypeV5& km = model.v5().keyword_model;
  const u64 p = km.keyword_model_states_per_keywords[3 + 1].physical_state;  // zz's state 1
  ASSERT_LT(p, ps.num_keyword_physical_states);
  for (size_t i = 0; i < shared.size(); ++i) {
    ASSERT_EQ(ps.keyword_physical_state_inner_product_params[p * 160 + i], shared[i]) << i;
  }
  written(model);
}

TEST_F(TbxDelete, ASharedUserGmmSurvivesUntilItsLastPairGoes) {
  ModelBuilder b;
  b.keyword("hey").keyword("yo");
  b.user("al").active_all();
  FlatModel f = b.flat();
  kvtest::stamp_by_owner(f);
  f.per_user_states[1] = f.per_user_states[0];  // both pairs use state 0; state 1 is unused
  Model model(kvtest::write_model(f));
  ASSERT_EQ(model.rc(), TBX_SUCCESS);
  const _TBX_UserPhysicalStateTypeV5& ps = model.v5().user_physical_state;
  const u16 states = ps.num_user_physical_states;
  const kvtest::UserGmm gmm = kvtest::user_gmm(model.v5(), 0);

  ASSERT_EQ(tbx_model_deleter(model.get(), "hey", "al"), TBX_SUCCESS);
  EXPECT_EQ(ps.num_user_physical_states, states - 1);  // only the pair's impostor GMM
  const _TBX_UserModelTypeV5& um = model.v5().user_model;
  const u16 shared = um.user_model_user_physical_state_index_per_user[0];
  EXPECT_TRUE(kvtest::user_gmm(model.v5(), shared) == gmm);

  ASSERT_EQ(tbx_model_deleter(model.get(), "yo", "al"), TBX_SUCCESS);
  EXPECT_EQ(ps.num_user_physical_states, states - 3);  // now the shared one and yo's impostor
  EXPECT_EQ(model.v5().configuration.configuration_number_users, 0);
  written(model);
}

TEST_F(TbxDelete, PhysicalStateDeletersRenumberTheReferencesAbove) {
  {
    ModelBuilder b;
    b.keyword("hey").keyword("yo");
    Model model(kvtest::build_owner_stamped(b));
    const _TBX_KeywordPhysicalStateTypeV5& ps = model.v5().keyword_physical_state;
    const std::vector<i16> rows =
        kvtest::entries(ps.keyword_physical_state_inner_product_params, ps.num_keyword_physical_states_total_gaussian * 80);
    ASSERT_EQ(tbx_model_keyword_physical_state_deleter_v5(model.get(), 1), TBX_SUCCESS);
    EXPECT_EQ(ps.num_keyword_physical_states, 7);
    EXPECT_EQ(ps.num_keyword_physical_states_total_gaussian, 14);
    const _TBX_KeywordModelTypeV5& km = model.v5().keyword_model;
    const u16 expected_states[] = {0, 1, 1, 3, 4, 5};  // the reference equal to 1 stays
    for (int i = 0; i < 6; ++i) EXPECT_EQ(km.keyword_model_states_per_keywords[i].physical_state, expected_states[i]);
    EXPECT_EQ(km.keyword_model_number_physical_states_index_for_filler[0], 2);
    EXPECT_EQ(km.keyword_model_number_physical_states_index_for_filler[1], 6);
    for (size_t i = 0; i < 14 * 80; ++i) {
      const size_t from = i < 2 * 80 ? i : i + 2 * 80;
      ASSERT_EQ(ps.keyword_physical_state_inner_product_params[i], rows[from]) << i;
    }
    EXPECT_EQ(tbx_model_keyword_physical_state_deleter_v5(model.get(), 7), TBX_FAILURE);
    written(model);
  }
  {
    ModelBuilder b;
    b.keyword("hey");
    b.user("al").active("hey");
    b.user("bo").active("hey");
    Model model(kvtest::build_owner_stamped(b));
    // States: pair GMMs 0, 1; impostors 2, 3; UBM 4.
    ASSERT_EQ(tbx_model_user_physical_state_deleter_v5(model.get(), 1), TBX_SUCCESS);
    const _TBX_UserModelTypeV5& um = model.v5().user_model;
    EXPECT_EQ(um.user_model_user_physical_state_index_per_user[0], 0);
    EXPECT_EQ(um.user_model_user_physical_state_index_per_user[1], 1);
    const u16 impostors[] = {1, 2, 3};
    for (int i = 0; i < 3; ++i) EXPECT_EQ(um.user_model_user_physical_state_index_per_impostor[i], impostors[i]);
    EXPECT_EQ(model.v5().user_physical_state.num_user_physical_states, 4);
    EXPECT_EQ(tbx_model_user_physical_state_deleter_v5(model.get(), 4), TBX_FAILURE);
    EXPECT_EQ(tbx_model_user_physical_state_deleter_v5(model.get(), -1), TBX_FAILURE);
    written(model);
  }
}

// ---- By index: range checks ------------------------------------------------------------------

TEST_F(TbxDelete, ByIndexOperationsRefuseIndicesOutOfRange) {
  const std::vector<u8> bytes = Sample{}.build();
  Model model(bytes);
  EXPECT_EQ(tbx_model_active_user_delete_v5(model.get(), 4, 0), TBX_OUT_OF_RANGE);
  EXPECT_EQ(tbx_model_active_user_delete_v5(model.get(), -1, 0), TBX_OUT_OF_RANGE);
  EXPECT_EQ(tbx_model_active_user_delete_v5(model.get(), 0, 4), TBX_OUT_OF_RANGE);
  EXPECT_EQ(tbx_model_active_user_delete_v5(model.get(), 2, 9), TBX_PAIR_USER_DEFINED);  // checked first
  EXPECT_EQ(tbx_model_user_deleter_v5(model.get(), 4), TBX_OUT_OF_RANGE);
  EXPECT_EQ(tbx_model_keyword_deleter_v5(model.get(), 4), TBX_OUT_OF_RANGE);
  EXPECT_EQ(tbx_model_user_defined_keyword_deleter_v5(model.get(), 4), TBX_OUT_OF_RANGE);
  EXPECT_EQ(tbx_model_delete_ubm_v5(model.get(), 4), TBX_OUT_OF_RANGE);
  EXPECT_EQ(tbx_model_delete_ubm_v5(model.get(), -1), TBX_OUT_OF_RANGE);
  EXPECT_EQ(tbx_model_delete_ubm_v5(model.get(), 3), TBX_SUCCESS);  // yo has no UBM
  EXPECT_EQ(written(model), bytes);
}

// ---- Indices read from the model -------------------------------------------------------------

TEST_F(TbxDelete, OutOfRangeIndicesInTheModelAreRefusedWith9) {
  ModelBuilder b;
  b.keyword("hey").keyword("yo").states(4).predecessors(3, {1, 2});
  b.user("al").active_all();
  const FlatModel base = b.flat();
  struct Case {
    const char* what;
    void (*edit)(FlatModel&);
    const char* keyword;
    const char* user;
  };
  const Case cases[] = {
      {"user GMM index", [](FlatModel& f) { f.per_user_states[0] = f.nu; }, "hey", "al"},
      {"impostor GMM index", [](FlatModel& f) { f.per_impostor_states[1] = f.nu; }, "yo", "al"},
      {"UBM index", [](FlatModel& f) { f.per_impostor_states.back() = f.nu; }, "yo", nullptr},
      {"state's keyword GMM equal to Nk", [](FlatModel& f) { f.states[4].physical_state = f.nk; }, "yo", nullptr},
      {"filler GMM beyond Nk", [](FlatModel& f) { f.filler_states[1] = static_cast<u16>(f.nk + 9); }, "yo", nullptr},
      {"group running off the list",
       [](FlatModel& f) { f.prev_states[static_cast<size_t>(-f.states[6].predecessor)] = 40; }, "hey", nullptr},
      {"keyword name beyond the area", [](FlatModel& f) { f.spell_lengths[1] = 300; }, "hey", nullptr},
      {"user name beyond the area", [](FlatModel& f) { f.user_spell_lengths[0] = 300; }, nullptr, "al"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FlatModel f = base;
    c.edit(f);
    Model model(kvtest::write_model(f));
    ASSERT_EQ(model.rc(), TBX_SUCCESS);
    EXPECT_EQ(tbx_model_deleter(model.get(), c.keyword, c.user), TBX_BAD_MODEL);
  }
}

// Keyword "b" (states 3 to 5) goes from a model whose other keywords name states outside their own
// blocks: the delete would renumber those references blindly, so the model is refused with 9
// before anything changes (its pairs included).
TEST_F(TbxDelete, ReferencesOutsideTheirKeywordAreRefusedBeforeAnyChange) {
  ModelBuilder b;
  b.keyword("a");
  b.keyword("b").predecessors(2, {0, 1}).checkpoint(1);
  b.keyword("c").predecessors(2, {0, 1}).checkpoint(1);
  b.user("al").active_all();
  const FlatModel base = b.flat();
  // The previous-state list: a pad, a's entry group at 1, b's at 2 and 3, c's at 6 and 7.
  ASSERT_EQ(base.prev_states, (std::vector<i16>{0, 0, 0, 2, 3, 4, 0, 2, 6, 7}));
  struct Case {
    const char* what;
    void (*edit)(FlatModel&);
  };
  const Case cases[] = {
      {"valid", [](FlatModel&) {}},
      {"later end state in an earlier keyword", [](FlatModel& f) { f.end_states[2] = 0; }},
      {"later end state in the deleted keyword", [](FlatModel& f) { f.end_states[2] = 4; }},
      {"earlier end state in a later keyword", [](FlatModel& f) { f.end_states[0] = 7; }},
      {"later checkpoint in the deleted keyword", [](FlatModel& f) { f.checkpoints[1].state = 3; }},
      {"later single predecessor in the deleted keyword", [](FlatModel& f) { f.states[7].predecessor = 4; }},
      {"later group member in an earlier keyword", [](FlatModel& f) { f.prev_states[8] = 1; }},
      {"later group reference into an earlier keyword's list", [](FlatModel& f) { f.states[6].predecessor = -1; }},
      {"earlier group running into the deleted keyword's list", [](FlatModel& f) { f.prev_states[1] = 2; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FlatModel f = base;
    c.edit(f);
    const std::vector<u8> bytes = kvtest::write_model(f);
    Model model(bytes);
    ASSERT_EQ(model.rc(), TBX_SUCCESS);
    if (std::string(c.what) == "valid") {
      EXPECT_EQ(tbx_model_deleter(model.get(), "b", nullptr), TBX_SUCCESS);
      continue;
    }
    EXPECT_EQ(tbx_model_deleter(model.get(), "b", nullptr), TBX_BAD_MODEL);
    EXPECT_EQ(model.write(), bytes);
  }
}

// Only the references the deletion rewrites are checked: keywords before the deleted one may
// name each other's states (they are copied as they are), keywords after it each other's (they
// all move down together).
TEST_F(TbxDelete, CrossReferencesThatTheDeletionLeavesSoundAreKept) {
  ModelBuilder b;
  b.keyword("a").keyword("b").keyword("c").keyword("d").keyword("e");
  FlatModel f = b.flat();  // three states each: a 0-2, b 3-5, c 6-8, d 9-11, e 12-14
  f.end_states[0] = 4;          // a ends in b's state
  f.checkpoints.push_back({});  // d gets a checkpoint in e's state
  f.checkpoints.back().state = 13;
  f.num_checkpoints[3] = 1;
  f.states[13].predecessor = 10;  // e's state follows one of d's
  const std::vector<u8> bytes = kvtest::write_model(f);
  Model model(bytes);
  ASSERT_EQ(model.rc(), TBX_SUCCESS);
  ASSERT_EQ(tbx_model_deleter(model.get(), "c", nullptr), TBX_SUCCESS);
  const std::vector<u8> out = written(model);
  kvtest::DecodedModel d = kvtest::decode_model(out);
  const _TBX_KeywordModelTypeV5& km = d.v5().keyword_model;
  EXPECT_EQ(km.keyword_model_end_states[0], 4);           // unchanged
  EXPECT_EQ(km.keyword_model_checkpoints[0].state, 10);   // 13 - 3
  EXPECT_EQ(km.keyword_model_states_per_keywords[10].predecessor, 7);  // 10 - 3
}

// What the deletion rewrites must stay inside the format: refused (9) before any change.
TEST_F(TbxDelete, RewritesTheFormatCannotHoldAreRefused) {
  auto base = [] {
    ModelBuilder b;
    b.keyword("a").states(100).keyword("b").keyword("c");
    return b.flat();
  };
  struct Case {
    const char* what;
    void (*edit)(FlatModel&);
    const char* keyword;
  };
  const Case cases[] = {
      // A kept state owns no scores (maximum below minimum): the later offsets are no sums.
      {"score count not positive", [](FlatModel& f) { f.states[5].maximum_duration = 0; }, "b"},
      // Every state of a claims 255 scores: c's first offset would be 25500.
      {"offset past 16383",
       [](FlatModel& f) {
         for (int i = 0; i < 100; ++i) f.states[static_cast<size_t>(i)].maximum_duration = 255;
       },
       "b"},
      // Only keyword 0's filler is bound by the decoder; b's becomes keyword 0's.
      {"survivor's filler past the states", [](FlatModel& f) { f.filler_states[1] = static_cast<u16>(f.nk + 5); }, "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FlatModel f = base();
    c.edit(f);
    const std::vector<u8> bytes = kvtest::write_model(f);
    Model model(bytes);
    ASSERT_EQ(model.rc(), TBX_SUCCESS);
    EXPECT_EQ(tbx_model_deleter(model.get(), c.keyword, nullptr), TBX_BAD_MODEL);
    EXPECT_EQ(model.write(), bytes);
  }
  Model valid(kvtest::write_model(base()));
  EXPECT_EQ(tbx_model_deleter(valid.get(), "b", nullptr), TBX_SUCCESS);
}

// ---- Stripping -----------------------------------------------------------------------------

TEST_F(TbxDelete, StrippingRemovesEveryUbmAndTheStrippedTestSeesIt) {
  Model model(Sample{}.build());
  u8 stripped = 9;
  ASSERT_EQ(tbx_model_is_stripped(model.get(), &stripped), TBX_SUCCESS);
  EXPECT_EQ(stripped, 0);
  ASSERT_EQ(tbx_model_stripper(model.get()), TBX_SUCCESS);
  ASSERT_EQ(tbx_model_is_stripped(model.get(), &stripped), TBX_SUCCESS);
  EXPECT_EQ(stripped, 1);
  Sample expected;
  expected.strip = true;
  const std::vector<u8> reference = expected.build();
  EXPECT_EQ(written(model), reference);
  // Again: nothing changes.
  EXPECT_EQ(tbx_model_stripper(model.get()), TBX_SUCCESS);
  EXPECT_EQ(written(model), reference);
  // A pair of a stripped model goes like any other: the impostor list loses exactly one entry.
  ASSERT_EQ(tbx_model_deleter(model.get(), "hey", "alice"), TBX_SUCCESS);
  expected.drop_pairs = {{"hey", "alice"}};
  EXPECT_EQ(written(model), expected.build());
}

TEST_F(TbxDelete, UbmRemovalOfOneKeyword) {
  Model model(Sample{}.build());
  ASSERT_EQ(tbx_model_delete_ubm_v5(model.get(), 1), TBX_SUCCESS);
  u8 stripped = 9;
  ASSERT_EQ(tbx_model_is_stripped_v5(model.get(), &stripped), TBX_SUCCESS);
  EXPECT_EQ(stripped, 0);
  const _TBX_ModelTypeV5& v = model.v5();
  const kv::le_u16* ubm_row = v.user_model.user_model_num_impostor_state_per_keyword + 4 * 4;
  const u16 expected_row[] = {1, 0, 1, 0};
  for (int k = 0; k < 4; ++k) EXPECT_EQ(ubm_row[k], expected_row[k]) << k;
  written(model);
}

TEST_F(TbxDelete, AModelWithoutKeywordsIsStripped) {
  _TBX_ModelType* m = tbx_model_create(5);
  u8 stripped = 0;
  EXPECT_EQ(tbx_model_is_stripped(m, &stripped), TBX_SUCCESS);
  EXPECT_EQ(stripped, 1);
  EXPECT_EQ(tbx_model_stripper(m), TBX_SUCCESS);
  EXPECT_EQ(tbx_model_is_stripped(m, nullptr), TBX_NULL_ARGUMENT);
  tbx_model_destroy(m);
}

}  // namespace
