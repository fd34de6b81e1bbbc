// Neural handles on containers of builder models. The builder's detector scores band 0's energy,
// so a loud 47 Hz burst detects at the first frame that reaches it and silence never does: a
// burst starting in frame b (from 1) is detected at frame b, its start 3 frames earlier.
#include <gtest/gtest.h>

#include <vector>

#include "ZadXSCore.h"
#include "api/handle/handle_engines.h"
#include "kenvarsoundmodel2vendor.h"
#include "neural/zad_stage1/zad_stage1.h"
#include "nri/nri_engine_image.h"
#include "support/container_builder.h"
#include "support/handle_under_test.h"
#include "support/neural_model_builder.h"
#include "support/zad_stage1_host.h"
#include "xmo_api.h"

namespace {

// Builds a small neural model in memory, wraps it as a container entry, opens that container
// through the handle API and feeds it tone bursts in frames of 160 samples. The checks look from
// two sides: the public result that a caller reads, and the core's own end count, state and stage
// 1 frame counter reached through the handle. Comparing the two tells a frame that was processed
// from one that was merely counted after a detection. A separate interface table injects engine
// faults, and it has to be destroyed before feeding can succeed again. The init tests use the
// engine probe's live instance count to prove that nothing leaks.
kvtest::NeuralModel neural_model(u32 keywords = 1) {
  kvtest::NeuralModelDesc d;
  d.n = keywords;
  d.min_frames = 3;
  return kvtest::build_neural_model(d);
}

// The model goes in as entry type 1. The defaults, kind 6 with a second field of 0, suit most
// tests here; others pass kinds 4 and 5 or a nonzero second field to take other routes through
// init.
std::vector<u8> neural_container(const std::vector<u8>& model, u16 kind = 6, u16 second = 0) {
  return kvtest::ContainerBuilder().spell("hello there").add(1, model, kind, second).build();
}

// The handle under test with its core, and feeding by frame numbers (from 1).
struct NeuralHandle : kvtest::HandleUnderTest {
  using HandleUnderTest::HandleUnderTest;
  using HandleUnderTest::feed;
  // The result of get_if is dereferenced unchecked, so call this, and the two helpers built on it,
  // after rc was found to be 0.
  ZadXSCore& core() { return *static_cast<xmo::kenvar_epd_module*>(h)->engine.get_if<kvapi::NeuralEngine>()->core; }
  ZadStage1Instance* stage1() { return static_cast<ZadStage1Instance*>(core().getStage1Instance()); }
  // Counts the frames stage 1 really ran. It falls behind the number of frames fed once a
  // detection has latched.
  u64 stage1_frames() { return stage1()->slot[0].states[0]->frame_counter; }
  // Frame 1 is sample 0 and frame 51 starts at sample 8000. A from of 0 would wrap around, and the
  // pcm must hold frames up to from + count - 1.
  u32 feed(const std::vector<i16>& pcm, u32 from, u32 count) { return feed(pcm.data() + 160 * size_t{from - 1}, count); }
};

// Faults set through this table also hit the engine inside a handle, so the destructor clears them
// before it releases the table. Keep an instance in a scope that ends before normal processing is
// expected again.
struct Engine {
  NriInterfaceTable t{};
  Engine() { EXPECT_EQ(get_nri_interfaces(&t, 0), 0u); }
  ~Engine() {
    u32 key = NRI_TEST_KEY;
    t.nri_set_property(nullptr, NRI_TEST_PROP_CLEAR, &key);
    release_nri_interfaces(&t);
  }
  // Makes the given interface entry answer with result, whatever property it is called with.
  void arm(u32 entry, u32 result) {
    NriTestFault f{NRI_TEST_KEY, entry, NRI_TEST_ANY_PROPERTY, 0, result, 0};
    EXPECT_EQ(t.nri_set_property(nullptr, NRI_TEST_PROP_FAULT, &f), 0u);
  }
};

TEST(NeuralHandle, DetectionLatchesLaterFramesAreCountedAndResetRearms) {
  const kvtest::NeuralModel m = neural_model();
  NeuralHandle n(neural_container(m.bytes));
  ASSERT_EQ(n.rc, 0u);
  EXPECT_EQ(static_cast<xmo::kenvar_epd_module*>(n.h)->kind, u32{KENVAR_HANDLE_NEURAL});
  ASSERT_EQ(n.set(5, 20), 0u);
  const std::vector<i16> pcm = kvtest::low_tone_bursts(80, {51});
  // Silence: nothing, every frame processed.
  ASSERT_EQ(n.feed(pcm, 1, 50), 0u);
  EXPECT_EQ(n.core().getEndCount(), 0u);
  EXPECT_EQ(n.stage1_frames(), 50u);
  xmo_vad_result r = n.result();
  EXPECT_EQ(r.detected, 0u);
  EXPECT_EQ(r.score, -128.0f);
  // The burst's first frame latches; the tolerance holds the result for four more frames.
  ASSERT_EQ(n.feed(pcm, 51, 1), 0u);
  EXPECT_EQ(n.core().getState(), ZadXSCore::kDetected);
  // The detection frame itself counts as 1, so with a tolerance of 5 the count is 4 after frame 54
  // and the result is still withheld; frame 55 brings it to 5.
  EXPECT_EQ(n.core().getEndCount(), 1u);
  ASSERT_EQ(n.feed(pcm, 52, 3), 0u);
  EXPECT_EQ(n.result().detected, 0u);
  ASSERT_EQ(n.feed(pcm, 55, 26), 0u);
  // 1 + 3 + 26 frames, which is frames 51 to 80.
  EXPECT_EQ(n.core().getEndCount(), 30u);  // only counted, not processed
  EXPECT_EQ(n.stage1_frames(), 51u);
  r = n.result();
  EXPECT_EQ(r.detected, 1u);
  EXPECT_EQ(r.endFrame, 51);
  EXPECT_EQ(r.startFrame, 48);
  // The score is the same as before the detection, so callers cannot use it to tell the two apart.
  EXPECT_EQ(r.score, -128.0f);

  // Reset: idle again, frames processed, the next burst latches at its first frame.
  ASSERT_EQ(xmoSet(n.h, XMO_ID_RESET, nullptr, 0), 0u);
  EXPECT_EQ(n.core().getState(), ZadXSCore::kIdle);
  EXPECT_EQ(n.result().detected, 0u);
  const std::vector<i16> again = kvtest::low_tone_bursts(40, {31});
  ASSERT_EQ(n.feed(again, 1, 30), 0u);
  EXPECT_EQ(n.core().getEndCount(), 0u);
  ASSERT_EQ(n.feed(again, 31, 1), 0u);
  EXPECT_EQ(n.core().getEndCount(), 1u);
  ASSERT_EQ(n.feed(again, 32, 9), 0u);
  r = n.result();
  EXPECT_EQ(r.detected, 1u);
  // The span alone is compared, so this holds whether or not a reset restarts the frame numbering.
  EXPECT_EQ(r.endFrame - r.startFrame, 3);
}

TEST(NeuralHandle, OneCallOfManyFramesMatchesFrameByFrame) {
  const kvtest::NeuralModel m = neural_model();
  const std::vector<i16> pcm = kvtest::low_tone_bursts(80, {51});
  NeuralHandle n(neural_container(m.bytes));
  ASSERT_EQ(n.rc, 0u);
  ASSERT_EQ(n.set(5, 20), 0u);
  ASSERT_EQ(n.feed(pcm, 1, 80), 0u);
  // The latch falls in the middle of the call: frame 51 counts 1 and the remaining 29 frames are
  // added without being processed.
  EXPECT_EQ(n.core().getEndCount(), 30u);
  const xmo_vad_result r = n.result();
  EXPECT_EQ(r.detected, 1u);
  EXPECT_EQ(r.endFrame, 51);
  EXPECT_EQ(r.startFrame, 48);
}

TEST(NeuralHandle, ParametersSetKeywordZeroThresholdAndTolerance) {
  const kvtest::NeuralModel m = neural_model(2);
  NeuralHandle n(neural_container(m.bytes, 5));
  ASSERT_EQ(n.rc, 0u);
  auto thresholds = [&] {
    ZadStage1ThresholdParamType t{};
    // Slot k asks for keyword k. The model has two keywords, so the first two answers are the ones
    // returned.
    for (u32 k = 0; k < 8; ++k) t.keyword_index[k] = k;
    u32 written = 0;
    EXPECT_EQ(zad_stage1_get(n.stage1(), PARAM_ID_ZAD_STAGE1_THRESHOLD, &t, sizeof t, &written), 0u);
    return std::vector<u32>{t.threshold_index[0], t.threshold_index[1]};
  };
  EXPECT_EQ(thresholds(), (std::vector<u32>{20, 75}));
  ASSERT_EQ(n.set(7, 60), 0u);
  // The level goes to keyword 0 alone; keyword 1 keeps the 75 it had after init.
  EXPECT_EQ(thresholds(), (std::vector<u32>{60, 75}));
  EXPECT_EQ(n.core().getEndToleranceSize(), 7u);
  EXPECT_EQ(n.set(3, 101), 2u);  // out of range: the core's status
  EXPECT_EQ(thresholds(), (std::vector<u32>{60, 75}));
}

TEST(NeuralHandle, EngineFailureWhileFeedingAnswersOne) {
  const kvtest::NeuralModel m = neural_model();
  NeuralHandle n(neural_container(m.bytes));
  ASSERT_EQ(n.rc, 0u);
  const std::vector<i16> pcm = kvtest::low_tone_bursts(40, {});
  {
    // The scope ends before the last feed, which shows that the handle recovers without a reset
    // once the fault is gone.
    Engine e;
    e.arm(NRI_TEST_EXECUTE, 1);
    EXPECT_EQ(n.feed(pcm, 1, 20), 1u);
    EXPECT_LT(n.stage1_frames(), 20u);  // the call ends at the failing frame
  }
  EXPECT_EQ(n.feed(pcm, 21, 20), 0u);
}

TEST(NeuralHandle, FailedInitLeavesNoHandleAndNoEngine) {
  const kvtest::NeuralModel m = neural_model();
  std::vector<u8> truncated(m.bytes.begin(), m.bytes.begin() + m.bytes.size() / 2);
  const std::vector<u8> junk = kvtest::opaque_blob(200);
  struct Case {
    std::vector<u8> entry;
    u16 kind, second;
  };
  const Case cases[] = {{junk, 6, 0}, {junk, 5, 4}, {junk, 4, 0}, {truncated, 6, 0}};
  const u32 live = kvtest::engine_probe().live_instances;
  for (const Case& c : cases) {
    ZadXSCore bare;
    // The expected status comes from a bare core given the same bytes, so the test pins that init
    // passes the core's status on, not a particular number.
    const u32 expected = bare.initialize(c.entry.data(), static_cast<u32>(c.entry.size()));
    bare.cleanup();
    ASSERT_NE(expected, 0u);
    std::vector<u8> container = neural_container(c.entry, c.kind, c.second);
    // A marker that is never dereferenced; a failed init must leave the caller's handle variable
    // as it was.
    void* h = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(xmoInit(&h, XMO_ID_INIT, nullptr, nullptr, container.data(), static_cast<u32>(container.size())), expected)
        << c.kind << " " << c.second;
    EXPECT_EQ(h, reinterpret_cast<void*>(0x1));
    EXPECT_EQ(kvtest::engine_probe().live_instances, live);
  }
  {
    // A nonzero second field does not stop kind 6 from opening a neural engine.
    NeuralHandle n(neural_container(m.bytes, 6, 9));
    ASSERT_EQ(n.rc, 0u);
    EXPECT_GT(kvtest::engine_probe().live_instances, live);
  }
  EXPECT_EQ(kvtest::engine_probe().live_instances, live);  // destroy releases the engine
}

}  // namespace
