// End-point detector: warm-up, the edge filter against a double reference, the state machine on
// synthetic c0 tracks and on the front ends' c0 of tone bursts in noise, and the threshold edges.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <vector>

#include "gmm/frontend/epd.h"
#include "support/gmm_frontend_fixtures.h"

namespace {

constexpr i16 kOnset = 1250, kOffset = -2761;  // the detection cores' thresholds
constexpr float kOnsetF = 39.0625f, kOffsetF = -86.28125f;

// The edge taps, oldest value first.
const double kTaps[25] = {-774,  -2889, -5702, -8749, -11649, -14088, -15786, -16491, -15973,
                          -14048, -10624, -5794, 0,     5794,   10624,  14048,  15973,  16491,
                          15786, 14088, 11649, 8749,  5702,   2889,   774};

// Edge of the last 25 values of a track ending at index t, as a real number (fixed scale).
double edge_ref(const std::vector<double>& c0, int t) {
  double e = 0;
  for (int j = 0; j < 25; ++j) e += c0[t - 24 + j] * kTaps[j] / 65536;
  return e;
}

_EpdDataType fixed_epd() {
  _EpdDataType st{};
  EXPECT_EQ(Epd_init(&st, static_cast<u16>(kOnset), static_cast<u16>(kOffset)), 0u);
  return st;
}

_EpdDataType_f float_epd() {
  _EpdDataType_f st{};
  EXPECT_EQ(Epd_init_f(&st, kOnsetF, kOffsetF), 0u);
  return st;
}

// A word-like c0 track: a floor, a rise over 4 frames, a plateau, a fall, the floor again.
std::vector<double> word_track(int lead, int hold, int tail, double floor, double height) {
  std::vector<double> c;
  for (int i = 0; i < lead; ++i) c.push_back(floor + 40 * std::sin(i * 0.7));
  for (int i = 1; i <= 4; ++i) c.push_back(floor + height * i / 4);
  for (int i = 0; i < hold; ++i) c.push_back(floor + height + 60 * std::sin(i * 0.5));
  for (int i = 3; i >= 0; --i) c.push_back(floor + height * i / 4);
  for (int i = 0; i < tail; ++i) c.push_back(floor + 40 * std::sin(i * 0.9));
  return c;
}

TEST(EndPointDetector, WarmsUpFor24FramesAfterEveryReset) {
  _EpdDataType st = fixed_epd();
  _EpdDataType_f sf = float_epd();
  EXPECT_EQ(st.onset, kOnset);
  EXPECT_EQ(st.offset, kOffset);  // kept signed through the unsigned parameter
  for (int round = 0; round < 2; ++round) {
    for (int t = 0; t < 24; ++t) {
      u16 out = 99, outf = 99;
      EXPECT_EQ(Epd_process(&st, 100, &out), 2u);
      EXPECT_EQ(Epd_process_f(&sf, &outf, 1.0f), 2u);
      EXPECT_EQ(out, 99);
      EXPECT_EQ(outf, 99);
    }
    u16 out = 0, outf = 0;
    EXPECT_EQ(Epd_process(&st, 100, &out), 0u);
    EXPECT_EQ(Epd_process_f(&sf, &outf, 1.0f), 0u);
    EXPECT_EQ(out, 1);
    EXPECT_EQ(outf, 1);
    EXPECT_EQ(st.ringIndex, 0);
    st.state = 2;
    ASSERT_EQ(Epd_reinit(&st), 0u);
    ASSERT_EQ(Epd_reinit_f(&sf), 0u);
    EXPECT_EQ(st.state, 1);
    EXPECT_EQ(st.onset, kOnset);
  }
  u16 out = 0;
  EXPECT_EQ(Epd_process(nullptr, 0, &out), 4u);
  EXPECT_EQ(Epd_process_f(nullptr, &out, 0), 4u);
  EXPECT_EQ(Epd_init(nullptr, 0, 0), 4u);
}

TEST(EndPointDetector, EdgeFilterAgainstDouble) {
  std::vector<double> track;
  for (int i = 0; i < 60; ++i) track.push_back(std::round(8000 * std::sin(i * 0.23) + 3000 * std::cos(i * 1.7)));
  _EpdDataType st = fixed_epd();
  _EpdDataType_f sf = float_epd();
  for (int t = 0; t < 60; ++t) {
    u16 out = 0;
    Epd_process(&st, static_cast<i16>(track[t]), &out);
    Epd_process_f(&sf, &out, static_cast<float>(track[t]));
    if (t < 24) continue;
    i16 e = 0;
    float ef = 0;
    ASSERT_EQ(Epd_compute_edge(&st, &e), 0u);
    ASSERT_EQ(Epd_compute_edge_f(&sf, &ef), 0u);
    const double ref = edge_ref(track, t);
    EXPECT_NEAR(e, ref, 25) << t;          // 25 truncated terms
    EXPECT_NEAR(ef, 8 * ref, 1e-3 * (1 + std::fabs(ref))) << t;  // float taps are Q13
  }
  // A rising step gives a positive edge; a constant track gives none beyond the truncation of
  // its twelve antisymmetric term pairs.
  _EpdDataType rise = fixed_epd();
  u16 out = 0;
  for (int t = 0; t < 25; ++t) Epd_process(&rise, t < 13 ? 0 : 10000, &out);
  i16 e = 0;
  Epd_compute_edge(&rise, &e);
  EXPECT_GT(e, 1000);
  _EpdDataType flat = fixed_epd();
  for (int t = 0; t < 25; ++t) Epd_process(&flat, 5000, &out);
  Epd_compute_edge(&flat, &e);
  EXPECT_LE(e, 0);
  EXPECT_GE(e, -12);
}

TEST(EndPointDetector, WordTrackGivesOnsetOffsetHangoverAndEnd) {
  const std::vector<double> track = word_track(40, 60, 120, 3000, 9000);
  // Frames of the transitions by the rules on the double edge.
  int onset = -1, fall = -1, hang = -1;
  for (int t = 24; t < static_cast<int>(track.size()); ++t) {
    const double e = edge_ref(track, t);
    if (onset < 0 && e >= kOnset) onset = t;
    else if (onset >= 0 && fall < 0 && e <= kOffset) fall = t;
    else if (fall >= 0 && hang < 0 && e > kOffset) hang = t;
  }
  ASSERT_GT(onset, 40);
  ASSERT_GT(fall, onset);
  ASSERT_GT(hang, fall);
  const int end = hang + 50;
  ASSERT_LT(end, static_cast<int>(track.size()));

  _EpdDataType st = fixed_epd();
  _EpdDataType_f sf = float_epd();
  for (int t = 0; t < static_cast<int>(track.size()); ++t) {
    u16 out = 0, outf = 0;
    const u32 r = Epd_process(&st, static_cast<i16>(std::lround(track[t])), &out);
    // The float build sees c0 in its own scale (fixed / 256) with thresholds / 32.
    const u32 rf = Epd_process_f(&sf, &outf, static_cast<float>(track[t] / 256));
    if (t < 24) {
      ASSERT_EQ(r, 2u);
      ASSERT_EQ(rf, 2u);
      continue;
    }
    const u16 expected = t < onset ? 1 : t < fall ? 2 : t < hang ? 4 : t < end ? 5 : 3;
    ASSERT_EQ(out, expected) << "frame " << t;
    ASSERT_EQ(outf, expected) << "frame " << t;
  }
  EXPECT_EQ(st.hangover, 50);
}

TEST(EndPointDetector, ThresholdsAreInclusiveWhereTheTableSaysSo) {
  // A hangover state with a constant ring (edge 0) counts 50 frames to the end and stays there.
  _EpdDataType st = fixed_epd();
  u16 out = 0;
  for (int t = 0; t < 25; ++t) Epd_process(&st, 777, &out);
  ASSERT_EQ(out, 1);  // edge 0 below the onset: silence stays
  st.state = 5;
  st.hangover = 0;
  for (int t = 1; t <= 60; ++t) {
    Epd_process(&st, 777, &out);
    ASSERT_EQ(out, t < 50 ? 5 : 3) << t;
  }

  // In hangover an edge of exactly the onset re-enters speech; exactly the offset keeps counting.
  auto next_edge = [](_EpdDataType s, i16 c0) {
    u16 o = 0;
    s.onset = 32767;
    s.offset = -32768;
    s.state = 5;
    Epd_process(&s, c0, &o);
    i16 e = 0;
    Epd_compute_edge(&s, &e);
    return e;
  };
  _EpdDataType base = fixed_epd();
  for (int t = 0; t < 25; ++t) Epd_process(&base, static_cast<i16>(100 * t), &out);
  base.state = 5;
  base.hangover = 7;
  const i16 e = next_edge(base, 2600);
  _EpdDataType at_onset = base;
  at_onset.onset = e;
  at_onset.offset = static_cast<i16>(e - 100);
  Epd_process(&at_onset, 2600, &out);
  EXPECT_EQ(out, 2);
  _EpdDataType at_offset = base;
  at_offset.onset = static_cast<i16>(e + 100);
  at_offset.offset = e;
  Epd_process(&at_offset, 2600, &out);
  EXPECT_EQ(out, 5);
  EXPECT_EQ(at_offset.hangover, 8);
  _EpdDataType below = base;
  below.onset = static_cast<i16>(e + 100);
  below.offset = static_cast<i16>(e + 1);
  Epd_process(&below, 2600, &out);
  EXPECT_EQ(out, 4);

  // The float build: an edge below the onset by less than FLT_EPSILON (relative) reaches it;
  // one below by more does not.
  _EpdDataType_f ramp = float_epd();
  for (int t = 0; t < 25; ++t) Epd_process_f(&ramp, &out, 0.5f * t);
  _EpdDataType_f probe = ramp;
  probe.state = 3;  // held: only the edge moves
  Epd_process_f(&probe, &out, 20.0f);
  float ef = 0;
  Epd_compute_edge_f(&probe, &ef);
  ASSERT_GT(ef, 1.0f);
  for (const auto& [factor, expected] : {std::pair{1 + 0.5f * FLT_EPSILON, 2}, std::pair{1 + 4 * FLT_EPSILON, 1}}) {
    _EpdDataType_f sf = ramp;
    sf.state = 1;
    sf.onset = ef * factor;
    Epd_process_f(&sf, &out, 20.0f);
    EXPECT_EQ(out, expected) << factor;
  }
}

TEST(EndPointDetector, FrontEndsFindToneBurstsInNoise) {
  constexpr int kFrames = 400;
  const std::vector<i16> x = gmmtest::bursts(kFrames * gmmtest::kBlock, {{100 * 160, 200 * 160}}, 2500, 20);
  gmmtest::FixedFrontEnd fe(0);
  gmmtest::FloatFrontEnd fef;
  _EpdDataType st = fixed_epd();
  _EpdDataType_f sf = float_epd();
  std::vector<u16> states, states_f;
  for (int b = 0; b < kFrames; ++b) {
    i16* f = nullptr;
    float* g = nullptr;
    const u32 r = fe.push(&x[b * gmmtest::kBlock], &f);
    ASSERT_EQ(fef.push(&x[b * gmmtest::kBlock], &g), r);
    if (r != 0) continue;
    u16 out = 0, outf = 0;
    if (Epd_process(&st, f[12], &out) == 0) states.push_back(out);
    if (Epd_process_f(&sf, &outf, g[12]) == 0) states_f.push_back(outf);
  }
  // Index i of the states is c0 frame i + 24; c0 frame t spans blocks t..t+2.
  auto first = [](const std::vector<u16>& s, u16 v) {
    for (size_t i = 0; i < s.size(); ++i)
      if (s[i] == v) return static_cast<int>(i) + 24;
    return -1;
  };
  for (const auto* s : {&states, &states_f}) {
    const int speech = first(*s, 2), falling = first(*s, 4), end = first(*s, 3);
    EXPECT_GE(speech, 98);
    EXPECT_LE(speech, 98 + 14);
    EXPECT_GE(falling, 198);
    EXPECT_LE(falling, 198 + 14);
    EXPECT_GE(end, falling + 50);
    EXPECT_LE(end, falling + 80);
  }
  // The two builds' c0 scales differ (natural against base-10 logarithm), so their thresholds
  // are close, not equal, operating points.
  EXPECT_NEAR(first(states, 2), first(states_f, 2), 4);
  EXPECT_NEAR(first(states, 3), first(states_f, 3), 4);
}

}  // namespace
