// The fixed engine over several channels (their refusals, the agreement, the verification
// winner), the speech gate's arithmetic and the one-arena wrapper.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "core/base/bytes.h"
#include "gmm/driver/one_arena_wrapper.h"
#include "gmm/driver/speech_gate.h"
#include "support/gmm_engine_fixture.h"
#include "support/model_builder.h"

namespace {

using kvtest::FixedEngine;

std::vector<u8> one_keyword(int users = 0) {
  kvtest::ModelBuilder b;
  b.keyword("hello there").states(4);
  b.keyword("lights on");
  for (int u = 0; u < users; ++u) b.user(u == 0 ? "alice" : "bob").active_all();
  return b.build();
}

std::vector<u8> two_entries() {
  kvtest::ModelBuilder b;
  b.keyword("hello there");
  b.keyword("wake up");
  return b.build();
}

TEST(EngineChannels, Refusals) {
  {
    FixedEngine e(one_keyword(), 1);
    e.param.channels = 0;
    EXPECT_EQ(e.init(), 1u);
  }
  {
    FixedEngine e(one_keyword(), 10);
    EXPECT_EQ(e.init(), 1u);
  }
  {
    FixedEngine e(one_keyword(), 1);
    e.param.classifier = binary_classifier_map;
    e.ch().gate = nullptr;
    EXPECT_EQ(e.init(), 1u);
  }
}

// One detecting channel of four: the agreement climbs by 0.4 of the gap per read.
TEST(EngineChannels, AgreementOfOneInFour) {
  FixedEngine e(one_keyword(), 4);
  ASSERT_EQ(e.init(), 0u);
  auto& ch0 = e.ch(0);
  const i16 expected[] = {1638, 2621, 3210, 3564};
  const u16 status[] = {1, 1, 1, 2};
  for (int read = 0; read < 4; ++read) {
    ch0.status = 2;
    ch0.keywordIndex = 0;
    ch0.levels[0] = 60;
    const i16 before = ch0.agreement;
    EXPECT_EQ(e.result(), status[read]) << read;
    if (status[read] == 1) {
      EXPECT_EQ(ch0.agreement, expected[read]);
    } else {
      EXPECT_EQ(before, expected[read - 1]);
      EXPECT_EQ(ch0.agreement, 0);  // back to 0 after the report
    }
  }
}

TEST(EngineChannels, TwoAgreeingChannelsReportAtOnce) {
  FixedEngine e(one_keyword(), 2);
  ASSERT_EQ(e.init(), 0u);
  for (u32 c = 0; c < 2; ++c) {
    e.ch(c).status = 2;
    e.ch(c).keywordIndex = 0;
    e.ch(c).levels[0] = 50;
    e.ch(c).keywordLength = 30;
  }
  EXPECT_EQ(e.result(), 2);
  EXPECT_EQ(e.report.keywordLength, 30u);  // no floor of 50 with several channels
  for (u32 c = 0; c < 2; ++c) {
    EXPECT_EQ(e.ch(c).status, 1);
    EXPECT_EQ(e.ch(c).keywordIndex, -1);
  }
}

TEST(EngineChannels, VerificationWinnerAndRejectedChannel) {
  FixedEngine e(one_keyword(1), 3, 3);
  ASSERT_EQ(e.init(), 0u);
  const u32 K = 2;
  e.ch(0).status = 2;
  e.ch(0).keywordIndex = 0;
  e.ch(0).userIndex = 0;
  e.ch(0).levels[K] = 30;
  e.ch(1).status = 2;
  e.ch(1).keywordIndex = 0;
  e.ch(1).userIndex = 0;
  e.ch(1).levels[K] = 60;
  e.ch(2).status = 4;
  EXPECT_EQ(e.result(), 2);
  EXPECT_EQ(e.report.channel, 1);
  EXPECT_EQ(e.ch(2).status, 1);
  EXPECT_EQ(e.report.keywordIndex, 0xFF);  // the last channel examined had none
}

// A classifier of one component at the given weight whose centre sits at the offset, so the
// distance comes from dimension 0 alone: t = u x scale.
std::vector<u8> classifier(i16 weight, i16 gamma, i16 u0, i16 scale0) {
  std::vector<u8> c(80 + 40, 0);
  kv::store_le<i32>(c.data(), 1);
  kv::store_le<i16>(c.data() + 10, gamma);
  kv::store_le<i16>(c.data() + 16, scale0);
  kv::store_le<i16>(c.data() + 48, static_cast<i16>(-u0));  // offset
  kv::store_le<i16>(c.data() + 80, weight);
  return c;
}

TEST(SpeechGate, ScoreByHand) {
  const i16 zero[16] = {};
  i32 score = 0;
  // At the centre: e = 1.0 in Q23, contribution = 2^23 x weight / 4096.
  BinaryClassifier_compute_score(classifier(4096, 683, 0, 100).data(), zero, &score);
  EXPECT_EQ(score, 8388608);
  BinaryClassifier_compute_score(classifier(-2048, 683, 0, 100).data(), zero, &score);
  EXPECT_EQ(score, -4194304);
  // u = 8, scale 2048: t^2 >> 16 = 4096, a = -(16384 x 4096) >> 20 = -64, e = exp(-2^-10) in
  // Q23, within the exponential's accuracy.
  BinaryClassifier_compute_score(classifier(4096, 16384, 8, 2048).data(), zero, &score);
  EXPECT_NEAR(score, std::exp(-1.0 / 1024) * 8388608.0, 8388608.0 * 2e-4);
  EXPECT_LT(score, 8388608);
  // Far away: the exponential underflows to 0.
  BinaryClassifier_compute_score(classifier(4096, 16384, 100, 30000).data(), zero, &score);
  EXPECT_EQ(score, 0);
  // No components: 0.
  std::vector<u8> none = classifier(4096, 683, 0, 100);
  kv::store_le<i32>(none.data(), -3);
  BinaryClassifier_compute_score(none.data(), zero, &score);
  EXPECT_EQ(score, 0);
}

TEST(SpeechGate, ThresholdAndBuiltIn) {
  const i16 zero[16] = {};
  const std::vector<u8> c = classifier(4096, 683, 0, 100);
  _SwMadDataType gate;
  SwMad_init(&gate, 8388608, c.data());
  EXPECT_EQ(SwMad_process(&gate, zero), 0u);
  SwMad_init(&gate, 8388609, c.data());
  EXPECT_EQ(SwMad_process(&gate, zero), 1u);
  u32 last = 0;
  SwMad_get_confidence(&gate, &last);
  EXPECT_EQ(last, 8388608u);
  SwMad_init_default(&gate);
  EXPECT_EQ(gate.threshold, -4500);
  EXPECT_EQ(gate.classifier, binary_classifier_map);
  EXPECT_EQ(kv::load_le<i32>(binary_classifier_map), 20);
  EXPECT_EQ(kv::load_le<i16>(binary_classifier_map + 80 + 40 * 10 + 8), -320);
  // The built-in classifier scores real front-end rows deterministically.
  const i16 row[16] = {85, 205, 38, 74, -66, -73, -134, -192, -175, -66, -32, -92, 0, 0, 0, 0};
  const u32 first = SwMad_process(&gate, row);
  SwMad_get_confidence(&gate, &last);
  EXPECT_EQ(SwMad_process(&gate, row), first);
  u32 again = 0;
  SwMad_get_confidence(&gate, &again);
  EXPECT_EQ(again, last);
}

TEST(SpeechGate, RunsInTheEngine) {
  FixedEngine e(one_keyword(), 1);
  e.param.classifier = binary_classifier_map;
  e.param.gateThreshold = -4500;
  e.param.gateOn = 1;
  ASSERT_EQ(e.init(), 0u);
  EXPECT_EQ(e.ch().gate->threshold, -4500);
  std::vector<i16> pcm = kvtest::speech_like_pcm(160 * 60, 5);
  for (u32 f = 0; f < 60; ++f) e.process(pcm.data() + 160 * f, 160);
  EXPECT_NE(e.ch().status, 0);
}

TEST(Wrapper, SizeQueryMatchesTheLayoutAtAnyOffset) {
  const std::vector<u8> model = two_entries();
  u32 sizes[7] = {};
  ASSERT_EQ(RudirEredazMultiKW_gmm_get_size_req_wrapper(model.data(), static_cast<u32>(model.size()), sizes), 0u);
  EXPECT_EQ(sizes[0], 2u);
  EXPECT_EQ(sizes[1], 2u);
  EXPECT_EQ(sizes[2], sizeof(_RudirEredazMultiKWParamType));
  EXPECT_EQ(sizes[4], sizeof(_TBX_ModelType));
  EXPECT_EQ(sizes[5], sizeof(_RudirEredazMultiKWDataType));
  EXPECT_GE(sizes[6], sizes[0] + sizes[1] + sizes[2] + sizes[3] + sizes[4] + sizes[5]);
  for (u32 offset : {0u, 1u, 3u, 7u}) {
    std::vector<u8> arena(sizes[6] + 16 + 8, 0xA5);
    u8* base = arena.data() + ((8 - (reinterpret_cast<uintptr_t>(arena.data()) & 7)) & 7) + offset;
    _RudirEredazMultiKWGmmOutputType out{reinterpret_cast<void*>(0x1234), nullptr, nullptr, nullptr};
    ASSERT_EQ(RudirEredazMultiKW_gmm_init(base, model.data(), static_cast<u32>(model.size()), &out), 0u);
    EXPECT_EQ(out.reserved, reinterpret_cast<void*>(0x1234));
    for (const void* p : {static_cast<const void*>(out.channel), static_cast<const void*>(out.param),
                          static_cast<const void*>(out.scratch), static_cast<const void*>(out.channel->model)}) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) & 7, 0u);
      EXPECT_GE(static_cast<const u8*>(p), base);
      EXPECT_LT(static_cast<const u8*>(p), base + sizes[6]);
    }
    const u8* channel_end = reinterpret_cast<const u8*>(out.channel) + sizeof(_RudirEredazMultiKWDataType);
    EXPECT_LE(channel_end, base + sizes[6]);
    EXPECT_EQ(base[sizes[6]], 0xA5);  // nothing past the reported size
    EXPECT_EQ(out.param->mode, 3);
    EXPECT_EQ(out.param->keywordEndMask, 1u);
    std::vector<i16> pcm = kvtest::speech_like_pcm(160 * 40, 2);
    for (u32 f = 0; f < 40; ++f) {
      i16* s = pcm.data() + 160 * f;
      RudirEredazMultiKW_process(&out.channel, &s, 160, out.param);
    }
  }
}

TEST(Wrapper, RefusesLargeOrBadModels) {
  const std::vector<u8> three = one_keyword(1);  // 2 keywords + 2 pairs
  u32 sizes[7] = {};
  EXPECT_EQ(RudirEredazMultiKW_gmm_get_size_req_wrapper(three.data(), static_cast<u32>(three.size()), sizes), 1u);
  std::vector<u8> arena(1 << 20);
  _RudirEredazMultiKWGmmOutputType out{};
  EXPECT_EQ(RudirEredazMultiKW_gmm_init(arena.data(), three.data(), static_cast<u32>(three.size()), &out), 1u);
  const u8 junk[16] = {1, 2, 3};
  _RudirEredazMultiKWParamType p;
  u8 sens[2] = {9, 9}, en[2] = {7, 7};
  createRudirEredazMultiKWParam2(junk, sizeof junk, &p, sens, en);
  EXPECT_EQ(p.entryCount, 0);
  EXPECT_EQ(sens[0], 0);
  EXPECT_EQ(sens[1], 0);
  EXPECT_EQ(en[0], 7);
}

// A model of one entry with caller arrays of one entry: nothing is written past them.
TEST(Wrapper, ParameterRecordWritesOnlyTheArraysEntries) {
  const std::vector<u8> one = kvtest::ModelBuilder().keyword("hello there").build();
  // Arrays of exactly one byte (an address-sanitizer build catches any write past them; the
  // test binary's own allocator hooks keep heap blocks out of its reach, so they are locals) ...
  u8 sens[1] = {9}, en[1] = {7};
  _RudirEredazMultiKWParamType p;
  createRudirEredazMultiKWParam2(one.data(), static_cast<u32>(one.size()), &p, sens, en);
  EXPECT_EQ(p.entryCount, 1);
  EXPECT_EQ(sens[0], 0);
  EXPECT_EQ(en[0], 1);
  // ... and with a guard byte after them (any build catches it).
  u8 guarded_sens[2] = {9, 0xA5}, guarded_en[2] = {7, 0xA5};
  createRudirEredazMultiKWParam2(one.data(), static_cast<u32>(one.size()), &p, guarded_sens, guarded_en);
  EXPECT_EQ(guarded_sens[0], 0);
  EXPECT_EQ(guarded_sens[1], 0xA5);
  EXPECT_EQ(guarded_en[1], 0xA5);
}

// A read that resets a channel takes the end-point thresholds and the gate's settings from
// the parameter record, as every reset does.
TEST(EngineChannels, ResetsAfterAReadRetakeTheParameterRecord) {
  struct Case {
    const char* name;
    u32 channels;
    u16 status;
  };
  const Case cases[] = {
      {"one channel, detected", 1, 2},
      {"one channel, rejected", 1, 4},
      {"two channels, detected", 2, 2},
      {"two channels, rejected", 2, 4},
  };
  for (const Case& c : cases) {
    FixedEngine e(one_keyword(), c.channels);
    e.param.classifier = binary_classifier_map;
    e.param.gateOn = 1;
    e.param.gateThreshold = -4500;
    e.param.agreementThreshold = 0;  // two channels report a detection at the first read
    ASSERT_EQ(e.init(), 0u) << c.name;
    e.param.epdOnset = 1250 << 15;
    e.param.epdOffset = -2761 * 32768;
    e.param.gateThreshold = -1234;
    for (u32 i = 0; i < c.channels; ++i) e.ch(i).status = c.status;
    e.result();
    for (u32 i = 0; i < c.channels; ++i) {
      const _RudirEredazMultiKWDataType& ch = e.ch(i);
      EXPECT_EQ(ch.status, 1) << c.name;
      EXPECT_EQ(ch.epdOnset, 1250) << c.name;
      EXPECT_EQ(ch.epdOffset, -2761) << c.name;
      EXPECT_EQ(ch.epd.onset, 1250) << c.name;
      EXPECT_EQ(ch.epd.offset, -2761) << c.name;
      EXPECT_EQ(ch.gate->threshold, -1234) << c.name;
    }
  }
}

}  // namespace
