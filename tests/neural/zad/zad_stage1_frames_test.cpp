// Stage 1 per frame and its results on the fixed engine: framing through zad_stage1_process,
// the detector steps of both generations (the builder's detector passes its inputs through a
// relu, so the scores and bounder features are the values written into its inputs), the
// bounder runs, the keyword and channel choice and the result memory.
#include <android/log.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "core/fixed/overflow.h"
#include "neural/zad_stage1/zad_stage1_process.h"
#include "neural/zad_stage1/zad_xs_module.h"
#include "platform/log_capture.h"
#include "support/zad_stage1_host.h"

namespace {

using kvtest::NeuralModelDesc;
using kvtest::ZadStage1Host;

u32 engine_executes() { return kvtest::engine_probe().executes; }

// One detector step of model `id` on channel c with the given inputs (the rest zero).
u32 step(ZadStage1Host& h, u32 id, const std::vector<i32>& in0, const std::vector<i32>& in1 = {}, u32 c = 0,
         u32 bytes = 160) {
  ZadStage1ModelSlot& m = h.slot(id);
  ZadTensorBatch& b = *m.detector_batches[c];
  std::memset(b.inputs[0].data, 0, b.inputs[0].size);
  std::memset(b.inputs[1].data, 0, b.inputs[1].size);
  if (!in0.empty()) std::memcpy(b.inputs[0].data, in0.data(), 4 * in0.size());
  if (!in1.empty()) std::memcpy(b.inputs[1].data, in1.data(), 4 * in1.size());
  const u32 instance = ZAD_STAGE1_DETECTOR_INSTANCE(id, c);
  return m.params->generation == 6
             ? zad6xs_network_process(h.inst()->nri, instance, m.states[c], m.params, m.exec[c], bytes)
             : zad5xs_network_process(h.inst()->nri, instance, m.states[c], m.params, m.exec[c], bytes);
}

NeuralModelDesc desc(ZadModelForm form, u32 n, u32 min_frames) {
  NeuralModelDesc d;
  d.form = form;
  d.n = n;
  d.min_frames = min_frames;
  return d;
}

std::vector<i16> tone(double hz, double amplitude, int count, int first = 0) {
  std::vector<i16> v(count);
  for (int i = 0; i < count; ++i) v[i] = static_cast<i16>(std::lround(amplitude * std::sin(2 * M_PI * hz * (first + i) / 16000.0)));
  return v;
}

u32 process(ZadStage1Host& h, std::vector<i16>& pcm, ZadStage1PcmBufferType* out = nullptr) {
  ZadStage1PcmBufferType in{};
  in.samples = static_cast<u32>(pcm.size());
  in.channel[0] = pcm.data();
  return zad_stage1_process(h.inst(), out, &in, out ? 2 * in.samples : 0, 2 * in.samples);
}

TEST(ZadStage1Process, FramesFollowTheBlocksAndCountFromTheReset) {
  struct Case {
    std::vector<int> blocks;
    std::vector<u32> results;  // 0: a frame reached the detectors, 2: none
    u64 counter;               // frame counter at the end (2 after a reset)
  };
  const Case cases[] = {
      {{480}, {0}, 3},
      {{320}, {2}, 2},
      {{480, 160, 160}, {0, 0, 0}, 5},
      {{320, 100, 100}, {2, 2, 0}, 3},  // the third block completes the frame with its first 60
      {{1000}, {0}, 6},
      {{0}, {2}, 2},
  };
  for (const Case& c : cases) {
    ZadStage1Host h(1);
    ASSERT_EQ(h.add(0, desc(ZAD_FORM_ZAD6_PMODEL, 2, 1000)), 0u);
    ASSERT_EQ(h.finish(), 0u);
    for (size_t i = 0; i < c.blocks.size(); ++i) {
      std::vector<i16> pcm = tone(300, 2000, c.blocks[i]);
      ZadStage1PcmBufferType in{};
      in.samples = static_cast<u32>(pcm.size());
      in.channel[0] = pcm.data();
      EXPECT_EQ(zad_stage1_process(h.inst(), nullptr, &in, 0, 2 * in.samples), c.results[i]) << i;
      EXPECT_EQ(in.channel[0], pcm.data() + pcm.size());  // the whole block consumed
    }
    EXPECT_EQ(h.slot(0).states[0]->frame_counter, c.counter);
    // After a reset the first frame is frame 3.
    ASSERT_EQ(h.set(PARAM_ID_ZAD_STAGE1_RESET, nullptr, 0), 0u);
    std::vector<i16> pcm = tone(300, 2000, 480);
    EXPECT_EQ(process(h, pcm), 0u);
    EXPECT_EQ(h.slot(0).states[0]->frame_counter, 3u);
  }
}

TEST(ZadStage1Process, ArgumentsAndTheOutputRecordOfTheSwitches) {
  ZadStage1Host empty(1);
  platform_log::startCapture();
  platform_log::clearCaptured();
  std::vector<i16> pcm = tone(300, 2000, 160);
  EXPECT_EQ(process(empty, pcm), 1u);
  ASSERT_EQ(platform_log::captured().size(), 1u);
  EXPECT_EQ(platform_log::captured()[0].text, "No active models\n");
  EXPECT_EQ(platform_log::captured()[0].priority, ANDROID_LOG_ERROR);
  platform_log::stopCapture();

  ZadStage1Host h(2);
  ASSERT_EQ(h.add(0, desc(ZAD_FORM_ZAD6_PMODEL, 2, 1000)), 0u);
  ASSERT_EQ(h.finish(), 0u);
  std::vector<i16> a = tone(300, 2000, 480), b = tone(500, 20000, 480);
  std::vector<i16> oa(480, 77), ob(480, 77);
  ZadStage1PcmBufferType in{480, 0, {a.data(), b.data()}}, out{480, 0, {oa.data(), ob.data()}};
  EXPECT_EQ(zad_stage1_process(h.inst(), &out, nullptr, 960, 960), 4u);
  EXPECT_EQ(zad_stage1_process(h.inst(), &out, &in, 960, 958), 4u);
  // Switches off: the output record is neither needed nor written.
  EXPECT_EQ(zad_stage1_process(h.inst(), &out, &in, 960, 960), 0u);
  EXPECT_EQ(oa, std::vector<i16>(480, 77));
  EXPECT_EQ(out.channel[0], oa.data());
  // Gains 8192 and 16384: the output receives a copy and a doubled (saturating) copy, and the
  // front end reads it, so channel 1's energies are those of the doubled samples.
  const i16 gains[2 + 2] = {1, 2, 8192, 16384};
  ASSERT_EQ(h.set(PARAM_ID_ZAD_STAGE1_GAIN, const_cast<i16*>(gains), sizeof gains), 0u);
  ASSERT_EQ(h.set(PARAM_ID_ZAD_STAGE1_RESET, nullptr, 0), 0u);
  in = ZadStage1PcmBufferType{480, 0, {a.data(), b.data()}};
  EXPECT_EQ(zad_stage1_process(h.inst(), &out, &in, 0, 960), 4u);
  EXPECT_EQ(zad_stage1_process(h.inst(), &out, &in, 960, 960), 0u);
  EXPECT_EQ(oa, a);
  EXPECT_EQ(out.channel[0], oa.data() + 480);
  EXPECT_EQ(in.channel[0], a.data());
  for (int i = 0; i < 480; ++i) ASSERT_EQ(ob[i], std::clamp(2 * b[i], -32768, 32767)) << i;
  Zad_feature ref{};
  std::vector<u8> work(4096);
  for (int at = 0; at < 480; at += 160)
    ASSERT_EQ(zad_feature_process(&ref, work.data(), ob.data() + at, 160), at == 320 ? 0 : 2);
  EXPECT_EQ(std::memcmp(h.inst()->channels[1]->mel, ref.mel, sizeof ref.mel), 0);
}

TEST(ZadXsNetwork, Generation6ScoresOnlyFromTheMinimumFramesAndNeverDetectsWhenSuspended) {
  ZadStage1Host h(1);
  ASSERT_EQ(h.add(0, desc(ZAD_FORM_ZAD6_PMODEL, 2, 5)), 0u);
  ASSERT_EQ(h.finish(), 0u);
  const ZadXsNetworkState* s = h.slot(0).states[0];
  ASSERT_EQ(h.slot(0).params->threshold_score[0], 3080);
  ASSERT_EQ(h.slot(0).params->threshold_score[1], 3180);
  struct Row {
    std::vector<i32> in;
    u32 result;
    i32 current0, best0, current1;
    u32 frame0, frame1;
  };
  const u32 none = ZAD_XS_NO_FRAME;
  const i32 floor = ZAD_XS_SCORE_FLOOR;
  const Row rows[] = {
      {{9000, 9000}, 0, floor, floor, floor, none, none},  // frames 3 and 4: before the minimum
      {{9000, 9000}, 0, floor, floor, floor, none, none},
      {{3080, 3179}, 3, 3080, 3080, 3179, 5, none},  // at the threshold detects, below not
      {{100, 3180}, 3, 100, 3080, 3180, 5, 6},
      {{0, 0}, 0, 0, 3080, 0, 5, 6},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(step(h, 0, r.in), r.result);
    EXPECT_EQ(s->current_score[0], r.current0);
    EXPECT_EQ(s->best_score[0], r.best0);
    EXPECT_EQ(s->current_score[1], r.current1);
    EXPECT_EQ(s->detection_frame[0], r.frame0);
    EXPECT_EQ(s->detection_frame[1], r.frame1);
  }
  u32 id = 0;
  ASSERT_EQ(h.set(PARAM_ID_ZAD_STAGE1_SUSPEND_MODEL, &id, 4), 0u);
  EXPECT_EQ(step(h, 0, {9000, 9000}), 0u);
  EXPECT_EQ(s->best_score[0], 9000);
  EXPECT_EQ(s->detection_frame[0], 5u);

  platform_log::startCapture();
  platform_log::clearCaptured();
  EXPECT_EQ(step(h, 0, {}, {}, 0, 156), 7u);
  ASSERT_EQ(platform_log::captured().size(), 1u);
  EXPECT_EQ(platform_log::captured()[0].tag, "ZAD_XS");
  EXPECT_EQ(platform_log::captured()[0].text, "Input length(39) is not matched to the feature dimension(40)\n");
  platform_log::stopCapture();
  ZadStage1ModelSlot& m = h.slot(0);
  EXPECT_EQ(zad6xs_network_process(h.inst()->nri, 0, nullptr, m.params, m.exec[0], 160), 1u);
  EXPECT_EQ(zad6xs_network_process(h.inst()->nri, 0, m.states[0], nullptr, m.exec[0], 160), 1u);
  EXPECT_EQ(zad6xs_network_process(h.inst()->nri, 12345, m.states[0], m.params, m.exec[0], 160), 1u);
}

TEST(ZadXsNetwork, Generation5NegatesScoresQuantisesFeaturesAndUpdatesScoresEarly) {
  NeuralModelDesc d = desc(ZAD_FORM_ZAD5_PMODEL, 2, 5);
  d.control_points = {-3000, -2000, -1000, -3000, -2000, -1000};  // threshold index 75: -920
  d.D = 4;
  d.Lp = 6;
  d.inv_scales = {4096, -(1 << 22)};
  ZadStage1Host h(1);
  ASSERT_EQ(h.add(0, d), 0u);
  ASSERT_EQ(h.finish(), 0u);
  const ZadXsNetworkState* s = h.slot(0).states[0];
  const i8* window = static_cast<const i8*>(s->bounder_window);
  // Keyword 0's features, then keyword 1's; the first step stays within 32 bits.
  const std::vector<i32> features = {1000, 128, 127, 1 << 30, 3, 1, 0, 0};
  const std::vector<i32> saturating = {0, 0, 0, 0, 1 << 30, 7, 200, 0};
  auto reference = [](i32 v, i32 scale) {
    const double q = std::floor((static_cast<double>(v) * scale + 524288.0) / 1048576.0);
    return static_cast<i8>(std::clamp(q, -127.0, 127.0));
  };
  giOverflow = 0;
  EXPECT_EQ(step(h, 0, {500, 0, 5000}, features), 0u);  // frame 3: before the minimum
  EXPECT_EQ(giOverflow, 0u);
  EXPECT_EQ(s->current_score[0], -500);
  EXPECT_EQ(s->best_score[0], -500);
  EXPECT_EQ(s->current_score[1], -5000);
  EXPECT_EQ(s->detection_frame[0], ZAD_XS_NO_FRAME);
  EXPECT_EQ(step(h, 0, {700, 0, 5000}, saturating), 0u);
  EXPECT_EQ(giOverflow, 1u);
  EXPECT_EQ(s->best_score[0], -500);
  EXPECT_EQ(s->current_score[0], -700);
  for (u32 k = 0; k < 2; ++k)
    for (u32 j = 0; j < 4; ++j) {
      const i32 scale = d.inv_scales[k];
      EXPECT_EQ(window[k * 24 + 4 * 4 + j], reference(features[4 * k + j], scale)) << k << j;  // frame 4 of 6
      EXPECT_EQ(window[k * 24 + 5 * 4 + j], reference(saturating[4 * k + j], scale)) << k << j;
    }
  EXPECT_EQ(window[24 + 20], -127);
  EXPECT_EQ(step(h, 0, {5000, 0, 5000}), 0u);
  EXPECT_EQ(step(h, 0, {500, 0, 5000}), 3u);  // frame 6: keyword 0 at -500 >= -920, keyword 1 not
  EXPECT_EQ(s->detection_frame[0], 6u);
  EXPECT_EQ(s->detection_frame[1], ZAD_XS_NO_FRAME);
  EXPECT_EQ(zad5xs_network_process(h.inst()->nri, 0, nullptr, h.slot(0).params, h.slot(0).exec[0], 160), 1u);
}

TEST(ZadXsResults, ChannelAndKeywordChoice) {
  struct Case {
    std::vector<std::vector<i32>> best;      // [channel][keyword]
    std::vector<std::vector<u32>> detected;  // [channel][keyword]
    i32 channel, keyword;
  };
  const Case cases[] = {
      {{{5, 0}}, {{1, 0}}, 0, 0},
      {{{5, 0}, {9, 0}}, {{1, 0}, {1, 0}}, 1, 0},          // higher best wins
      {{{9, 0}, {9, 0}}, {{1, 0}, {1, 0}}, 1, 0},          // a tie goes to the later channel
      {{{9, 0}, {5, 0}}, {{0, 0}, {1, 0}}, -1, -1},        // the winning channel did not detect
      {{{5, 7}, {6, 2}}, {{1, 1}, {1, 1}}, 0, 1},          // the higher keyword index
      {{{1, 1}, {1, 1}, {3, 0}}, {{0, 0}, {0, 1}, {1, 0}}, 1, 1},
  };
  for (const Case& c : cases) {
    const u32 C = static_cast<u32>(c.best.size());
    std::vector<ZadXsResultRecord> records(C);
    std::vector<std::vector<i32>> best = c.best;
    std::vector<std::vector<u32>> detected = c.detected;
    std::vector<ZadXsResultRecord*> pointers;
    for (u32 ch = 0; ch < C; ++ch) {
      records[ch].best_score = best[ch].data();
      records[ch].detected = detected[ch].data();
      pointers.push_back(&records[ch]);
    }
    i32 keyword = -1;
    EXPECT_EQ(zad_get_best_channel(pointers.data(), 2, C, &keyword), c.channel);
    EXPECT_EQ(keyword, c.keyword);
  }
}

TEST(ZadXsResults, Generation6BounderFeedsNewestFirstAndGivesTheStartFrame) {
  for (i32 scale : {1, 100}) {
    NeuralModelDesc d = desc(ZAD_FORM_ZAD6_PMODEL, 2, 3);
    d.Lb = 4;
    d.bnd_offset = 3;
    ZadStage1Host h(1);
    ASSERT_EQ(h.add(0, d), 0u);
    ASSERT_EQ(h.finish(), 0u);
    ASSERT_EQ(h.collect(), 0u);
    EXPECT_EQ(h.results()->count, 0u);
    // Frames f = 0..5 carry bounder features f x scale + j; keyword 0 detects at frame 7.
    for (i32 f = 0; f < 6; ++f) {
      std::vector<i32> features(8);
      for (i32 j = 0; j < 8; ++j) features[j] = f * scale + j;
      step(h, 0, {f == 4 ? 5000 : 0, 0}, features);
    }
    const u32 before = engine_executes();
    ASSERT_EQ(h.collect(), 0u);
    EXPECT_EQ(engine_executes() - before, 4u);
    // The window holds frames 2..5; the last fed is the oldest, so the bounder gives 2 x scale.
    const i64 start = std::max<i64>(0, 8 - 2 * scale - 3);
    ASSERT_EQ(h.results()->count, 1u);
    const ZadStage1ResultEntry& e = h.results()->entries[0];
    EXPECT_EQ(e.model_id, 0u);
    EXPECT_EQ(e.keyword_index, 0u);
    EXPECT_EQ(e.channel, 0u);
    EXPECT_EQ(e.best_score, 5000);
    EXPECT_EQ(e.best_index, 99u);  // 74 + (25 x 2000 / 1000) / 2
    EXPECT_EQ(e.end_frame, 7u);
    EXPECT_EQ(e.start_frame, static_cast<u32>(start)) << scale;
  }
}

// A window of no values (input dimension 0, or no keywords in generation 5) under a window length
// of 2^30 from the model: refused without a single bounder run, instead of 2^30 of them.
TEST(ZadXsResults, ABounderWindowWithoutValuesIsRefusedBeforeAnyRun) {
  for (ZadModelForm form : {ZAD_FORM_ZAD6_PMODEL, ZAD_FORM_ZAD5_PMODEL}) {
    NeuralModelDesc d = desc(form, 1, 3);
    d.Lb = 4;
    d.D = 4;
    d.Lp = 6;
    ZadStage1Host h(1);
    ASSERT_EQ(h.add(0, d), 0u);
    ASSERT_EQ(h.finish(), 0u);
    ZadStage1ModelSlot& m = h.slot(0);
    const u32 id = ZAD_STAGE1_BOUNDER_INSTANCE(0);
    auto run = [&] {
      return form == ZAD_FORM_ZAD6_PMODEL
                 ? zad6xs_bounder_process(h.inst()->nri, id, m.bounder_exec, m.params, m.states[0]->bounder_window)
                 : zad5xs_bounder_process(h.inst()->nri, id, m.bounder_exec, m.params, m.states[0]->bounder_window);
    };
    u32 before = engine_executes();
    EXPECT_EQ(run(), 0u);
    EXPECT_GT(engine_executes() - before, 0u);
    m.params->bnd_len_framer = 1 << 30;
    m.params->zad_len_framer = 1 << 30;
    m.params->bnd_dim_input = 0;
    before = engine_executes();
    EXPECT_EQ(run(), 1u);
    EXPECT_EQ(engine_executes() - before, 0u);
    if (form == ZAD_FORM_ZAD5_PMODEL) {
      m.params->bnd_dim_input = 4;
      m.params->num_keywords = 0;
      EXPECT_EQ(run(), 1u);
      EXPECT_EQ(engine_executes() - before, 0u);
    }
  }
}

// The bounder runs once per window frame for every result: a window past 4096 frames is refused
// when the model is initialised, in both generations (generation 5 runs min(window, detector
// window) times).
TEST(ZadXsResults, BounderWindowsPast4096FramesAreRefused) {
  struct Case {
    ZadModelForm form;
    u32 Lb, Lp;
    bool ok;
  };
  for (const Case& c : {Case{ZAD_FORM_ZAD6_PMODEL, 4096, 0, true}, Case{ZAD_FORM_ZAD6_PMODEL, 4097, 0, false},
                        Case{ZAD_FORM_ZAD5_PMODEL, 4097, 4096, true}, Case{ZAD_FORM_ZAD5_PMODEL, 0, 4097, false},
                        Case{ZAD_FORM_ZAD5_PMODEL, 4097, 4097, false}}) {
    NeuralModelDesc d = desc(c.form, 1, 3);
    d.Lb = c.Lb;
    d.D = 2;
    d.Lp = c.Lp;
    ZadStage1Host h(1);
    EXPECT_EQ(h.add(0, d) == 0u, c.ok) << c.Lb << " " << c.Lp;
  }
}

TEST(ZadXsResults, Generation5StartFrameWithTheBounderWindowClampedToTheDetectorWindow) {
  struct Case {
    u32 Lb;
    u32 start;
  };
  // Frames f = 0..7 carry q = 2f in keyword 0's first byte: the bounder's last input is frame
  // t = P - B of the window (f = t + 2), b = 2f; keyword 0 detects at the last frame (10), and
  // start = 10 - b - 1 + P - B.
  for (const Case& c : {Case{3, 2}, Case{10, 5}}) {
    NeuralModelDesc d = desc(ZAD_FORM_ZAD5_PMODEL, 1, 3);
    d.control_points = {-3000, -2000, -1000};
    d.D = 4;
    d.Lp = 6;
    d.Lb = c.Lb;
    d.bnd_offset = 1;
    d.inv_scales = {4096};
    ZadStage1Host h(1);
    ASSERT_EQ(h.add(0, d), 0u);
    ASSERT_EQ(h.finish(), 0u);
    ASSERT_EQ(h.slot(0).params->zad_len_framer, 6);
    for (i32 f = 0; f < 8; ++f) step(h, 0, {f == 7 ? 0 : 5000}, {f * 2 * 256, 0, 0, 0});
    ASSERT_EQ(h.collect(), 0u);
    ASSERT_EQ(h.results()->count, 1u);
    EXPECT_EQ(h.results()->entries[0].end_frame, 10u);
    EXPECT_EQ(h.results()->entries[0].start_frame, c.start) << c.Lb;
  }
}

TEST(ZadXsResults, AccumulateUntilAResetAndSuspendedModelsKeepTheirEntry) {
  ZadStage1Host h(2);
  ASSERT_EQ(h.add(7, desc(ZAD_FORM_ZAD6_LEGACY, 2, 3)), 0u);
  ASSERT_EQ(h.add(3, desc(ZAD_FORM_ZAD6_PMODEL, 2, 3)), 0u);
  ASSERT_EQ(h.finish(), 0u);
  // Model 7: keyword 1 on channel 1 (higher than channel 0), keyword 0 on channel 0 only.
  step(h, 7, {4000, 3500}, {}, 0);
  step(h, 7, {0, 3600}, {}, 1);
  step(h, 3, {6000, 0}, {}, 0);
  step(h, 3, {0, 0}, {}, 1);
  ASSERT_EQ(h.collect(), 0u);
  ASSERT_EQ(h.results()->count, 2u);
  const ZadStage1ResultEntry* e = h.results()->entries;
  EXPECT_EQ(e[0].model_id, 7u);
  EXPECT_EQ(e[0].keyword_index, 1u);
  EXPECT_EQ(e[0].channel, 1u);
  EXPECT_EQ(e[0].best_score, 3600);
  EXPECT_EQ(e[1].model_id, 3u);
  EXPECT_EQ(e[1].keyword_index, 0u);
  EXPECT_EQ(e[1].end_frame, 3u);
  // Lower scores later: the best stays, the end frame moves to the latest detection.
  u32 id = 7;
  ASSERT_EQ(h.set(PARAM_ID_ZAD_STAGE1_SUSPEND_MODEL, &id, 4), 0u);
  step(h, 3, {3100, 0}, {}, 0);
  step(h, 7, {0, 9000}, {}, 1);
  step(h, 3, {0, 0}, {}, 0);
  ASSERT_EQ(h.collect(), 0u);
  ASSERT_EQ(h.results()->count, 2u);
  EXPECT_EQ(e[0].best_score, 3600);  // suspended: the values of its last collection
  EXPECT_EQ(e[0].end_frame, 3u);
  EXPECT_EQ(e[1].best_score, 6000);
  EXPECT_EQ(e[1].end_frame, 4u);
  ASSERT_EQ(h.set(PARAM_ID_ZAD_STAGE1_RESET, nullptr, 0), 0u);
  ASSERT_EQ(h.collect(), 0u);
  EXPECT_EQ(h.results()->count, 0u);  // the reset clears the suspended model's records as well
  EXPECT_EQ(h.get(PARAM_ID_ZAD_STAGE1_RESULT, nullptr, 0), 4u);
}

}  // namespace
