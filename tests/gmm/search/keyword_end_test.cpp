// Keyword-end detection on constructed confidence sequences: the peak at its place above the
// threshold ends the wait, and the timeout ends it otherwise; both builds.
#include <gtest/gtest.h>

#include <memory>

#include "gmm/search/keyword_end.h"
#include "support/gmm_model_builder.h"

namespace {

using kvtest::Arena;
using kvtest::DecodedFEx;
using kvtest::DecodedV5;

struct EndRecord {
  i16 span;
  u8 column, peak;
  u16 delay, window;
};

// Keyword 0 carries the record; keyword 1 a window of 7 (so the buffers are at least 7 long).
std::vector<u8> model(const EndRecord& r, std::vector<i16> thresholds = {}) {
  kvtest::ModelBuilder b;
  kvtest::KeywordBuilder& k = b.keyword("hello there").keyword_end(r.span, r.column, r.peak, r.delay, r.window);
  if (!thresholds.empty()) k.thresholds(thresholds);
  b.keyword("wake up").keyword_end(3, 0, 1, 0, 7);
  return b.build();
}

// Thresholds 800 at every level, 50 at level 99.
std::vector<i16> thresholds_800() {
  std::vector<i16> t(100, 800);
  t[99] = 50;
  return t;
}

struct Fixed {
  explicit Fixed(const std::vector<u8>& bytes, u32 m = 0x3) : d(bytes), mask(m) {
    auto& v = d.view();
    EXPECT_EQ(KeywordEndDetection_get_size(&v.configuration, &v.keyword_model, &size), 0u);
    arena = std::make_unique<Arena>(size);
    init_rc = KeywordEndDetection_init(&st, &mask, &v.configuration, &v.keyword_model, arena->data());
  }
  // Feeds scores (values 100 + i) until the detector ends or fails; the call count and code.
  std::pair<int, u32> run(const std::vector<i16>& scores) {
    for (size_t i = 0; i < scores.size(); ++i) {
      const u32 rc = KeywordEndDetection_process(&st, 0, static_cast<u16>(scores[i]), static_cast<u16>(100 + i));
      if (rc != 2) return {static_cast<int>(i + 1), rc};
    }
    return {static_cast<int>(scores.size()), 2};
  }
  _KeywordEndDetectionResultType result() {
    _KeywordEndDetectionResultType r{};
    KeywordEndDetection_get_result(&st, &r);
    return r;
  }
  DecodedV5 d;
  u32 mask, size = 0, init_rc = 0;
  std::unique_ptr<Arena> arena;
  _KeywordEndDetectionDataType st{};
};

TEST(KeywordEnd, ThePeakAtItsPlaceAboveTheThresholdEndsTheWait) {
  struct Case {
    const char* name;
    EndRecord rec;
    std::vector<i16> scores;
    int calls;  // the call that ends the wait (0: none within the scores)
    i16 score;
    u16 value, offset;
  } cases[] = {
      // Span 5, peak at 2: the window 200 300 900 500 400 has its peak at its third frame.
      {"peak found", {5, 10, 2, 1, 20}, {100, 200, 300, 900, 500, 400, 300}, 6, 900, 103, 3},
      {"peak not above the threshold", {5, 10, 2, 0, 20}, {100, 200, 300, 800, 500, 400, 300}, 0, 0, 0, 0},
      {"level column 200 reads the last level", {5, 200, 2, 0, 20}, {10, 20, 30, 90, 50, 40}, 6, 90, 103, 2},
      // Two equal peaks: the older one counts, so the newer at the peak place does not.
      {"plateau keeps waiting", {3, 10, 1, 0, 20}, {900, 900, 100, 100, 100}, 0, 0, 0, 0},
      {"extra delay clamped to the window", {3, 10, 1, 9, 6}, {100, 900, 100}, 3, 900, 101, 6},
  };
  for (const Case& c : cases) {
    Fixed f(model(c.rec, thresholds_800()));
    ASSERT_EQ(f.init_rc, 0u) << c.name;
    const auto [calls, rc] = f.run(c.scores);
    if (c.calls == 0) {
      EXPECT_EQ(rc, 2u) << c.name;
      EXPECT_EQ(f.result().found, 0) << c.name;
      continue;
    }
    EXPECT_EQ(rc, 0u) << c.name;
    EXPECT_EQ(calls, c.calls) << c.name;
    const _KeywordEndDetectionResultType r = f.result();
    EXPECT_EQ(r.found, 1) << c.name;
    EXPECT_EQ(static_cast<i16>(r.score), c.score) << c.name;
    EXPECT_EQ(r.value, c.value) << c.name;
    EXPECT_EQ(r.offset, c.offset) << c.name;
    EXPECT_TRUE(f.arena->guard_intact());
  }
}

TEST(KeywordEnd, TheWaitEndsAtTheWindow) {
  // Window 4: four frames are buffered, the fifth call ends the wait with the first frame.
  Fixed f(model({3, 10, 1, 0, 4}, thresholds_800()));
  EXPECT_EQ(f.size, 2 * ((2 * 7 + 7) & ~7u));
  const auto [calls, rc] = f.run({100, 200, 300, 400, 500, 600});
  EXPECT_EQ(rc, 0u);
  EXPECT_EQ(calls, 5);
  _KeywordEndDetectionResultType r = f.result();
  EXPECT_EQ(r.found, 1);
  EXPECT_EQ(r.score, 100);
  EXPECT_EQ(r.value, 100 + 4);  // the first value plus the window
  EXPECT_EQ(r.offset, 0);
  EXPECT_EQ(f.st.fill, 4);

  // A span longer than the window: the timeout comes first.
  Fixed g(model({9, 10, 1, 0, 3}, thresholds_800()));
  const auto [calls2, rc2] = g.run({100, 900, 100, 100, 100});
  EXPECT_EQ(rc2, 0u);
  EXPECT_EQ(calls2, 4);

  // Window 0: the first call ends the wait on its own frame (as if buffered first), so the
  // keyword's length reaches verification; nothing is written to the buffers.
  Fixed z(model({3, 10, 1, 0, 0}, thresholds_800()));
  EXPECT_EQ(KeywordEndDetection_process(&z.st, 0, 777, 55), 0u);
  r = z.result();
  EXPECT_EQ(r.found, 1);
  EXPECT_EQ(r.score, 777);
  EXPECT_EQ(r.value, 55);
  EXPECT_EQ(r.offset, 0);
  EXPECT_EQ(z.st.fill, 0);

  // After a reset the next wait starts empty.
  ASSERT_EQ(KeywordEndDetection_reinit(&f.st), 0u);
  EXPECT_EQ(f.st.fill, 0);
  EXPECT_EQ(f.result().found, 0);
}

TEST(KeywordEnd, KeywordsOutsideTheMaskOrTheModel) {
  Fixed f(model({3, 10, 1, 0, 5}), 0x1);
  EXPECT_EQ(KeywordEndDetection_process(&f.st, 1, 100, 1), 1u);            // bit clear
  EXPECT_EQ(KeywordEndDetection_process(&f.st, 0xFFFFFFFFu, 100, 1), 1u);  // negative
  Fixed all(model({3, 10, 1, 0, 5}), 0xFFFFFFFFu);
  EXPECT_EQ(KeywordEndDetection_process(&all.st, 2, 100, 1), 1u);   // no keyword 2
  EXPECT_EQ(KeywordEndDetection_process(&all.st, 32, 100, 1), 1u);  // bit 0, but no keyword 32
  EXPECT_EQ(all.st.fill, 0);
  EXPECT_NE(KeywordEndDetection_isEnabled(&f.st, 0), 0u);
  EXPECT_EQ(KeywordEndDetection_isEnabled(&f.st, 1), 0u);
  EXPECT_NE(KeywordEndDetection_isEnabled(&f.st, 32), 0u);  // bit k mod 32
  EXPECT_EQ(KeywordEndDetection_isEnabled(&f.st, -1), 0u);
}

TEST(KeywordEnd, TheFrameCounterStopsAt65535) {
  Fixed f(model({-1, 10, 1, 0, 65535}));  // span 65535 (stored as -1)
  for (u32 i = 0; i < 65534; ++i) ASSERT_EQ(KeywordEndDetection_process(&f.st, 0, 1, 1), 2u);
  EXPECT_EQ(KeywordEndDetection_process(&f.st, 0, 1, 1), 7u);
  EXPECT_EQ(KeywordEndDetection_process(&f.st, 0, 1, 1), 0u);  // then the window is reached
  EXPECT_EQ(f.st.fill, 65535);
  EXPECT_TRUE(f.arena->guard_intact());
}

// ---- Float build -------------------------------------------------------------------------

struct Float {
  explicit Float(const std::vector<u8>& bytes, u32 m = 0x3) : d(bytes), mask(m) {
    auto& v = d.view();
    EXPECT_EQ(KeywordEndDetection_get_size_f(&v.configuration, &v.keyword_model, &size), 0u);
    arena = std::make_unique<Arena>(size);
    init_rc = KeywordEndDetection_init_f(&st, &mask, &v.configuration, &v.keyword_model, arena->data());
  }
  std::pair<int, u32> run(const std::vector<float>& scores) {
    for (size_t i = 0; i < scores.size(); ++i) {
      const u32 rc = KeywordEndDetection_process_f(&st, 0, static_cast<u16>(100 + i), scores[i]);
      if (rc != 2) return {static_cast<int>(i + 1), rc};
    }
    return {static_cast<int>(scores.size()), 2};
  }
  _KeywordEndDetectionResultType_f result() {
    _KeywordEndDetectionResultType_f r{};
    KeywordEndDetection_get_result_f(&st, &r);
    return r;
  }
  DecodedFEx d;
  u32 mask, size = 0, init_rc = 0;
  std::unique_ptr<Arena> arena;
  _KeywordEndDetectionDataType_f st{};
};

TEST(KeywordEnd, FloatPeakTimeoutAndABoundedBuffer) {
  // Thresholds 800 / 32768 at every level.
  Float f(model({5, 10, 2, 1, 20}, thresholds_800()));
  ASSERT_EQ(f.init_rc, 0u);
  EXPECT_EQ(f.size, ((4 * 20 + 7) & ~7u) + ((2 * 20 + 7) & ~7u));
  const float t = 800.0f / 32768.0f;
  auto [calls, rc] = f.run({0.1f * t, 0.2f * t, 0.3f * t, 2 * t, 0.5f * t, 0.4f * t});
  EXPECT_EQ(rc, 0u);
  EXPECT_EQ(calls, 6);
  _KeywordEndDetectionResultType_f r = f.result();
  EXPECT_EQ(r.found, 1);
  EXPECT_EQ(r.score, 2 * t);
  EXPECT_EQ(r.value, 103);
  EXPECT_EQ(r.offset, 3);

  // A peak equal to the threshold (within the tolerance) is no end; the window ends the wait
  // at the call that fills it, with the first frame and offset -1.
  Float g(model({3, 10, 1, 0, 4}, thresholds_800()));
  std::tie(calls, rc) = g.run({0.1f * t, t, 0.1f * t, 0.2f * t, 0.3f * t});
  EXPECT_EQ(rc, 0u);
  EXPECT_EQ(calls, 4);
  r = g.result();
  EXPECT_EQ(r.score, 0.1f * t);
  EXPECT_EQ(r.value, 100);
  EXPECT_EQ(r.offset, -1);
  EXPECT_EQ(g.st.fill, 4);
  // A new wait without a reset: the buffer is full, the wait ends without writing.
  EXPECT_EQ(KeywordEndDetection_process_f(&g.st, 0, 9, 5.0f), 0u);
  EXPECT_EQ(g.st.fill, 4);
  EXPECT_EQ(g.result().offset, -1);
  ASSERT_EQ(KeywordEndDetection_reinit_f(&g.st), 0u);
  EXPECT_EQ(g.st.fill, 0);
  EXPECT_EQ(g.st.frames_buffered, 0);
  EXPECT_TRUE(g.arena->guard_intact());

  // Window 0: the frame is taken as the first buffered one (without writing the buffers).
  Float z(model({3, 10, 1, 0, 0}));
  EXPECT_EQ(KeywordEndDetection_process_f(&z.st, 0, 55, 3.0f), 0u);
  r = z.result();
  EXPECT_EQ(r.found, 1);
  EXPECT_EQ(r.score, 3.0f);
  EXPECT_EQ(r.value, 55);
  EXPECT_EQ(r.offset, -1);
  EXPECT_EQ(z.st.fill, 0);

  EXPECT_EQ(KeywordEndDetection_process_f(&z.st, 1, 55, 3.0f), 2u);  // keyword 1, window 7
  Float off(model({3, 10, 1, 0, 5}), 0x2);
  EXPECT_EQ(KeywordEndDetection_process_f(&off.st, 0, 1, 1.0f), 1u);
  EXPECT_EQ(KeywordEndDetection_isEnabled_f(&off.st, 0), 0u);
  EXPECT_NE(KeywordEndDetection_isEnabled_f(&off.st, 1), 0u);
}

TEST(KeywordEnd, NullArguments) {
  DecodedV5 d(model({3, 10, 1, 0, 5}));
  auto& v = d.view();
  u32 size = 1, mask = 1;
  EXPECT_EQ(KeywordEndDetection_get_size(nullptr, &v.keyword_model, &size), 4u);
  EXPECT_EQ(size, 0u);
  _KeywordEndDetectionDataType st{};
  EXPECT_EQ(KeywordEndDetection_init(&st, nullptr, &v.configuration, &v.keyword_model, nullptr), 1u);
  EXPECT_EQ(KeywordEndDetection_init(&st, &mask, &v.configuration, &v.keyword_model, nullptr), 1u);
}

}  // namespace
