/*
 * Exercises adding users and activating keyword-user pairs in a version 5 model. A test builds or
 * samples model bytes, edits them through EditableModel, then writes the model out and decodes the
 * result, so the expectations also cover the written form. Registering a user adds zero rows to
 * two matrices; activating a pair also copies the keyword's UBM into two new physical states and
 * renumbers the indexes behind them. Several refusal tests write the model before and after the
 * call, because a refused edit must leave the bytes as they were.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/edit/tbx_register.h"
#include "model/keyword/tbx_codec.h"
#include "model/keyword/tbx_lookup.h"
#include "model/keyword/tbx_memory.h"
#include "support/editable_model.h"
#include "support/model_builder.h"

namespace {

using kvtest::EditableModel;
using kvtest::entries;
using kvtest::ModelBuilder;
using kvtest::section_bytes;

// Locals of a test body are destroyed before TearDown runs, so a nonzero count here means a model
// of that test still owns allocations.
class TbxRegister : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(tbx_allocation_list_owner_count(), 0u); }
};

// Reads the names back in index order. A failed read replaces the whole result with one "<error>"
// entry, so the comparison in the calling test fails visibly instead of matching a shortened list.
// The buffer holds 199 characters and the terminator.
std::vector<std::string> user_names(_TBX_ModelType* m) {
  std::vector<std::string> out;
  char buf[200];
  for (i16 i = 0; i < static_cast<i16>(m->v5.configuration.configuration_number_users); ++i) {
    if (tbx_model_get_user_spell(m, i, buf) != TBX_SUCCESS) return {"<error>"};
    out.emplace_back(buf);
  }
  return out;
}

// Keywords hey (UBM), hello (no UBM); alice: hey; bob: both; carol: none.
std::vector<u8> users_and_pairs() { return kvtest::sample_models()[2].bytes; }

TEST_F(TbxRegister, RegisteringAUserAddsAZeroRowBeforeTheUbmRow) {
  const std::vector<u8> before = users_and_pairs();
  EditableModel m(before);
  ASSERT_EQ(m.rc(), TBX_SUCCESS);
  // Three users by two keywords give 6 association flags; the impostor matrix has one more row,
  // for the UBMs, which gives 8.
  const std::vector<u16> assoc = entries(m.v5().user_model.user_model_num_user_state_per_keyword, 6);
  const std::vector<u16> imp = entries(m.v5().user_model.user_model_num_impostor_state_per_keyword, 8);

  ASSERT_EQ(tbx_model_register_user(m.get(), "dave"), TBX_SUCCESS);
  const std::vector<u8> after = m.write();
  kvtest::DecodedModel d = kvtest::decode_model(after);
  ASSERT_EQ(d.rc, TBX_SUCCESS);
  const _TBX_ModelTypeV5& v = d.v5();
  EXPECT_EQ(v.configuration.configuration_number_users, 4);
  EXPECT_EQ(v.configuration.configuration_number_active_user_models, 3);
  EXPECT_EQ(user_names(d.model.get()), (std::vector<std::string>{"alice", "bob", "carol", "dave"}));
  std::vector<u16> want_assoc = assoc;
  // The association matrix has no UBM row, so the new user's two zeros simply go at the end.
  want_assoc.insert(want_assoc.end(), {0, 0});
  EXPECT_EQ(entries(v.user_model.user_model_num_user_state_per_keyword, 8), want_assoc);
  std::vector<u16> want_imp(imp.begin(), imp.begin() + 6);
  // The UBM row must stay last in the impostor matrix. The new zeros therefore go in at offset 6,
  // and the old entries 6 and 7 move to 8 and 9.
  want_imp.insert(want_imp.end(), {0, 0, imp[6], imp[7]});
  EXPECT_EQ(entries(v.user_model.user_model_num_impostor_state_per_keyword, 10), want_imp);
  // Keywords and GMMs untouched; the pair lists and thresholds unchanged.
  for (int s : {2, 3, 4}) EXPECT_EQ(section_bytes(after, s), section_bytes(before, s)) << s;
  kvtest::DecodedModel old = kvtest::decode_model(before);
  // The three active pairs have one user state each. The impostor list holds four entries: the
  // same three pairs, then the UBM of hey.
  EXPECT_EQ(entries(v.user_model.user_model_user_physical_state_index_per_user, 3),
            entries(old.v5().user_model.user_model_user_physical_state_index_per_user, 3));
  EXPECT_EQ(entries(v.user_model.user_model_user_physical_state_index_per_impostor, 4),
            entries(old.v5().user_model.user_model_user_physical_state_index_per_impostor, 4));
  EXPECT_EQ(entries(v.user_model.user_model_thresholds, 300), entries(old.v5().user_model.user_model_thresholds, 300));

  // Both a name added a moment ago and one from the loaded model count as duplicates, and the
  // refused calls leave the written bytes the same.
  EXPECT_EQ(tbx_model_register_user_v5(m.get(), "dave"), TBX_USER_EXISTS);
  EXPECT_EQ(tbx_model_register_user_v5(m.get(), "alice"), TBX_USER_EXISTS);
  EXPECT_EQ(m.write(), after);
}

TEST_F(TbxRegister, FirstUserOfAGenericModel) {
  EditableModel m(ModelBuilder().keyword("hey").keyword("yo").ubm(false).build());
  ASSERT_EQ(m.rc(), TBX_SUCCESS);
  ASSERT_EQ(tbx_model_register_user(m.get(), "alice"), TBX_SUCCESS);
  // Starts at a value the lookup should not return, so that the 0 below must come from the call.
  u16 idx = 9;
  EXPECT_EQ(tbx_model_get_user_index(m.get(), "alice", &idx), TBX_SUCCESS);
  EXPECT_EQ(idx, 0);
  kvtest::DecodedModel d = kvtest::decode_model(m.write());
  ASSERT_EQ(d.rc, TBX_SUCCESS);
  // First alice's zero row, then the UBM row: hey has a UBM, yo has none.
  EXPECT_EQ(entries(d.v5().user_model.user_model_num_impostor_state_per_keyword, 4),
            (std::vector<u16>{0, 0, 1, 0}));
  // A long name is stored as its first 199 characters.
  const std::string long_name(300, 'n');
  ASSERT_EQ(tbx_model_register_user(m.get(), long_name.c_str()), TBX_SUCCESS);
  EXPECT_EQ(user_names(m.get()), (std::vector<std::string>{"alice", long_name.substr(0, 199)}));
  // The 199-character prefix equals the stored, shortened name, so it is a duplicate even though
  // 300 characters were passed in before.
  EXPECT_EQ(tbx_model_register_user(m.get(), long_name.substr(0, 199).c_str()), TBX_USER_EXISTS);
}

TEST_F(TbxRegister, RegistrationRefusals) {
  EditableModel m(users_and_pairs());
  EXPECT_EQ(tbx_model_register_user(nullptr, "x"), TBX_NULL_ARGUMENT);
  EXPECT_EQ(tbx_model_register_user(m.get(), nullptr), TBX_NULL_ARGUMENT);
  EXPECT_EQ(tbx_model_register_active_user(nullptr, "hey", "carol"), TBX_NULL_ARGUMENT);
  EXPECT_EQ(tbx_model_register_active_user(m.get(), nullptr, "carol"), TBX_NULL_ARGUMENT);
  EXPECT_EQ(tbx_model_register_active_user(m.get(), "hey", nullptr), TBX_NULL_ARGUMENT);
  EXPECT_EQ(tbx_model_register_active_user(m.get(), "nope", "carol"), TBX_KEYWORD_NOT_FOUND);
  EXPECT_EQ(tbx_model_register_active_user(m.get(), "hey", "nobody"), TBX_USER_NOT_FOUND);
  EXPECT_EQ(tbx_model_register_active_user(m.get(), "hey", "alice"), TBX_PAIR_ACTIVE);
  const std::vector<u8> before = m.write();
  // Keyword and user both exist and the pair is inactive, so the call gets past the checks above
  // and fails on the absent UBM, which it would have to copy.
  EXPECT_EQ(tbx_model_register_active_user(m.get(), "hello", "carol"), TBX_FAILURE);  // no UBM
  EXPECT_EQ(m.write(), before);

  EditableModel generic(ModelBuilder().keyword("hey").build());
  EXPECT_EQ(tbx_model_register_active_user(generic.get(), "hey", "x"), TBX_USER_NOT_FOUND);

  EditableModel ensemble(kvtest::sample_models()[3].bytes);
  ASSERT_EQ(ensemble.rc(), TBX_SUCCESS);
  EXPECT_EQ(tbx_model_register_user(ensemble.get(), "x"), TBX_BAD_MODEL);

  // Created directly and not through EditableModel, so this test has to destroy it before TearDown
  // counts the owners.
  _TBX_ModelType* v4 = tbx_model_create(4);
  EXPECT_EQ(tbx_model_register_user(v4, "x"), TBX_WRONG_VERSION);
  EXPECT_EQ(tbx_model_register_user_v5(v4, "x"), TBX_WRONG_VERSION);
  EXPECT_EQ(tbx_model_register_active_user(v4, "a", "b"), TBX_WRONG_VERSION);
  // Unlike its neighbours, this entry point reports the keyword it cannot find, not the version.
  EXPECT_EQ(tbx_model_register_active_user_v5(v4, "a", "b"), TBX_KEYWORD_NOT_FOUND);
  u16 us = 0, is = 0;
  EXPECT_EQ(tbx_model_copy_ubm_v5(v4, 0, &us, &is), TBX_WRONG_VERSION);
  tbx_model_destroy(v4);
  // Two keywords make 0 and 1 the valid indexes; 2 and -1 test both edges.
  EXPECT_EQ(tbx_model_copy_ubm_v5(m.get(), 2, &us, &is), TBX_OUT_OF_RANGE);
  EXPECT_EQ(tbx_model_copy_ubm_v5(m.get(), -1, &us, &is), TBX_OUT_OF_RANGE);
  EXPECT_EQ(tbx_model_copy_ubm_v5(m.get(), 0, nullptr, &is), TBX_NULL_ARGUMENT);
}

// Old state s of the model before the copy is state s (below P) or s + 2 after it.
void expect_states_moved(const _TBX_ModelTypeV5& before, const _TBX_ModelTypeV5& after, u32 p, u32 ubm) {
  // Checks an insertion of two states at p. With nu = 4 and p = 3, states 0 to 2 stay and state 3
  // becomes 5. With nu = 6 and p = 6 nothing moves, as the copies land behind the old states.
  const u32 nu = before.user_physical_state.num_user_physical_states;
  ASSERT_EQ(after.user_physical_state.num_user_physical_states, nu + 2);
  for (u32 s = 0; s < nu; ++s) {
    EXPECT_EQ(kvtest::user_gmm(after, s < p ? s : s + 2), kvtest::user_gmm(before, s)) << s;
  }
  // The user state and the impostor state of the new pair both start as copies of the keyword's
  // UBM, which is looked up under its old number.
  EXPECT_EQ(kvtest::user_gmm(after, p), kvtest::user_gmm(before, ubm));
  EXPECT_EQ(kvtest::user_gmm(after, p + 1), kvtest::user_gmm(before, ubm));
}

TEST_F(TbxRegister, ActivatingAPairInsertsItAtItsActiveIndex) {
  // (hey, alice) 0 and (hey, bob) 1 active; activate (yo, alice): active index 1.
  ModelBuilder b;
  b.keyword("hey").keyword("yo").states(2);
  b.user("alice").active("hey").thresholds("hey", {11});
  b.user("bob").active("hey").thresholds("hey", {22});
  b.user_gaussians(2, 5);
  const std::vector<u8> before_bytes = b.build();
  kvtest::DecodedModel before = kvtest::decode_model(before_bytes);
  EditableModel m(before_bytes);
  ASSERT_EQ(m.rc(), TBX_SUCCESS);
  // States: pairs 0, 1; impostors 2, 3; UBMs 4 (hey), 5 (yo).
  ASSERT_EQ(tbx_model_register_active_user(m.get(), "yo", "alice"), TBX_SUCCESS);
  const std::vector<u8> after_bytes = m.write();
  kvtest::DecodedModel after = kvtest::decode_model(after_bytes);
  ASSERT_EQ(after.rc, TBX_SUCCESS);
  const _TBX_UserModelTypeV5& um = after.v5().user_model;
  EXPECT_EQ(after.v5().configuration.configuration_number_active_user_models, 3);
  u16 idx = 0;
  EXPECT_EQ(tbx_model_get_active_user_index(after.model.get(), 1, 0, &idx), TBX_SUCCESS);
  EXPECT_EQ(idx, 1);
  // Rows are users and columns are keywords. Counting set flags row by row gives the active index,
  // so (yo, alice) comes before (hey, bob) and pushes that pair from 1 to 2.
  EXPECT_EQ(entries(um.user_model_num_user_state_per_keyword, 4), (std::vector<u16>{1, 1, 1, 0}));
  EXPECT_EQ(entries(um.user_model_num_impostor_state_per_keyword, 6), (std::vector<u16>{1, 1, 1, 0, 1, 1}));
  // The copies follow yo's UBM, state 5, and become 6 (user) and 7 (impostor). No old state lies
  // behind them, so the old entries keep their numbers and the new ones are just inserted at
  // active index 1.
  EXPECT_EQ(entries(um.user_model_user_physical_state_index_per_user, 3), (std::vector<u16>{0, 6, 1}));
  EXPECT_EQ(entries(um.user_model_user_physical_state_index_per_impostor, 5), (std::vector<u16>{2, 7, 3, 4, 5}));
  EXPECT_EQ(entries(um.user_model_update_counters, 3), (std::vector<u16>{1, 0, 1}));
  // Each active pair owns 100 thresholds. The new pair's row, entries 100 to 199, starts at zero,
  // and bob's row moves back by 100.
  std::vector<i16> rows(300, 0);
  std::fill(rows.begin(), rows.begin() + 100, 11);
  std::fill(rows.begin() + 200, rows.end(), 22);
  EXPECT_EQ(entries(um.user_model_thresholds, 300), rows);
  expect_states_moved(before.v5(), after.v5(), 6, 5);
  for (int s : {2, 4}) EXPECT_EQ(section_bytes(after_bytes, s), section_bytes(before_bytes, s)) << s;
}

TEST_F(TbxRegister, UbmCopyLandsAfterTheStatesOfEarlierKeywords) {
  // alice: yo. States: pair 0; impostor 1; UBMs 2 (hey), 3 (yo). Activate (hey, bob).
  ModelBuilder b;
  b.keyword("hey").keyword("yo");
  b.user("alice").active("yo");
  b.user("bob");
  const std::vector<u8> before_bytes = b.build();
  kvtest::DecodedModel before = kvtest::decode_model(before_bytes);
  EditableModel m(before_bytes);
  ASSERT_EQ(tbx_model_register_active_user_v5(m.get(), "hey", "bob"), TBX_SUCCESS);
  kvtest::DecodedModel after = kvtest::decode_model(m.write());
  ASSERT_EQ(after.rc, TBX_SUCCESS);
  const _TBX_UserModelTypeV5& um = after.v5().user_model;
  // The copies go in at state 3, behind hey's UBM. Row order puts (hey, bob) second, after (yo,
  // alice), so its user state 3 is the second entry.
  EXPECT_EQ(entries(um.user_model_user_physical_state_index_per_user, 2), (std::vector<u16>{0, 3}));
  // The new impostor state 4 enters at active index 1. UBM 2 lies below the insertion point and
  // stays, while yo's UBM moves from 3 to 5.
  EXPECT_EQ(entries(um.user_model_user_physical_state_index_per_impostor, 4), (std::vector<u16>{1, 4, 2, 5}));
  expect_states_moved(before.v5(), after.v5(), 3, 2);

  // The copy alone: two states after keyword 0's UBM, later indexes up by 2.
  EditableModel again(before_bytes);
  u16 us = 0, is = 0;
  ASSERT_EQ(tbx_model_copy_ubm_v5(again.get(), 0, &us, &is), TBX_SUCCESS);
  EXPECT_EQ(us, 3);
  EXPECT_EQ(is, 4);
  // Still three entries: the copy renumbers the list but does not insert the new state, which is
  // left to the pair activation.
  EXPECT_EQ(entries(again.v5().user_model.user_model_user_physical_state_index_per_impostor, 3),
            (std::vector<u16>{1, 2, 5}));
}

// Keyword hey with its UBM; alice without pairs.
kvtest::FlatModel hey_and_idle_alice() {
  // Returned flat, not as bytes, so that a test can put inconsistent entries into the lists before
  // writing the model.
  ModelBuilder b;
  b.keyword("hey");
  b.user("alice");
  return b.flat();
}

TEST_F(TbxRegister, ListEntriesOutsideTheStatesAreRefused) {
  kvtest::FlatModel f = hey_and_idle_alice();
  f.per_impostor_states[0] = 40;  // the UBM of "hey", past Nu
  EditableModel m(kvtest::write_model(f));
  // Decoding accepts the stray index, so the refusal has to come from the activation itself.
  ASSERT_EQ(m.rc(), TBX_SUCCESS);
  const std::vector<u8> before = m.write();
  EXPECT_EQ(tbx_model_register_active_user(m.get(), "hey", "alice"), TBX_BAD_MODEL);
  EXPECT_EQ(m.write(), before);
}

// The impostor matrix's user rows carry the association's flags. With the impostor flag of the
// inactive pair (hey, alice) already set, activating it would leave the per-impostor list one
// entry short of the matrix; the model is refused before any change.
TEST_F(TbxRegister, AnImpostorFlagOfAnInactivePairIsRefusedBeforeAnyChange) {
  kvtest::FlatModel f = hey_and_idle_alice();
  ASSERT_EQ(f.impostor, (std::vector<u16>{0, 1}));
  f.impostor[0] = 1;
  // Two impostor flags are now set, so the list needs two entries to agree with the matrix. The
  // first one is doubled for that, and the model still decodes.
  f.per_impostor_states.insert(f.per_impostor_states.begin(), f.per_impostor_states[0]);
  EditableModel m(kvtest::write_model(f));
  ASSERT_EQ(m.rc(), TBX_SUCCESS);
  const std::vector<u8> before = m.write();
  EXPECT_EQ(tbx_model_register_active_user(m.get(), "hey", "alice"), TBX_BAD_MODEL);
  EXPECT_EQ(m.write(), before);
}

// Pair activation and the UBM copy are edits: an ensemble model is refused before any change.
TEST_F(TbxRegister, PairActivationAndUbmCopyRefuseEnsembleModels) {
  ModelBuilder b;
  b.keyword("hey");
  b.ensemble_variant("01").ensemble_variant("zz");
  b.user("al");
  EditableModel m(b.build());
  ASSERT_EQ(m.rc(), TBX_SUCCESS);
  // Makes sure the refusals below are met by a real ensemble model and not by some other defect of
  // the built one.
  ASSERT_NE(m.v5().configuration.configuration_is_ensemble, 0);
  const std::vector<u8> before = m.write();
  EXPECT_EQ(tbx_model_register_active_user(m.get(), "hey", "al"), TBX_BAD_MODEL);
  EXPECT_EQ(tbx_model_register_active_user_v5(m.get(), "hey", "al"), TBX_BAD_MODEL);
  u16 us = 0, is = 0;
  EXPECT_EQ(tbx_model_copy_ubm_v5(m.get(), 0, &us, &is), TBX_BAD_MODEL);
  EXPECT_EQ(m.write(), before);
}

}  // namespace
