// The neural detection core over the fixed engine. The builder's detector passes the 40 mel
// energies through a relu, so keyword 0 scores band 0's energy: silence scores 0 and a loud
// 47 Hz burst scores far above every threshold from the first frame whose window reaches it.
// With one 160-sample block per call, call i (from 1) computes frame i (from 3) over the blocks
// i - 2 .. i, so a burst starting in call b is detected at frame b.
#include <android/log.h>
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "ZadXSCore.h"
#include "neural/zad_stage1/zad_stage1.h"
#include "platform/log_capture.h"
#include "support/neural_model_builder.h"
#include "support/zad_stage1_host.h"

namespace {

using kvtest::NeuralModelDesc;

u32 live_engine_instances() { return kvtest::engine_probe().live_instances; }

NeuralModelDesc model_desc(ZadModelForm form, u32 n = 1) {
  NeuralModelDesc d;
  d.form = form;
  d.n = n;
  d.min_frames = 3;
  if (form == ZAD_FORM_ZAD5_LEGACY) d.D = 64;  // the fixed header carries no dimension: 64 then
  if (kvtest::neural_generation(form) == 5) {
    // The detector's scores are negated: thresholds below 0, so a loud band 0 stays under them
    // and silence (0) detects. Generation-5 tests run silence against a quiet model instead.
    for (u32 k = 0; k < n; ++k) d.control_points.insert(d.control_points.end(), {-3000, -2000, -1000});
  }
  return d;
}

struct Core {
  kvtest::NeuralModel model;
  ZadXSCore core;
  explicit Core(const NeuralModelDesc& d) : model(kvtest::build_neural_model(d)) {
    EXPECT_EQ(core.initialize(model.bytes.data(), static_cast<u32>(model.bytes.size())), 0u);
  }
  ZadStage1Instance* stage1() const { return static_cast<ZadStage1Instance*>(core.getStage1Instance()); }
  u64 frame_counter() const { return stage1()->slot[0].states[0]->frame_counter; }
  std::vector<u32> thresholds(u32 n) {
    ZadStage1ThresholdParamType t{};
    for (u32 k = 0; k < 8; ++k) t.keyword_index[k] = k;
    u32 written = 0;
    EXPECT_EQ(zad_stage1_get(stage1(), PARAM_ID_ZAD_STAGE1_THRESHOLD, &t, sizeof t, &written), 0u);
    return std::vector<u32>(t.threshold_index, t.threshold_index + n);
  }
  // One call per 160 samples; the calls (numbered from first_call) that moved the core to detected.
  std::vector<u32> feed(std::vector<i16> pcm, u32 first_call = 1) {
    std::vector<u32> detections;
    for (size_t at = 0; at + 160 <= pcm.size(); at += 160) {
      const u32 before = core.getState();
      short* ch[1] = {pcm.data() + at};
      EXPECT_EQ(core.processOneFrame(ch, 160), 0u);
      if (core.getState() == ZADXS_DETECTED && before != ZADXS_DETECTED)
        detections.push_back(first_call + static_cast<u32>(at / 160));
    }
    return detections;
  }
  static constexpr u32 ZADXS_DETECTED = ZadXSCore::kDetected;
};

TEST(ZadXSCore, InitializeEveryFormGivesKeywordZeroIndex20AndTheOthers75) {
  for (ZadModelForm form : {ZAD_FORM_ZAD6_PMODEL, ZAD_FORM_ZAD6_LEGACY, ZAD_FORM_ZAD5_PMODEL, ZAD_FORM_ZAD5_LEGACY}) {
    Core c(model_desc(form, 2));
    ASSERT_NE(c.stage1(), nullptr) << form;
    EXPECT_EQ(c.thresholds(2), (std::vector<u32>{20, 75})) << form;
    EXPECT_EQ(c.core.getState(), 0u);
    EXPECT_EQ(c.core.customThresholdIndex, 20);
    // A second keyword keeps its threshold when keyword 0's changes.
    EXPECT_EQ(c.core.setCustomKeywordThreshold(0, 60), 0u);
    EXPECT_EQ(c.thresholds(2), (std::vector<u32>{60, 75})) << form;
    EXPECT_EQ(c.core.setCustomKeywordThreshold(0, 101), 2u);
  }
}

TEST(ZadXSCore, ASecondInitializeReleasesTheFirstAndCleanupUnloadsTheEngine) {
  const u32 before = live_engine_instances();
  {
    Core c(model_desc(ZAD_FORM_ZAD6_PMODEL));
    EXPECT_EQ(live_engine_instances(), before + 2);  // detector and bounder
    EXPECT_EQ(c.core.initialize(c.model.bytes.data(), static_cast<u32>(c.model.bytes.size())), 0u);
    EXPECT_EQ(live_engine_instances(), before + 2);
    EXPECT_NE(c.core.getStage1Instance(), nullptr);
    EXPECT_EQ(c.core.initialize(nullptr, 10), 2u);
    EXPECT_EQ(c.core.initialize(c.model.bytes.data(), 0), 2u);
    c.core.cleanup();
    EXPECT_EQ(live_engine_instances(), before);
    EXPECT_EQ(c.core.getStage1Instance(), nullptr);
    EXPECT_EQ(c.core.reinitialize(), 1u);
    EXPECT_EQ(c.core.initialize(c.model.bytes.data(), static_cast<u32>(c.model.bytes.size())), 0u);
  }
  EXPECT_EQ(live_engine_instances(), before);  // the destructor cleans up
  ZadXSCore fresh;
  EXPECT_EQ(fresh.modelId, 0u);
  EXPECT_EQ(fresh.channelCount, 1u);
  EXPECT_EQ(fresh.getEndToleranceSize(), 0u);
  EXPECT_EQ(fresh.getStage1Instance(), nullptr);
}

TEST(ZadXSCore, BurstsDetectAtTheirFrameAndEndToleranceDelaysTheResult) {
  struct Case {
    u32 tolerance, frames_after;  // frames processed after the detecting one
    bool delivered;
  };
  const Case cases[] = {{0, 0, true}, {5, 3, false}, {5, 4, true}, {2, 1, true}};
  for (const Case& t : cases) {
    Core c(model_desc(ZAD_FORM_ZAD6_PMODEL));
    c.core.setEndToleranceSize(t.tolerance);
    EXPECT_EQ(c.feed(kvtest::low_tone_bursts(40, {})), std::vector<u32>{});  // silence never detects
    std::vector<u32> hits = c.feed(kvtest::low_tone_bursts(30, {11}), 41);
    ASSERT_EQ(hits, std::vector<u32>{51});
    EXPECT_EQ(c.core.getEndCount(), 1u + 19);  // every later call only counted
    EXPECT_EQ(c.frame_counter(), 51u);
    c.core.setEndCount(1 + t.frames_after);
    i32 start = -5, end = -5, score = -5, index = -5;
    bool detected = false;
    EXPECT_EQ(c.core.getResult(&start, &end, &score, &index, &detected), 0u);
    EXPECT_EQ(detected, t.delivered) << t.tolerance << " " << t.frames_after;
    EXPECT_EQ(c.core.getState(), t.delivered ? 1u : 2u);
    if (!t.delivered) {
      EXPECT_EQ(end, -5);
      continue;
    }
    EXPECT_EQ(end, 51);
    EXPECT_EQ(start, 51 - 3);  // the bounder's zero output and the model's offset 3
    EXPECT_GT(score, 3080);
    EXPECT_GE(index, 75);
  }
}

TEST(ZadXSCore, ZeroFramesShiftTheReportedFrames) {
  struct Case {
    bool run_zeros;
    u32 burst_call;
    i32 end, start;
  };
  // 25 zero frames enabled: end 10 becomes 0 (the padding is not fed); fed, a burst in call
  // 25 + 12 is frame 37, reported as 12 with start 37 - 3 - 25.
  for (const Case& t : {Case{false, 10, 0, 0}, Case{true, 12, 12, 9}}) {
    Core c(model_desc(ZAD_FORM_ZAD6_PMODEL));
    ASSERT_EQ(c.core._enableRunZerosFrames(0, 25), 0u);
    EXPECT_EQ(c.core.getZeroPaddingFrames(), 25u);
    EXPECT_EQ(c.stage1()->slot[0].params->min_detect_frames, 25u);
    u32 first = 1;
    if (t.run_zeros) {
      EXPECT_EQ(c.core.processZeroFrames(), 0u);
      EXPECT_EQ(c.frame_counter(), 25u);
      EXPECT_EQ(c.core.processZeroFrames(), 0u);  // no longer pending
      EXPECT_EQ(c.frame_counter(), 25u);
      first = 26;
    } else {
      ASSERT_EQ(c.core.setMinRequiredFrames(0, 0), 0u);
    }
    ASSERT_EQ(c.feed(kvtest::low_tone_bursts(t.burst_call + 2, {t.burst_call}), first).size(), 1u);
    i32 start = -1, end = -1, score = 0, index = 0;
    bool detected = false;
    ASSERT_EQ(c.core.getResult(&start, &end, &score, &index, &detected), 0u);
    EXPECT_TRUE(detected);
    EXPECT_EQ(end, t.end);
    EXPECT_EQ(start, t.start);
    // A reset re-arms the padding.
    EXPECT_EQ(c.core.reinitialize(), 0u);
    EXPECT_EQ(c.core.zeroFramesPending, 1u);
    EXPECT_EQ(c.core.getState(), 0u);
    EXPECT_EQ(c.core.getEndCount(), 0u);
    EXPECT_EQ(c.frame_counter(), 2u);
  }
}

TEST(ZadXSCore, EerModeNeverLatchesAndDisablingSendsZero) {
  Core c(model_desc(ZAD_FORM_ZAD6_PMODEL, 2));
  EXPECT_EQ(c.core.enableEerMode(), 0u);
  EXPECT_EQ(c.core.getState(), 3u);
  EXPECT_EQ(c.thresholds(2), (std::vector<u32>{0, 75}));
  std::vector<i16> pcm = kvtest::low_tone_bursts(30, {5});
  c.feed(pcm);
  EXPECT_EQ(c.core.getState(), 3u);
  EXPECT_EQ(c.core.getEndCount(), 0u);
  EXPECT_EQ(c.frame_counter(), 30u);  // every frame processed
  i32 start = -1, end = -1, score = 0, index = -1;
  bool detected = false;
  EXPECT_EQ(c.core.getResult(&start, &end, &score, &index, &detected), 0u);
  EXPECT_FALSE(detected);
  EXPECT_EQ(c.core.getState(), 3u);
  EXPECT_GE(end, 5);  // the latest frame at or above threshold index 0
  EXPECT_EQ(c.core.disableEerMode(), 0u);
  EXPECT_EQ(c.core.getState(), 0u);
  EXPECT_EQ(c.thresholds(2), (std::vector<u32>{0, 75}));
}

TEST(ZadXSCore, ArgumentsAndModelIds) {
  Core c(model_desc(ZAD_FORM_ZAD5_PMODEL));
  short* none = nullptr;
  EXPECT_EQ(c.core.processOneFrame(nullptr, 160), 2u);
  EXPECT_EQ(c.core.processOneFrame(&none, 0), 2u);
  platform_log::startCapture();
  platform_log::clearCaptured();
  EXPECT_EQ(c.core.setMinRequiredFrames(0, -1), 2u);
  EXPECT_EQ(c.core.setMinRequiredFrames(5, 4), 2u);
  EXPECT_EQ(c.core.setMinRequiredFrames(0xFFFFFFFFu, 4), 2u);
  ASSERT_EQ(platform_log::captured().size(), 2u);
  EXPECT_EQ(platform_log::captured()[0].tag, "ZAD_XS");
  EXPECT_EQ(platform_log::captured()[0].text, "invalid model id\n");
  platform_log::stopCapture();
  EXPECT_EQ(c.core.setMinRequiredFrames(0, 9), 0u);
  EXPECT_EQ(c.stage1()->slot[0].params->min_detect_frames, 9u);
  // No detection yet: a result request in a non-idle state writes nothing.
  c.core.setState(1);
  i32 start = -7, end = -7, score = -7, index = -7;
  bool detected = false;
  EXPECT_EQ(c.core.getResult(&start, &end, &score, &index, &detected), 0u);
  EXPECT_EQ(end, -7);
  EXPECT_FALSE(detected);
  c.core.setState(0);
  EXPECT_EQ(c.core.getResult(&start, &end, &score, &index, &detected), 0u);
}

TEST(ZadXSCore, LogsTheSetUpAndRefusesAnUnreadableModel) {
  kvtest::NeuralModel m = kvtest::build_neural_model(model_desc(ZAD_FORM_ZAD6_PMODEL));
  platform_log::startCapture();
  platform_log::clearCaptured();
  ZadXSCore core;
  ASSERT_EQ(core.initialize(m.bytes.data(), static_cast<u32>(m.bytes.size())), 0u);
  std::vector<std::string> jni;
  for (const auto& e : platform_log::captured())
    if (e.tag == "JNILOG") jni.push_back(e.text.substr(0, e.text.find('=')));
  EXPECT_EQ(jni, (std::vector<std::string>{"zad static memory (channel dependent) ", "sound model id ",
                                           "zad combined model memory ", "zad detector model memory ",
                                           "zad bounder model memory ", "zad model runtime memory.static ",
                                           "zad model runtime memory. scratch ", "# Version ID is: 0x600060000000000 \n"}));
  platform_log::clearCaptured();
  std::vector<u8> bad(m.bytes.begin(), m.bytes.begin() + static_cast<std::ptrdiff_t>(m.bytes.size() / 2));
  EXPECT_EQ(core.initialize(bad.data(), static_cast<u32>(bad.size())), 2u);
  ASSERT_FALSE(platform_log::captured().empty());
  EXPECT_EQ(platform_log::captured().back().text,
            "zad_xs_stage1_wrapper_get (PARAM_ID_ZAD_STAGE1_MEM_INFO_MODEL)- error_code 2\n");
  EXPECT_EQ(platform_log::captured().back().priority, ANDROID_LOG_ERROR);
  platform_log::stopCapture();
}

TEST(ZadXSCore, StatusTables) {
  struct Row {
    u32 code, zad, stage2, core;
  };
  const Row rows[] = {{0, 0, 0, 0},   {1, 1, 1, 1},   {2, 0, 2, 0},  {3, 0, 1, 0},   {4, 2, 1, 2},
                      {5, 1, 23, 1},  {6, 1, 1, 1},   {7, 1, 1, 1},  {8, 23, 1, 1},  {9, 1, 1, 1},
                      {10, 1, 1, 1},  {11, 1, 1, 1},  {12, 1, 1, 1}, {13, 1, 1, 1},  {0xFFFFFFFFu, 1, 1, 1}};
  for (const Row& r : rows) {
    EXPECT_EQ(xmo::convertZadXsErrorCode(r.code), r.zad) << r.code;
    EXPECT_EQ(xmo::convertStage2UvWrapperErrorCode(r.code), r.stage2) << r.code;
    EXPECT_EQ(ZadXSCore::coreStatus(r.code), r.core) << r.code;
  }
}

TEST(ZadXSCore, EndToEndBurstsGiveDetectionsWithTheirFrames) {
  // Three bursts; after each delivered result the host resets, so frames count from there.
  Core c(model_desc(ZAD_FORM_ZAD6_LEGACY));
  const std::vector<i16> pcm = kvtest::low_tone_bursts(300, {40, 130, 250});
  std::vector<std::pair<i32, i32>> found;  // (end, start) relative to the last reset
  std::vector<u32> calls;
  u32 reset_at = 0;  // calls before the last reset
  for (u32 call = 1; call <= 300; ++call) {
    const i16* at = pcm.data() + 160 * size_t{call - 1};
    std::vector<i16> block(at, at + 160);
    short* b[1] = {block.data()};
    ASSERT_EQ(c.core.processOneFrame(b, 160), 0u);
    i32 start = 0, end = 0, score = 0, index = 0;
    bool detected = false;
    ASSERT_EQ(c.core.getResult(&start, &end, &score, &index, &detected), 0u);
    if (!detected) continue;
    found.push_back({end, start});
    calls.push_back(call - reset_at);
    ASSERT_EQ(c.core.reinitialize(), 0u);
    // Skip the rest of the burst.
    call += 25;
    reset_at = call;
  }
  ASSERT_EQ(found.size(), 3u);
  // Bursts in calls 40, 130 and 250: relative to the resets after calls 65 and 155.
  const std::vector<i32> ends = {40, 130 - 65, 250 - 155};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(found[i].first, ends[i]) << i;
    EXPECT_EQ(found[i].second, ends[i] - 3) << i;
    EXPECT_EQ(calls[i], static_cast<u32>(ends[i])) << i;
  }
}

}  // namespace
