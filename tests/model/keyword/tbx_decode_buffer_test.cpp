// The whole-buffer decode under each body rule: the global header checks are the same for all
// three, and the body is bounded by the payload field (declared), the bytes after the header
// (present) or the smaller of the two (smaller).
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/bytes.h"
#include "model/keyword/tbx_codec.h"
#include "support/model_builder.h"

namespace {

using kvtest::ModelBuilder;

// Slack well beyond the few pad bytes the last section may lack.
constexpr u32 kSlack = 64;

// Takes the vector by value, so the caller's good bytes stay as they were and one source can feed
// many rows. The payload word lies at offset 4, so the buffer needs at least 8 bytes.
std::vector<u8> with_payload_field(std::vector<u8> bytes, u32 payload) {
  kv::store_u32(bytes.data() + 4, payload);
  return bytes;
}

// The same copy-then-patch scheme for a chosen header word: offset 0 is the magic and 8 the
// version. offset + 4 must not pass the end of the bytes.
std::vector<u8> with_word(std::vector<u8> bytes, u32 offset, u32 value) {
  kv::store_u32(bytes.data() + offset, value);
  return bytes;
}

// n must be at most bytes.size(). The payload field is not adjusted, so a cut body still claims
// the length of the full one.
std::vector<u8> cut(const std::vector<u8>& bytes, size_t n) {
  return std::vector<u8>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
}

struct Case {
  const char* name;
  std::vector<u8> bytes;  // decoded from an exact-size copy
  u32 declared, present, smaller;
};

std::vector<Case> cases_for(const std::vector<u8>& good) {
  // The header takes 12 bytes and the rest is body. For a 1012-byte model body is 1000, so the
  // short and long rows claim 936 and 1064. The body must be longer than kSlack, or body - kSlack
  // would wrap to a huge unsigned value.
  const u32 body = static_cast<u32>(good.size() - 12);
  std::vector<u8> trailing = good;
  trailing.resize(good.size() + kSlack, 0xA5);
  // The FEx row pins the order of the checks: its payload also runs past the buffer, yet the
  // declared rule gives TBX_FAILURE, so the version is judged before the payload is held against
  // the buffer. The row above 1,000,000 fails even under present, which otherwise ignores the
  // field, because that limit is a header check. A zero field makes the smaller bound 0, so
  // smaller fails as declared does.
  return {
      {"payload field equals the body", good, TBX_SUCCESS, TBX_SUCCESS, TBX_SUCCESS},
      {"bytes after the payload", trailing, TBX_SUCCESS, TBX_SUCCESS, TBX_SUCCESS},
      {"payload field short of the body", with_payload_field(good, body - kSlack), TBX_BAD_MODEL, TBX_SUCCESS,
       TBX_BAD_MODEL},
      {"payload field past the buffer", with_payload_field(good, body + kSlack), TBX_BAD_MODEL, TBX_SUCCESS,
       TBX_SUCCESS},
      {"payload field past a cut body", cut(good, good.size() - kSlack), TBX_BAD_MODEL, TBX_BAD_MODEL,
       TBX_BAD_MODEL},
      {"payload field zero", with_payload_field(good, 0), TBX_BAD_MODEL, TBX_SUCCESS, TBX_BAD_MODEL},
      {"payload above 1,000,000", with_payload_field(good, 1000001), TBX_BAD_MODEL, TBX_BAD_MODEL, TBX_BAD_MODEL},
      {"wrong magic", with_word(good, 0, 0x54783602u), TBX_BAD_MODEL, TBX_BAD_MODEL, TBX_BAD_MODEL},
      {"version 6", with_word(good, 8, 6), TBX_FAILURE, TBX_FAILURE, TBX_FAILURE},
      {"version 0", with_word(good, 8, 0), TBX_FAILURE, TBX_FAILURE, TBX_FAILURE},
      {"FEx version, payload past the buffer", with_word(with_payload_field(good, body + kSlack), 8, 501),
       TBX_FAILURE, TBX_FAILURE, TBX_FAILURE},
      {"header only", cut(good, 12), TBX_BAD_MODEL, TBX_BAD_MODEL, TBX_BAD_MODEL},
      {"11 bytes", cut(good, 11), TBX_BAD_MODEL, TBX_BAD_MODEL, TBX_BAD_MODEL},
      {"empty", {}, TBX_BAD_MODEL, TBX_BAD_MODEL, TBX_BAD_MODEL},
  };
}

// data() of an empty vector may or may not be null, so the empty case passes nullptr explicitly
// and does not depend on the standard library in use.
u32 decode(const std::vector<u8>& bytes, tbx_body_rule rule, _TBX_ModelType* model) {
  return tbx_model_decode_buffer(bytes.empty() ? nullptr : bytes.data(), static_cast<u32>(bytes.size()), rule,
                                 model);
}

TEST(TbxDecodeBuffer, EachRuleBoundsTheBodyByItsBytes) {
  const std::vector<u8> good = ModelBuilder().keyword("hey").keyword("wake up").build();
  for (const Case& c : cases_for(good)) {
    const std::pair<tbx_body_rule, u32> runs[] = {
        {tbx_body_rule::declared, c.declared}, {tbx_body_rule::present, c.present}, {tbx_body_rule::smaller, c.smaller}};
    for (const auto& [rule, want] : runs) {
      const std::string name = std::string(c.name) + ", rule " + std::to_string(static_cast<int>(rule));
      std::vector<u8> copy = c.bytes;  // exact size: a read past it shows in the sanitizer build
      // make_unique value-initialises the struct, so a version of 0 after an 11-byte or empty
      // buffer means that the decoder copied no header.
      auto model = std::make_unique<_TBX_ModelType>();
      const u32 rc = decode(copy, rule, model.get());
      EXPECT_EQ(rc, want) << name;
      // The header words are copied whenever the buffer holds them, accepted or not.
      if (copy.size() >= 12) {
        EXPECT_EQ(model->global_header_magic_number, kv::load_u32(copy.data())) << name;
        EXPECT_EQ(model->global_header_payload_bytes, kv::load_u32(copy.data() + 4)) << name;
        EXPECT_EQ(model->global_header_model_version, kv::load_u32(copy.data() + 8)) << name;
      } else {
        EXPECT_EQ(model->global_header_model_version, 0u) << name;
      }
      if (rc != TBX_SUCCESS) continue;
      // Decoded in place: the names lie in the copy's body.
      const _TBX_KeywordModelTypeV5& k = model->v5.keyword_model;
      ASSERT_EQ(model->v5.configuration.configuration_number_keywords, 2) << name;
      const u8* spells = reinterpret_cast<const u8*>(k.keyword_model_keyword_spells);
      // Byte 12 is the first body byte. As the model points into copy, copy has to outlive the use
      // of k.
      EXPECT_GE(spells, copy.data() + 12) << name;
      EXPECT_LT(spells, copy.data() + copy.size()) << name;
      EXPECT_STREQ(k.keyword_model_keyword_spells, "hey") << name;
    }
  }
}

TEST(TbxDecodeBuffer, VersionsOneToFourFollowTheSameRules) {
  const std::vector<u8> good = kvtest::V4Fixture().build();
  const u32 body = static_cast<u32>(good.size() - 12);
  struct V4Case {
    const char* name;
    std::vector<u8> bytes;
    u32 declared, present, smaller;
  } cases[] = {
      {"payload field equals the body", good, TBX_SUCCESS, TBX_SUCCESS, TBX_SUCCESS},
      {"payload field past the buffer", with_payload_field(good, body + kSlack), TBX_BAD_MODEL, TBX_SUCCESS,
       TBX_SUCCESS},
      {"payload field zero", with_payload_field(good, 0), TBX_BAD_MODEL, TBX_SUCCESS, TBX_BAD_MODEL},
  };
  for (const V4Case& c : cases) {
    const std::pair<tbx_body_rule, u32> runs[] = {
        {tbx_body_rule::declared, c.declared}, {tbx_body_rule::present, c.present}, {tbx_body_rule::smaller, c.smaller}};
    for (const auto& [rule, want] : runs) {
      std::vector<u8> copy = c.bytes;
      auto model = std::make_unique<_TBX_ModelType>();
      EXPECT_EQ(decode(copy, rule, model.get()), want) << c.name << ", rule " << static_cast<int>(rule);
      // This holds for the refused decodes too: these buffers have a full header, and its words
      // are copied whether or not the body is accepted.
      EXPECT_EQ(model->global_header_model_version, 4u) << c.name;
    }
  }
}

// The exported whole-buffer decoder is the declared rule.
TEST(TbxDecodeBuffer, ModelDecoderBoundsTheBodyByItsPayloadField) {
  const std::vector<u8> good = ModelBuilder().keyword("hey").build();
  // Reuses the whole table but compares only the declared column, as this entry point takes no
  // rule argument. A single keyword still has to give a body longer than kSlack.
  for (const Case& c : cases_for(good)) {
    std::vector<u8> copy = c.bytes;
    auto model = std::make_unique<_TBX_ModelType>();
    EXPECT_EQ(tbx_model_decoder(copy.empty() ? nullptr : copy.data(), static_cast<u32>(copy.size()), model.get()),
              c.declared)
        << c.name;
  }
}

}  // namespace
