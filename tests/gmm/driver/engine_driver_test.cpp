// The engine driver on one channel, over both builds: framing, the status machine and its
// report, the keyword-end wait, verification, the refusals, the reset and the absence of
// allocation. Where the builds differ by design, each build's answer is named below. Then the
// float build's own cases: the model format it takes, and its level tolerance.
#include <gtest/gtest.h>

#include <malloc.h>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "core/base/bytes.h"
#include "gmm/driver/engine_driver.h"
#include "support/gmm_engine_fixture.h"
#include "support/gmm_model_builder.h"
#include "support/model_builder.h"

namespace {

// ---- The builds, as the tests drive them ---------------------------------------------------

struct FixedDriver {
  using Engine = kvtest::FixedEngine;
  using Channel = _RudirEredazMultiKWDataType;
  static Engine make(std::vector<u8> bytes, u8 mode = 1, u32 channels = 1) {
    return Engine(std::move(bytes), channels, mode);
  }
  // The most channels one engine runs.
  static constexpr u32 kChannels = 2;
  // A null sample pointer with a count.
  static constexpr u32 kNullSamples = 5;
  // Reading a decision resets the channel to searching.
  static constexpr bool kReadResets = true;
  // A found keyword end clears the detector's progress.
  static constexpr bool kClearsKeywordEnd = true;
  static u32 status_update(Channel& ch, u8 held, u16 epd) { return RudirEredazMultiKW_status_update(&ch, held, epd); }
  static u32 generate_report(Channel& ch) { return RudirEredazMultiKW_generate_report(&ch); }
  static u32 reinit(Engine& e) { return RudirEredazMultiKW_reinit(e.ptrs.data(), reinterpret_cast<u8*>(&e.param)); }
  static u32 get_size(Engine& e, u32* size) { return RudirEredazMultiKW_get_size(&e.param, size); }
  static std::vector<u8>& model_bytes(Engine& e) { return e.bytes; }
  static _MultipleFeatureNormalizerDataType* normaliser(Engine& e) { return &e.ch().normalizer; }
  static u32 process_all(Engine& e, const i16* frame) {
    std::vector<i16*> s(e.ptrs.size(), const_cast<i16*>(frame));
    return RudirEredazMultiKW_process(e.ptrs.data(), s.data(), 160, &e.param);
  }
};

struct FloatDriver {
  using Engine = kvtest::FloatEngine;
  using Channel = _RudirEredazMultiKWDataType_f;
  static Engine make(std::vector<u8> bytes, u8 mode = 1, u32 = 1) { return Engine(std::move(bytes), mode); }
  static constexpr u32 kChannels = 1;
  static constexpr u32 kNullSamples = 1;
  // A decision stays until the caller resets.
  static constexpr bool kReadResets = false;
  // A found keyword end leaves the progress to the next reset.
  static constexpr bool kClearsKeywordEnd = false;
  static u32 status_update(Channel& ch, u8 held, u16 epd) { return RudirEredazMultiKW_status_update_f(&ch, held, epd); }
  static u32 generate_report(Channel& ch) { return RudirEredazMultiKW_generate_report_f(&ch); }
  static u32 reinit(Engine& e) { return RudirEredazMultiKW_reinit_f(e.data.get(), &e.param); }
  static u32 get_size(Engine& e, u32* size) { return RudirEredazMultiKW_get_size_f(&e.param, size); }
  static std::vector<u8>& model_bytes(Engine& e) { return e.buffer; }
  static _MultipleFeatureNormalizerDataType_f* normaliser(Engine& e) { return e.ch().normalizer; }
  static u32 process_all(Engine& e, const i16* frame) { return e.process(const_cast<i16*>(frame), 160); }
};

template <class Build>
class EngineDriver : public ::testing::Test {};
using Builds = ::testing::Types<FixedDriver, FloatDriver>;
class BuildNames {
 public:
  template <typename T>
  static std::string GetName(int) {
    return std::is_same_v<T, FixedDriver> ? "Fixed" : "Float";
  }
};
TYPED_TEST_SUITE(EngineDriver, Builds, BuildNames);

std::vector<u8> one_keyword(int users = 0, bool keyword_end = false) {
  kvtest::ModelBuilder b;
  auto& k = b.keyword("hello there").states(4);
  if (keyword_end) k.keyword_end(5, 0, 2, 1, 20);
  b.keyword("lights on");
  for (int u = 0; u < users; ++u) b.user(u == 0 ? "alice" : "bob").active_all();
  return b.build();
}

// Marks keyword k as fired in the channel's current frame result.
template <typename Channel>
void fire(Channel& ch, i16 k) {
  ch.keywordFrame.detected = 1;
  ch.keywordFrame.entries[k].detected = 1;
  ch.keywordFrame.entries[k].length = 80;
  ch.keywordIndex = k;
}

TYPED_TEST(EngineDriver, FramingAndEarlyCodes) {
  auto e = TypeParam::make(one_keyword());
  ASSERT_EQ(e.init(), 0u);
  EXPECT_EQ(e.ch().status, 1);
  std::vector<i16> pcm = kvtest::speech_like_pcm(16000, 1);
  EXPECT_EQ(e.process(pcm.data(), 100), 2u);
  EXPECT_EQ(e.ch().buffered, 100);
  e.process(pcm.data(), 100);  // completes the frame with 60, drops 40
  EXPECT_EQ(e.ch().buffered, 0);
  e.process(pcm.data(), 400);  // one frame, 240 dropped
  EXPECT_EQ(e.ch().buffered, 0);
  EXPECT_EQ(e.process(pcm.data(), 0), 5u);
  EXPECT_EQ(e.process(nullptr, 5), TypeParam::kNullSamples);
  EXPECT_EQ(e.process(nullptr, 0), 1u);  // nothing to flush
  // Until the normaliser holds 30 frames every call gives 2.
  u32 first_zero = 0;
  for (u32 f = 0; f < 90 && first_zero == 0; ++f) {
    if (e.process(pcm.data() + 160 * f, 160) == 0) first_zero = f + 1;
  }
  EXPECT_GT(first_zero, 30u);
  EXPECT_NE(e.ch().status, 0);
}

// A model that processes no frame per call: frames queue up, and a flush takes none of them, so
// it answers 1 (nothing flushed) instead of success for ever.
TYPED_TEST(EngineDriver, FlushWithNoFramesPerCallEnds) {
  kvtest::ModelBuilder b;
  b.keyword("hello there").states(4);
  b.max_processing_frames(0);
  auto e = TypeParam::make(b.build());
  ASSERT_EQ(e.init(), 0u);
  std::vector<i16> pcm = kvtest::speech_like_pcm(16000, 1);
  for (u32 f = 0; f < 60; ++f) EXPECT_EQ(e.process(pcm.data() + 160 * f, 160), 2u);
  EXPECT_EQ(e.process(nullptr, 0), 1u);
}

TYPED_TEST(EngineDriver, DetectionReportAndReset) {
  auto e = TypeParam::make(one_keyword());
  ASSERT_EQ(e.init(), 0u);
  auto& ch = e.ch();
  fire(ch, 1);
  EXPECT_EQ(TypeParam::status_update(ch, 0, 0), 0u);
  EXPECT_EQ(ch.status, 2);
  TypeParam::generate_report(ch);
  EXPECT_EQ(e.result(), 2);
  EXPECT_EQ(e.report.entryCount, 2);
  if constexpr (TypeParam::kReadResets) {
    EXPECT_EQ(e.report.keywordIndex, 1);
    EXPECT_EQ(e.report.keywordLength, 80u);
    EXPECT_EQ(e.report.channel, 0);
    EXPECT_EQ(ch.status, 1);
    EXPECT_EQ(ch.keywordIndex, -1);
    EXPECT_EQ(ch.userIndex, -1);
    // Nothing detected: index 0xFF, level 0, length floored at 50.
    TypeParam::generate_report(ch);
    EXPECT_EQ(e.result(), 1);
    EXPECT_EQ(e.report.keywordIndex, 0xFF);
    EXPECT_EQ(e.report.keywordLevel, 0);
    EXPECT_EQ(e.report.keywordLength, 50u);
  } else {
    EXPECT_EQ(ch.status, 2);
    EXPECT_EQ(ch.keywordIndex, 1);
  }
}

// After a decision the fixed engine reads it once and searches again; the float engine keeps
// reporting it until the caller resets.
TYPED_TEST(EngineDriver, DecisionAfterRead) {
  auto e = TypeParam::make(one_keyword(1));
  ASSERT_EQ(e.init(), 0u);
  auto& ch = e.ch();
  ch.keywordFrame.detected = 1;
  ch.keywordFrame.entries[0].detected = 1;
  ch.keywordIndex = 0;
  TypeParam::status_update(ch, 0, 0);
  EXPECT_EQ(ch.status, 2);
  const u16 later = TypeParam::kReadResets ? 1 : 2;
  EXPECT_EQ(e.result(), 2);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(e.result(), later);
  EXPECT_EQ(e.report.entryCount, 4);  // 2 keywords + 2 pairs
  ASSERT_EQ(TypeParam::reinit(e), 0u);
  EXPECT_EQ(e.result(), 1);
}

TYPED_TEST(EngineDriver, KeywordEndWaitThenDetection) {
  auto e = TypeParam::make(one_keyword(0, true));
  e.param.keywordEndMask = 1;
  ASSERT_EQ(e.init(), 0u);
  auto& ch = e.ch();
  fire(ch, 0);
  TypeParam::status_update(ch, 0, 0);
  EXPECT_EQ(ch.status, 5);
  TypeParam::status_update(ch, 0, 0);
  EXPECT_EQ(ch.status, 5);  // end not found yet
  ch.keywordEnd.frames_buffered = 3;
  ch.keywordEnd.fill = 3;
  ch.keywordEndCopy = {1, 0, 77, 4};
  TypeParam::status_update(ch, 0, 0);
  EXPECT_EQ(ch.status, 2);
  const u16 progress = TypeParam::kClearsKeywordEnd ? 0 : 3;
  EXPECT_EQ(ch.keywordEnd.frames_buffered, progress);
  EXPECT_EQ(ch.keywordEnd.fill, progress);
  TypeParam::generate_report(ch);
  EXPECT_EQ(e.result(), 2);
  EXPECT_EQ(e.report.endDelay, 4u);
  if constexpr (TypeParam::kReadResets) {
    EXPECT_EQ(e.report.keywordLength, 77u);
  }
}

TYPED_TEST(EngineDriver, RejectionReadsAsSearchingUnlessReported) {
  for (u8 report : {0, 1}) {
    auto e = TypeParam::make(one_keyword());
    if constexpr (TypeParam::kReadResets) {
      e.param.reportRejection = report;
    }
    ASSERT_EQ(e.init(), 0u);
    TypeParam::status_update(e.ch(), 1, 0);  // every keyword held
    EXPECT_EQ(e.ch().status, 4);
    // The float build always reports the rejection and keeps it.
    const u16 read = !TypeParam::kReadResets || report ? 4 : 1;
    EXPECT_EQ(e.result(), read);
    EXPECT_EQ(e.ch().status, TypeParam::kReadResets ? 1 : 4);
  }
}

TYPED_TEST(EngineDriver, VerificationDecidesThePair) {
  auto e = TypeParam::make(one_keyword(1), 3);
  ASSERT_EQ(e.init(), 0u);
  auto& ch = e.ch();
  fire(ch, 0);
  TypeParam::status_update(ch, 0, 0);  // the pair did not verify
  EXPECT_EQ(ch.status, 4);
  ch.status = 1;
  fire(ch, 0);
  ch.userFrame.verified = 1;
  ch.userFrame.entries[0].verified = 1;
  TypeParam::status_update(ch, 0, 0);
  EXPECT_EQ(ch.status, 2);
  EXPECT_EQ(ch.userIndex, 0);
}

TYPED_TEST(EngineDriver, Refusals) {
  {
    auto e = TypeParam::make(one_keyword(), 0);
    EXPECT_EQ(e.init(), 1u);
  }
  {
    auto e = TypeParam::make(one_keyword(1), 2);
    e.enable[0] = e.enable[1] = 0;  // verification only, every keyword off
    EXPECT_EQ(e.init(), 1u);
  }
  {
    auto e = TypeParam::make(one_keyword(1), 3);
    e.enable[0] = 0;  // an enabled pair under a disabled keyword
    EXPECT_EQ(e.init(), 1u);
  }
  {
    // Keep-state alone (mode 8): init passes, the reset finds nothing to run, processing says so.
    auto e = TypeParam::make(one_keyword(), 8);
    ASSERT_EQ(e.init(), 0u);
    EXPECT_EQ(e.ch().status, 1);
    EXPECT_EQ(TypeParam::reinit(e), 1u);
    const std::vector<i16> frame(160, 1000);
    EXPECT_EQ(TypeParam::process_all(e, frame.data()), 8u);
  }
  {
    // A reset that turns on verification, never set up, is refused.
    auto e = TypeParam::make(one_keyword(1), 1);
    ASSERT_EQ(e.init(), 0u);
    e.param.mode = 3;
    EXPECT_EQ(TypeParam::reinit(e), 1u);
    e.param.mode = 1;
    EXPECT_EQ(TypeParam::reinit(e), 0u);
  }
  {
    auto e = TypeParam::make(one_keyword());
    kv::store_le<u32>(TypeParam::model_bytes(e).data() + 4, 1000001);
    u32 size = 7;
    EXPECT_EQ(TypeParam::get_size(e, &size), 6u);
    EXPECT_EQ(size, 0u);
  }
}

TYPED_TEST(EngineDriver, SensitivityAboveTheLastLevelIsClamped) {
  auto e = TypeParam::make(one_keyword());
  ASSERT_EQ(e.init(), 0u);
  e.sensitivity[0] = 250;
  e.sensitivity[1] = 40;
  ASSERT_EQ(TypeParam::reinit(e), 0u);
  EXPECT_EQ(e.ch().keywordSearch.threshold_levels[0], 99);
  EXPECT_EQ(e.ch().keywordSearch.threshold_levels[1], 40);
}

TYPED_TEST(EngineDriver, NormaliserOverflowReachesTheCaller) {
  auto e = TypeParam::make(one_keyword());
  ASSERT_EQ(e.init(), 0u);
  std::vector<i16> pcm = kvtest::speech_like_pcm(160 * 10, 3);
  TypeParam::normaliser(e)->put = 0x7FFFFFFF;
  TypeParam::normaliser(e)->popped = 0x7FFFFFFF;
  u32 rc = 0;
  for (u32 f = 0; f < 10 && rc != 7; ++f) rc = e.process(pcm.data() + 160 * f, 160);
  EXPECT_EQ(rc, 7u);
}

TYPED_TEST(EngineDriver, ProcessAllocatesNothing) {
  kvtest::GmmRecipe recipe;
  recipe.keywords = 2;
  recipe.states = 12;
  recipe.physical_states = 30;
  recipe.users = 1;
  auto e = TypeParam::make(kvtest::gmm_model(recipe).bytes(), 3, TypeParam::kChannels);
  ASSERT_EQ(e.init(), 0u);
  std::vector<i16> pcm = kvtest::speech_like_pcm(160 * 300, 9);
  // The binary's malloc is already hooked elsewhere; the heap's bytes in use must not move.
  const size_t before = mallinfo2().uordblks;
  for (u32 f = 0; f < 300; ++f) {
    TypeParam::process_all(e, pcm.data() + 160 * f);
    e.result();
  }
  EXPECT_EQ(mallinfo2().uordblks, before);
}

// ---- The float build's own cases ---------------------------------------------------------

std::vector<u8> model() {
  kvtest::ModelBuilder b;
  b.keyword("hello there").states(4);
  b.keyword("lights on");
  b.user("alice").active_all();
  return b.build();
}

TEST(FloatEngineDriver, RefusesVersionFiveAndRunsConverted) {
  kvtest::FloatEngine e(model(), 3);
  _RudirEredazMultiKWParamType_f raw = e.param;
  raw.model = e.source.data();
  raw.modelSize = static_cast<u32>(e.source.size());
  auto d = std::make_unique<_RudirEredazMultiKWDataType_f>();
  std::vector<u64> arena(1 << 16);
  EXPECT_EQ(RudirEredazMultiKW_init_f(d.get(), &raw, reinterpret_cast<u8*>(arena.data())), 6u);
  ASSERT_EQ(e.init(), 0u);
  EXPECT_EQ(e.data->status, 1);
  std::vector<i16> pcm = kvtest::speech_like_pcm(160 * 100, 4);
  EXPECT_EQ(RudirEredazMultiKW_process_f(e.data.get(), nullptr, 5), 1u);
  for (u32 f = 0; f < 100; ++f) RudirEredazMultiKW_process_f(e.data.get(), pcm.data() + 160 * f, 160);
  EXPECT_NE(e.data->status, 0);
}

TEST(FloatEngineDriver, LevelToleranceIsRelative) {
  float table[3] = {0.25f, 0.5f, 0.75f};
  u8 level = 0;
  RudirEredazMultiKW_convert_confidence_level_f(table, 3, &level, 0.5f * (1.0f - 1e-7f));
  EXPECT_EQ(level, 1);
  RudirEredazMultiKW_convert_confidence_level_f(table, 3, &level, 0.49f);
  EXPECT_EQ(level, 0);
}

// Same model, same PCM: both builds take their first queued frame on the same call, 35: the
// fixed start gate opens on the first block (the PCM is loud from its first sample, and the
// float front end has no gate), the first row comes with the seventh block (call 6) and the
// normaliser gives a frame once it holds 30 rows (call 6 + 29).
TEST(FloatEngineDriver, SameFrameTimelineAsFixed) {
  const std::vector<u8> bytes = model();
  kvtest::FloatEngine f(bytes);
  ASSERT_EQ(f.init(), 0u);
  kvtest::FixedEngine x(bytes, 1);
  x.param.reportRejection = 1;  // the fixed build runs its end-point detector too
  ASSERT_EQ(x.init(), 0u);
  std::vector<i16> pcm = kvtest::speech_like_pcm(160 * 80, 8);
  int first_fixed = -1, first_float = -1;
  for (int n = 0; n < 80; ++n) {
    if (x.process(pcm.data() + 160 * n, 160) == 0 && first_fixed < 0) first_fixed = n;
    if (n == 0) {
      EXPECT_EQ(x.ch().frontEnd.gateArmed, 0);  // the gate opened on this block
    }
    if (RudirEredazMultiKW_process_f(f.data.get(), pcm.data() + 160 * n, 160) == 0 && first_float < 0) first_float = n;
  }
  EXPECT_EQ(first_fixed, 35);
  EXPECT_EQ(first_fixed, first_float);
}

}  // namespace
