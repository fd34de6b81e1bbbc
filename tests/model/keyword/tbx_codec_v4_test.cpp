/*
 * Builds small binary models of versions 1 to 4 with a fixture, decodes them and checks the return
 * code and the resulting view. The first test follows the view's pointers back into the buffer,
 * and the other two damage the bytes and expect refusal. The decoded model has to stay alive while
 * its view is read.
 */
#include <vector>

#include <gtest/gtest.h>

#include "core/base/bytes.h"
#include "model/keyword/tbx_codec.h"
#include "support/model_builder.h"

namespace {

TEST(TbxCodecV4, VersionsOneToFourDecodeInPlace) {
  for (u32 version = 1; version <= 4; ++version) {
    kvtest::V4Fixture fx;
    fx.version = version;
    fx.users = 2;
    fx.impostors = 0;
    kvtest::DecodedModel d = kvtest::decode_model(fx.build());
    ASSERT_EQ(d.rc, TBX_SUCCESS) << version;
    const _TBX_ModelTypeV4& v = d.model->v4;
    EXPECT_EQ(d.model->global_header_model_version, version);
    EXPECT_EQ(v.header_word0, 3u);
    EXPECT_EQ(v.user_model.count, 2u);
    EXPECT_EQ(v.impostor_model.count, 0u);
    EXPECT_EQ(v.keyword_configuration_count_a, 2);
    EXPECT_EQ(v.keyword_model_count_c5, 5);
    EXPECT_EQ(v.filler_model.mixture_dimension, 5);
    // The view points into the buffer: the keyword model's arrays follow its 32-byte head.
    const u8* body = d.bytes.data() + 12;
    // Section offsets count from the end of the 28-byte header, not from the start of the body.
    EXPECT_EQ(reinterpret_cast<const u8*>(v.keyword_model_array_a),
              body + 28 + v.header_keyword_model_offset + 32);
    EXPECT_EQ(v.user_model.data, body + 28 + v.header_user_model_offset + 16);
    EXPECT_EQ(v.keyword_model_mixture.mixture_end, body + 28 + v.header_filler_model_offset);
  }
}

TEST(TbxCodecV4, OnlyTheThreeMagicsAreChecked) {
  kvtest::V4Fixture fx;
  fx.impostor_model_magic = 0x8737;
  EXPECT_EQ(kvtest::decode_model(fx.build()).rc, TBX_BAD_MODEL);
  // Resetting the fixture leaves a single wrong magic in each decode.
  fx = {};
  fx.user_model_magic = 0x8738;
  EXPECT_EQ(kvtest::decode_model(fx.build()).rc, TBX_BAD_MODEL);
  fx = {};
  fx.keyword_model_magic = 0x05399674;
  EXPECT_EQ(kvtest::decode_model(fx.build()).rc, TBX_BAD_MODEL);
  fx = {};
  fx.header_word0 = 99;  // carried, not checked
  EXPECT_EQ(kvtest::decode_model(fx.build()).rc, TBX_SUCCESS);
}

TEST(TbxCodecV4, SectionsOutsideTheBodyAreRefused) {
  const std::vector<u8> bytes = kvtest::V4Fixture{}.build();
  // The impostor model's data (the fixture's last 8 bytes) has no length of its own.
  for (size_t len = 12; len + 8 < bytes.size(); ++len) {
    std::vector<u8> cut(bytes.begin(), bytes.begin() + static_cast<long>(len));
    // The payload field is lowered with the cut, so the section bounds have to refuse it, not the
    // payload check.
    kv::store_u32(cut.data() + 4, static_cast<u32>(len - 12));
    EXPECT_EQ(kvtest::decode_model(cut).rc, TBX_BAD_MODEL) << len;
  }
  for (int section = 0; section < 6; ++section) {
    std::vector<u8> bad = bytes;
    // In 32 bits 28 + 0xFFFFFFF0 wraps to 12, which would look like a place inside the body.
    kv::store_u32(bad.data() + 12 + 4 + 4 * section, 0xFFFFFFF0u);
    EXPECT_EQ(kvtest::decode_model(bad).rc, TBX_BAD_MODEL) << section;
  }
  // A negative mixture dimension would place the vectors before the block.
  kvtest::DecodedModel d = kvtest::decode_model(bytes);
  ASSERT_EQ(d.rc, TBX_SUCCESS);
  std::vector<u8> bad = bytes;
  // Read as a signed 16-bit value, 0x8000 is -32768.
  kv::store_u16(bad.data() + 12 + 28 + d.model->v4.header_filler_model_offset + 6, 0x8000);
  EXPECT_EQ(kvtest::decode_model(bad).rc, TBX_BAD_MODEL);
}

}  // namespace
