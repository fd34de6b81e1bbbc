// The float engine driver over a converted model: it refuses a version-5 buffer, runs PCM, keeps
// a decision until reset, and walks the same frame timeline as the fixed driver.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "KenvarSoundModel_FEx.h"
#include "gmm/driver/engine_driver_f.h"
#include "support/gmm_engine_fixture.h"
#include "support/model_builder.h"

namespace {

// Holds what one float engine needs: the constructor converts the model and fills `param`, a test
// may then alter `param`, and init() sizes the arena and starts the engine.
struct FloatEngine {
  explicit FloatEngine(std::vector<u8> bytes, u8 mode = 1) : source(std::move(bytes)) {
    fex.readFrom(source.data(), static_cast<u32>(source.size()));
    buffer.assign(fex.getBuffer(), fex.getBuffer() + fex.getBufferSize());
    data = std::make_unique<_RudirEredazMultiKWDataType_f>();
    std::memset(static_cast<void*>(data.get()), 0, sizeof *data);
    std::memset(static_cast<void*>(&param), 0, sizeof param);
    param.model = buffer.data();
    param.modelSize = static_cast<u32>(buffer.size());
    param.mode = mode;
    param.gain = 256;
    // The counts are read from the model, so `model` and `modelSize` must already be set; model()
    // gives 2 + 2, hence 12 bytes in each array, 8 of them spare.
    u16 K = 0, P = 0;
    RudirEredazMultiKW_get_num_models_f(&param, &K, &P);
    enable.assign(K + P + 8, 1);
    sensitivity.assign(K + P + 8, 20);
    param.enable = enable.data();
    param.sensitivity = sensitivity.data();
    param.entryCount = static_cast<u8>(K + P);
    // 1250 / 32 and -2761 / 32, the same end-point figures that the fixed engine's channel test
    // uses.
    param.epdOnset = 39.0625f;
    param.epdOffset = -86.28125f;
  }
  u32 init() {
    u32 size = 0;
    const u32 rc = RudirEredazMultiKW_get_size_f(&param, &size);
    // The offset of 100 tells a failed size query from a failure of the init call itself.
    if (rc != 0) return 100 + rc;
    // Whole u64 words keep the arena 8-byte aligned and never short: 17 bytes give 3 words, 24
    // bytes.
    arena.assign(size / 8 + 1, 0);
    return RudirEredazMultiKW_init_f(data.get(), &param, reinterpret_cast<u8*>(arena.data()));
  }
  // `param` points into `buffer`, `enable` and `sensitivity`, so none of them may be resized while
  // the engine is in use.
  std::vector<u8> source, buffer, enable, sensitivity;
  KenvarSoundModel_FEx fex;
  std::unique_ptr<_RudirEredazMultiKWDataType_f> data;
  _RudirEredazMultiKWParamType_f param;
  std::vector<u64> arena;
};

// The user is active for both keywords, which makes 2 keywords + 2 pairs, 4 entries.
std::vector<u8> model() {
  kvtest::ModelBuilder b;
  b.keyword("hello there").states(4);
  b.keyword("lights on");
  b.user("alice").active_all();
  return b.build();
}

TEST(FloatEngineDriver, RefusesVersionFiveAndRunsConverted) {
  FloatEngine e(model(), 3);
  // Only the model pointer and size differ from the accepted record, so the refusal comes from the
  // unconverted bytes.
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

TEST(FloatEngineDriver, DecisionStaysUntilReset) {
  FloatEngine e(model());
  ASSERT_EQ(e.init(), 0u);
  auto& d = *e.data;
  // The detection is planted by hand, so the outcome doesn't depend on how any PCM scores.
  d.keywordFrame.detected = 1;
  d.keywordFrame.entries[0].detected = 1;
  d.keywordIndex = 0;
  RudirEredazMultiKW_status_update_f(&d, 0, 0);
  EXPECT_EQ(d.status, 2);
  std::vector<u8> levels(8);
  _RudirEredazMultiKWReportType_f report{0, levels.data(), 0};
  u16 status = 0;
  // Repeated reads must agree: unlike the fixed driver, where a read that reports a decision
  // resets the channel, this one waits for the reinit below.
  for (int i = 0; i < 3; ++i) {
    RudirEredazMultiKW_get_result_f(&d, &report, &status);
    EXPECT_EQ(status, 2);
  }
  EXPECT_EQ(report.entryCount, 4);  // 2 keywords + 2 pairs
  RudirEredazMultiKW_reinit_f(&d, &e.param);
  RudirEredazMultiKW_get_result_f(&d, &report, &status);
  EXPECT_EQ(status, 1);
}

TEST(FloatEngineDriver, LevelToleranceIsRelative) {
  float table[3] = {0.25f, 0.5f, 0.75f};
  u8 level = 0;
  // The product lies just under 0.5, by about 6e-8, yet still earns index 1; 0.49 is too far below
  // and falls back to index 0.
  RudirEredazMultiKW_convert_confidence_level_f(table, 3, &level, 0.5f * (1.0f - 1e-7f));
  EXPECT_EQ(level, 1);
  RudirEredazMultiKW_convert_confidence_level_f(table, 3, &level, 0.49f);
  EXPECT_EQ(level, 0);
}

// Same model, same PCM: both builds take their first queued frame on the same call.
TEST(FloatEngineDriver, SameFrameTimelineAsFixed) {
  const std::vector<u8> bytes = model();
  FloatEngine f(bytes);
  ASSERT_EQ(f.init(), 0u);
  kvtest::FixedEngine x(bytes, 1);
  x.param.reportRejection = 1;  // the fixed build runs its end-point detector too
  ASSERT_EQ(x.init(), 0u);
  std::vector<i16> pcm = kvtest::speech_like_pcm(160 * 80, 8);
  int first_fixed = -1, first_float = -1;
  for (int n = 0; n < 80; ++n) {
    if (x.process(pcm.data() + 160 * n, 160) == 0 && first_fixed < 0) first_fixed = n;
    if (RudirEredazMultiKW_process_f(f.data.get(), pcm.data() + 160 * n, 160) == 0 && first_float < 0) first_float = n;
  }
  // This also rules out both staying at -1, which would satisfy the equality without a frame ever
  // being taken.
  EXPECT_GE(first_fixed, 30);
  EXPECT_EQ(first_fixed, first_float);
}

}  // namespace
