// AML command recogniser: container checks, the score-to-level map, the second-pass and result
// rules, and recognition on a small container (a Gemm + LogSoftmax loudness network and a
// two-command grammar): detection on the tone at the row it should come, none on silence, the
// utterance limit, "Negative" results, confirmation, history bounds.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "neural/aml/aml.h"
#include "support/aml_container_builder.h"
#include "nn/layers/softmax.h"
#include "support/layer_net_v2p1.h"
#include "support/nn_log_capture.h"

namespace {

using kvtest::AmlLoaded;
using kvtest::AmlParts;

const AmlParts& small() {
  static const AmlParts p = kvtest::aml_small_parts();
  return p;
}

// Feeds the samples in 10 ms blocks; the first non-zero status and the block (1-based) it came at.
struct Fed {
  u32 status = 0;
  i32 block = 0;
};
Fed feed(void* h, std::vector<i16> pcm, i32 block_samples = 160) {
  Fed r;
  for (size_t i = 0; i + static_cast<size_t>(block_samples) <= pcm.size(); i += static_cast<size_t>(block_samples)) {
    const u32 s = aml_process(h, 0, pcm.data() + i, 0, static_cast<u32>(block_samples * 2));
    if (s != 0 && r.status == 0) {
      r.status = s;
      r.block = static_cast<i32>(i / static_cast<size_t>(block_samples)) + 1;
    }
  }
  return r;
}

TEST(AmlContainer, RefusesEachBrokenPartWithItsCode) {
  struct Case {
    const char* name;
    void (*edit)(AmlParts&);
    i32 cut;  // bytes removed from the end after writing (size word follows)
    u32 expected;
    const char* message;
  };
  const Case cases[] = {
      {"start code", [](AmlParts& p) { p.start_code = 0x304c4d42u; }, 0, 8,
       "mismatched start code 0x304c4d42, but 0x304c4d41 expected\n"},
      {"size word", [](AmlParts& p) { p.stored_size = 100; }, 0, 7, nullptr},
      {"instance size", [](AmlParts& p) { p.instance_size = 11000; }, 0, 7,
       "Aml size mismatch, real size=11184, but 11000 given\n"},
      {"network", [](AmlParts& p) { p.network.resize(64); }, 0, 8, "Error in network_load_v2p1\n"},
      {"footer text", [](AmlParts& p) { p.footer = "AML0MODF"; }, 0, 7,
       "Unexpected footer AML0MODF, 'AML0MODE' expected\n"},
      {"footer size", [](AmlParts& p) { p.extra_tail = 8; }, 0, 7,
       nullptr},
      {"table past footer", [](AmlParts& p) { p.config.table_size = 100000; }, 0, 7, nullptr},
      {"detection index", [](AmlParts& p) { p.config.detection_index = 3; }, 0, 7, nullptr},
      {"level index", [](AmlParts& p) { p.config.level_index = -1; }, 0, 7, nullptr},
      {"history past footer", [](AmlParts& p) {
         p.config.grammar_mode = 3;
         p.fst2 = p.fst1;
         p.fst3 = p.fst1;
         p.history_bytes = 64;
       }, 0, 7, nullptr},
      {"command grammar cut", [](AmlParts& p) { p.fst1.resize(p.fst1.size() / 2); }, 0, 7, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AmlParts p = small();
    c.edit(p);
    kvtest::NnLogCapture log;
    AmlLoaded a(kvtest::aml_container(p).bytes);
    EXPECT_EQ(a.result(), c.expected);
    if (c.message) {
      EXPECT_TRUE(log.has(c.message));
    }
  }
  {
    kvtest::NnLogCapture log;
    std::vector<u8> tiny(8, 0);
    kvtest::NnPlacedImage placed(tiny, 0);
    void* h = nullptr;
    EXPECT_EQ(aml_init(&h, 0, 0, 0, placed.data(), 15), 7u);
    EXPECT_TRUE(log.has("buffer size(15) is too small\n"));
    EXPECT_EQ(aml_init(&h, 0, 0, 0, nullptr, 100), 7u);
  }
  {
    kvtest::NnLogCapture log;
    std::vector<u8> bytes = kvtest::aml_container(small()).bytes;
    kvtest::NnPlacedImage placed(bytes, 0);
    void* h = nullptr;
    EXPECT_EQ(aml_init(&h, 0, 0, 0, placed.data(), static_cast<u32>(bytes.size() - 8)), 7u);
    EXPECT_TRUE(log.has("buffer size(" + std::to_string(bytes.size() - 8) + ") is mismatched to model size(" +
                        std::to_string(bytes.size()) + ")\n"));
  }
  {
    kvtest::NnLogCapture log;
    AmlParts p = small();
    p.extra_tail = 8;
    AmlLoaded a(kvtest::aml_container(p).bytes);
    EXPECT_TRUE(log.has("Unexpected footer size in model file. Expected 8, received 16\n"));
  }
}

TEST(AmlContainer, InputOfRankOutsideTwoToSixFails) {
  AmlParts p = small();
  kvtest::AmlGemmNet n = kvtest::aml_loudness_net(0.0f);
  // A one-dimensional first input: the row count would be written at index -1.
  kvtest::NnImageWriter w;
  const i32 x = w.addTensor("x", kvtest::nn_dense_tensor(TENSOR_FLAG_HAS_DATA, {40}, DATATYPE_FLOAT32));
  const i32 y = w.addTensor("y", kvtest::nn_dense_tensor(TENSOR_FLAG_SCRATCH, {40}, DATATYPE_FLOAT32));
  w.setInputs({x});
  w.setOutputs({y});
  w.addLayer("log", kvtest::LayerNet::record(logsoftmax_new_v2p1, 0u, 0, 1), {x}, {y});
  w.setScratch(1024);
  p.network = w.write().bytes;
  AmlLoaded a(kvtest::aml_container(p).bytes);
  EXPECT_EQ(a.result(), 8u);
}

TEST(AmlContainer, LoadsWithoutTheOptionalPartButHasNoGrammarToDecode) {
  AmlParts p = small();
  p.optional = false;
  AmlLoaded a(kvtest::aml_container(p).bytes);
  ASSERT_EQ(a.result(), 0u);
  ASSERT_NE(a.aml()->fst0, nullptr);
  EXPECT_EQ(a.aml()->fst1, nullptr);
  std::vector<i16> pcm(160, 0);
  EXPECT_EQ(aml_process(a.handle(), 0, pcm.data(), 0, 320), 1u);
  EXPECT_EQ(aml_process(nullptr, 0, pcm.data(), 0, 320), 1u);
}

TEST(AmlContainer, ThresholdsComeFromTheTable) {
  AmlParts p = small();
  p.config.detection_index = 0;
  p.config.level_index = 2;
  AmlLoaded a(kvtest::aml_container(p).bytes);
  ASSERT_EQ(a.result(), 0u);
  EXPECT_EQ(a.aml()->fst1->detection_threshold, -1.0f);
  EXPECT_EQ(a.aml()->fst1->confidence_threshold, 0.5f);
  EXPECT_EQ(reinterpret_cast<u8*>(a.aml()) - a.data(), 16);
}

TEST(AmlMap, ScoreToIndexCountsEntriesAtOrBelow) {
  const float table[] = {-1.0f, 0.0f, 1.0f};
  const struct {
    float score;
    i32 index;
  } cases[] = {{-2.0f, 0}, {-1.0f, 1}, {-0.5f, 1}, {0.0f, 2}, {0.5f, 2}, {1.0f, 3}, {5.0f, 3}};
  for (const auto& c : cases) {
    // Reference: a linear count.
    i32 count = 0;
    for (float t : table) count += t <= c.score;
    EXPECT_EQ(count, c.index);
    EXPECT_EQ(aml_map_score_to_index(table, 3, c.score), c.index) << c.score;
  }
  std::vector<float> big(37);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<float>(i) * 0.5f - 4.0f;
  for (float s = -6.0f; s < 16.0f; s += 0.25f) {
    i32 count = 0;
    for (float t : big) count += t <= s;
    EXPECT_EQ(aml_map_score_to_index(big.data(), 37, s), count) << s;
  }
  EXPECT_EQ(aml_map_confidence_index_to_float(table, 2), 1.0f);
}

TEST(AmlRules, WithdrawalFollowsTheRatioAndTheBestScore) {
  const struct {
    float b, f;
    bool withdrawn;
  } cases[] = {
      {-8.0f, -3.0f, true},    // r = 8 / 3 > 2
      {-3.0f, -2.5f, false},   // r = 1.2, D = -2.5
      {-3.5f, -3.2f, true},    // D < -3
      {-1.0f, -0.5f, false},   // lo above -2: r = 0
      {1.0f, -50.0f, true},    // a positive score: D = -1000 withdraws
      {-2.5f, -1.0f, true},    // r = 2.5
      {-2.0f, -1.0f, false},   // lo not below -2
  };
  for (const auto& c : cases) EXPECT_EQ(aml_rules::withdraws(c.b, c.f), c.withdrawn) << c.b << " " << c.f;
}

TEST(AmlRules, SecondPassRowsAndHistoryRows) {
  // s = 40, L = 20, frame 80, no warm-up, 2000 ms.
  aml_rules::SecondPassRows r = aml_rules::second_pass_rows(40, 20, 80, 0, 2000);
  EXPECT_EQ(r.limit, 100);
  EXPECT_EQ(r.a, 40);
  EXPECT_EQ(r.e, 70);                     // min(40 + 20 + 10, 100, 79)
  EXPECT_EQ(r.min_duration, 20 * (70 - 30) + 20);
  EXPECT_EQ(r.backward, 40 + 100 + 12 + 5);
  EXPECT_EQ(r.backward_end, 130);
  // A start before the warm-up end moves A; a short utterance keeps E at A - 10.
  r = aml_rules::second_pass_rows(3, 4, 5, 10, 60000);
  EXPECT_EQ(r.limit, 600);
  EXPECT_EQ(r.a, 26);
  EXPECT_EQ(r.e, 16);
  EXPECT_EQ(r.min_duration, 20);

  EXPECT_EQ(aml_rules::history_rows(2000), 200);
  EXPECT_EQ(aml_rules::history_rows(12000), 700);
  aml_rules::HistoryWrite w = aml_rules::first_pass_history(0, 3, 2000);
  EXPECT_EQ(w.row, 100);
  EXPECT_EQ(w.floats, 3);
  w = aml_rules::first_pass_history(99, 3, 2000);  // last row: C = 300 floats
  EXPECT_EQ(w.row, 199);
  EXPECT_EQ(w.floats, 3);
  EXPECT_EQ(aml_rules::first_pass_history(100, 3, 2000).row, -1);
  EXPECT_EQ(aml_rules::first_pass_history(-1, 3, 2000).row, -1);
  // 30 ms at K = 7: C = 7 x 30 x 50 / 1000 = 10 floats, so row 1 gets 3.
  w = aml_rules::first_pass_history(1, 7, 30);
  EXPECT_EQ(w.floats, 3);
  // A duration above 12 s counts as 12 s.
  EXPECT_EQ(aml_rules::first_pass_history(599, 1, 60000).row, 699);
  EXPECT_EQ(aml_rules::first_pass_history(600, 1, 60000).row, -1);
}

TEST(AmlRules, DetectionFramesAreTenMillisecondFramesAfterTheWarmUp) {
  const struct {
    i32 s, L, warm;
    u32 start, end;
  } cases[] = {{40, 20, 0, 48, 2 * (24 + 30)}, {10, 5, 4, 0, 30}, {100, 0, 16, 136, 156}};
  for (const auto& c : cases) {
    const aml_rules::FrameSpan f = aml_rules::detection_frames(c.s, c.L, c.warm);
    EXPECT_EQ(f.start, c.start);
    EXPECT_EQ(f.end, c.end);
  }
}

TEST(AmlProcess, DetectsTheToneTwoRowsAfterItStartsAndNotOnNoise) {
  AmlLoaded a(kvtest::aml_container(small()).bytes);
  ASSERT_EQ(a.result(), 0u);
  // Silence only: nothing within the 2 s limit, then 12.
  Fed silent = feed(a.handle(), kvtest::aml_pcm(1900, 0));
  EXPECT_EQ(silent.status, 0u);
  EXPECT_EQ(a.aml()->fst1->detection_state, FST_STATE_SEARCHING);
  ASSERT_EQ(aml_init_internal(a.handle()), 0u);
  // 500 ms of silence, then the tone: "go" is found.
  Fed r = feed(a.handle(), kvtest::aml_pcm(500, 500));
  EXPECT_EQ(r.status, 3u);
  // The tone starts in block 51, whose row lifts "go" above the detection threshold; with one
  // hold frame the detection comes two rows later.
  EXPECT_EQ(r.block, 53);
  AmlResult res{};
  u32 written = 0;
  ASSERT_EQ(aml_get(a.handle(), 6, &res, sizeof res, &written), 0u);
  EXPECT_EQ(written, 532u);
  EXPECT_EQ(res.detected, 1u);
  EXPECT_STREQ(res.text, "go");
  // Latched until a reset.
  std::vector<i16> more(160, 0);
  EXPECT_EQ(aml_process(a.handle(), 0, more.data(), 0, 320), 3u);
  EXPECT_EQ(aml_process(a.handle(), 0, nullptr, 0, 0), 3u);
  ASSERT_EQ(aml_set(a.handle(), 5, nullptr, 0), 0u);
  EXPECT_EQ(aml_process(a.handle(), 0, more.data(), 0, 320), 0u);
  ASSERT_EQ(aml_get(a.handle(), 6, &res, sizeof res, &written), 0u);
  EXPECT_EQ(res.detected, 0u);
  EXPECT_STREQ(res.text, "NULL");
}

TEST(AmlProcess, BufferSplitsDoNotChangeTheResult) {
  const std::vector<i16> pcm = kvtest::aml_pcm(300, 400);
  for (i32 block : {37, 160, 1000, static_cast<i32>(pcm.size())}) {
    SCOPED_TRACE(block);
    AmlLoaded a(kvtest::aml_container(small()).bytes);
    ASSERT_EQ(a.result(), 0u);
    u32 last = 0;
    for (size_t i = 0; i < pcm.size(); i += static_cast<size_t>(block)) {
      const size_t n = std::min(pcm.size() - i, static_cast<size_t>(block));
      last = aml_process(a.handle(), 0, const_cast<i16*>(pcm.data()) + i, 0, static_cast<u32>(n * 2));
      if (last) break;
    }
    EXPECT_EQ(last, 3u);
    EXPECT_EQ(a.aml()->fst1->detection_state, FST_STATE_DETECTED);
  }
}

TEST(AmlProcess, MaxDurationEndsTheUtteranceAfterTwoSeconds) {
  AmlLoaded a(kvtest::aml_container(small()).bytes);
  ASSERT_EQ(a.result(), 0u);
  // Front-end mode 1: (counter + 1 + 2) x 10 ms with the counter starting at -3, so block n
  // gives n x 10 ms.
  Fed r = feed(a.handle(), kvtest::aml_pcm(2500, 0));
  EXPECT_EQ(r.status, 12u);
  EXPECT_EQ(r.block, 200);
  std::vector<i16> more(160, 0);
  EXPECT_EQ(aml_process(a.handle(), 0, more.data(), 0, 320), 12u);
  // Raised to 3 s with set 7: the same silence runs on.
  const u32 ms = 3000;
  ASSERT_EQ(aml_set(a.handle(), 7, const_cast<u32*>(&ms), 4), 0u);
  u32 got = 0, written = 0;
  ASSERT_EQ(aml_get(a.handle(), 7, &got, 4, &written), 0u);
  EXPECT_EQ(got, 3000u);
  ASSERT_EQ(aml_init_internal(a.handle()), 0u);
  r = feed(a.handle(), kvtest::aml_pcm(3500, 0));
  EXPECT_EQ(r.status, 12u);
  EXPECT_EQ(r.block, 300);
}

TEST(AmlProcess, NegativeResultEndsWithTwelve) {
  AmlParts p = small();
  const std::vector<kvtest::AmlCommand> commands{{"Negative", 1, 0.4f}, {"stop", 2, 0.0f}};
  p.fst1 = kvtest::aml_command_grammar(3, commands).write().bytes;
  AmlLoaded a(kvtest::aml_container(p).bytes);
  ASSERT_EQ(a.result(), 0u);
  Fed r = feed(a.handle(), kvtest::aml_pcm(300, 500));
  EXPECT_EQ(r.status, 12u);
  EXPECT_EQ(a.aml()->fst1->detection_state, FST_STATE_ENDED);
  EXPECT_EQ(a.aml()->fst1->detection_score, -1000.0f);
}

TEST(AmlProcess, ConfirmationComparesTheDetectionScoreWithTheLevel) {
  // "go" weighs 0.4 on its first row, the peak that becomes the detection score.
  const struct {
    i32 level;
    u32 status;
  } cases[] = {{1, 3}, {2, 12}};  // 0.3 confirms, 0.5 does not
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    AmlParts p = small();
    p.config.level_index = c.level;
    AmlLoaded a(kvtest::aml_container(p).bytes);
    ASSERT_EQ(a.result(), 0u);
    Fed r = feed(a.handle(), kvtest::aml_pcm(300, 500));
    EXPECT_EQ(r.status, c.status);
    EXPECT_NEAR(a.aml()->fst1->detection_score, 0.4f, 1e-3f);
    if (c.status == 12) {
      EXPECT_EQ(a.aml()->fst1->ended, 0);
    }
  }
  // Set 4 moves the level: T itself is refused.
  AmlLoaded a(kvtest::aml_container(small()).bytes);
  i32 rec[2] = {0, 3};
  EXPECT_EQ(aml_set(a.handle(), 4, rec, 8), 4u);
  rec[1] = 2;
  EXPECT_EQ(aml_set(a.handle(), 4, rec, 8), 0u);
  EXPECT_EQ(a.aml()->fst1->confidence_threshold, 0.5f);
  i32 back[2] = {};
  u32 written = 0;
  ASSERT_EQ(aml_get(a.handle(), 4, back, 8, &written), 0u);
  EXPECT_EQ(back[1], 2);
  Fed r = feed(a.handle(), kvtest::aml_pcm(300, 500));
  EXPECT_EQ(r.status, 12u);
}

AmlParts mode3_parts(i32 max_duration) {
  AmlParts p = small();
  p.config.grammar_mode = 3;
  p.config.max_duration = max_duration;
  p.fst2 = p.fst1;
  p.fst3 = p.fst1;
  return p;
}

TEST(AmlProcess, RaisedMaxDurationStaysInsideTheHistory) {
  // 1 s of history rows (150), then 6 s allowed: rows past the area are not written or read.
  kvtest::AmlContainer c = kvtest::aml_container(mode3_parts(1000));
  AmlLoaded a(c.bytes);
  ASSERT_EQ(a.result(), 0u);
  EXPECT_EQ(a.aml()->history_floats, 3 * 150);
  const u32 ms = 6000;
  ASSERT_EQ(aml_set(a.handle(), 7, const_cast<u32*>(&ms), 4), 0u);
  // A guard word right after the history area (the footer) stays as written.
  Fed r = feed(a.handle(), kvtest::aml_pcm(5000, 0));
  EXPECT_EQ(r.status, 0u);
  EXPECT_EQ(std::memcmp(a.data() + c.footer, "AML0MODE", 8), 0);
  r = feed(a.handle(), kvtest::aml_pcm(1500, 500));
  EXPECT_NE(r.status, 0u);
  EXPECT_EQ(std::memcmp(a.data() + c.footer, "AML0MODE", 8), 0);
}

TEST(AmlProcess, ModeThreeStoresRowsAfterTheLead) {
  kvtest::AmlContainer c = kvtest::aml_container(mode3_parts(2000));
  AmlLoaded a(c.bytes);
  ASSERT_EQ(a.result(), 0u);
  feed(a.handle(), kvtest::aml_pcm(300, 0));
  const float* h = a.aml()->history;
  const i32 frame = a.aml()->fst1->frame;
  ASSERT_GT(frame, 2);
  // Silence rows: class 0 wins (log-probability near 0).
  EXPECT_NEAR(h[3 * (frame - 1 + 100)], 0.0f, 1e-3f);
  EXPECT_LT(h[3 * (frame - 1 + 100) + 1], -10.0f);
  // The lead rows stay as written.
  for (i32 k = 0; k < 3 * 100; ++k) ASSERT_EQ(h[k], 0.0f);
}

TEST(AmlParams, SetAndGetTables) {
  AmlLoaded a(kvtest::aml_container(small()).bytes);
  ASSERT_EQ(a.result(), 0u);
  void* h = a.handle();
  u32 written = 0;
  u8 version[8];
  ASSERT_EQ(aml_get(h, 2, version, 8, &written), 0u);
  const u8 expected[8] = {0, 0, 0, 0, 0, 2, 0, 2};
  EXPECT_EQ(std::memcmp(version, expected, 8), 0);
  EXPECT_EQ(aml_get(h, 2, version, 4, &written), 4u);
  EXPECT_EQ(aml_get(h, 1, version, 8, &written), 1u);
  EXPECT_EQ(aml_get(h, 5, version, 8, &written), 1u);
  EXPECT_EQ(aml_get(h, 10, version, 8, &written), 1u);
  EXPECT_EQ(aml_set(h, 2, nullptr, 0), 1u);
  EXPECT_EQ(aml_set(h, 6, nullptr, 0), 1u);
  EXPECT_EQ(aml_set(h, 9, nullptr, 0), 1u);
  EXPECT_EQ(aml_set(h, 15, nullptr, 0), 1u);
  EXPECT_EQ(aml_set(nullptr, 5, nullptr, 0), 1u);

  float buffer[3] = {};
  AmlThresholdsRecord t{0, 2, buffer};
  EXPECT_EQ(aml_get(h, 9, &t, 16, &written), 4u);
  t.capacity = 3;
  ASSERT_EQ(aml_get(h, 9, &t, 16, &written), 0u);
  EXPECT_EQ(t.capacity, 3);
  EXPECT_EQ(t.level_index, 1u);
  EXPECT_EQ(buffer[2], 0.5f);

  const u32 min_ms = 120;
  ASSERT_EQ(aml_set(h, 8, const_cast<u32*>(&min_ms), 4), 0u);
  u32 back = 0;
  ASSERT_EQ(aml_get(h, 8, &back, 4, &written), 0u);
  EXPECT_EQ(back, 120u);
  EXPECT_EQ(aml_set(h, 8, const_cast<u32*>(&min_ms), 8), 4u);

  const u32 state = 5;
  EXPECT_EQ(aml_set(h, 10, const_cast<u32*>(&state), 4), 1u);
  EXPECT_EQ(aml_set(h, 11, nullptr, 0), 0u);
  EXPECT_EQ(aml_set(h, 13, nullptr, 0), 0u);

  // Slot record: strings must end at their lengths.
  const char chars[] = "ab";
  const char word[] = "hi";
  AmlSlotRecord slot{7, 0, chars, word, 2, 2};
  EXPECT_EQ(aml_set(h, 12, &slot, sizeof slot), 1u);  // no slot 7 in this grammar
  slot.word_length = 1;
  EXPECT_EQ(aml_set(h, 12, &slot, sizeof slot), 4u);

  // Scratch: host memory smaller than the network's scratch is refused.
  std::vector<u8> scratch(8192);
  AmlScratchRecord sr{16, 0, scratch.data()};
  EXPECT_EQ(aml_set(h, 3, &sr, sizeof sr), 4u);
  sr.size = 8192;
  EXPECT_EQ(aml_set(h, 3, &sr, 8), 4u);

  u32 req_in[3] = {0, 16000, 160};
  u32 req_out[4] = {9, 9, 9, 9};
  EXPECT_EQ(aml_get_req(1, req_out, 16, 0, req_in, 12), 0u);
  EXPECT_EQ(req_out[0], 9u);
  EXPECT_EQ(req_out[1], 0u);
  EXPECT_EQ(req_out[2], 0u);
  EXPECT_EQ(req_out[3], 9u);
  req_in[2] = 320;
  EXPECT_EQ(aml_get_req(1, req_out, 16, 0, req_in, 12), 4u);
}

TEST(AmlParams, ReloadReadsOnlyInsideTheContainer) {
  kvtest::AmlContainer c = kvtest::aml_container(small());
  AmlLoaded a(c.bytes);
  ASSERT_EQ(a.result(), 0u);
  u8* outside = nullptr;
  EXPECT_EQ(aml_set(a.handle(), 14, &outside, 8), 1u);
  u8* before = a.data() + 100;  // inside the instance
  EXPECT_EQ(aml_set(a.handle(), 14, &before, 8), 1u);
  u8* past = a.data() + a.size();
  EXPECT_EQ(aml_set(a.handle(), 14, &past, 8), 1u);
  // The tables as written reload in place and the cursor moves past FST 1.
  u8* cursor = a.data() + c.config;
  ASSERT_EQ(aml_set(a.handle(), 14, &cursor, 8), 0u);
  EXPECT_EQ(cursor, a.data() + c.footer);
  EXPECT_EQ(feed(a.handle(), kvtest::aml_pcm(300, 500)).status, 3u);
  // A grammar whose mode word differs is refused.
  std::memcpy(a.data() + c.fst1 + offsetof(Fst_V2P1, mode), "\x07\0\0\0", 4);
  cursor = a.data() + c.config;
  EXPECT_EQ(aml_set(a.handle(), 14, &cursor, 8), 1u);
}

}  // namespace
