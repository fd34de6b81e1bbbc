#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/bytes.h"
#include "model/container/xmo_model.h"
#include "support/container_builder.h"
#include "support/model_builder.h"
#include "tbx/tbx_model.h"

namespace {

using kvtest::ContainerBuilder;
using kvtest::entry_field_offset;

struct Decoded {
  std::vector<u8> bytes;  // the view points in here
  std::unique_ptr<_XMO_ModelType> model = std::make_unique<_XMO_ModelType>();
  u32 rc = 0;
};

Decoded decode(std::vector<u8> bytes) {
  Decoded d;
  d.bytes = std::move(bytes);
  d.rc = xmo_model_decoder_sized(d.bytes.data(), static_cast<u32>(d.bytes.size()), d.model.get());
  return d;
}

std::vector<u8> write(_XMO_ModelType* model) {
  std::vector<u8> out(xmo_model_get_size(model), 0xEE);
  EXPECT_EQ(xmo_model_serializer(model, out.data()), TBX_SUCCESS);
  return out;
}

// Decoder on an exact-size heap copy: any read past `size` bytes is caught by the sanitizer.
u32 decode_exact(const std::vector<u8>& bytes, size_t size) {
  std::unique_ptr<u8[]> copy(new u8[size == 0 ? 1 : size]);
  std::memcpy(copy.get(), bytes.data(), size);
  _XMO_ModelType m{};
  return xmo_model_decoder_sized(copy.get(), static_cast<u32>(size), &m);
}

TEST(XmoModel, DecodedViewHoldsTheEntriesAndWritesTheSameBytes) {
  const ContainerBuilder b = kvtest::sample_container();
  Decoded d = decode(b.build());
  ASSERT_EQ(d.rc, TBX_SUCCESS);
  const _XMO_ModelTypeV3& v = d.model->v3;
  EXPECT_EQ(d.model->global_header_magic_number, XMO_MAGIC);
  EXPECT_EQ(d.model->global_header_model_version, 0x600u);
  ASSERT_EQ(v.number_models, 3u);
  EXPECT_STREQ(v.keyword_spell, "hey there");
  EXPECT_EQ(v.keyword_spell_length, 9u);
  EXPECT_STREQ(v.user_name, "alice");
  EXPECT_EQ(v.user_name_length, 5u);
  u32 offset = 0;
  for (u32 i = 0; i < 3; ++i) {
    const kvtest::ContainerEntry& e = b.entries[i];
    EXPECT_EQ(v.entries[i].kind, e.kind);
    EXPECT_EQ(v.entries[i].second, e.second);
    EXPECT_EQ(v.entries[i].type, e.type);
    EXPECT_EQ(v.entries[i].offset, offset);
    ASSERT_EQ(v.entries[i].size, e.data.size());
    EXPECT_EQ(std::memcmp(v.payload + offset, e.data.data(), e.data.size()), 0);
    offset += static_cast<u32>(e.data.size());
  }
  EXPECT_EQ(xmo_model_get_size(d.model.get()), d.bytes.size());
  EXPECT_EQ(write(d.model.get()), d.bytes);
}

TEST(XmoModel, SizesFollowTheLayout) {
  // One 100-byte model: payload 412 + 16 + 100 = 528, whole 540; a second of 50 bytes: 594, 606.
  ContainerBuilder b;
  b.add(1, kvtest::opaque_blob(100));
  Decoded one = decode(b.build());
  ASSERT_EQ(one.rc, TBX_SUCCESS);
  EXPECT_EQ(one.model->global_header_payload_bytes, 528u);
  EXPECT_EQ(xmo_model_get_size(one.model.get()), 540u);
  EXPECT_EQ(xmo_model_get_size_v3(&one.model->v3), 528u);
  EXPECT_EQ(xmo_model_body_get_size_v3(&one.model->v3), 116u);
  EXPECT_EQ(xmo_model_header_get_size_v3(), 412u);
  EXPECT_EQ(xmo_model_global_header_get_size(), 12u);

  b.add(2, kvtest::opaque_blob(50));
  Decoded two = decode(b.build());
  ASSERT_EQ(two.rc, TBX_SUCCESS);
  EXPECT_EQ(xmo_model_get_size(two.model.get()), 606u);
  EXPECT_EQ(two.model->v3.entries[1].offset, 100u);
}

TEST(XmoModel, DecodesAndWritesAtAnyBufferAlignment) {
  const std::vector<u8> bytes = kvtest::sample_container().build();
  for (size_t shift = 1; shift < 8; ++shift) {
    std::vector<u8> buf(bytes.size() + shift);
    std::memcpy(buf.data() + shift, bytes.data(), bytes.size());
    _XMO_ModelType m{};
    ASSERT_EQ(xmo_model_decoder_sized(buf.data() + shift, static_cast<u32>(bytes.size()), &m), TBX_SUCCESS);
    EXPECT_EQ(m.v3.entries[2].type, 4u);
    std::vector<u8> out(bytes.size() + shift);
    ASSERT_EQ(xmo_model_serializer(&m, out.data() + shift), TBX_SUCCESS);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), out.begin() + static_cast<long>(shift)));
  }
}

TEST(XmoModel, OnlyTheFourVersionsAreValid) {
  for (u32 v : {0x300u, 0x400u, 0x500u, 0x600u}) {
    EXPECT_TRUE(xmo_model_is_valid_version(v)) << std::hex << v;
    Decoded d = decode(ContainerBuilder().with_version(v).add(1, kvtest::opaque_blob(8)).build());
    EXPECT_EQ(d.rc, TBX_SUCCESS) << std::hex << v;
  }
  for (u32 v : {0x301u, 0x200u, 0x2FFu, 0x700u, 0x601u, 0x3FFu, 0u, 0xFFFFFFFFu, 0x10000300u}) {
    EXPECT_FALSE(xmo_model_is_valid_version(v)) << std::hex << v;
    Decoded d = decode(ContainerBuilder().with_version(v).add(1, kvtest::opaque_blob(8)).build());
    EXPECT_EQ(d.rc, TBX_FAILURE) << std::hex << v;
    _XMO_ModelType m{};
    m.global_header_model_version = v;
    EXPECT_EQ(xmo_model_get_size(&m), 12u);
    u8 out[12];
    EXPECT_EQ(xmo_model_serializer(&m, out), TBX_WRONG_VERSION);
  }
}

TEST(XmoModel, BadGlobalHeadersAreRefused) {
  const std::vector<u8> good = kvtest::sample_container().build();
  struct Case {
    const char* name;
    size_t at;
    u32 value;
  } cases[] = {
      {"magic", 0, 0x180CC9u},
      {"payload above the limit", 4, 100000001u},
      {"payload beyond the buffer", 4, static_cast<u32>(good.size() - 11)},
  };
  for (const Case& c : cases) {
    std::vector<u8> bad = good;
    kv::store_u32(bad.data() + c.at, c.value);
    EXPECT_EQ(decode(bad).rc, TBX_BAD_MODEL) << c.name;
  }
  _XMO_ModelType m{};
  EXPECT_EQ(xmo_model_global_header_decoder_sized(good.data(), 11, &m), TBX_BAD_MODEL);
  EXPECT_EQ(xmo_model_global_header_decoder_sized(good.data(), 12, &m), TBX_SUCCESS);
  EXPECT_EQ(m.global_header_payload_bytes, good.size() - 12);
}

TEST(XmoModel, BadDirectoriesAreRefused) {
  const std::vector<u8> good = kvtest::sample_container().build();
  const u32 first = kv::load_u32(good.data() + entry_field_offset(0, 8));
  struct Case {
    const char* name;
    size_t at;
    u32 value;
  } cases[] = {
      {"count 0", kvtest::kContainerCountOffset, 0},
      {"count 6", kvtest::kContainerCountOffset, 6},
      {"count 4, one entry more than present", kvtest::kContainerCountOffset, 4},
      {"count 0xFFFFFFFF", kvtest::kContainerCountOffset, 0xFFFFFFFFu},
      {"size 0", entry_field_offset(1, 8), 0},
      {"type 0", entry_field_offset(2, 12), 0},
      // Types are single bits among the six defined ones (1 to 32).
      {"type of two bits", entry_field_offset(2, 12), 3},
      {"type 64", entry_field_offset(2, 12), 64},
      {"type 0x10001", entry_field_offset(0, 12), 0x10001},
      {"type 0x80000000", entry_field_offset(1, 12), 0x80000000u},
      {"entry 1 overlaps entry 0", entry_field_offset(1, 4), first - 1},
      {"gap before entry 1", entry_field_offset(1, 4), first + 1},
      {"entry 0 not at 0", entry_field_offset(0, 4), 1},
      {"last entry past the end", entry_field_offset(2, 8), 10},
      {"huge offset", entry_field_offset(2, 4), 0xFFFFFFF0u},
      {"huge size", entry_field_offset(2, 8), 0xFFFFFFF0u},
  };
  for (const Case& c : cases) {
    std::vector<u8> bad = good;
    kv::store_u32(bad.data() + c.at, c.value);
    EXPECT_EQ(decode(bad).rc, TBX_FAILURE) << c.name;
    // The body decoder alone, bounded by the payload.
    _XMO_ModelTypeV3 v{};
    EXPECT_EQ(xmo_model_decoder_v3_sized(bad.data() + 12, static_cast<u32>(bad.size() - 12), &v), TBX_FAILURE) << c.name;
    EXPECT_EQ(v.number_models, 0u) << c.name;  // nothing to walk after a failure
  }
}

TEST(XmoModel, ContainersCutAtEveryLengthAreRefused) {
  const std::vector<u8> good = kvtest::sample_container().build();
  ASSERT_EQ(decode_exact(good, good.size()), TBX_SUCCESS);
  for (size_t n = 0; n < good.size(); ++n) ASSERT_NE(decode_exact(good, n), TBX_SUCCESS) << n;

  // The body decoder with a payload field that agrees with the cut length.
  for (size_t n = 0; n < good.size() - 12; ++n) {
    std::vector<u8> cut(good.begin(), good.begin() + static_cast<long>(12 + n));
    kv::store_u32(cut.data() + 4, static_cast<u32>(n));
    ASSERT_EQ(decode_exact(cut, cut.size()), TBX_FAILURE) << n;
  }
}

TEST(XmoModel, TrailingBytesAfterThePayloadsAreIgnored) {
  std::vector<u8> bytes = kvtest::sample_container().build();
  bytes.resize(bytes.size() + 9, 0xAB);
  kv::store_u32(bytes.data() + 4, static_cast<u32>(bytes.size() - 12));
  Decoded d = decode(bytes);
  ASSERT_EQ(d.rc, TBX_SUCCESS);
  EXPECT_EQ(write(d.model.get()), kvtest::sample_container().build());
}

TEST(XmoModel, StoredStringsAreCutAndTheirLengthsCarried) {
  ContainerBuilder b;
  b.add(1, kvtest::opaque_blob(8));
  std::vector<u8> bytes = b.build();
  // A stored spell with no NUL and a lying length: the decoder ends it at byte 199.
  std::memset(bytes.data() + 24, 'x', 200);
  kv::store_u32(bytes.data() + kvtest::kContainerSpellLengthOffset, 250);
  Decoded d = decode(bytes);
  ASSERT_EQ(d.rc, TBX_SUCCESS);
  EXPECT_EQ(std::strlen(d.model->v3.keyword_spell), 199u);
  EXPECT_EQ(d.model->v3.keyword_spell_length, 250u);
  // A zero length leaves the field as it was.
  EXPECT_EQ(d.model->v3.user_name[0], '\0');
}

TEST(XmoModel, SettingSpellAndNameChecksAndCuts) {
  Decoded d = decode(kvtest::sample_container().build());
  ASSERT_EQ(d.rc, TBX_SUCCESS);
  _XMO_ModelType* m = d.model.get();
  const std::string long_spell(250, 'k');
  ASSERT_EQ(xmo_model_set_keyword_spell(m, long_spell.c_str()), TBX_SUCCESS);
  EXPECT_EQ(m->v3.keyword_spell_length, 199u);
  EXPECT_EQ(std::string(m->v3.keyword_spell), long_spell.substr(0, 199));
  ASSERT_EQ(xmo_model_set_keyword_spell(m, "ok"), TBX_SUCCESS);
  EXPECT_EQ(m->v3.keyword_spell_length, 2u);
  // The field is zero-filled after the new text, so no old text is written out.
  for (size_t i = 2; i < XMO_STRING_BYTES; ++i) ASSERT_EQ(m->v3.keyword_spell[i], '\0') << i;
  ASSERT_EQ(xmo_model_register_user(m, "bob"), TBX_SUCCESS);
  EXPECT_STREQ(m->v3.user_name, "bob");
  EXPECT_EQ(m->v3.user_name_length, 3u);

  Decoded again = decode(write(m));
  ASSERT_EQ(again.rc, TBX_SUCCESS);
  EXPECT_STREQ(again.model->v3.keyword_spell, "ok");
  EXPECT_STREQ(again.model->v3.user_name, "bob");

  EXPECT_EQ(xmo_model_set_keyword_spell(nullptr, "a"), TBX_NULL_ARGUMENT);
  EXPECT_EQ(xmo_model_set_keyword_spell(m, nullptr), TBX_NULL_ARGUMENT);
  EXPECT_EQ(xmo_model_register_user(m, nullptr), TBX_NULL_ARGUMENT);
  _XMO_ModelType empty{};
  empty.global_header_model_version = 0x600;
  EXPECT_EQ(xmo_model_set_keyword_spell(&empty, "a"), TBX_BAD_MODEL);
  EXPECT_EQ(xmo_model_register_user(&empty, "a"), TBX_BAD_MODEL);
  m->global_header_model_version = 0x700;
  EXPECT_EQ(xmo_model_set_keyword_spell(m, "a"), TBX_WRONG_VERSION);
}

}  // namespace
