/*
 * Tests the decoders for the model layouts and the reader and writer of the container that packs
 * several models. Builders produce valid bytes, which are decoded and compared with the builder's
 * input, or damaged in one place and checked for the exact error code. Decoded records hold
 * pointers into the byte buffer, so the buffer has to outlive them. Sized decoders also get the
 * buffer length and can refuse data that runs past it; unsized ones can judge only the fields
 * themselves.
 */
#include "neural/vop2_format/vop2_format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "support/zazaridiru2_model_builder.h"

namespace {

using kvtest::put_u32;

float at(const float* p, size_t i) {
  float v;
  std::memcpy(&v, p + i, 4);
  return v;
}

// The dimensions are compared first because the loops index the decoded arrays with the builder's
// sizes. A fatal ASSERT leaves only this helper, and the calling test goes on.
void expect_gmm(const Vop2GmmType& r, const kvtest::Vop2Gmm& g) {
  ASSERT_EQ(r.num_mixtures, g.m);
  ASSERT_EQ(r.dim, g.d);
  EXPECT_EQ(r.tag, g.tag);
  for (u32 i = 0; i < g.m * g.d; ++i) {
    ASSERT_EQ(at(r.means, i), g.means[i]);
    ASSERT_EQ(at(r.inv_vars, i), g.inv_vars[i]);
  }
  for (u32 m = 0; m < g.m; ++m) {
    ASSERT_EQ(at(r.gconsts, m), g.gconsts[m]);
    ASSERT_EQ(at(r.weights, m), g.weights[m]);
    ASSERT_EQ(at(r.consts, m), g.consts[m]);
  }
}

TEST(Vop2Format, RoundTripsEveryModel) {
  // 3 x 5 floats take 60 bytes, which is not a multiple of 8.
  const auto g = kvtest::vop2_random_gmm(3, 5, 1);  // odd sizes exercise the 8-byte padding
  kvtest::Vop2Ubm u;
  u.gmm = g;
  auto ubm = kvtest::vop2_ubm_model(u);
  Vop2UbmType ur{};
  ASSERT_EQ(Zazaridiru2_model_decode_ubm(ubm.data(), &ur), 0u);
  ASSERT_EQ(Zazaridiru2_model_decode_ubm_sized(ubm.data(), static_cast<u32>(ubm.size()), &ur), 0u);
  EXPECT_EQ(ur.header.size, ubm.size());
  EXPECT_EQ(ur.tag, 0x55424D43u);
  expect_gmm(ur.gmm, g);

  kvtest::Vop2Imposters im;
  im.count = 4;
  im.dim = 3;
  for (int i = 0; i < 12; ++i) im.data.push_back(0.5f * static_cast<float>(i));
  auto imp = kvtest::vop2_imposter_model(im);
  Vop2ImposterFeatureType ir{};
  ASSERT_EQ(Zazaridiru2_model_decode_imposter_feature_sized(imp.data(), static_cast<u32>(imp.size()), &ir), 0u);
  EXPECT_EQ(ir.count, 4u);
  EXPECT_EQ(ir.dim, 3u);
  // The last of 4 x 3 values is element 11, and 0.5 * 11 = 5.5.
  EXPECT_EQ(at(ir.data, 11), 5.5f);

  auto user = kvtest::vop2_user_from(g, 2);
  user.enroll_count = 5;
  user.normalised = 1;
  auto um = kvtest::vop2_user_model(user);
  Vop2UserModelType r{};
  ASSERT_EQ(Zazaridiru2_model_decode_user_model_sized(um.data(), static_cast<u32>(um.size()), &r), 0u);
  EXPECT_EQ(r.header.version, 220u);
  EXPECT_EQ(r.enroll_count, 5u);
  EXPECT_EQ(r.normalised, 1u);
  expect_gmm(r.gmm, user.gmm);
  for (size_t i = 0; i < user.adapted_means.size(); ++i) ASSERT_EQ(at(r.adapted_means, i), user.adapted_means[i]);
  EXPECT_EQ(at(r.as_spectrum, 255), user.spectrum[255]);
  EXPECT_EQ(r.imposter_data - r.imposter_header, 48);

  kvtest::AsModel a;
  a.n = 3;
  a.rho = 5;
  a.gamma = -7;
  a.coefs = {1, 2, 3};
  for (int i = 0; i < 12; ++i) a.svs.push_back(100 + i);
  auto as = kvtest::as_model_bytes(a);
  AsModelType ar{};
  ASSERT_EQ(as_model_decoder_sized(as.data(), static_cast<u32>(as.size()), &ar), 0u);
  EXPECT_EQ(ar.dim, 4);
  EXPECT_EQ(ar.num_sv, 3);
  EXPECT_EQ(ar.rho, 5);
  EXPECT_EQ(ar.gamma, -7);
  EXPECT_EQ(ar.coefs[2], 3);
  EXPECT_EQ(ar.svs[11], 111);
  AsModelV1Type v1{};
  // The v1 decoder takes the payload without its 16-byte header. Given the same buffer, it must
  // arrive at the same vector pointer as the full decoder.
  ASSERT_EQ(as_model_decoder_v1(as.data() + 16, &v1), 0u);
  EXPECT_EQ(v1.svs, ar.svs);
}

TEST(Vop2Format, UserModelOfTheFullSize) {
  EXPECT_EQ(vop2_user_model_bytes(256, 60), 910136u);
  auto um = kvtest::vop2_user_model(kvtest::vop2_user_from(kvtest::vop2_random_gmm(256, 60, 3), 4));
  ASSERT_EQ(um.size(), 910136u);
  Vop2UserModelType r{};
  ASSERT_EQ(Zazaridiru2_model_decode_user_model_sized(um.data(), static_cast<u32>(um.size()), &r), 0u);
  // The mixture section starts at byte 56. It has 16 leading bytes, two arrays of 256 x 60 floats
  // (122880 bytes) and three of 256 floats (3072), so it ends at 126024. The adapted means take
  // another 61440 bytes and end at 187464, where the imposter part begins.
  EXPECT_EQ(r.adapted_means_offset, 126024u);
  EXPECT_EQ(r.imposter_offset, 187464u);
  EXPECT_EQ(reinterpret_cast<u8*>(r.adapted_means) - um.data(), 126024);
  // The spectrum is the last section: 256 floats, or 1024 bytes.
  EXPECT_EQ(reinterpret_cast<u8*>(r.as_spectrum) - um.data(), 910136 - 1024);
}

// Each case breaks one thing of a good model; the sized and, where the fault is in the
// checked fields, the unsized decoder give the code.
struct BadCase {
  std::string name;
  int model;  // 0 background, 1 imposters, 2 user, 3 anti-spoofing, 4 GMM section
  // Changes a private copy of the valid model; it may also resize the buffer.
  std::function<void(std::vector<u8>&)> edit;
  u32 code;
  // False where only the buffer length reveals the fault. The unsized decoder cannot see it and
  // could read past the end.
  bool unsized_too;
};

// Runs the decoder chosen by model and returns only its code. The record is local and is dropped
// with its pointers into b.
u32 decode(int model, std::vector<u8>& b, bool sized) {
  const u32 n = static_cast<u32>(b.size());
  switch (model) {
    case 0: {
      Vop2UbmType r{};
      return sized ? Zazaridiru2_model_decode_ubm_sized(b.data(), n, &r) : Zazaridiru2_model_decode_ubm(b.data(), &r);
    }
    case 1: {
      Vop2ImposterFeatureType r{};
      return sized ? Zazaridiru2_model_decode_imposter_feature_sized(b.data(), n, &r)
                   : Zazaridiru2_model_decode_imposter_feature(b.data(), &r);
    }
    case 2: {
      Vop2UserModelType r{};
      return sized ? Zazaridiru2_model_decode_user_model_sized(b.data(), n, &r)
                   : Zazaridiru2_model_decode_user_model(b.data(), &r);
    }
    case 3: {
      AsModelType r{};
      return sized ? as_model_decoder_sized(b.data(), n, &r) : as_model_decoder(b.data(), &r);
    }
    default: {
      Vop2GmmType r{};
      return sized ? Zazaridiru2_model_decode_gmm_container_sized(b.data(), n, &r)
                   : Zazaridiru2_model_decode_gmm_container(b.data(), &r);
    }
  }
}

TEST(Vop2Format, BadModelsGiveTheirCodes) {
  const auto g = kvtest::vop2_random_gmm(2, 3, 5);
  kvtest::Vop2Ubm u;
  u.gmm = g;
  kvtest::Vop2Imposters im;
  im.count = 2;
  im.dim = 3;
  im.data.assign(6, 1.0f);
  kvtest::AsModel a;
  a.n = 1;
  a.coefs = {1};
  a.svs = {1, 2, 3, 4};
  const std::vector<u8> good[5] = {kvtest::vop2_ubm_model(u), kvtest::vop2_imposter_model(im),
                                   kvtest::vop2_user_model(kvtest::vop2_user_from(g, 6)), kvtest::as_model_bytes(a),
                                   kvtest::vop2_gmm_section(g)};
  // The mixture section of a user model starts at byte 56, with the mixture count 4 bytes in and
  // the dimension 8 bytes in. word is an offset in bytes from that start.
  const auto user_gmm = [](std::vector<u8>& b, size_t word, u32 v) { put_u32(b, 56 + word, v); };
  // The two-version models report 121 for a bad magic or short header, 122 for a version outside
  // 200 to 220 and 120 for bad sizes or offsets, while the anti-spoofing model uses 9 throughout.
  // Its dimension is a 16-bit little-endian field: bytes 1 and 4 give 1 + 4 * 256 = 1025. In the
  // overflow case 0x40000000 * 4 is 2^32, which wraps to 0 in 32 bits, so the size check must not
  // rely on a 32-bit product.
  const BadCase cases[] = {
      {"user version 199", 2, [](auto& b) { put_u32(b, 4, 199); }, 122, true},
      {"user version 221", 2, [](auto& b) { put_u32(b, 4, 221); }, 122, true},
      {"background version 221", 0, [](auto& b) { put_u32(b, 4, 221); }, 122, true},
      {"imposter version 199", 1, [](auto& b) { put_u32(b, 4, 199); }, 122, true},
      {"user magic", 2, [](auto& b) { put_u32(b, 0, 0x54783602); }, 121, true},
      {"background magic", 0, [](auto& b) { put_u32(b, 0, 0x05671093); }, 121, true},
      {"imposter magic", 1, [](auto& b) { put_u32(b, 0, 0); }, 121, true},
      {"anti-spoofing magic", 3, [](auto& b) { put_u32(b, 0, 0x56789608); }, 9, true},
      {"anti-spoofing payload 5000001", 3, [](auto& b) { put_u32(b, 8, 5000001); }, 9, true},
      {"anti-spoofing dimension 1025", 3, [](auto& b) { b[16] = 1; b[17] = 4; }, 9, true},
      {"M = 0", 4, [](auto& b) { put_u32(b, 4, 0); }, 120, true},
      {"M = 10001", 4, [](auto& b) { put_u32(b, 4, 10001); }, 120, true},
      {"D = 1001", 4, [](auto& b) { put_u32(b, 8, 1001); }, 120, true},
      {"user D = 0", 2, [&](auto& b) { user_gmm(b, 8, 0); }, 120, true},
      {"background M = 0", 0, [](auto& b) { put_u32(b, 36, 0); }, 120, true},
      // Sized checks.
      {"short header", 2, [](auto& b) { b.resize(15); }, 121, false},
      {"total past the buffer", 2, [](auto& b) { put_u32(b, 8, static_cast<u32>(b.size() + 1)); }, 120, false},
      {"GMM arrays past the section", 4, [](auto& b) { b.pop_back(); }, 120, false},
      {"background GMM past the total", 0, [](auto& b) { put_u32(b, 20, 40); }, 120, false},
      {"background M past the total", 0, [](auto& b) { put_u32(b, 36, 3); }, 120, false},
      {"imposter count past the total", 1, [](auto& b) { put_u32(b, 24, 3); }, 120, false},
      {"imposter count x dim overflow", 1, [](auto& b) { put_u32(b, 24, 0x40000000); put_u32(b, 28, 4); }, 120, false},
      {"imposter offset past the total", 1, [](auto& b) { put_u32(b, 20, 0xFFFFFFF0u); }, 120, false},
      {"user GMM offset past the total", 2, [](auto& b) { put_u32(b, 20, 0x7FFFFFFF); }, 120, false},
      {"user adapted means past the total", 2, [](auto& b) { put_u32(b, 24, static_cast<u32>(b.size() - 8)); }, 120, false},
      {"user spectrum past the total", 2, [](auto& b) { put_u32(b, 40, static_cast<u32>(b.size() - 1000)); }, 120, false},
      {"user imposter header past the total", 2, [](auto& b) { put_u32(b, 32, static_cast<u32>(b.size())); }, 120, false},
      {"anti-spoofing vectors past the buffer", 3, [](auto& b) { b[18] = 2; }, 9, false},
      {"anti-spoofing short", 3, [](auto& b) { b.resize(20); }, 9, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The copy keeps good[] intact for the cases that follow.
    auto b = good[c.model];
    // The model must decode before the edit, so that the code seen afterwards can come only from
    // the edit.
    ASSERT_EQ(decode(c.model, b, true), 0u);
    c.edit(b);
    EXPECT_EQ(decode(c.model, b, true), c.code);
    if (c.unsized_too) {
      EXPECT_EQ(decode(c.model, b, false), c.code);
    }
  }
}

TEST(Vop2Format, HeaderDecoders) {
  auto um = kvtest::vop2_user_model(kvtest::vop2_user_from(kvtest::vop2_random_gmm(2, 3, 7), 8));
  Vop2GlobalHeaderType h{};
  // The edits to um pile up from here on, so their order matters: the version is set back to 200
  // before the size checks, and the magic is destroyed last.
  for (u32 v : {199u, 221u, 0x03000000u}) {
    put_u32(um, 4, v);
    EXPECT_EQ(vpt_model_global_header_decoder(um.data(), &h), 0u) << v;  // the version is not checked
    EXPECT_EQ(h.version, v);
    EXPECT_EQ(Zazaridiru2_model_decode_header(um.data(), &h), 122u) << v;
  }
  put_u32(um, 4, 200);
  // 16 bytes are enough for a header decoder. The total size stored in the header is larger than
  // that and is not compared with the length passed in.
  EXPECT_EQ(Zazaridiru2_model_decode_header_sized(um.data(), 16, &h), 0u);
  put_u32(um, 8, 10000001);
  EXPECT_EQ(vpt_model_global_header_decoder(um.data(), &h), 9u);
  // The limit is inclusive: 10000000 passes and 10000001 does not.
  put_u32(um, 8, 10000000);
  EXPECT_EQ(vpt_model_global_header_decoder_sized(um.data(), 16, &h), 0u);
  EXPECT_EQ(vpt_model_global_header_decoder_sized(um.data(), 15, &h), 9u);
  put_u32(um, 0, 0);
  EXPECT_EQ(vpt_model_global_header_decoder(um.data(), &h), 9u);

  // Without vectors the payload is 16 bytes, so the whole model has 32.
  auto as = kvtest::as_model_bytes(kvtest::AsModel{});
  AsHeaderType ah{};
  EXPECT_EQ(as_header_decoder(as.data(), &ah), 0u);
  EXPECT_EQ(ah.payload_size, 16u);
  put_u32(as, 8, 5000001);
  EXPECT_EQ(as_header_decoder_sized(as.data(), 32, &ah), 9u);
}

TEST(Vop2Format, UserModelWithBadMixturesStillFillsSectionPointers) {
  auto um = kvtest::vop2_user_model(kvtest::vop2_user_from(kvtest::vop2_random_gmm(2, 3, 9), 10));
  // Sets the mixture count inside the user model's mixture section to 0.
  put_u32(um, 56 + 4, 0);
  Vop2UserModelType r{};
  ASSERT_EQ(Zazaridiru2_model_decode_user_model(um.data(), &r), 120u);
  // The call fails, yet the section pointers are set from the offsets in the header; the one for
  // the spectrum is at byte 40. Only the mixture arrays stay null, so callers must not take a
  // non-null section pointer as a sign of success.
  EXPECT_EQ(reinterpret_cast<u8*>(r.as_spectrum), um.data() + kvtest::get_u32(um, 40));
  EXPECT_EQ(r.gmm.means, nullptr);
}

TEST(Vop3Container, SizeWriteAndParseRoundTrip) {
  std::vector<u8> a(1000), b(2000);
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<u8>(i);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<u8>(i * 7);
  Vop3ModelPartType pa{a.data(), 1000, 4097}, pb{b.data(), 2000, 4098};
  Vop3ModelPartType* parts[] = {&pa, &pb};
  u32 size = 0;
  ASSERT_EQ(revavovevi3_api_get_merged_binary_model_size(parts, 2, &size), 0u);
  // A container is a 16-byte header, 16 bytes of directory per part, 48 reserved bytes and then
  // the data. Two parts give 16 + 32 + 48 + 3000 = 3096, which puts the reserved block at 48 and
  // the first part at 96.
  EXPECT_EQ(size, 3096u);
  // The filler makes a byte that the writer leaves untouched show up in the comparison with the
  // builder's output.
  std::vector<u8> out(size, 0xEE);
  Vop3ModelRecordType rec{out.data(), size};
  ASSERT_EQ(revavovevi3_api_merged_binary_model_serialize(parts, 2, &rec), 0u);
  // The library's writer and the builder agree byte for byte.
  EXPECT_EQ(out, kvtest::vop3_container({{4097, a}, {4098, b}}));
  Vop3ModelPartType got[2] = {};
  u32 count = 0;
  u8* reserved = nullptr;
  ASSERT_EQ(vop3_parse_models(&rec, got, &count, &reserved), 0u);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(reserved, out.data() + 48);
  // Parsing copies nothing: the parts point into the container, which must stay alive while they
  // are used.
  EXPECT_EQ(got[0].data, out.data() + 96);
  EXPECT_EQ(got[0].type, 4097u);
  EXPECT_EQ(got[1].size, 2000u);
  EXPECT_EQ(std::vector<u8>(got[1].data, got[1].data + 2000), b);
  u8 kind = 0;
  EXPECT_EQ(get_vop_model_version(out.data(), &kind), 0u);
  EXPECT_EQ(kind, 3);
}

TEST(Vop3Container, WriterAndSizerRefusals) {
  std::vector<u8> a(10), out(200);
  Vop3ModelPartType p{a.data(), 10, 4098}, empty{a.data(), 0, 4098}, null_data{nullptr, 10, 4098};
  Vop3ModelPartType* one[] = {&p};
  Vop3ModelPartType* with_empty[] = {&p, &empty};
  Vop3ModelPartType* with_null[] = {&null_data};
  u32 size = 0;
  EXPECT_EQ(revavovevi3_api_get_merged_binary_model_size(one, 0, &size), 5u);
  EXPECT_EQ(revavovevi3_api_get_merged_binary_model_size(with_empty, 2, &size), 5u);
  ASSERT_EQ(revavovevi3_api_get_merged_binary_model_size(one, 1, &size), 0u);
  // The 26 is one directory entry of 16 bytes plus 10 bytes of data, so 90 bytes are needed in
  // all.
  EXPECT_EQ(size, 16u + 26u + 48u);
  // small is one byte short of the 90 required, which tests the exact limit; ok has 110 bytes to
  // spare.
  Vop3ModelRecordType small{out.data(), size - 1}, zero{out.data(), 0}, null_out{nullptr, 200}, ok{out.data(), 200};
  EXPECT_EQ(revavovevi3_api_merged_binary_model_serialize(one, 1, &small), 5u);
  EXPECT_EQ(revavovevi3_api_merged_binary_model_serialize(one, 1, &zero), 5u);
  EXPECT_EQ(revavovevi3_api_merged_binary_model_serialize(one, 1, &null_out), 5u);
  EXPECT_EQ(revavovevi3_api_merged_binary_model_serialize(with_null, 1, &ok), 5u);
  EXPECT_EQ(revavovevi3_api_merged_binary_model_serialize(one, 0, &ok), 5u);
  ASSERT_EQ(revavovevi3_api_merged_binary_model_serialize(one, 1, &ok), 0u);
  // The header stores the capacity given in the record, although the content needs only 90 bytes.
  // A caller that wants a tight size has to pass the sizer's result.
  EXPECT_EQ(kvtest::get_u32(out, 8), 200u);  // the declared output size
}

TEST(Vop3Container, ParseChecksDirectoryAndParts) {
  const std::vector<u8> part(40, 1);
  struct Case {
    const char* name;
    std::function<void(std::vector<u8>&)> edit;
    u32 code;
  };
  // Directory entries start at byte 16 and have the part size as their second word, so bytes 20
  // and 36 hold the sizes of the two parts. The second part ends at the last byte, and a size of
  // 41 instead of 40 is already too long. Code 2 marks a header with a plain model version, 7
  // marks malformed data or more than two parts, and a container with no parts is accepted.
  const Case cases[] = {
      {"good", [](auto&) {}, 0},
      {"no parts", [](auto& b) { put_u32(b, 12, 0); }, 0},
      {"three parts", [](auto& b) { put_u32(b, 12, 3); }, 7},
      {"directory past the buffer", [](auto& b) { b.resize(70); }, 7},
      {"part past the buffer", [](auto& b) { put_u32(b, 36, 41); }, 7},
      {"part size overflow", [](auto& b) { put_u32(b, 20, 0xFFFFFFFFu); }, 7},
      {"plain model", [](auto& b) { put_u32(b, 0, 0x54783601); put_u32(b, 4, 210); }, 2},
      {"plain version in a container magic", [](auto& b) { put_u32(b, 4, 200); }, 2},
      {"bad magic", [](auto& b) { put_u32(b, 0, 1); }, 7},
      {"bad version", [](auto& b) { put_u32(b, 4, 0x02000000); }, 7},
      {"too short", [](auto& b) { b.resize(7); }, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = kvtest::vop3_container({{4097, part}, {4098, part}});
    c.edit(b);
    Vop3ModelRecordType rec{b.data(), static_cast<u32>(b.size())};
    Vop3ModelPartType got[2] = {};
    u32 count = 99;
    EXPECT_EQ(vop3_parse_models(&rec, got, &count, nullptr), c.code);
  }
  Vop3ModelRecordType null_rec{nullptr, 10};
  // A null data pointer is refused whatever length the record states, before the null outputs
  // matter.
  EXPECT_EQ(vop3_parse_models(&null_rec, nullptr, nullptr, nullptr), 5u);
  EXPECT_EQ(vop3_parse_models(nullptr, nullptr, nullptr, nullptr), 5u);
}

TEST(Vop2Format, ModelKinds) {
  struct Case {
    u32 magic, version;
    u32 code;
    u8 kind;
  };
  // The version decides the kind and both magics are accepted: 200 and 220 give 2, and 0x03000000
  // gives 3. A known magic with a bad version sets kind to 0, whereas an unknown magic leaves it
  // untouched, which the initial 0xAA makes visible.
  const Case cases[] = {
      {0x54783601, 200, 0, 2}, {0x54783601, 220, 0, 2},        {0x05671093, 210, 0, 2},
      {0x05671093, 0x03000000, 0, 3}, {0x54783601, 0x03000000, 0, 3}, {0x54783601, 5, 7, 0},
      {0x54783601, 221, 7, 0}, {0x12345678, 200, 7, 0xAA},
  };
  for (const auto& c : cases) {
    // Eight bytes are enough, because only the magic and the version are needed to tell the kind.
    std::vector<u8> b;
    put_u32(b, 0, c.magic);
    put_u32(b, 4, c.version);
    u8 kind = 0xAA;
    EXPECT_EQ(get_vop_model_version(b.data(), &kind), c.code) << c.magic << " " << c.version;
    EXPECT_EQ(kind, c.kind) << c.magic << " " << c.version;
  }
  EXPECT_EQ(get_vop_model_version(nullptr, nullptr), 5u);
}

}  // namespace
