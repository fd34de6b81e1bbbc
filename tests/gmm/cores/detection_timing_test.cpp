// Detection proved by its timing. Over models whose keyword states always beat their filler
// (or never do), fed PCM, both cores and the one-arena wrapper decide on exactly the call that
// the queue rules give: the fixed front end's start gate, the seven blocks to its first row, the
// normaliser's 30 rows, the frames taken per call, the chain's minimum decision length and the
// keyword-end wait; again after every reset, and never when the filler or the impostor wins.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "KenvarSoundModel_FEx.h"
#include "RudirEredaz2Core.h"
#include "gmm/driver/engine_driver.h"
#include "gmm/driver/one_arena_wrapper.h"
#include "support/gmm_model_builder.h"

namespace {

using kvtest::ConstantScoreRecipe;

constexpr int kCalls = 260;

// `silent` zero blocks, then blocks that all hold the same loud tone mix (its period, 80
// samples, divides the block), so c0 is constant and the end-point detector stays quiet.
std::vector<i16> pcm(int silent, int blocks) {
  std::vector<i16> out(160u * static_cast<size_t>(blocks), 0);
  const double pi = 3.14159265358979323846;
  for (size_t n = 160u * static_cast<size_t>(silent); n < out.size(); ++n) {
    const double t = static_cast<double>(n % 80) / 16000.0;
    const double v =
        std::sin(2 * pi * 200 * t) + 0.5 * std::sin(2 * pi * 600 * t + 1) + 0.25 * std::sin(2 * pi * 1400 * t);
    out[n] = static_cast<i16>(std::lround(6000.0 * v));
  }
  return out;
}

// Frames in status 5 until the keyword end, per build: the peak (all frames score alike, so
// the oldest of the span is the peak, at position 0) needs `span` frames; the fixed timeout
// comes at the call after `window` frames are held, the float one at the call that holds them;
// a window of 0 ends the wait at its first frame in both.
int fixed_wait(int span, int window) { return window == 0 ? 1 : (span <= window ? span : window + 1); }
int float_wait(int span, int window) { return window == 0 ? 1 : std::min(span, window); }

// The call (from 0, the first call after a reset) on which the decision is read. The start gate
// opens on call `gate` (the float front end has none: 0); the front end's first row comes with
// the seventh block from there; the normaliser gives frames once it holds 30 rows, then every
// held row, at most `per_call` per call; the `states`-th frame fires and the call that took it
// decides, or, with a keyword-end wait, the call that takes the wait's last frame after it.
int decision_call(int gate, int per_call, int states, int wait) {
  const int first_row = gate + 6;
  int taken = 0, fired_at = -1;
  for (int call = first_row + 29; call < 100000; ++call) {
    const int held = call - first_row + 1;
    taken = std::min(taken + per_call, held);
    if (fired_at < 0 && taken >= states) {
      if (wait == 0) return call;
      fired_at = taken;
    } else if (fired_at >= 0 && taken - fired_at >= wait) {
      return call;
    }
  }
  return -1;
}

// Calls on which a caller that resets after each decision reads one: the first after `gate`
// silent calls, then one cycle from the next call on.
std::vector<int> decision_calls(int silent, int per_call, int states, int wait, bool gate) {
  std::vector<int> out;
  int at = decision_call(gate ? silent : 0, per_call, states, wait);
  while (at < kCalls) {
    out.push_back(at);
    at += 1 + decision_call(0, per_call, states, wait);
  }
  return out;
}

struct Case {
  const char* name;
  int per_call = 1;
  u16 skip = 0;
  int states = 5;
  int users = 0;
  bool keyword_end = false;
  int span = 3, window = 10;
  bool keyword_wins = true, user_wins = true;
  int silent = 0;
  bool impostor_gaussians = true;
};

ConstantScoreRecipe recipe(const Case& c) {
  ConstantScoreRecipe r;
  r.states = c.states;
  if (!c.keyword_wins) std::swap(r.keyword_score, r.filler_score);
  r.users = c.users;
  if (!c.user_wins) std::swap(r.user_gconst, r.impostor_gconst);
  r.impostor_gaussians = c.impostor_gaussians;
  // Against impostors at -32768 the user scores -30000: a difference of 2768 (Q4) whose
  // window average still fits the score's 16 bits.
  if (!c.impostor_gaussians) r.user_gconst = 60000;
  r.frames_per_call = static_cast<u16>(c.per_call);
  r.skip_rate = c.skip;
  r.keyword_end = c.keyword_end;
  r.end_span = static_cast<i16>(c.span);
  r.end_window = static_cast<u16>(c.window);
  return r;
}

bool decides(const Case& c) { return c.keyword_wins && (c.users == 0 || c.user_wins); }

const Case kCases[] = {
    {.name = "one frame per call"},
    {.name = "two frames per call", .per_call = 2},
    {.name = "three frames per call", .per_call = 3},
    {.name = "three per call, a longer chain", .per_call = 3, .states = 40},
    {.name = "two per call with frame skipping", .per_call = 2, .skip = 1},
    {.name = "three per call with frame skipping", .per_call = 3, .skip = 1, .states = 12},
    {.name = "after 17 silent calls", .silent = 17},
    {.name = "three per call after 9 silent calls", .per_call = 3, .silent = 9},
    {.name = "keyword end, peak inside the window", .keyword_end = true},
    {.name = "keyword end, three per call", .per_call = 3, .states = 6, .keyword_end = true, .span = 4},
    {.name = "keyword end, span beyond the window", .per_call = 2, .keyword_end = true, .span = 5, .window = 2},
    {.name = "keyword end with skipping", .per_call = 3, .skip = 1, .keyword_end = true, .window = 3},
    {.name = "keyword end, window 0", .per_call = 2, .keyword_end = true, .window = 0},
    {.name = "a verified pair", .users = 1},
    {.name = "a verified pair, keyword end, three per call", .per_call = 3, .users = 1, .keyword_end = true},
    {.name = "a verified pair, keyword end with window 0", .users = 1, .keyword_end = true, .window = 0},
    {.name = "two users, three per call", .per_call = 3, .users = 2},
    {.name = "impostors without Gaussians (scored -32768)", .users = 1, .impostor_gaussians = false},
    {.name = "the filler wins", .keyword_wins = false},
    {.name = "the filler wins, three per call", .per_call = 3, .keyword_wins = false},
    {.name = "the impostor wins", .users = 1, .user_wins = false},
    {.name = "the impostor wins, keyword end", .per_call = 2, .users = 1, .keyword_end = true, .user_wins = false},
};

template <typename Record>
Record core_record(std::vector<u8>& bytes, std::vector<u8>& enables, const Case& c) {
  enables.assign(16, 1);
  Record p{};
  p.gain = 256;
  p.model = bytes.data();
  p.modelSize = static_cast<u32>(bytes.size());
  p.mode = c.users > 0 ? 3 : 1;
  p.keywordEndMask = c.keyword_end ? 1 : 0;
  p.enables = enables.data();
  return p;
}

// Feeds the PCM one block per call and resets the core whenever it reports 2 (as a caller of
// the interface does); the calls on which it reported 2.
template <typename Core, typename Feed>
std::vector<int> run(Core& core, const std::vector<i16>& audio, Feed feed) {
  std::vector<int> out;
  std::vector<i16> frame(160);
  for (int call = 0; call < kCalls; ++call) {
    std::memcpy(frame.data(), audio.data() + 160 * call, 320);
    feed(frame.data());
    if (core.getEngineStatus() == 2) {
      out.push_back(call);
      core.reinitialize();
    }
  }
  return out;
}

std::string join(const std::vector<int>& v) {
  std::string s;
  for (int x : v) s += std::to_string(x) + " ";
  return s;
}

// The model classes that the cores read through refuse a state without Gaussians; the engine
// itself takes it (the wrapper's rows).
TEST(DetectionTiming, FixedCore) {
  for (const Case& c : kCases) {
    if (!c.impostor_gaussians) continue;
    std::vector<u8> bytes = kvtest::constant_score_model(recipe(c)), enables;
    const auto p = core_record<RudirEredaz2Core::_tag_InitializeParameters>(bytes, enables, c);
    const std::vector<i16> audio = pcm(c.silent, kCalls);
    const int wait = c.keyword_end ? fixed_wait(c.span, c.window) : 0;
    const std::vector<int> want =
        decides(c) ? decision_calls(c.silent, c.per_call, c.states, wait, true) : std::vector<int>{};
    RudirEredaz2Core core;
    ASSERT_EQ(core.initialize(p), 0u) << c.name;
    short* ch[1] = {nullptr};
    const std::vector<int> got = run(core, audio, [&](short* f) {
      ch[0] = f;
      core.processOneFrame(ch, 160);
    });
    EXPECT_EQ(join(got), join(want)) << c.name;
    EXPECT_GE(want.size(), decides(c) ? 2u : 0u) << c.name;  // a reset inside the run

    // Without the caller's reset: the engine resets itself when it reads a decision.
    ASSERT_EQ(core.initialize(p), 0u) << c.name;
    std::vector<int> read;
    std::vector<i16> frame(160);
    for (int call = 0; call < kCalls; ++call) {
      std::memcpy(frame.data(), audio.data() + 160 * call, 320);
      ch[0] = frame.data();
      if (core.processOneFrame(ch, 160) == 0 && core.status == 2) read.push_back(call);
    }
    EXPECT_EQ(join(read), join(want)) << c.name;
  }
}

TEST(DetectionTiming, FloatCore) {
  for (const Case& c : kCases) {
    if (!c.impostor_gaussians) continue;
    KenvarSoundModel_FEx fex;
    std::vector<u8> source = kvtest::constant_score_model(recipe(c)), enables;
    ASSERT_EQ(fex.readFrom(source.data(), static_cast<u32>(source.size())), 0u) << c.name;
    std::vector<u8> bytes(fex.getBuffer(), fex.getBuffer() + fex.getBufferSize());
    const auto p = core_record<fRudirEredaz2Core::_tag_InitializeParameters>(bytes, enables, c);
    const std::vector<i16> audio = pcm(c.silent, kCalls);
    const int wait = c.keyword_end ? float_wait(c.span, c.window) : 0;
    // No start gate: the silent blocks count as audio.
    const std::vector<int> want =
        decides(c) ? decision_calls(c.silent, c.per_call, c.states, wait, false) : std::vector<int>{};
    fRudirEredaz2Core core;
    ASSERT_EQ(core.initialize(p), 0u) << c.name;
    const std::vector<int> got = run(core, audio, [&](short* f) { core.processOneFrame(f, 160); });
    EXPECT_EQ(join(got), join(want)) << c.name;
  }
}

// The wrapper enables keyword 0's keyword end, with the model's record (all zeros: window 0,
// unless the case sets one), and holds at most two entries.
TEST(DetectionTiming, Wrapper) {
  for (const Case& c : kCases) {
    if (c.users > 1) continue;
    std::vector<u8> bytes = kvtest::constant_score_model(recipe(c));
    const std::vector<i16> audio = pcm(c.silent, kCalls);
    const int wait = c.keyword_end ? fixed_wait(c.span, c.window) : fixed_wait(0, 0);
    const std::vector<int> want =
        decides(c) ? decision_calls(c.silent, c.per_call, c.states, wait, true) : std::vector<int>{};
    u32 sizes[7] = {};
    ASSERT_EQ(RudirEredazMultiKW_gmm_get_size_req_wrapper(bytes.data(), static_cast<u32>(bytes.size()), sizes), 0u)
        << c.name;
    std::vector<u64> arena(sizes[6] / 8 + 1);
    _RudirEredazMultiKWGmmOutputType out{};
    ASSERT_EQ(RudirEredazMultiKW_gmm_init(reinterpret_cast<u8*>(arena.data()), bytes.data(),
                                          static_cast<u32>(bytes.size()), &out),
              0u)
        << c.name;
    u8 levels[2] = {};
    _RudirEredazMultiKWReportType report{};
    report.levels = levels;
    std::vector<int> got;
    std::vector<i16> frame(160);
    for (int call = 0; call < kCalls; ++call) {
      std::memcpy(frame.data(), audio.data() + 160 * call, 320);
      i16* s = frame.data();
      if (RudirEredazMultiKW_process(&out.channel, &s, 160, out.param) != 0) continue;
      u16 status = 0;
      RudirEredazMultiKW_get_result(&out.channel, &report, &status, out.param);
      if (status == 2) {
        got.push_back(call);
        EXPECT_EQ(report.keywordIndex, 0) << c.name;
      }
    }
    EXPECT_EQ(join(got), join(want)) << c.name;
  }
}

}  // namespace
