// querySoundModel and its per-format answers.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/bytes.h"
#include "kenvarsoundmodel2vendor.h"
#include "model/container/xmo_model.h"
#include "support/container_builder.h"
#include "support/model_builder.h"
#include "xmo_api.h"

namespace {

// The claimed size is separate from the vector so a test can describe fewer bytes than the buffer
// holds, as the calls with 0, 11 and size - 1 do below.
u32 query(std::vector<u8>& bytes, kenvar_sound_model_info* info, u32 size) {
  kenvar_model_type model{bytes.data(), size};
  return querySoundModel(&model, info);
}
u32 query(std::vector<u8>& bytes, kenvar_sound_model_info* info) {
  return query(bytes, info, static_cast<u32>(bytes.size()));
}

// A fill pattern that none of the expected answers equals, so any field written during a refused
// query shows up.
constexpr kenvar_sound_model_info kUntouched{0xA5A5A5A5u, 0xA5A5A5A5u, 0xA5A5A5A5u};

// Holds only while info has not been through a successful query since it was last set to
// kUntouched. One call after a row of refusals covers them all, because a write by an earlier one
// would still be there.
void expect_untouched(const kenvar_sound_model_info& info) {
  EXPECT_EQ(info.type, kUntouched.type);
  EXPECT_EQ(info.version, kUntouched.version);
  EXPECT_EQ(info.size, kUntouched.size);
}

TEST(QuerySoundModel, VersionFiveKeywordModel) {
  kvtest::ModelBuilder b;
  b.keyword("hey");
  b.user("alice").active("hey");
  std::vector<u8> bytes = b.build();
  kenvar_sound_model_info info = kUntouched;
  ASSERT_EQ(query(bytes, &info), 0u);
  EXPECT_EQ(info.type, 4u);
  EXPECT_EQ(info.version, 5u);
  EXPECT_EQ(info.size, bytes.size());
  // Bytes after the model do not count.
  bytes.resize(bytes.size() + 7, 0xEE);
  // The caller's size has grown by 7 along with the buffer, yet the answer must stay at the
  // model's own length, so the size comes from the model and not from the argument.
  ASSERT_EQ(query(bytes, &info), 0u);
  EXPECT_EQ(info.size, bytes.size() - 7);
}

TEST(QuerySoundModel, VersionFourLayouts) {
  // Each row gives three fixture inputs, then the expected status and type. In the refused rows
  // the type is a filler that is never compared. The first two rows differ only in impostors and
  // share type 2, so a user model decides the type; without users, an impostor turns the accepted
  // {3, 0, 0} into the refused {3, 0, 1}.
  struct Case {
    u32 word0, users, impostors, status, type;
  } cases[] = {
      {3, 1, 1, 0, 2},  // with a user model
      {3, 1, 0, 0, 2},
      {3, 0, 0, 0, 1},  // keyword model only
      {3, 0, 1, 1, 0},  // impostors without users
      {2, 0, 0, 1, 0},  // not a keyword model body
  };
  for (const Case& c : cases) {
    kvtest::V4Fixture f;
    f.header_word0 = c.word0;
    f.users = c.users;
    f.impostors = c.impostors;
    std::vector<u8> bytes = f.build();
    kenvar_sound_model_info info = kUntouched;
    // A failed ASSERT leaves the whole test, not just this pass, so the streamed inputs are what
    // identifies the row at fault.
    ASSERT_EQ(query(bytes, &info), c.status) << c.word0 << " " << c.users << " " << c.impostors;
    if (c.status != 0) {
      expect_untouched(info);
      continue;
    }
    EXPECT_EQ(info.type, c.type);
    EXPECT_EQ(info.version, 4u);
    EXPECT_EQ(info.size, bytes.size());  // the global header and the body its payload field counts
    // Bytes after the model do not count.
    bytes.resize(bytes.size() + 9, 0xEE);
    // The second query sees 9 more bytes than the first and must still report the length from
    // before the resize.
    ASSERT_EQ(query(bytes, &info), c.status);
    EXPECT_EQ(info.size, bytes.size() - 9);
  }
}

TEST(QuerySoundModel, VersionsOneToThreeAreUnsupported) {
  for (u32 version = 1; version <= 3; ++version) {
    kvtest::V4Fixture f;
    f.version = version;
    std::vector<u8> bytes = f.build();
    // Set afresh on each pass, so a write for one version cannot be blamed on the next.
    kenvar_sound_model_info info = kUntouched;
    EXPECT_EQ(query(bytes, &info), u32{KENVAR_UNSUPPORTED_MODEL}) << version;
    expect_untouched(info);
  }
}

TEST(QuerySoundModel, RefusesBadArgumentsAndUnknownBytes) {
  std::vector<u8> bytes = kvtest::ModelBuilder().keyword("hey").build();
  // This one record goes through seven refused calls and is checked once at the end, so none of
  // them may fill it even partly.
  kenvar_sound_model_info info = kUntouched;
  kenvar_model_type model{bytes.data(), static_cast<u32>(bytes.size())};
  EXPECT_EQ(querySoundModel(nullptr, &info), u32{KENVAR_BAD_ARGUMENT});
  EXPECT_EQ(querySoundModel(&model, nullptr), u32{KENVAR_BAD_ARGUMENT});
  // The size is non-zero so that the null pointer alone has to cause the refusal.
  kenvar_model_type no_data{nullptr, 10};
  EXPECT_EQ(querySoundModel(&no_data, &info), u32{KENVAR_BAD_ARGUMENT});
  // An empty model counts as a bad argument, whereas the short but non-empty buffers below count
  // as an unsupported model.
  EXPECT_EQ(query(bytes, &info, 0), u32{KENVAR_BAD_ARGUMENT});

  // A payload reaching past the caller's size, a short buffer, a corrupt body, another magic.
  EXPECT_EQ(query(bytes, &info, static_cast<u32>(bytes.size() - 1)), u32{KENVAR_UNSUPPORTED_MODEL});
  // The global header takes 12 bytes, so 11 is the largest size that cannot hold it.
  EXPECT_EQ(query(bytes, &info, 11), u32{KENVAR_UNSUPPORTED_MODEL});
  std::vector<u8> corrupt = bytes;
  // 12 skips the global header and 28 is the offset of the 16-bit keyword count in the body. The
  // header stays intact, so the refusal has to come from reading the body.
  kv::store_u16(corrupt.data() + 12 + 28, 0);  // no keywords
  EXPECT_EQ(query(corrupt, &info), u32{KENVAR_UNSUPPORTED_MODEL});
  std::vector<u8> other = bytes;
  // Flipping one bit changes the magic whatever its value is, and the rest of the model stays as
  // it was.
  other[0] ^= 1;
  EXPECT_EQ(query(other, &info), u32{KENVAR_UNSUPPORTED_MODEL});
  expect_untouched(info);
}

TEST(QuerySoundModel, PerFormatAnswersCheckTheirModel) {
  kenvar_sound_model_info info = kUntouched;
  EXPECT_EQ(xmo::querySoundModelV5(nullptr, &info), u32{KENVAR_BAD_ARGUMENT});
  EXPECT_EQ(xmo::querySoundModelV4(nullptr, &info), u32{KENVAR_BAD_ARGUMENT});
  // The per-format functions take a decoded model instead of raw bytes, so the built model is
  // decoded first and d has to outlive the calls.
  kvtest::DecodedModel d = kvtest::decode_model(kvtest::ModelBuilder().keyword("hey").build());
  ASSERT_EQ(d.rc, 0u);
  EXPECT_EQ(xmo::querySoundModelV5(d.model.get(), nullptr), u32{KENVAR_BAD_ARGUMENT});
  // The builder makes a version 5 model, which the version 4 function must turn down instead of
  // reading it with the wrong layout.
  EXPECT_EQ(xmo::querySoundModelV4(d.model.get(), &info), u32{KENVAR_UNSUPPORTED_MODEL});
  expect_untouched(info);
}

TEST(UserDefinedKeywordFlag, BitOfTheIndexModulo64) {
  kvtest::ModelBuilder b;
  b.keyword("a");
  // The flag belongs to the keyword just added, index 1, so bit 1 is set and bit 0 stays clear.
  b.keyword("b").user_defined();
  kvtest::DecodedModel d = kvtest::decode_model(b.build());
  ASSERT_EQ(d.rc, 0u);
  // Bit 63 is set by hand because the model has just two keywords. The indexes 63, 65 and -1 name
  // no keyword here, so the answers show that the function looks at the flag word and does not
  // check the index against the keyword count.
  d.v5().keyword_model.keyword_model_user_defined_keyword_bit_flags |= u64{1} << 63;
  EXPECT_FALSE(xmo::isUserDefinedKeyword(d.model.get(), 0));
  EXPECT_TRUE(xmo::isUserDefinedKeyword(d.model.get(), 1));
  // 65 mod 64 is 1, the bit of the second keyword.
  EXPECT_TRUE(xmo::isUserDefinedKeyword(d.model.get(), 65));
  EXPECT_TRUE(xmo::isUserDefinedKeyword(d.model.get(), 63));
  EXPECT_TRUE(xmo::isUserDefinedKeyword(d.model.get(), -1));  // -1 mod 64 = 63
  EXPECT_FALSE(xmo::isUserDefinedKeyword(nullptr, 1));
}

TEST(QueryBigSoundModel, EverySetOfTheSixTypes) {
  // The supported combinations and their answers, alone, with type 16 and with types 16 and 32;
  // every other set of the six types is refused.
  const std::pair<u32, u32> answers[] = {
      {1, 1},  {17, 1}, {49, 1},                             // the keyword model
      {5, 5},  {21, 5}, {53, 5},                             // and the user's model
      {3, 6},  {19, 6}, {51, 6}, {9, 6}, {25, 6}, {57, 6},   // and a carried or user-defined keyword's user model
      {7, 7},  {23, 7}, {55, 7}, {13, 7}, {29, 7}, {61, 7},  // and both
  };
  // Bit n of set stands for type 1 << n, so the 64 values cover each subset of types 1, 2, 4, 8,
  // 16 and 32. The table accepts 18 of them. Types 2 and 8 stand in for each other but may not
  // meet: 3 and 9 both answer 6, while 11 is refused. Type 32 needs 16 beside it, so 49 is
  // accepted and 33 is not.
  for (u32 set = 0; set < 64; ++set) {
    _XMO_DirectoryEntryType entries[6] = {};
    _XMO_ModelType container{};
    container.global_header_magic_number = XMO_MAGIC;
    // No model bytes back this payload size; the expected 1012 is these 1000 bytes plus the
    // 12-byte global header.
    container.global_header_payload_bytes = 1000;
    container.global_header_model_version = 0x500;
    for (u32 bit = 0; bit < 6; ++bit) {
      // number_models serves as the next free index as well as the count. For set 21 the entries
      // become types 1, 4 and 16 and the count ends at 3.
      if (set & (1u << bit)) entries[container.v3.number_models++].type = 1u << bit;
    }
    container.v3.entries = entries;
    kenvar_sound_model_info info = kUntouched;
    const u32 rc = xmo::queryBigSoundModel(&container, &info);
    const auto* answer = std::find_if(std::begin(answers), std::end(answers), [&](auto& a) { return a.first == set; });
    if (answer == std::end(answers)) {
      // A refused combination, the empty set included, gives KENVAR_FAILURE, while an unknown
      // version gives KENVAR_UNSUPPORTED_MODEL in the next test.
      EXPECT_EQ(rc, u32{KENVAR_FAILURE}) << set;
      expect_untouched(info);
      continue;
    }
    ASSERT_EQ(rc, u32{KENVAR_SUCCESS}) << set;
    EXPECT_EQ(info.type, answer->second) << set;
    EXPECT_EQ(info.version, 0x500u);
    EXPECT_EQ(info.size, 1012u);
  }
}

TEST(QueryBigSoundModel, RefusesBadArgumentsAndVersions) {
  _XMO_ModelType container{};
  // 0x300 is accepted further down, so the version is compared in full and not by its high byte.
  // This container also has no entries, which alone would give KENVAR_FAILURE, so the version must
  // be checked before the types.
  container.global_header_model_version = 0x301;
  kenvar_sound_model_info info = kUntouched;
  EXPECT_EQ(xmo::queryBigSoundModel(&container, &info), u32{KENVAR_UNSUPPORTED_MODEL});
  EXPECT_EQ(xmo::queryBigSoundModel(nullptr, &info), u32{KENVAR_BAD_ARGUMENT});
  // The version is still the refused one here, so the argument check has to come before the
  // version check.
  EXPECT_EQ(xmo::queryBigSoundModel(&container, nullptr), u32{KENVAR_BAD_ARGUMENT});
  expect_untouched(info);
}

TEST(QuerySoundModel, Containers) {
  const std::vector<u8> keyword = kvtest::ModelBuilder().keyword("hey").build();
  // The same three entries go under each accepted version. Types 1, 4 and 16 make set 21, which
  // the table above answers with 5.
  for (u32 version : {0x300u, 0x400u, 0x500u, 0x600u}) {
    std::vector<u8> bytes = kvtest::ContainerBuilder()
                                .with_version(version)
                                .spell("hey")
                                .user("alice")
                                .add(1, keyword)
                                .add(4, kvtest::opaque_blob(40), 0)
                                .add(16, kvtest::opaque_blob(30, 2), 6)
                                .build();
    kenvar_sound_model_info info = kUntouched;
    ASSERT_EQ(query(bytes, &info), 0u) << version;
    EXPECT_EQ(info.type, 5u);
    // This is the container's version, not the 5 of the keyword model inside it.
    EXPECT_EQ(info.version, version);
    EXPECT_EQ(info.size, bytes.size());
  }
  std::vector<u8> only = kvtest::ContainerBuilder().add(1, keyword).build();
  kenvar_sound_model_info info = kUntouched;
  ASSERT_EQ(query(only, &info), 0u);
  EXPECT_EQ(info.type, 1u);

  // An unsupported combination, another version, a payload past the caller's size.
  std::vector<u8> no_keyword = kvtest::ContainerBuilder().add(4, kvtest::opaque_blob(8)).build();
  // The successful query above filled info, so it is reset for the check after the refusals to
  // mean anything.
  info = kUntouched;
  EXPECT_EQ(query(no_keyword, &info), u32{KENVAR_FAILURE});
  // Type 1 alone is a supported set, which leaves the version as the cause of the refusal.
  std::vector<u8> other = kvtest::ContainerBuilder().with_version(0x700).add(1, keyword).build();
  EXPECT_EQ(query(other, &info), u32{KENVAR_UNSUPPORTED_MODEL});
  // The same container was accepted at its full size, so the one missing byte decides.
  EXPECT_EQ(query(only, &info, static_cast<u32>(only.size() - 1)), u32{KENVAR_UNSUPPORTED_MODEL});
  expect_untouched(info);
}

}  // namespace
