// Model kind, serialized size, header, phrases and names through the API.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/bytes.h"
#include "kenvarsoundmodel2vendor.h"
#include "support/api_fixtures.h"
#include "support/container_builder.h"
#include "support/model_builder.h"
#include "xmo_api.h"

namespace {

using kvtest::as_model;
using Rows = std::vector<std::vector<u16>>;

// Three keywords, three users: alice says "hey" and "ok", bob says "hey", carol nothing.
std::vector<u8> users_model(bool with_ubms = true) {
  // Gives three active pairs in all: two for alice, one for bob and none for carol. Locales differ
  // per keyword, and only "ok" is user defined, so mixed-up columns show in the header tests.
  kvtest::ModelBuilder b;
  b.keyword("hey").locale(0x0409).ubm(with_ubms);
  b.keyword("ok").locale(0x0407).user_defined().ubm(with_ubms);
  b.keyword("yo").locale(0x040C).ubm(with_ubms);
  b.user("alice").active("hey").active("ok");
  b.user("bob").active("hey");
  b.user("carol");
  return b.build();
}

TEST(SoundModelKind, KeywordModelsAndContainers) {
  std::vector<u8> keyword = users_model();
  u8 kind = 0;
  kenvar_model_type m = as_model(keyword);
  ASSERT_EQ(xmo::getSoundModelVersion(&m, &kind), 0u);
  // A plain keyword model answers 2; a container answers with the high byte of its version, so
  // 0x300 gives 3.
  EXPECT_EQ(kind, 2);
  const std::pair<u32, u8> versions[] = {{0x300, 3}, {0x400, 4}, {0x500, 5}, {0x600, 6}};
  for (auto [version, want] : versions) {
    std::vector<u8> c = kvtest::ContainerBuilder().with_version(version).add(1, keyword).build();
    kenvar_model_type cm = as_model(c);
    ASSERT_EQ(xmo::getSoundModelVersion(&cm, &kind), 0u) << version;
    EXPECT_EQ(kind, want);
  }
  std::vector<u8> v4 = kvtest::V4Fixture{}.build();
  kenvar_model_type v4m = as_model(v4);
  // Cleared because the loop left 6 here. The final check for 0 then shows that the refused calls
  // did not write it.
  kind = 0;
  EXPECT_EQ(xmo::getSoundModelVersion(&v4m, &kind), u32{KENVAR_UNSUPPORTED_MODEL});
  // The claimed size is far larger than the vector, so this call depends on the size limit being
  // tested first.
  kenvar_model_type huge{keyword.data(), 100000001u};  // refused before anything is read
  EXPECT_EQ(xmo::getSoundModelVersion(&huge, &kind), u32{KENVAR_BAD_ARGUMENT});
  EXPECT_EQ(xmo::getSoundModelVersion(&m, nullptr), u32{KENVAR_BAD_ARGUMENT});
  EXPECT_EQ(kind, 0);
}

TEST(BinaryModelSize, SerializedSizeAsItStands) {
  std::vector<u8> keyword = users_model();
  const size_t written = keyword.size();
  keyword.resize(written + 13, 0);  // trailing bytes are not part of the model
  // The keyword model goes in with its 13 spare bytes. They belong to the entry here, so the
  // container's answer counts them, whereas the keyword model's answer stops at written.
  std::vector<u8> container = kvtest::ContainerBuilder().spell("hey").add(1, keyword).add(4, {1, 2, 3}, 0).build();
  u32 size = 0;
  kenvar_model_type m = as_model(keyword);
  ASSERT_EQ(getBinaryModelSize(&m, &size), 0u);
  EXPECT_EQ(size, written);
  kenvar_model_type c = as_model(container);
  ASSERT_EQ(getBinaryModelSize(&c, &size), 0u);
  EXPECT_EQ(size, container.size());
  std::vector<u8> v4 = kvtest::V4Fixture{}.build();
  kenvar_model_type v4m = as_model(v4);
  EXPECT_EQ(getBinaryModelSize(&v4m, &size), u32{KENVAR_UNSUPPORTED_MODEL});
  EXPECT_EQ(getBinaryModelSize(&m, nullptr), u32{KENVAR_BAD_ARGUMENT});
}

TEST(SoundModelHeader, KeywordModel) {
  std::vector<u8> bytes = users_model();
  kvtest::ApiHeader h = kvtest::api_header(bytes);
  ASSERT_EQ(h.rc, 0u);
  EXPECT_EQ(h.keywords, 3);
  EXPECT_EQ(h.users, 3);
  EXPECT_EQ(h.pairs, 3);
  EXPECT_EQ(h.stripped, 0);
  EXPECT_EQ(h.indicator, 1);
  EXPECT_EQ(h.locales, (std::vector<u16>{0x0409, 0x0407, 0x040C}));
  EXPECT_EQ(h.user_defined, (std::vector<u8>{0, 1, 0}));
  EXPECT_EQ(h.users_per_keyword, (std::vector<u16>{2, 1, 0}));
  // One row per user and one column per keyword, so alice's row is {1, 1, 0}. The column sums 2, 1
  // and 0 are the users_per_keyword values above.
  EXPECT_EQ(h.active, (Rows{{1, 1, 0}, {1, 0, 0}, {0, 0, 0}}));

  std::vector<u8> stripped = users_model(false);
  // Leaving the UBM out of all three keywords is what sets the stripped flag.
  EXPECT_EQ(kvtest::api_header(stripped).stripped, 1);
}

TEST(SoundModelHeader, ContainerWithOnlyAKeywordModelAnswersForThatModel) {
  std::vector<u8> keyword = users_model();
  // The container spells "other", which is not a phrase of the model inside. The header must still
  // match the inner model's three keywords and three users.
  std::vector<u8> container = kvtest::ContainerBuilder().spell("other").add(1, keyword).build();
  kvtest::ApiHeader inner = kvtest::api_header(keyword);
  kvtest::ApiHeader outer = kvtest::api_header(container);
  ASSERT_EQ(outer.rc, 0u);
  EXPECT_EQ(outer.keywords, inner.keywords);
  EXPECT_EQ(outer.users, inner.users);
  EXPECT_EQ(outer.pairs, inner.pairs);
  EXPECT_EQ(outer.locales, inner.locales);
  EXPECT_EQ(outer.user_defined, inner.user_defined);
  EXPECT_EQ(outer.active, inner.active);
  EXPECT_EQ(outer.indicator, 1);

  // Kinds 5 and 6 mark the keyword entry as neural. With no user and no decodable keyword model
  // there is nothing to fill a header from, so the call is refused.
  for (u16 neural : {u16{5}, u16{6}}) {
    std::vector<u8> c = kvtest::ContainerBuilder().add(1, kvtest::opaque_blob(64), neural).build();
    EXPECT_EQ(kvtest::api_header(c).rc, u32{KENVAR_CORRUPT_MODEL}) << neural;
  }
}

TEST(SoundModelHeader, ContainerWithAUser) {
  kvtest::ModelBuilder b;
  b.keyword("hey").user_defined();
  std::vector<u8> gmm = b.build();
  // With a user present the header describes the container itself: one phrase, one user and the
  // one pair they form.
  std::vector<u8> container =
      kvtest::ContainerBuilder().spell("hey").user("alice").add(1, gmm).add(4, kvtest::opaque_blob(32), 0).build();
  kvtest::ApiHeader h = kvtest::api_header(container);
  ASSERT_EQ(h.rc, 0u);
  EXPECT_EQ(h.keywords, 1);
  EXPECT_EQ(h.users, 1);
  EXPECT_EQ(h.pairs, 1);
  EXPECT_EQ(h.stripped, 0);
  EXPECT_FALSE(h.has_locales);
  // The indicator combines the entry types as bits: 1 for the keyword model and 4 for the second
  // entry give 5.
  EXPECT_EQ(h.indicator, 5);
  EXPECT_EQ(h.user_defined, (std::vector<u8>{1}));
  // The single user counts for the single phrase, although the keyword model inside lists no
  // users.
  EXPECT_EQ(h.users_per_keyword, (std::vector<u16>{1}));
  EXPECT_EQ(h.active, (Rows{{1}}));

  // Without a phrase nothing is per keyword; a neural keyword model gives no flags.
  std::vector<u8> no_phrase =
      kvtest::ContainerBuilder().user("alice").add(1, kvtest::opaque_blob(64), 5).add(4, {1}, 0).build();
  kvtest::ApiHeader n = kvtest::api_header(no_phrase);
  ASSERT_EQ(n.rc, 0u);
  EXPECT_EQ(n.keywords, 0);
  EXPECT_EQ(n.users, 1);
  EXPECT_EQ(n.pairs, 0);
  // The row for alice remains, but with no phrase it has no columns.
  EXPECT_EQ(n.active, (Rows{{}}));
}

TEST(SoundModelHeader, FailuresLeaveAZeroedHeader) {
  // A container entry type beyond the six the format defines: a 16-bit indicator would make it
  // look like a bare keyword model.
  std::vector<u8> wide_type = kvtest::ContainerBuilder().spell("hey").add(0x10001, users_model()).build();
  struct Case {
    const char* name;
    std::vector<u8> bytes;
  } cases[] = {
      {"version 4", kvtest::V4Fixture{}.build()},
      {"no model", kvtest::opaque_blob(600)},
      {"neural keyword model alone", kvtest::ContainerBuilder().add(1, kvtest::opaque_blob(64), 5).build()},
      {"type 0x10001", wide_type},
  };
  for (Case& c : cases) {
    kenvar_model_type m = as_model(c.bytes);
    kenvar_sound_model_header h;
    // Junk first, so that a zeroed header after the failure must be the work of the call.
    std::memset(&h, 0x5A, sizeof h);
    EXPECT_NE(getSoundModelHeader(&m, &h), u32{KENVAR_SUCCESS}) << c.name;
    const kenvar_sound_model_header zero{};
    EXPECT_EQ(std::memcmp(&h, &zero, sizeof h), 0) << c.name;
    // A failed call leaves a header that can still be released, so callers may use one cleanup
    // path for both outcomes.
    EXPECT_EQ(releaseSoundModelHeader(&h), u32{KENVAR_SUCCESS});  // frees nothing
  }
  kenvar_model_type m = as_model(wide_type);
  kenvar_sound_model_header h{};
  const u32 rc = getSoundModelHeader(&m, &h);
  // Unusable (23), or not a container at all (6) where the container decoder refuses the type.
  EXPECT_TRUE(rc == KENVAR_CORRUPT_MODEL || rc == KENVAR_UNSUPPORTED_MODEL) << rc;
  EXPECT_EQ(getSoundModelHeader(&m, nullptr), u32{KENVAR_BAD_ARGUMENT});
  EXPECT_EQ(releaseSoundModelHeader(nullptr), u32{KENVAR_BAD_ARGUMENT});
}

TEST(PhrasesAndNames, KeywordModel) {
  std::vector<u8> bytes = users_model();
  EXPECT_EQ(kvtest::api_keyword_phrases(bytes), (std::vector<std::string>{"hey", "ok", "yo"}));
  EXPECT_EQ(kvtest::api_user_names(bytes), (std::vector<std::string>{"alice", "bob", "carol"}));

  // Null buffers are skipped; too few buffers: 2, with the count kept for phrases and 0 for names.
  kenvar_model_type m = as_model(bytes);
  char first[KENVAR_MAX_STRING_BYTES] = "untouched";
  char third[KENVAR_MAX_STRING_BYTES] = "untouched";
  char* buffers[3] = {first, nullptr, third};
  // The count goes in as the number of buffers and comes back as the number of strings.
  u16 count = 3;
  ASSERT_EQ(getKeywordPhrases(&m, &count, buffers), 0u);
  EXPECT_EQ(count, 3);
  EXPECT_STREQ(first, "hey");
  EXPECT_STREQ(third, "yo");
  // Puts the marker back, so the check after the two refused calls shows that neither wrote a
  // string before noticing the shortage.
  std::strcpy(first, "untouched");
  count = 2;
  EXPECT_EQ(getKeywordPhrases(&m, &count, buffers), u32{KENVAR_BAD_ARGUMENT});
  EXPECT_EQ(count, 2);
  // Still passes 2, since the phrase call left the count alone; this call is the one that sets it
  // to 0.
  EXPECT_EQ(getUserNames(&m, &count, buffers), u32{KENVAR_BAD_ARGUMENT});
  EXPECT_EQ(count, 0);
  EXPECT_STREQ(first, "untouched");
  count = 0;
  EXPECT_EQ(getKeywordPhrases(&m, &count, buffers), u32{KENVAR_BAD_ARGUMENT});
  // Enough room again, so the null array is the only reason left for a refusal.
  count = 3;
  EXPECT_EQ(getKeywordPhrases(&m, &count, nullptr), u32{KENVAR_BAD_ARGUMENT});
  EXPECT_EQ(getUserNames(&m, nullptr, buffers), u32{KENVAR_BAD_ARGUMENT});

  // A model that does not decode: its status, and the name count 0.
  std::vector<u8> v4 = kvtest::V4Fixture{}.build();
  kenvar_model_type v4m = as_model(v4);
  // Large enough for any of the models here, so the status comes from decoding and not from the
  // buffer count.
  count = 3;
  EXPECT_EQ(getKeywordPhrases(&v4m, &count, buffers), u32{KENVAR_UNSUPPORTED_MODEL});
  EXPECT_EQ(count, 3);
  EXPECT_EQ(getUserNames(&v4m, &count, buffers), u32{KENVAR_UNSUPPORTED_MODEL});
  EXPECT_EQ(count, 0);
}

TEST(PhrasesAndNames, Container) {
  std::vector<u8> keyword = users_model();
  // The keyword model inside has three phrases and three users, but the container answers with its
  // own single phrase and single user.
  std::vector<u8> container = kvtest::ContainerBuilder().spell("hey").user("alice").add(1, keyword).add(4, {1}, 0).build();
  kenvar_model_type m = as_model(container);
  char a[KENVAR_MAX_STRING_BYTES], b[KENVAR_MAX_STRING_BYTES], c[KENVAR_MAX_STRING_BYTES] = "untouched";
  char* buffers[3] = {a, b, c};
  // Two of the three buffers are offered, so the third must keep its marker although one phrase is
  // reported.
  u16 count = 2;
  ASSERT_EQ(getKeywordPhrases(&m, &count, buffers), 0u);  // the phrase into every buffer up to the count
  EXPECT_EQ(count, 1);
  EXPECT_STREQ(a, "hey");
  EXPECT_STREQ(b, "hey");
  EXPECT_STREQ(c, "untouched");
  count = 3;
  // The phrase call filled this buffer, so the marker is restored to show that the name goes into
  // the first one alone.
  std::strcpy(b, "untouched");
  ASSERT_EQ(getUserNames(&m, &count, buffers), 0u);  // the name into the first
  EXPECT_EQ(count, 1);
  EXPECT_STREQ(a, "alice");
  EXPECT_STREQ(b, "untouched");

  // Neither a phrase nor a user is set on the container. Both lists come back empty, and the names
  // held by the keyword model inside are not used in their place.
  std::vector<u8> anonymous = kvtest::ContainerBuilder().add(1, keyword).add(2, {1}, 0).build();
  EXPECT_TRUE(kvtest::api_keyword_phrases(anonymous).empty());
  EXPECT_TRUE(kvtest::api_user_names(anonymous).empty());
}

}  // namespace
