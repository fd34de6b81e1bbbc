/*
 * Checks reading, querying and refusing in the sound model object that holds FEx models. The tests
 * start from version 5 bytes made by a builder; the plain conversion function turns them into the
 * FEx form, which serves both as the expected result and as the base for damaged inputs. After a
 * version 5 read the object must hold the source bytes as well as the converted ones. After a
 * refused read it must hold an empty but valid model and accept another read.
 */
#include "KenvarSoundModel_FEx.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/bytes.h"
#include "tbx/tbx_fex.h"
#include "support/model_builder.h"

namespace {

using kvtest::ModelBuilder;

std::vector<u8> converted(const std::vector<u8>& v5) {
  u8* out = nullptr;
  u32 size = 0;
  EXPECT_EQ(tbx_model_convert_v5_to_fex(v5.data(), static_cast<u32>(v5.size()), &out, &size), TBX_SUCCESS);
  // The bytes are copied into a vector first, because the buffer from the conversion belongs to
  // the caller and is released with std::free.
  std::vector<u8> bytes(out, out + size);
  std::free(out);
  return bytes;
}

// Taking the vector by value gives readFrom writable bytes that vanish when the helper returns, so
// later checks also depend on the object keeping its own copy.
u32 read(KenvarSoundModel_FEx& m, std::vector<u8> bytes) { return m.readFrom(bytes.data(), static_cast<u32>(bytes.size())); }

TEST(KenvarSoundModelFEx, ReadsVersion5ByConvertingAndKeepsTheSource) {
  ModelBuilder b;
  b.keyword("hey").thresholds({16384});
  b.keyword("lights on");
  std::vector<u8> v5 = b.build();
  KenvarSoundModel_FEx m;
  ASSERT_EQ(m.readFrom(v5.data(), static_cast<u32>(v5.size())), 0u);
  ASSERT_NE(m.getModel(), nullptr);
  EXPECT_EQ(m.getModel()->global_header_model_version, 501u);
  // 16384 / 32768 = 0.5: the stored integer threshold becomes a float in the FEx model.
  EXPECT_EQ(m.getModel()->fex.keyword_model.keyword_model_keyword_thresholds[0].get(), 0.5f);
  EXPECT_EQ(m.getNumKeywords(), 2);
  ASSERT_EQ(m.getSourceBufferSize(), v5.size());
  EXPECT_EQ(std::memcmp(m.getSourceBuffer(), v5.data(), v5.size()), 0);
  const std::vector<u8> fex = converted(v5);
  ASSERT_EQ(m.getBufferSize(), fex.size());
  EXPECT_EQ(std::memcmp(m.getBuffer(), fex.data(), fex.size()), 0);
  // The object owns its copies: the caller's bytes may go.
  std::fill(v5.begin(), v5.end(), 0);
  char spell[200];
  ASSERT_EQ(m.getKeywordSpell(1, spell), 0u);
  EXPECT_STREQ(spell, "lights on");

  // The same model read in the FEx form: no source buffer.
  KenvarSoundModel_FEx f;
  ASSERT_EQ(f.readFromAndConvertIfNeed(const_cast<u8*>(fex.data()), static_cast<u32>(fex.size())), 0u);
  EXPECT_EQ(f.getSourceBuffer(), nullptr);
  EXPECT_EQ(f.findKeywordIdByName("lights on"), 1);
}

TEST(KenvarSoundModelFEx, RefusalsGiveTheirStatusAndLeaveNothingBehind) {
  const std::vector<u8> v5 = ModelBuilder().keyword("hey").build();
  const std::vector<u8> fex = converted(v5);
  struct Case {
    const char* name;
    std::vector<u8> bytes;
    u32 status;
  };
  std::vector<Case> cases;
  // b is a by-value copy, so one good image serves many cases. Offsets 0, 4 and 8 hold the magic,
  // the payload size and the version.
  auto patched = [](std::vector<u8> b, size_t at, u32 value) {
    kv::store_u32(b.data() + at, value);
    return b;
  };
  cases.push_back({"version 4", kvtest::V4Fixture{}.build(), 6});
  cases.push_back({"version 500", patched(fex, 8, 500), 6});
  cases.push_back({"FEx payload 1,000,001", patched(fex, 4, 1000001), 1});
  cases.push_back({"version-5 payload 1,000,001", patched(v5, 4, 1000001), 1});
  cases.push_back({"bad magic", patched(fex, 0, 0x12345678), 1});
  cases.push_back({"shorter than a header", std::vector<u8>(fex.begin(), fex.begin() + 11), 1});
  cases.push_back({"FEx body cut", std::vector<u8>(fex.begin(), fex.begin() + 100), 1});
  cases.push_back({"FEx duration scale -0.5", [&] {
                     std::vector<u8> b = fex;
                     // The 12 header bytes come first, so this float lies 52 bytes into the body,
                     // at 12 + 28 + 24 = 64 from the start.
                     kv::store_f32(b.data() + 12 + 28 + 24, -0.5f);
                     return b;
                   }(),
                   1});
  cases.push_back({"version 5 with K = 0", [&] {  // refused by the conversion
                     std::vector<u8> b = v5;
                     kv::store_u16(b.data() + 12 + 28, 0);
                     return b;
                   }(),
                   1});
  for (Case& c : cases) {
    KenvarSoundModel_FEx m;
    EXPECT_EQ(read(m, c.bytes), c.status) << c.name;
    EXPECT_EQ(m.getBuffer(), nullptr) << c.name;
    EXPECT_EQ(m.getSourceBuffer(), nullptr) << c.name;
    EXPECT_EQ(m.getNumKeywords(), 0) << c.name;
    char spell[200];
    // A refused read differs from dealloc(): the model pointer stays non-null and its version
    // passes the check, but with no keywords index 0 is already out of range.
    EXPECT_EQ(m.getKeywordSpell(0, spell), 2u) << c.name;
    ASSERT_NE(m.getModel(), nullptr);
    EXPECT_FALSE(isInvalidModelVersion(m.getModel()));
    // A later good read works on the same object.
    EXPECT_EQ(read(m, v5), 0u) << c.name;
  }
}

TEST(KenvarSoundModelFEx, SpellQueries) {
  ModelBuilder b;
  b.keyword("a").keyword("dup").keyword("c").keyword("dup");
  KenvarSoundModel_FEx m;
  ASSERT_EQ(read(m, b.build()), 0u);
  char spell[200];
  EXPECT_EQ(m.getKeywordSpell(-1, spell), 2u);
  EXPECT_EQ(m.getKeywordSpell(4, spell), 2u);
  EXPECT_EQ(m.getKeywordSpell(0, nullptr), 2u);
  ASSERT_EQ(m.getKeywordSpell(3, spell), 0u);
  EXPECT_STREQ(spell, "dup");
  // Index 3 has this spelling too; the search returns the lowest match.
  EXPECT_EQ(m.findKeywordIdByName("dup"), 1);
  EXPECT_EQ(m.findKeywordIdByName("c"), 2);
  EXPECT_EQ(m.findKeywordIdByName("nope"), -1);
  EXPECT_EQ(m.findKeywordIdByName(nullptr), -1);

  m.dealloc();
  EXPECT_EQ(m.getModel(), nullptr);
  EXPECT_EQ(m.getNumKeywords(), 0);
  EXPECT_EQ(m.getKeywordSpell(0, spell), 2u);
  EXPECT_EQ(m.findKeywordIdByName("a"), -1);
  EXPECT_EQ(read(m, b.build()), 0u);  // a read after dealloc starts afresh
}

TEST(KenvarSoundModelFEx, StatusTableAndVersionCheck) {
  // The index is the conversion code, the value the status. Code 9 gives 1 here but 23 in
  // convertErrorCode; -1 and 20, just outside the table, fall back to 1.
  const u32 expected[20] = {0, 1, 6, 1, 1, 1, 1, 2, 2, 1, 1, 13, 3, 4, 1, 7, 5, 19, 8, 8};
  for (int code = 0; code < 20; ++code) EXPECT_EQ(convertErrorCode_FEx(code), expected[code]) << code;
  EXPECT_EQ(convertErrorCode_FEx(-1), 1u);
  EXPECT_EQ(convertErrorCode_FEx(20), 1u);
  _TBX_ModelType_FEx m{};
  m.global_header_model_version = 501;
  EXPECT_FALSE(isInvalidModelVersion(&m));
  // Version 5 can be read but not held: the model in memory must carry 501.
  m.global_header_model_version = 5;
  EXPECT_TRUE(isInvalidModelVersion(&m));
  EXPECT_TRUE(isInvalidModelVersion(static_cast<const _TBX_ModelType_FEx*>(nullptr)));
}

}  // namespace
