// GMM handles on containers of the firing model: the detection against a bare core fed the same
// frames, the end tolerance, sensitivity and reset, and the containers xmoInit refuses.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "RudirEredaz2Core.h"
#include "api/handle/handle_engines.h"
#include "gmm/driver/engine_records.h"
#include "kenvarsoundmodel2vendor.h"
#include "support/container_builder.h"
#include "support/firing_model.h"
#include "support/gmm_engine_fixture.h"
#include "support/handle_under_test.h"
#include "xmo_api.h"

namespace {

std::vector<u8> gmm_container(u16 second = 0) {
  return kvtest::ContainerBuilder().spell("hello there").add(1, kvtest::firing_model(1), 3, second).build();
}

using GmmHandle = kvtest::HandleUnderTest;

// A bare core set up as a handle's, with the level and tolerance applied: the frame index at
// which it reports its detection, the report's end delay and keyword length.
struct BareDetection {
  int frame = -1;
  u32 endDelay = 0, length = 0;
};
BareDetection bare_core(const std::vector<i16>& pcm, int frames, u8 level, u32 tolerance) {
  std::vector<u8> model = kvtest::firing_model(1);
  u8 enables[8] = {1};
  RudirEredaz2Core core;
  RudirEredaz2Core::_tag_InitializeParameters p{};
  p.gain = 256;
  p.model = model.data();
  p.modelSize = static_cast<u32>(model.size());
  p.mode = 1;
  p.pairSensitivity = 69;
  p.keywordEndMask = 1;
  p.enables = enables;
  EXPECT_EQ(core.initialize(p), 0u);
  for (u32 i = 0; i < core.param->entryCount; ++i) core.param->sensitivity[i] = level;
  core.setEndToleranceSize(tolerance);
  core.reinitialize();
  std::vector<i16> frame(160);
  short* ch[1] = {frame.data()};
  for (int f = 0; f < frames; ++f) {
    std::memcpy(frame.data(), pcm.data() + 160 * f, 320);
    core.processOneFrame(ch, 160);
    if (core.status == 2) return {f, core.report->endDelay, core.report->keywordLength};
  }
  return {};
}

constexpr int kFrames = 300;

TEST(GmmHandle, DetectionAppearsWhenTheEndCountReachesTheTolerance) {
  const std::vector<i16> pcm = kvtest::speech_like_pcm(160 * kFrames, 3);
  for (u32 tolerance : {1u, 5u, 20u}) {
    SCOPED_TRACE(tolerance);
    const BareDetection bare = bare_core(pcm, kFrames, 0, tolerance);
    ASSERT_GE(bare.frame, 0);
    GmmHandle g(gmm_container());
    ASSERT_EQ(g.rc, 0u);
    ASSERT_EQ(g.set(tolerance, 0), 0u);
    ASSERT_EQ(xmoSet(g.h, XMO_ID_RESET, nullptr, 0), 0u);  // the level reaches the engine
    // The end count starts at end delay + 1 on the detection frame and grows by one per frame.
    const int shown = bare.frame + static_cast<int>(tolerance > bare.endDelay + 1 ? tolerance - bare.endDelay - 1 : 0);
    for (int f = 0; f <= shown; ++f) {
      EXPECT_EQ(g.result().detected, 0u) << f;
      ASSERT_EQ(g.feed(pcm.data() + 160 * f, 1), 0u);
    }
    const xmo_vad_result r = g.result();
    EXPECT_EQ(r.detected, 1u);
    EXPECT_EQ(r.endFrame, bare.frame - static_cast<int>(bare.endDelay));
    EXPECT_EQ(r.startFrame, r.endFrame - static_cast<int>(bare.length));
    EXPECT_EQ(r.score, -128.0f);
    // Frozen: later frames change nothing until a reset.
    ASSERT_EQ(g.feed(pcm.data() + 160 * (shown + 1), 10), 0u);
    const xmo_vad_result later = g.result();
    EXPECT_EQ(std::memcmp(&r, &later, sizeof r), 0);
    ASSERT_EQ(xmoSet(g.h, XMO_ID_RESET, nullptr, 0), 0u);
    EXPECT_EQ(g.result().detected, 0u);
  }
}

// Without an end tolerance the core counts nothing after a detection and keeps running: the
// detection shows in the read right after its frame, its end frame being the frames fed so far.
TEST(GmmHandle, WithoutToleranceTheDetectionShowsAfterItsFrame) {
  const std::vector<i16> pcm = kvtest::speech_like_pcm(160 * kFrames, 3);
  const BareDetection bare = bare_core(pcm, kFrames, 0, 0);
  ASSERT_GE(bare.frame, 0);
  GmmHandle g(gmm_container());
  ASSERT_EQ(g.set(0, 0), 0u);
  ASSERT_EQ(xmoSet(g.h, XMO_ID_RESET, nullptr, 0), 0u);
  ASSERT_EQ(g.feed(pcm.data(), bare.frame), 0u);
  EXPECT_EQ(g.result().detected, 0u);
  ASSERT_EQ(g.feed(pcm.data() + 160 * bare.frame, 1), 0u);
  const xmo_vad_result r = g.result();
  EXPECT_EQ(r.detected, 1u);
  EXPECT_EQ(r.endFrame, bare.frame + 1);
  EXPECT_EQ(r.startFrame, r.endFrame - static_cast<int>(bare.length));
}

TEST(GmmHandle, ManyFramesPerCallMatchOneFramePerCall) {
  const std::vector<i16> pcm = kvtest::speech_like_pcm(160 * kFrames, 3);
  GmmHandle one(gmm_container()), many(gmm_container());
  for (GmmHandle* g : {&one, &many}) {
    ASSERT_EQ(g->set(30, 0), 0u);
    ASSERT_EQ(xmoSet(g->h, XMO_ID_RESET, nullptr, 0), 0u);
  }
  for (int f = 0; f < kFrames; ++f) ASSERT_EQ(one.feed(pcm.data() + 160 * f, 1), 0u);
  ASSERT_EQ(many.feed(pcm.data(), kFrames), 0u);
  const xmo_vad_result a = one.result(), b = many.result();
  EXPECT_EQ(a.detected, 1u);
  EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
}

TEST(GmmHandle, SensitivityTakesEffectAtTheNextReset) {
  const std::vector<i16> pcm = kvtest::speech_like_pcm(160 * kFrames, 3);
  GmmHandle g(gmm_container());
  ASSERT_EQ(g.rc, 0u);
  auto detects = [&] {
    EXPECT_EQ(xmoSet(g.h, XMO_ID_RESET, nullptr, 0), 0u);
    EXPECT_EQ(g.feed(pcm.data(), kFrames), 0u);
    return g.result().detected == 1;
  };
  ASSERT_EQ(g.set(30, 49), 0u);
  EXPECT_TRUE(detects());
  ASSERT_EQ(g.set(30, 50), 0u);
  EXPECT_EQ(g.result().detected, 1u);  // not before the reset
  EXPECT_FALSE(detects());
  ASSERT_EQ(g.set(30, 0x131), 0u);  // the low byte: 49
  EXPECT_TRUE(detects());
}

TEST(GmmHandle, InitRefusals) {
  struct Case {
    std::vector<u8> container;
    u32 status;
  };
  std::vector<u8> noKeyword = kvtest::ContainerBuilder().spell("hello there").add(2, kvtest::opaque_blob(40), 6).build();
  std::vector<u8> badKeyword =
      kvtest::ContainerBuilder().spell("hello there").add(1, kvtest::opaque_blob(300), 3).build();
  std::vector<u8> otherKind =
      kvtest::ContainerBuilder().spell("hello there").add(1, kvtest::firing_model(), 4, 7).build();
  std::vector<u8> broken = gmm_container();
  broken[1] ^= 0xFF;
  const Case cases[] = {
      {gmm_container(1), 6},          // second field set: no engine for it
      {noKeyword, 23},                // no keyword entry
      {badKeyword, 1},                // the core refuses the entry
      {otherKind, 6},
      {broken, 23},                   // the container reader's status
      {kvtest::firing_model(), 23},   // a plain keyword model is no container
  };
  for (const Case& c : cases) {
    void* h = reinterpret_cast<void*>(0x1);
    std::vector<u8> bytes = c.container;
    EXPECT_EQ(xmoInit(&h, XMO_ID_INIT, nullptr, nullptr, bytes.data(), static_cast<u32>(bytes.size())), c.status);
    EXPECT_EQ(h, reinterpret_cast<void*>(0x1));
  }
}

// A GMM handle keeps its model: id 4 is a level change, a model-less re-init is refused, and a
// re-init with a model replaces the engine.
TEST(GmmHandle, ReinitialisationRules) {
  GmmHandle g(gmm_container());
  ASSERT_EQ(g.rc, 0u);
  auto* module = static_cast<xmo::kenvar_epd_module*>(g.h);
  EXPECT_EQ(module->kind, u32{KENVAR_HANDLE_GMM});
  EXPECT_NE(module->modelCopy, nullptr);
  EXPECT_EQ(xmo::initOnlineVAD(module, nullptr, nullptr, 0), 2u);
  std::vector<u8> other = gmm_container();
  EXPECT_EQ(xmo::initOnlineVAD(module, nullptr, other.data(), static_cast<u32>(other.size())), 0u);
  std::vector<u8> bad = gmm_container(1);
  EXPECT_EQ(xmo::initOnlineVAD(module, nullptr, bad.data(), static_cast<u32>(bad.size())), 6u);
  EXPECT_EQ(module->kind, 0u);
  EXPECT_EQ(module->modelCopy, nullptr);
  EXPECT_EQ(module->modelSize, 0u);
  // Left without engine: only destroy works on it.
  xmo_vad_result r{};
  u32 written = 0;
  EXPECT_EQ(xmoGet(g.h, XMO_ID_RESULT, &r, sizeof r, &written), 2u);
  EXPECT_EQ(xmoSet(g.h, XMO_ID_RESET, nullptr, 0), 2u);
  EXPECT_EQ(g.set(1, 1), 2u);
  i16 frame[160] = {};
  EXPECT_EQ(g.feed(frame, 1), 2u);
}

}  // namespace
