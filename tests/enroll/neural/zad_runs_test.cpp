// Neural detection runs over recordings on the engine libraries: the builder's detector scores
// band 0's mel energy, so silence never detects and a loud 47 Hz burst starting in block b is
// detected at frame b, its start three frames before. Frame mode stops at the first detection,
// EER mode runs the whole recording; frames are reported without the zero-frame padding.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "enroll/zad_runs/zad_runs.h"
#include "neural/nri_util/nri_util.h"
#include "nri/nri_engine_image.h"
#include "support/neural_model_builder.h"

namespace {

// Silence of `blocks` 160-sample blocks with 20-block bursts starting at the given blocks (from 1).
KenvarUserRecording bursts(u32 blocks, std::vector<u32> starts) {
  std::vector<i16> pcm(160 * size_t{blocks}, 0);
  for (u32 b : starts)
    for (size_t i = 160 * size_t{b - 1}; i < std::min<size_t>(pcm.size(), 160 * size_t{b + 19}); ++i)
      pcm[i] = static_cast<i16>(std::lround(12000 * std::sin(2 * M_PI * 47.0 * static_cast<double>(i) / 16000.0)));
  return KenvarUserRecording(pcm.data(), static_cast<u32>(pcm.size()));
}

struct Model {
  kvtest::NeuralModel built;
  kenvar_model_type record{};
  explicit Model(ZadModelForm form = ZAD_FORM_ZAD6_PMODEL) {
    kvtest::NeuralModelDesc d;
    d.form = form;
    d.n = 1;
    d.min_frames = 3;
    built = kvtest::build_neural_model(d);
    record = {built.bytes.data(), static_cast<u32>(built.bytes.size())};
  }
};

struct Out {
  float score = -7.0f;
  short confidence = -7, length = -7;
  int end = -7;
  u32 run(const kenvar_model_type* m, const KenvarUserRecording& r, unsigned threshold, unsigned eer,
          unsigned zeros, unsigned zero_count) {
    return xmo::runZadXs(m, r, threshold, eer, zeros, zero_count, &score, &confidence, &end, &length);
  }
  bool untouched() const { return score == -7.0f && confidence == -7 && length == -7 && end == -7; }
};

struct Faults {
  NriInterfaceTable t{};
  Faults() { EXPECT_EQ(get_nri_interfaces(&t, 0), 0u); }
  ~Faults() {
    u32 key = NRI_TEST_KEY;
    t.nri_set_property(nullptr, NRI_TEST_PROP_CLEAR, &key);
    release_nri_interfaces(&t);
  }
  u32 live() const {
    NriTestProbe p{};
    p.key = NRI_TEST_KEY;
    EXPECT_EQ(t.nri_get_property(nullptr, NRI_TEST_PROP_PROBE, &p), 0u);
    return p.live_instances;
  }
  void arm(u32 entry, u32 result) {
    NriTestFault f{NRI_TEST_KEY, entry, NRI_TEST_ANY_PROPERTY, 0, result, 0};
    EXPECT_EQ(t.nri_set_property(nullptr, NRI_TEST_PROP_FAULT, &f), 0u);
  }
};

// The confidence index of a score above the third control point (3000 for keyword 0), as a
// short.
short confidence_of(double q20) {
  const i64 s = static_cast<i64>(q20);
  return static_cast<short>(74 + (25 * (s - 3000) / 1000) / 2);
}

// Threshold index 0 lets silence (score 0) detect; the core's own default is 20.
constexpr unsigned kThreshold = 20;

TEST(ZadRuns, FrameModeReportsTheFirstDetectionWithoutThePadding) {
  const struct {
    unsigned zeros, zero_count;
    std::vector<u32> starts;
    int end;
  } cases[] = {
      {1, 30, {40}, 40},       // frame 70 of the core, 30 of them padding
      {1, 30, {40, 90}, 40},   // stops at the first
      {0, 0, {25}, 25},
      {1, 12, {8, 60}, 8},
  };
  Model m;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.end);
    Out o;
    ASSERT_EQ(o.run(&m.record, bursts(120, c.starts), kThreshold, 0, c.zeros, c.zero_count), 0u);
    EXPECT_EQ(o.end, c.end);
    EXPECT_EQ(o.length, 4);  // start = end - 3
    EXPECT_GT(o.score, 0.0f);
    const double q20 = static_cast<double>(o.score) * 1048576.0;
    EXPECT_EQ(q20, std::floor(q20));  // a whole Q20 value
    EXPECT_EQ(o.confidence, confidence_of(q20));
  }
}

TEST(ZadRuns, FrameModeWithoutADetectionOrAWholeFrameWritesNothing) {
  Model m;
  Out o;
  EXPECT_EQ(o.run(&m.record, bursts(120, {}), kThreshold, 0, 1, 30), 0u);
  EXPECT_TRUE(o.untouched());
  const std::vector<i16> few(159, 9000);
  EXPECT_EQ(o.run(&m.record, KenvarUserRecording(few.data(), 159), kThreshold, 0, 1, 30), 0u);
  EXPECT_TRUE(o.untouched());
}

TEST(ZadRuns, EerModeRunsTheWholeRecordingAtThresholdZero) {
  Model m;
  Out o;
  // Silence detects as well at threshold 0: the end is the last frame, the score the burst's.
  const KenvarUserRecording r = bursts(150, {50});
  ASSERT_EQ(o.run(&m.record, r, 40, 1, 1, 30), 0u);
  EXPECT_EQ(o.end, 150);
  EXPECT_EQ(o.length, 4);
  Out first;
  ASSERT_EQ(first.run(&m.record, r, kThreshold, 0, 1, 30), 0u);
  EXPECT_EQ(first.end, 50);
  EXPECT_GE(o.score, first.score);  // the best over the burst, not its first frame
  EXPECT_GT(first.score, 0.0f);
  EXPECT_EQ(o.confidence, confidence_of(static_cast<double>(o.score) * 1048576.0));
}

TEST(ZadRuns, Statuses) {
  Model m;
  const KenvarUserRecording r = bursts(60, {20});
  Faults probe;
  const u32 live = probe.live();
  {
    SCOPED_TRACE("arguments");
    kenvar_model_type no_data{nullptr, m.record.size}, no_size{m.record.data, 0};
    Out o;
    EXPECT_EQ(o.run(nullptr, r, 0, 1, 1, 30), 2u);
    EXPECT_EQ(o.run(&no_data, r, 0, 1, 1, 30), 2u);
    EXPECT_EQ(o.run(&no_size, r, 0, 1, 1, 30), 2u);
    EXPECT_EQ(o.run(&m.record, KenvarUserRecording(), 0, 1, 1, 30), 2u);
    float s;
    short c, l;
    int e;
    EXPECT_EQ(xmo::runZadXs(&m.record, r, 0, 1, 1, 30, nullptr, &c, &e, &l), 2u);
    EXPECT_EQ(xmo::runZadXs(&m.record, r, 0, 1, 1, 30, &s, nullptr, &e, &l), 2u);
    EXPECT_EQ(xmo::runZadXs(&m.record, r, 0, 1, 1, 30, &s, &c, nullptr, &l), 2u);
    EXPECT_EQ(xmo::runZadXs(&m.record, r, 0, 1, 1, 30, &s, &c, &e, nullptr), 2u);
    EXPECT_TRUE(o.untouched());
  }
  {
    SCOPED_TRACE("a model the core refuses: its initialisation status");
    std::vector<u8> junk(m.record.size, 0x33);
    kenvar_model_type bad{junk.data(), static_cast<u32>(junk.size())};
    Out o;
    EXPECT_NE(o.run(&bad, r, 0, 0, 0, 0), 0u);
    EXPECT_TRUE(o.untouched());
  }
  {
    SCOPED_TRACE("a threshold index above 100: stage 1 answers 4");
    Out o;
    EXPECT_EQ(o.run(&m.record, r, 101, 0, 0, 0), 2u);
    EXPECT_TRUE(o.untouched());
  }
  for (unsigned eer : {0u, 1u}) {
    SCOPED_TRACE(testing::Message() << "engine execution fails, eer " << eer);
    Faults f;
    Out o;
    f.arm(NRI_TEST_EXECUTE, 1);
    EXPECT_EQ(o.run(&m.record, r, 0, eer, 0, 0), 1u);
    EXPECT_TRUE(o.untouched());
  }
  EXPECT_EQ(probe.live(), live);  // every core released its engine instances
}

}  // namespace
