/*
 * Exercises the lookups of a decoded version 5 model in both directions: an index gives a name
 * copied into a 200-byte buffer, and a name, or a keyword and user pair, gives a 16-bit index. The
 * tests share one small model, except those for long or damaged names, which build their own. The
 * lookup codes are 0 for success, 1 for a name length that leaves its area, 2 for another model
 * version, 7 for a null argument, 8 for an index out of range, 12 and 13 for an unknown keyword or
 * user, and 16 for an inactive pair.
 */
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/edit/tbx_delete.h"
#include "model/edit/tbx_register.h"
#include "model/keyword/tbx_codec.h"
#include "model/keyword/tbx_lookup.h"
#include "support/editable_model.h"
#include "support/model_builder.h"

namespace {

using kvtest::ModelBuilder;

// Indices follow the order of the builder calls: keywords hey 0, hello 1, hey 2 and users alice 0,
// bob 1, carol 2. Of the two equal spells, alice's active call takes only keyword 0, and carol has
// no active pair.
kvtest::DecodedModel users_model() {
  ModelBuilder b;
  b.keyword("hey").keyword("hello").keyword("hey");  // a repeated spell
  b.user("alice").active("hey");
  b.user("bob").active_all();
  b.user("carol");
  kvtest::DecodedModel d = kvtest::decode_model(b.build());
  // EXPECT rather than ASSERT, because ASSERT needs a function that returns void.
  EXPECT_EQ(d.rc, TBX_SUCCESS);
  return d;
}

TEST(TbxLookup, SpellsByIndex) {
  kvtest::DecodedModel d = users_model();
  const _TBX_ModelType* m = d.model.get();
  char out[200];
  struct Case {
    i16 index;
    bool buffer;
    u32 rc;
    const char* keyword;
    const char* user;
  } cases[] = {
      {0, true, 0, "hey", "alice"}, {1, true, 0, "hello", "bob"}, {2, true, 0, "hey", "carol"},
      {3, true, 8, nullptr, nullptr}, {-1, true, 8, nullptr, nullptr}, {0, false, 7, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    // The fill leaves no NUL in the buffer, so the string compare passes only if the call wrote
    // both the name and its terminator.
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(tbx_model_get_keyword_spell(m, c.index, c.buffer ? out : nullptr), c.rc) << c.index;
    if (c.keyword != nullptr) {
      EXPECT_STREQ(out, c.keyword);
    }
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(tbx_model_get_user_spell_v5(m, c.index, c.buffer ? out : nullptr), c.rc) << c.index;
    if (c.user != nullptr) {
      EXPECT_STREQ(out, c.user);
    }
  }
}

TEST(TbxLookup, CheckedFormsRefuseNullAndOtherVersions) {
  kvtest::DecodedModel d = users_model();
  char out[200];
  u16 idx = 7;
  EXPECT_EQ(tbx_model_get_keyword_spell(nullptr, 0, out), 7u);
  EXPECT_EQ(tbx_model_get_user_index(nullptr, "bob", &idx), 7u);
  EXPECT_EQ(tbx_model_get_active_user_index(nullptr, 0, 0, &idx), 7u);
  // Only the version word changes and the version 5 body stays in place, so the code 2 below comes
  // from the version check alone.
  d.model->global_header_model_version = 4;
  EXPECT_EQ(tbx_model_get_keyword_spell(d.model.get(), 0, out), 2u);
  EXPECT_EQ(tbx_model_get_user_spell(d.model.get(), 0, out), 2u);
  EXPECT_EQ(tbx_model_get_keyword_index(d.model.get(), "hey", &idx), 2u);
  EXPECT_EQ(tbx_model_get_user_index(d.model.get(), "bob", &idx), 2u);
  EXPECT_EQ(tbx_model_get_active_user_index(d.model.get(), 0, 0, &idx), 2u);
  EXPECT_EQ(idx, 7);  // nothing stored
}

TEST(TbxLookup, IndexByName) {
  kvtest::DecodedModel d = users_model();
  const _TBX_ModelType* m = d.model.get();
  u16 idx = 0;
  EXPECT_EQ(tbx_model_get_keyword_index(m, "hey", &idx), 0u);
  EXPECT_EQ(idx, 0);  // the lower of two equal spells
  EXPECT_EQ(tbx_model_get_keyword_index_v5(m, "hello", &idx), 0u);
  EXPECT_EQ(idx, 1);
  // The name is a prefix of both hey and hello, which does not count as a match. The miss also
  // overwrites idx with 0xFFFF.
  EXPECT_EQ(tbx_model_get_keyword_index(m, "he", &idx), 12u);
  EXPECT_EQ(idx, 0xFFFF);
  // idx already holds 0xFFFF from the miss; the reset lets the next check show that a null name
  // stores 0xFFFF as well.
  idx = 0;
  EXPECT_EQ(tbx_model_get_keyword_index(m, nullptr, &idx), 7u);
  EXPECT_EQ(idx, 0xFFFF);
  EXPECT_EQ(tbx_model_get_keyword_index(m, "hey", nullptr), 7u);
  EXPECT_EQ(tbx_model_get_user_index(m, "carol", &idx), 0u);
  EXPECT_EQ(idx, 2);
  EXPECT_EQ(tbx_model_get_user_index_v5(m, "Carol", &idx), 13u);  // case-sensitive
  EXPECT_EQ(idx, 0xFFFF);
}

TEST(TbxLookup, ActiveIndexCountsPairsUserByUser) {
  kvtest::DecodedModel d = users_model();
  const _TBX_ModelType* m = d.model.get();
  // Active: (hey, alice) 0; (hey, bob) 1, (hello, bob) 2, (hey#2, bob) 3.
  struct Case {
    i16 keyword, user;
    u32 rc;
    u16 index;
  } cases[] = {
      {0, 0, 0, 0}, {0, 1, 0, 1}, {1, 1, 0, 2}, {2, 1, 0, 3}, {1, 0, 16, 0xFFFF}, {0, 2, 16, 0xFFFF},
      {-1, 0, 8, 0xFFFF}, {3, 0, 8, 0xFFFF}, {0, 3, 8, 0xFFFF}, {0, -1, 8, 0xFFFF},
  };
  for (const Case& c : cases) {
    // A value that no row expects, so a call that stored nothing would fail the index check.
    // Refused rows must store 0xFFFF.
    u16 idx = 1234;
    EXPECT_EQ(tbx_model_get_active_user_index(m, c.keyword, c.user, &idx), c.rc) << c.keyword << "," << c.user;
    EXPECT_EQ(idx, c.index) << c.keyword << "," << c.user;
  }
  EXPECT_EQ(tbx_model_get_active_user_index_v5(m, 0, 0, nullptr), 7u);
}

TEST(TbxLookup, LongNamesAreCutTo199Characters) {
  const std::string long_name(250, 'k');
  const std::string name199(199, 'u');
  ModelBuilder b;
  b.keyword(long_name);
  b.user(name199);
  kvtest::DecodedModel d = kvtest::decode_model(b.build());
  ASSERT_EQ(d.rc, TBX_SUCCESS);
  std::vector<char> out(200, 'x');
  ASSERT_EQ(tbx_model_get_keyword_spell(d.model.get(), 0, out.data()), 0u);
  EXPECT_EQ(std::string(out.data()), long_name.substr(0, 199));
  // A caller's name with no NUL within 200 bytes is its first 199 characters.
  const std::string caller = name199 + std::string(300, 'z');
  u16 idx = 0;
  EXPECT_EQ(tbx_model_get_user_index(d.model.get(), caller.c_str(), &idx), 0u);
  EXPECT_EQ(idx, 0);
}

// A stored name of 200 characters or more is found, registered and deleted by the 199
// characters that its lookup hands out: both sides are compared cut the same way.
TEST(TbxLookup, StoredNamesOf200CharactersOrMoreAreFound) {
  const std::string keyword(250, 'k'), user(230, 'u');
  ModelBuilder b;
  b.keyword("hey").keyword(keyword).ubm(false);
  b.user(user).active("hey");
  kvtest::EditableModel m(b.build());
  ASSERT_EQ(m.rc(), TBX_SUCCESS);
  char out[200];
  ASSERT_EQ(tbx_model_get_keyword_spell(m.get(), 1, out), 0u);
  u16 idx = 0;
  EXPECT_EQ(tbx_model_get_keyword_index(m.get(), out, &idx), 0u);
  EXPECT_EQ(idx, 1);
  EXPECT_EQ(tbx_model_get_keyword_index(m.get(), keyword.c_str(), &idx), 0u);
  EXPECT_EQ(tbx_model_get_user_index(m.get(), user.c_str(), &idx), 0u);
  EXPECT_EQ(idx, 0);
  EXPECT_EQ(tbx_model_register_user(m.get(), user.substr(0, 199).c_str()), TBX_USER_EXISTS);
  EXPECT_EQ(tbx_model_register_active_user(m.get(), out, user.c_str()), TBX_FAILURE);  // no UBM: found
  // A null user name deletes by keyword, and a null keyword name deletes by user. out still holds
  // the 199 characters copied above, which must match the stored 250.
  ASSERT_EQ(tbx_model_deleter(m.get(), out, nullptr), TBX_SUCCESS);
  EXPECT_EQ(m.v5().configuration.configuration_number_keywords, 1);
  ASSERT_EQ(tbx_model_deleter(m.get(), nullptr, user.c_str()), TBX_SUCCESS);
  EXPECT_EQ(m.v5().configuration.configuration_number_users, 0);
}

TEST(TbxLookup, NameLengthsThatLeaveTheAreaAreNotFollowed) {
  kvtest::FlatModel f = [] {
    ModelBuilder b;
    b.keyword("ab").keyword("cd");
    b.user("al").user("bo");
    return b.flat();
  }();
  f.spell_lengths[0] = 3;
  // Lengths count the NUL, so the first name takes bytes 0 to 2 and the second would end at 3 + 60
  // = 63.
  f.spell_lengths[1] = 60;      // past the 8-byte area
  f.user_spell_lengths[0] = 9;  // past the 8-byte area
  kvtest::DecodedModel d = kvtest::decode_model(kvtest::write_model(f));
  // Decoding succeeds with these lengths, so the lookups have to check them against the area
  // themselves.
  ASSERT_EQ(d.rc, TBX_SUCCESS);
  const _TBX_ModelType* m = d.model.get();
  char out[200];
  u16 idx = 0;
  EXPECT_EQ(tbx_model_get_keyword_spell(m, 0, out), 0u);
  EXPECT_STREQ(out, "ab");
  EXPECT_EQ(tbx_model_get_keyword_spell(m, 1, out), 1u);
  EXPECT_EQ(tbx_model_get_keyword_index(m, "ab", &idx), 0u);  // found before the bad length
  // Code 1 and not 12: the search stops at the bad length before it can tell whether the name
  // exists.
  EXPECT_EQ(tbx_model_get_keyword_index(m, "cd", &idx), 1u);
  EXPECT_EQ(idx, 0xFFFF);
  EXPECT_EQ(tbx_model_get_user_spell(m, 0, out), 1u);
  // The second user is reached only past user 0, whose length is bad.
  EXPECT_EQ(tbx_model_get_user_index(m, "bo", &idx), 1u);
}

}  // namespace
