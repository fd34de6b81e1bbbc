/*
 * Exercises a container that packs several typed sound models, a keyword spell and a user name
 * into one byte image. The tests merge models in or read an image, then query, delete and write
 * again, and compare the outcome with images from ContainerBuilder. The types used are single
 * bits, and getIndicator returns those present joined together, so 1, 2 and 4 give 7. The numeric
 * result codes are part of what is checked, and the same condition can have different codes in
 * different methods. Some tests set the version field directly to reach states that the setter
 * refuses.
 */
#include "KenvarBigSoundModel.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KenvarSoundModel.h"
#include "core/base/bytes.h"
#include "model/container/xmo_model.h"
#include "model/keyword/tbx_memory.h"
#include "support/container_builder.h"
#include "support/model_builder.h"

namespace {

using kvtest::ContainerBuilder;

// gtest calls TearDown after the test body has returned, so containers local to a test are already
// destroyed when the owners are counted. A container kept as a fixture member would still be alive
// at that point.
class KenvarBigSoundModelTest : public ::testing::Test {
 protected:
  // Every container and every block its edits made is gone with its object.
  void TearDown() override { EXPECT_EQ(tbx_allocation_list_owner_count(), 0u); }
};

// Borrows the vector's storage without copying, so the vector must stay alive and unresized while
// the info is in use.
_IndividualSoundModelInfo info_of(std::vector<u8>& data, u32 type, u16 kind = 0, u16 second = 0) {
  return _IndividualSoundModelInfo{data.data(), static_cast<u32>(data.size()), type, kind, second};
}

std::vector<u8> written(KenvarBigSoundModel& c) {
  // The 0xEE fill makes a byte that writeTo leaves out show up in a comparison. writeTo is given
  // no length, so the buffer relies on getBinaryModelSize.
  std::vector<u8> out(c.getBinaryModelSize(), 0xEE);
  EXPECT_EQ(c.writeTo(out.data()), 0u);
  return out;
}

// bytes is a copy that dies on return, so whatever the object serves afterwards has to come from
// its own memory.
u32 read(KenvarBigSoundModel& c, std::vector<u8> bytes) { return c.readFrom(bytes.data(), static_cast<u32>(bytes.size())); }

TEST_F(KenvarBigSoundModelTest, AssembledContainerWritesTheFormatAndReadsBack) {
  std::vector<u8> keyword = kvtest::ModelBuilder().keyword("hey there").build();
  std::vector<u8> blob = kvtest::opaque_blob(50, 2);
  std::vector<u8> small = kvtest::opaque_blob(9, 3);
  KenvarBigSoundModel c(0x500);
  _IndividualSoundModelInfo a = info_of(keyword, 1, 3), b = info_of(blob, 2, 6), d = info_of(small, 4, 0, 5);
  ASSERT_EQ(c.mergeFrom(&a, const_cast<char*>("hey there"), nullptr), 0u);
  ASSERT_EQ(c.mergeFrom(&b, const_cast<char*>("hey there"), const_cast<char*>("alice")), 0u);
  ASSERT_EQ(c.mergeFrom(&d, nullptr, const_cast<char*>("alice")), 0u);
  EXPECT_EQ(c.getIndicator(), 7u);
  const std::vector<u8> bytes = written(c);
  // The expected image comes from the builder, so every byte of the format is compared. The three
  // models merged above must stay equal to those in sample_container.
  EXPECT_EQ(bytes, kvtest::sample_container().with_version(0x500).build());

  KenvarBigSoundModel r;
  ASSERT_EQ(read(r, bytes), 0u);
  EXPECT_EQ(r.getBigSoundModelVersion(), 0x500u);
  _IndividualSoundModelInfo got{};
  ASSERT_EQ(r.getIndividualModelInfo(2, &got), 0u);
  EXPECT_EQ(got.size, blob.size());
  EXPECT_EQ(got.kind, 6);
  EXPECT_EQ(got.type, 2u);
  EXPECT_EQ(std::memcmp(got.data, blob.data(), blob.size()), 0);
  ASSERT_EQ(r.getIndividualModelInfo(4, &got), 0u);
  EXPECT_EQ(got.second, 5);
  unsigned int size = 0;
  ASSERT_EQ(r.getIndividualModelSize(1, &size), 0u);
  EXPECT_EQ(size, keyword.size());
  std::vector<u8> copy(size);
  ASSERT_EQ(r.parseTo(1, size, copy.data()), 0u);
  EXPECT_EQ(copy, keyword);
  // A destination one byte short is refused. For a type that is not held, parseTo gives 1 but the
  // size and info getters give 2.
  EXPECT_EQ(r.parseTo(1, size - 1, copy.data()), 2u);
  EXPECT_EQ(r.parseTo(1, size, nullptr), 2u);
  EXPECT_EQ(r.parseTo(8, size, copy.data()), 1u);
  EXPECT_EQ(r.getIndividualModelSize(8, &size), 2u);
  EXPECT_EQ(r.getIndividualModelInfo(8, &got), 2u);
  EXPECT_EQ(written(r), bytes);
}

TEST_F(KenvarBigSoundModelTest, SizesFollowTheLayout) {
  std::vector<u8> hundred = kvtest::opaque_blob(100), fifty = kvtest::opaque_blob(50);
  KenvarBigSoundModel c;
  _IndividualSoundModelInfo a = info_of(hundred, 1), b = info_of(fifty, 2);
  ASSERT_EQ(c.mergeFrom(&a, nullptr, nullptr), 0u);
  // One model of 100 bytes leaves 440 bytes for everything else. The second adds 66: its 50 bytes
  // and 16 for its table entry.
  EXPECT_EQ(c.getBinaryModelSize(), 540u);
  ASSERT_EQ(c.mergeFrom(&b, nullptr, nullptr), 0u);
  EXPECT_EQ(c.getBinaryModelSize(), 606u);
  _IndividualSoundModelInfo got{};
  ASSERT_EQ(c.getIndividualModelInfo(2, &got), 0u);
  EXPECT_EQ(got.data - c.container->v3.payload, 100);
  // The length field at byte 4 does not count the first 12 bytes: 606 - 12 = 594.
  EXPECT_EQ(kv::load_u32(written(c).data() + 4), 594u);
}

TEST_F(KenvarBigSoundModelTest, VersionsAreKeptOrReplaced) {
  for (u32 v : {0x300u, 0x400u, 0x500u}) EXPECT_EQ(KenvarBigSoundModel(v).getBigSoundModelVersion(), v);
  // The constructor replaces an unsupported version by 0x600, while the setter refuses it with 2
  // and keeps the old one.
  for (u32 v : {0x600u, 0x301u, 0x200u, 0x700u, 0u}) EXPECT_EQ(KenvarBigSoundModel(v).getBigSoundModelVersion(), 0x600u);
  EXPECT_EQ(KenvarBigSoundModel().getBigSoundModelVersion(), 0x600u);

  KenvarBigSoundModel c;
  EXPECT_EQ(c.setBigSoundModelVersion(0x200), 2u);
  EXPECT_EQ(c.getBigSoundModelVersion(), 0x600u);
  EXPECT_EQ(c.setBigSoundModelVersion(0x500), 0u);
  std::vector<u8> blob = kvtest::opaque_blob(4);
  _IndividualSoundModelInfo a = info_of(blob, 1);
  ASSERT_EQ(c.mergeFrom(&a, nullptr, nullptr), 0u);
  EXPECT_EQ(kv::load_u32(written(c).data() + 8), 0x500u);

  for (u32 v : {0x301u, 0x200u, 0x700u, 0u}) {
    KenvarBigSoundModel r;
    EXPECT_EQ(read(r, ContainerBuilder().with_version(v).add(1, blob).build()), 23u) << v;
    EXPECT_EQ(r.getBigSoundModelVersion(), 0x600u) << v;  // a failed read keeps the former version
    EXPECT_EQ(read(r, ContainerBuilder().with_version(0x300).add(1, blob).build()), 0u);
    EXPECT_EQ(r.getBigSoundModelVersion(), 0x300u);
  }

  // An object whose own version is invalid reads nothing; one holding such a version writes nothing.
  KenvarBigSoundModel bad;
  // The field is written directly because the setter refuses 0x700.
  bad.container->global_header_model_version = 0x700;
  EXPECT_TRUE(bad.isInvalidBigSoundModelVersion(bad.container));
  std::vector<u8> out(12);
  EXPECT_EQ(bad.writeTo(out.data()), 6u);
  EXPECT_EQ(read(bad, ContainerBuilder().add(1, blob).build()), 6u);
  EXPECT_TRUE(bad.isInvalidBigSoundModelVersion(nullptr));
}

TEST_F(KenvarBigSoundModelTest, CorruptContainersAreRefused) {
  const std::vector<u8> good = kvtest::sample_container().build();
  struct Case {
    const char* name;
    size_t at;
    u32 value;
  } cases[] = {
      {"count 0", kvtest::kContainerCountOffset, 0},
      {"count 6", kvtest::kContainerCountOffset, 6},
      {"size 0", kvtest::entry_field_offset(1, 8), 0},
      {"type 0", kvtest::entry_field_offset(0, 12), 0},
      {"overlap", kvtest::entry_field_offset(1, 4), 3},
      {"magic", 0, 0x180CC9},
      {"payload above the limit", 4, 100000001},
  };
  // Each case overwrites one u32 of a good image. The overlap case moves the second entry's offset
  // to 3, inside the first payload, and the limit case is one above 100000000. After the refusal
  // the object must still be empty.
  for (const Case& c : cases) {
    std::vector<u8> bad = good;
    kv::store_u32(bad.data() + c.at, c.value);
    KenvarBigSoundModel m;
    EXPECT_EQ(read(m, bad), 23u) << c.name;
    EXPECT_EQ(m.getIndicator(), 0u) << c.name;
    EXPECT_EQ(m.getNumKeywords(), 0u) << c.name;
    EXPECT_EQ(m.buffer, nullptr) << c.name;
  }
  // Tries every proper prefix, from no bytes at all up to a single missing byte.
  for (size_t n = 0; n < good.size(); ++n) {
    KenvarBigSoundModel m;
    ASSERT_EQ(read(m, std::vector<u8>(good.begin(), good.begin() + static_cast<long>(n))), 23u) << n;
  }
  KenvarBigSoundModel m;
  u8 byte = 0;
  // Only one byte backs the claimed size, so the size must be checked before the data is touched.
  // The code is 2 here, not the 23 of a corrupt image.
  EXPECT_EQ(m.readFrom(&byte, 100000001), 2u);  // refused before anything is copied
}

TEST_F(KenvarBigSoundModelTest, MergeRefusalsAndMismatches) {
  std::vector<u8> blob = kvtest::opaque_blob(10), other = kvtest::opaque_blob(20, 2);
  KenvarBigSoundModel c;
  _IndividualSoundModelInfo a = info_of(blob, 1);
  ASSERT_EQ(c.mergeFrom(&a, const_cast<char*>("hey"), const_cast<char*>("alice")), 0u);
  const std::vector<u8> before = written(c);

  _IndividualSoundModelInfo same_type = info_of(other, 1);
  // A type can be held only once; the second merge gives 25 and leaves the written bytes
  // unchanged.
  EXPECT_EQ(c.mergeFrom(&same_type, nullptr, nullptr), 25u);
  EXPECT_EQ(written(c), before);

  EXPECT_EQ(c.mergeFrom(nullptr, nullptr, nullptr), 2u);
  _IndividualSoundModelInfo empty = info_of(other, 2);
  empty.size = 0;
  EXPECT_EQ(c.mergeFrom(&empty, nullptr, nullptr), 2u);
  empty = info_of(other, 2);
  empty.data = nullptr;
  EXPECT_EQ(c.mergeFrom(&empty, nullptr, nullptr), 2u);
  _IndividualSoundModelInfo undefined = info_of(other, 64);  // not one of the six types
  EXPECT_EQ(c.mergeFrom(&undefined, nullptr, nullptr), 2u);
  EXPECT_EQ(written(c), before);

  _IndividualSoundModelInfo b = info_of(other, 2);
  // A differing spell returns 3 although the model is added, so a nonzero result does not mean an
  // unchanged container. A differing user name does the same with 4, and the stored name is kept.
  EXPECT_EQ(c.mergeFrom(&b, const_cast<char*>("ho"), nullptr), 3u);
  EXPECT_EQ(c.getIndicator(), 3u);  // the entry stays
  std::vector<u8> third = kvtest::opaque_blob(3, 3);
  _IndividualSoundModelInfo d = info_of(third, 4);
  EXPECT_EQ(c.mergeFrom(&d, const_cast<char*>("hey"), const_cast<char*>("bob")), 4u);
  EXPECT_EQ(c.getIndicator(), 7u);
  char name[200];
  ASSERT_EQ(c.getUserSpell(name), 0u);
  EXPECT_STREQ(name, "alice");

  // Without a container, the first merge starts one of version 0x400.
  c.dealloc();
  EXPECT_EQ(c.getBinaryModelSize(), 0u);
  EXPECT_EQ(c.writeTo(reinterpret_cast<u8*>(name)), 2u);
  ASSERT_EQ(c.mergeFrom(&a, nullptr, nullptr), 0u);
  EXPECT_EQ(c.getBigSoundModelVersion(), 0x400u);
}

TEST_F(KenvarBigSoundModelTest, DeletingShiftsTheLaterPayloadsAndClearsTheStrings) {
  const ContainerBuilder b = kvtest::sample_container();
  struct Case {
    // type is the model to delete; a and b are the builder positions of the two entries that
    // survive, in order.
    unsigned short type;
    size_t a, b;
  } cases[] = {{1, 1, 2}, {2, 0, 2}};
  for (const Case& c : cases) {
    KenvarBigSoundModel m;
    ASSERT_EQ(read(m, b.build()), 0u);
    ASSERT_EQ(m.deleteModel(c.type), 0u);
    ContainerBuilder want;
    want.spell("hey there").user("alice");
    want.entries = {b.entries[c.a], b.entries[c.b]};
    EXPECT_EQ(written(m), want.build()) << c.type;
    // The second survivor starts where the first one ends, so deleting type 1 leaves an offset of
    // 50.
    EXPECT_EQ(m.container->v3.entries[1].offset, b.entries[c.a].data.size());
  }

  KenvarBigSoundModel m;
  ASSERT_EQ(read(m, b.build()), 0u);
  EXPECT_EQ(m.deleteModel(8), 2u);
  ASSERT_EQ(m.deleteModel(1), 0u);
  ASSERT_EQ(m.deleteModel(2), 0u);  // only type 4 left: the spell goes, the name stays
  EXPECT_EQ(m.getNumKeywords(), 0u);
  EXPECT_EQ(m.getNumUsers(), 1u);
  // The empty string matches because a removed spell reads as empty.
  EXPECT_EQ(m.findKeywordIdBySpell(""), 0u);
  EXPECT_EQ(m.findUserIdByName("alice"), 0u);
  ASSERT_EQ(m.deleteModel(4), 0u);
  EXPECT_EQ(m.getNumUsers(), 0u);
  EXPECT_EQ(m.getIndicator(), 0u);

  KenvarBigSoundModel bad;
  ASSERT_EQ(read(bad, b.build()), 0u);
  bad.container->global_header_model_version = 0x601;
  // An invalid version gives 1 here, while writeTo, readFrom and registerNewUser give 6.
  EXPECT_EQ(bad.deleteModel(1), 1u);
}

TEST_F(KenvarBigSoundModelTest, SpellAndUserName) {
  KenvarBigSoundModel c;
  char out[200];
  EXPECT_EQ(c.findKeywordIdBySpell(""), 0u);  // no spell reads as the empty string
  EXPECT_EQ(c.findKeywordIdBySpell(nullptr), 2u);
  EXPECT_EQ(c.findUserIdByName(nullptr), 2u);
  EXPECT_EQ(c.getKeywordSpell(nullptr), 2u);
  EXPECT_EQ(c.registerNewUser(const_cast<char*>("alice")), 23u);  // no entry yet
  std::vector<u8> blob = kvtest::opaque_blob(10);
  _IndividualSoundModelInfo a = info_of(blob, 1);
  // 250 characters are cut to 199, which with the terminator fill the 200 bytes of out. The search
  // below therefore uses the cut form.
  const std::string long_spell(250, 'k');
  ASSERT_EQ(c.mergeFrom(&a, const_cast<char*>(long_spell.c_str()), nullptr), 0u);
  ASSERT_EQ(c.getKeywordSpell(out), 0u);
  EXPECT_EQ(std::string(out), long_spell.substr(0, 199));
  EXPECT_EQ(c.getNumKeywords(), 1u);
  EXPECT_EQ(c.findKeywordIdBySpell(long_spell.substr(0, 199).c_str()), 0u);
  EXPECT_EQ(c.findKeywordIdBySpell("hey"), 3u);
  EXPECT_EQ(c.registerNewUser(nullptr), 2u);
  ASSERT_EQ(c.registerNewUser(const_cast<char*>("bob")), 0u);
  EXPECT_EQ(c.findUserIdByName("bob"), 0u);
  EXPECT_EQ(c.findUserIdByName("alice"), 4u);
  c.container->global_header_model_version = 0x700;
  EXPECT_EQ(c.registerNewUser(const_cast<char*>("carol")), 6u);
  // With an invalid version the getters differ: the spell getter fails with 1, the user count is
  // 0, and the name search sees an empty name, so an empty string matches.
  EXPECT_EQ(c.getKeywordSpell(out), 1u);
  EXPECT_EQ(c.getNumUsers(), 0u);
  EXPECT_EQ(c.findUserIdByName(""), 0u);

  // A stored length above 199 is corrupt for the getters.
  std::vector<u8> bytes = ContainerBuilder().spell("hey").add(1, blob).build();
  kv::store_u32(bytes.data() + kvtest::kContainerSpellLengthOffset, 200);
  KenvarBigSoundModel r;
  // readFrom accepts the length of 200; it matters only when the spell is used. getKeywordSpell
  // then fails with 23, while the search takes the spell as empty.
  ASSERT_EQ(read(r, bytes), 0u);
  EXPECT_EQ(r.getKeywordSpell(out), 23u);
  EXPECT_EQ(r.findKeywordIdBySpell(""), 0u);
}

TEST_F(KenvarBigSoundModelTest, StatusTableIsTheMainTable) {
  KenvarBigSoundModel c;
  // The unqualified call is the free function, and the member must agree with it on each code from
  // -2 to 21.
  for (int code = -2; code < 22; ++code) EXPECT_EQ(c.convertErrorCode(code), convertErrorCode(code)) << code;
  EXPECT_EQ(c.convertErrorCode(9), 23u);
}

}  // namespace
