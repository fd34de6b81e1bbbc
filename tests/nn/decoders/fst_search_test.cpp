// FST token passing against an exhaustive path search, the detection machine's timing on
// constructed keyword transducers, recombination, pruning at a full pool, the restart token,
// epsilon loops, cycles and lattices (against the exhaustive search too), and the full path and
// frame-mark areas.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "nn/decoders/fst.h"
#include "support/fst_image_writer.h"
#include "support/nn_log_capture.h"

namespace {

using kvtest::FstImageWriter;
using kvtest::FstLoaded;

constexpr float kBlankOff = -1e6f;  // a blank class score that the beam always removes

struct RefArc {
  i32 from;
  u32 in, out;
  float weight;
  i32 to;
};

struct RefFst {
  i32 states = 0;
  i32 classes = 0;
  std::vector<RefArc> arcs;
  std::vector<i32> finals;
  bool is_final(i32 s) const { return std::find(finals.begin(), finals.end(), s) != finals.end(); }
};

// One path through the transducer: where it is, the label it last consumed, its score and its
// outputs (labels 1 and 2 as base-3 digits, so every sequence has its own code).
struct Hyp {
  i32 state;
  u32 last;
  float score;
  u64 outs;
};

u64 with_output(u64 outs, u32 label) { return label == 0 ? outs : outs * 3 + label; }

std::vector<u32> decode_outputs(u64 outs) {
  std::vector<u32> v;
  for (; outs != 0; outs /= 3) v.insert(v.begin(), static_cast<u32>(outs % 3));
  return v;
}

// Every way to consume one frame from `h`: a labelled arc, reached through any chain of epsilon
// arcs first, or staying on the last label. Blank moves are left out (their score is far below
// any beam). Scores add in path order: the class score, then the arc weight.
void extend(const RefFst& g, const Hyp& h, i32 state, float score, u64 outs, bool self, const float* sc,
            std::vector<Hyp>& out) {
  for (const RefArc& a : g.arcs) {
    if (a.from != state) continue;
    const u64 o = with_output(outs, a.out);
    if (a.in >= 2) {
      float s = score + sc[a.in - 1];
      s += a.weight;
      out.push_back({a.to, a.in, s, o});
    } else if (a.in == 0) {
      extend(g, h, a.to, score + a.weight, o, false, sc, out);
    }
  }
  if (self && h.last >= 2) out.push_back({state, h.last, score + sc[h.last - 1], outs});
}

struct RefFrame {
  float best = FST_NO_SCORE_V2P1;  // best length-normalised final score
  u64 outs = 0;
  bool unique = true;  // no other final path within a hair of the best
};

// All paths over the frames, no pruning and no recombination.
std::vector<RefFrame> exhaustive(const RefFst& g, const std::vector<std::vector<float>>& frames) {
  std::vector<Hyp> hyps = {{0, 1, 0.0f, 0}};
  std::vector<RefFrame> result;
  for (size_t t = 0; t < frames.size(); ++t) {
    std::vector<Hyp> next;
    for (const Hyp& h : hyps) extend(g, h, h.state, h.score, h.outs, true, frames[t].data(), next);
    hyps.swap(next);
    RefFrame r;
    const float len = static_cast<float>(t + 1);
    for (const Hyp& h : hyps) {
      if (!g.is_final(h.state)) continue;
      const float s = h.score / len;
      if (s > r.best + 1e-4f) {
        r.unique = true;
        r.best = s;
        r.outs = h.outs;
      } else if (s > r.best - 1e-4f && h.outs != r.outs) {
        r.unique = false;
        if (s > r.best) r.best = s;
      }
    }
    result.push_back(r);
  }
  return result;
}

// A random transducer in which every state is entered on one label only (so recombined tokens
// share their future), epsilon arcs run forward into non-final states, and state 0 starts.
RefFst random_fst(std::mt19937& rng, i32 states, i32 classes) {
  RefFst g;
  g.states = states;
  g.classes = classes;
  std::uniform_int_distribution<i32> label(2, classes), target(1, states - 1), count(1, 3), word(0, 3);
  std::uniform_real_distribution<float> weight(-1.0f, 0.0f), coin(0.0f, 1.0f);
  std::vector<u32> entry(static_cast<size_t>(states), 0);
  for (i32 s = 1; s < states; ++s) entry[s] = static_cast<u32>(label(rng));
  const i32 finals = 1 + static_cast<i32>(coin(rng) < 0.5f);
  while (static_cast<i32>(g.finals.size()) < finals) {
    const i32 f = target(rng);
    if (!g.is_final(f)) g.finals.push_back(f);
  }
  for (i32 s = 0; s < states; ++s) {
    for (i32 k = count(rng); k > 0; --k) {
      const i32 t = target(rng);
      g.arcs.push_back({s, entry[t], static_cast<u32>(std::max(0, word(rng) - 1)), weight(rng), t});
    }
    if (coin(rng) < 0.3f && s + 1 < states) {
      const i32 t = std::uniform_int_distribution<i32>(s + 1, states - 1)(rng);
      if (!g.is_final(t)) g.arcs.push_back({s, 0, static_cast<u32>(word(rng) % 3), weight(rng), t});
    }
  }
  return g;
}

FstImageWriter writer_for(const RefFst& g) {
  FstImageWriter w(g.classes);
  w.setOutputSymbols({{"<eps>", "lights", "on"}});
  for (const RefArc& a : g.arcs) w.addArc(a.from, a.in, a.out, a.weight, static_cast<u32>(a.to));
  for (i32 f : g.finals) w.addFinal(f);
  w.setStateCount(g.states);
  auto& s = w.settings();
  s.beam = 1e4f;
  s.token_capacity = 32;
  s.hash_mask = 7;
  s.path_capacity = 4096;
  s.detection_threshold = 1e30f;
  return w;
}

std::vector<std::vector<float>> random_frames(std::mt19937& rng, i32 n, i32 classes) {
  std::uniform_real_distribution<float> score(-3.0f, 0.0f);
  std::vector<std::vector<float>> frames(static_cast<size_t>(n), std::vector<float>(static_cast<size_t>(classes)));
  for (auto& f : frames) {
    for (float& v : f) v = score(rng);
    f[0] = kBlankOff;
  }
  return frames;
}

// The output labels of the best final token of the last step (first among equals), in time order.
std::vector<u32> best_final_path(Fst_V2P1* f) {
  i32 best = -1;
  float top = FST_NO_SCORE_V2P1;
  for (i32 i = 0; i < f->num_tokens; ++i) {
    const FstToken_V2P1& t = f->next_pool[i];
    if (t.length > 0 && fst_is_final_state_v2p1(f, t.state) && t.score / static_cast<float>(t.length) > top) {
      top = t.score / static_cast<float>(t.length);
      best = t.path_index;
    }
  }
  std::vector<u32> outs;
  if (best < 1) return outs;
  build_recognition_result_v2p1(f, best);
  for (i32 i = 0; i < f->result_length; ++i) outs.push_back(static_cast<u32>(f->result_labels[i]));
  return outs;
}

TEST(FstSearch, TokenPassingFindsTheBestPathOfAnExhaustiveSearch) {
  std::mt19937 rng(20240611);
  i32 compared_paths = 0;
  for (int trial = 0; trial < 40; ++trial) {
    SCOPED_TRACE(trial);
    const RefFst g = random_fst(rng, 6, 4);
    const auto frames = random_frames(rng, 7, 4);
    const std::vector<RefFrame> ref = exhaustive(g, frames);
    FstLoaded f(writer_for(g).write());
    ASSERT_NE(f.fst(), nullptr);
    fst_init_v2p1(f.fst());
    for (size_t t = 0; t < frames.size(); ++t) {
      ASSERT_EQ(fst_forward_score_v2p1(f.fst(), frames[t].data()), 0);
      const float want = ref[t].best;
      EXPECT_NEAR(f->best_final_score, want, 1e-5f * std::max(1.0f, std::fabs(want))) << "frame " << t;
      EXPECT_EQ(f->frame, static_cast<i32>(t + 1));
    }
    if (ref.back().unique && ref.back().best > FST_NO_SCORE_V2P1) {
      EXPECT_EQ(best_final_path(f.fst()), decode_outputs(ref.back().outs));
      ++compared_paths;
    }
  }
  EXPECT_GT(compared_paths, 20);
}

TEST(FstSearch, DetectionFrameFollowsTheExhaustiveScores) {
  std::mt19937 rng(77);
  i32 detected = 0;
  for (int trial = 0; trial < 40; ++trial) {
    SCOPED_TRACE(trial);
    const RefFst g = random_fst(rng, 6, 4);
    const auto frames = random_frames(rng, 8, 4);
    const std::vector<RefFrame> ref = exhaustive(g, frames);
    // Threshold between the scores of two frames; hold 0: the decision waits for the end time.
    const float thr = ref[3].best - 1e-3f;
    i32 above = -1, ends = -1;
    for (i32 t = 0; t < 8 && ends < 0; ++t) {
      if (above < 0) {
        if (ref[t].best > thr) above = t;
      } else if (t * 20 > 80 && ref[t].best > thr) {
        ends = t;
      }
    }
    FstImageWriter w = writer_for(g);
    w.settings().detection_threshold = thr;
    w.settings().end_time_limit = 80;
    FstLoaded f(w.write());
    ASSERT_NE(f.fst(), nullptr);
    fst_init_v2p1(f.fst());
    i32 t = 0;
    while (t < 8 && fst_forward_score_v2p1(f.fst(), frames[t].data()) == 0) ++t;
    if (ends >= 0) {
      ++detected;
      EXPECT_EQ(f->detection_state, FST_STATE_DETECTED);
      EXPECT_EQ(f->detection_frame, ends);
      EXPECT_EQ(f->ended, 1);
      EXPECT_EQ(t, ends + 1);
      EXPECT_EQ(f->result_length, 0);  // hold 0 builds no result
    } else {
      EXPECT_EQ(f->detection_state, above >= 0 ? FST_STATE_ABOVE_THRESHOLD : FST_STATE_SEARCHING);
    }
  }
  EXPECT_GT(detected, 5);
}

// Four classes: 0 blank, 1 "go" (label 2), 2 filler (label 3), 3 "home" (label 4).
// 0 -(filler)-> 0, 0 -(go : go)-> 1, 0 -(home : home)-> 2; 1 and 2 final.
FstImageWriter keyword_writer() {
  FstImageWriter w(4);
  w.setOutputSymbols({{"<eps>", "go", "home"}});
  w.addArc(0, 3, 0, 0.0f, 0);
  w.addArc(0, 2, 1, 0.0f, 1);
  w.addArc(0, 4, 2, 0.0f, 2);
  w.addFinal(1);
  w.addFinal(2);
  w.settings().beam = 1e4f;
  return w;
}

// Frames where the filler scores `filler`, "go" scores `go` inside [go_from, go_to] and -100
// outside, "home" `home` inside [home_from, home_to] and -100 outside.
struct Scores {
  float filler = 0.0f;
  float go = 0.0f;
  i32 go_from = 5, go_to = 20;
  float home = 0.0f;
  i32 home_from = 1000, home_to = 0;
  std::vector<float> at(i32 t) const {
    return {kBlankOff, t >= go_from && t <= go_to ? go : -100.0f, filler,
            t >= home_from && t <= home_to ? home : -100.0f};
  }
};

struct Trace {
  i32 ended_at = -1;  // frame whose step reached state 4
  std::vector<float> finals;
  std::vector<i32> states;
};

Trace run(Fst_V2P1* f, const Scores& sc, i32 frames) {
  Trace r;
  for (i32 t = 0; t < frames; ++t) {
    const std::vector<float> s = sc.at(t);
    if (fst_forward_score_v2p1(f, s.data()) != 0) break;
    r.finals.push_back(f->best_final_score);
    r.states.push_back(f->detection_state);
    if (f->detection_state == FST_STATE_DETECTED && r.ended_at < 0) r.ended_at = t;
  }
  return r;
}

TEST(FstDetection, HoldZeroEndsAfterTheEndTimeWithoutAResult) {
  FstImageWriter w = keyword_writer();
  w.settings().detection_threshold = -1.0f;
  w.settings().end_time_limit = 200;
  FstLoaded f(w.write());
  ASSERT_NE(f.fst(), nullptr);
  fst_init_v2p1(f.fst());
  const Trace r = run(f.fst(), Scores{}, 30);
  EXPECT_EQ(r.states[4], FST_STATE_SEARCHING);
  EXPECT_EQ(r.states[5], FST_STATE_ABOVE_THRESHOLD);
  EXPECT_EQ(r.ended_at, 11);  // the first frame whose start passes 200 ms, still above the threshold
  EXPECT_EQ(f->detection_frame, 11);
  EXPECT_EQ(f->ended, 1);
  EXPECT_EQ(f->result_length, 0);
  EXPECT_STREQ(fst_build_result_in_json_v2p1(f.fst()), "");
  EXPECT_EQ(r.finals.size(), 12u);  // nothing decoded once it ended
  const std::vector<float> s = Scores{}.at(12);
  EXPECT_EQ(fst_forward_score_v2p1(f.fst(), s.data()), 1);
}

TEST(FstDetection, HoldFramesEndOnTheSamePathAndBuildTheResult) {
  struct Case {
    const char* name;
    Scores scores;
    float threshold;
    u32 end_time;
    i32 detection_frame, ended_at;
    const char* text;
  };
  Scores low;  // a detection score of -2: the hold gives way to the end time
  low.filler = -2.0f;
  low.go = -2.0f;
  low.go_to = 40;
  Scores other;  // "home" overtakes within the hold
  other.home = 1.0f;
  other.home_from = 7;
  other.home_to = 12;
  const Case cases[] = {
      {"score above -1.3: hold 3", Scores{}, -1.0f, 10000, 5, 9, "go"},
      {"score -2: end time 200", low, -5.0f, 200, 5, 16, "go"},
      {"a better path within the hold", other, -1.0f, 10000, 7, 11, "home"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FstImageWriter w = keyword_writer();
    w.settings().detection_threshold = c.threshold;
    w.settings().end_time_limit = c.end_time;
    w.settings().hold_frames = 3;
    FstLoaded f(w.write());
    ASSERT_NE(f.fst(), nullptr);
    fst_init_v2p1(f.fst());
    const Trace r = run(f.fst(), c.scores, 40);
    EXPECT_EQ(r.ended_at, c.ended_at);
    EXPECT_EQ(f->detection_frame, c.detection_frame);
    EXPECT_EQ(f->detection_score, f->peak_score);
    EXPECT_EQ(f->result_length, 1);
    EXPECT_STREQ(fst_build_result_in_json_v2p1(f.fst()), c.text);
  }
}

TEST(FstDetection, ResetStartsTheSameUtteranceAgain) {
  FstImageWriter w = keyword_writer();
  w.settings().detection_threshold = -1.0f;
  w.settings().hold_frames = 3;
  w.settings().end_time_limit = 10000;
  FstLoaded f(w.write());
  ASSERT_NE(f.fst(), nullptr);
  fst_init_v2p1(f.fst());
  const Trace first = run(f.fst(), Scores{}, 30);
  ASSERT_EQ(first.ended_at, 9);
  // The "go" word was first reached in frame 0: its path record exists from frame 1 on.
  EXPECT_EQ(f->result_frames[0], 1);
  fst_init_v2p1(f.fst());
  EXPECT_EQ(f->detection_state, FST_STATE_SEARCHING);
  EXPECT_EQ(f->frame, 0);
  EXPECT_EQ(f->num_paths, 1);
  EXPECT_EQ(f->detected_path, -1);
  const Trace second = run(f.fst(), Scores{}, 30);
  EXPECT_EQ(second.ended_at, first.ended_at);
  EXPECT_EQ(second.finals, first.finals);
  EXPECT_STREQ(fst_build_result_in_json_v2p1(f.fst()), "go");
}

TEST(FstDetection, ZeroLengthFinalTokensNeverDetect) {
  for (float weight : {5.0f, 0.0f, -5.0f}) {
    SCOPED_TRACE(weight);
    // An epsilon arc straight into the final state: a token that consumed no frame.
    FstImageWriter w(2);
    w.setOutputSymbols({{"<eps>", "go"}});
    w.addArc(0, 0, 1, weight, 1);
    w.addFinal(1);
    w.settings().detection_threshold = -1e9f;
    FstLoaded f(w.write());
    ASSERT_NE(f.fst(), nullptr);
    fst_init_v2p1(f.fst());
    const float s[2] = {-1.0f, -1.0f};
    for (int t = 0; t < 3; ++t) ASSERT_EQ(fst_forward_score_v2p1(f.fst(), s), 0);
    EXPECT_EQ(f->detection_state, FST_STATE_SEARCHING);
    EXPECT_EQ(f->best_final_score, FST_NO_SCORE_V2P1);
  }
}

TEST(FstSearch, RecombinationKeepsTheBetterPath) {
  for (float a_weight : {-1.0f, -0.25f}) {
    // 0 -(c1 : a)-> 1, 0 -(c1 : b)-> 2, both -(c2)-> 3 (final): the two paths meet in state 3.
    FstImageWriter w(3);
    w.setOutputSymbols({{"<eps>", "a", "b"}});
    w.addArc(0, 2, 1, a_weight, 1);
    w.addArc(0, 2, 2, -0.5f, 2);
    w.addArc(1, 3, 0, 0.0f, 3);
    w.addArc(2, 3, 0, 0.0f, 3);
    w.addFinal(3);
    w.setPriors({0.0f, 0.5f, 0.25f});
    FstLoaded f(w.write());
    ASSERT_NE(f.fst(), nullptr);
    fst_init_v2p1(f.fst());
    const float s0[3] = {kBlankOff, -0.1f, -3.0f};
    const float s1[3] = {kBlankOff, -3.0f, -0.2f};
    fst_forward_score_v2p1(f.fst(), s0);
    // The prior-adjusted score adds the class prior back.
    ASSERT_EQ(f->num_tokens, 2);
    EXPECT_FLOAT_EQ(f->next_pool[0].prior_score, -0.1f + 0.5f);
    fst_forward_score_v2p1(f.fst(), s1);
    i32 at3 = 0;
    for (i32 i = 0; i < f->num_tokens; ++i) at3 += f->next_pool[i].state == 3;
    EXPECT_EQ(at3, 1);
    const std::vector<u32> want = {a_weight > -0.5f ? 1u : 2u};
    EXPECT_EQ(best_final_path(f.fst()), want);
    EXPECT_FLOAT_EQ(f->best_final_score, (-0.1f + std::max(a_weight, -0.5f) - 0.2f) / 2.0f);
  }
}

// A keyword path among many filler states, with a token pool of `tokens`.
FstImageWriter crowded_writer(i32 tokens, float beam) {
  FstImageWriter w(4);
  w.setOutputSymbols({{"<eps>", "go"}});
  for (i32 k = 1; k <= 30; ++k) {
    w.addArc(0, 3, 0, -0.01f * static_cast<float>(k), static_cast<u32>(k));
    w.addArc(k, 3, 0, -0.02f, static_cast<u32>(k % 30 + 1));
  }
  w.addArc(0, 3, 0, 0.0f, 0);
  w.addArc(0, 2, 1, 0.0f, 31);
  w.addFinal(31);
  auto& s = w.settings();
  s.token_capacity = tokens;
  s.hash_mask = 7;
  s.beam = beam;
  s.detection_threshold = -1.0f;
  s.hold_frames = 2;
  s.end_time_limit = 10000;
  return w;
}

TEST(FstSearch, AFullPoolPrunesButKeepsTheBestPath) {
  FstLoaded f(crowded_writer(8, 1e4f).write());
  ASSERT_NE(f.fst(), nullptr);
  fst_init_v2p1(f.fst());
  Scores sc;
  sc.filler = -0.5f;
  sc.go = -0.1f;
  sc.go_from = 3;
  i32 t = 0;
  for (; t < 30; ++t) {
    const std::vector<float> s = sc.at(t);
    if (fst_forward_score_v2p1(f.fst(), s.data()) != 0) break;
    EXPECT_LT(f->num_tokens, 8);
  }
  EXPECT_EQ(f->detection_state, FST_STATE_DETECTED);
  EXPECT_LT(f->beam, 1e4f);  // tightened by the full pool
  EXPECT_STREQ(fst_build_result_in_json_v2p1(f.fst()), "go");
}

TEST(FstSearch, PoolPruningEndsWhenTheThresholdCannotMove) {
  for (float beam : {0.0f, -1.0f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                     1e-30f}) {
    SCOPED_TRACE(beam);
    FstLoaded f(crowded_writer(4, beam).write());
    ASSERT_NE(f.fst(), nullptr);
    fst_init_v2p1(f.fst());
    f->threshold = -1e9f;  // let the first frame fill the pool
    Scores sc;
    for (i32 t = 0; t < 12; ++t) {
      std::vector<float> s = sc.at(t);
      if (t == 6) s.assign(4, std::numeric_limits<float>::quiet_NaN());
      if (fst_forward_score_v2p1(f.fst(), s.data()) != 0) break;
      EXPECT_LT(f->num_tokens, 4);
      EXPECT_GE(f->num_tokens, 0);
    }
  }
}

TEST(FstSearch, RestartTokensLetAKeywordStartLater) {
  for (i32 restart : {0, 1}) {
    SCOPED_TRACE(restart);
    FstImageWriter w(4);
    w.setOutputSymbols({{"<eps>", "go"}});
    w.addArc(0, 2, 1, 0.0f, 1);
    w.addFinal(1);
    w.settings().beam = 1e4f;
    w.settings().restart_token = restart;
    w.settings().restart_factor = 0;
    w.settings().detection_threshold = -1.0f;
    w.settings().end_time_limit = 1000000;
    w.settings().hold_frames = 50;
    FstLoaded f(w.write());
    ASSERT_NE(f.fst(), nullptr);
    fst_init_v2p1(f.fst());
    run(f.fst(), Scores{}, 6);
    if (restart) {
      EXPECT_EQ(f->detection_state, FST_STATE_ABOVE_THRESHOLD);
      EXPECT_EQ(f->detection_frame, 5);
      EXPECT_EQ(f->detection_start, 4);  // the restart token of frame 4 entered the word in frame 5
    } else {
      EXPECT_EQ(f->detection_state, FST_STATE_SEARCHING);
    }
  }
}

TEST(FstSearch, EpsilonLoopsAndLatticesStayBounded) {
  // 0 -eps-> 1 -eps-> 2 -eps-> 1 (a loop), and a lattice of 24 levels with two epsilon arcs per
  // level (2^24 paths), ending in a labelled arc into the final state.
  FstImageWriter w(3);
  w.setOutputSymbols({{"<eps>", "up"}});
  w.addArc(0, 0, 0, 0.0f, 1);
  w.addArc(1, 0, 0, 0.0f, 2);
  w.addArc(2, 0, 0, 0.0f, 1);
  w.addArc(2, 0, 0, 0.0f, 3);
  const i32 levels = 24;
  for (i32 k = 0; k < levels; ++k) {
    w.addArc(3 + k, 0, 0, 0.0f, static_cast<u32>(4 + k));
    w.addArc(3 + k, 0, 0, -0.001f, static_cast<u32>(4 + k));
  }
  w.addArc(3 + levels, 2, 1, 0.0f, static_cast<u32>(4 + levels));
  w.addFinal(4 + levels);
  w.settings().beam = 1e4f;
  FstLoaded f(w.write());
  ASSERT_NE(f.fst(), nullptr);
  fst_init_v2p1(f.fst());
  const float s[3] = {kBlankOff, -0.5f, -0.5f};
  for (int t = 0; t < 4; ++t) {
    ASSERT_EQ(fst_forward_score_v2p1(f.fst(), s), 0);
    // The zero-weight path through the lattice into the final state, then its self-loop.
    EXPECT_FLOAT_EQ(f->best_final_score, -0.5f) << t;
  }
  EXPECT_LT(f->num_tokens, f->token_capacity);
}

// 0 -(c1)-> 1; `paths` epsilon paths 1 -> 2 + k -> m, the better the later; m has `arcs` arcs (c2)
// into the final state m + 1, each with its own weight and word.
RefFst meeting_paths(i32 paths, i32 arcs) {
  RefFst g;
  g.classes = 3;
  const i32 m = 2 + paths;
  g.states = m + 2;
  g.finals = {m + 1};
  g.arcs.push_back({0, 2, 0, 0.0f, 1});
  for (i32 k = 0; k < paths; ++k) {
    g.arcs.push_back({1, 0, static_cast<u32>(k % 3), -0.25f * static_cast<float>(paths - k), 2 + k});
    g.arcs.push_back({2 + k, 0, 0, -0.125f, m});
  }
  for (i32 k = 0; k < arcs; ++k)
    g.arcs.push_back({m, 3, static_cast<u32>(1 + k % 2), -0.03125f * static_cast<float>(k + 1), m + 1});
  return g;
}

// 0 -(c1)-> 1, then `levels` diamonds of epsilon arcs (two ways round and one across, weights from
// `rng`), then c2 into the final state: 3^levels paths.
RefFst diamonds(std::mt19937& rng, i32 levels) {
  std::uniform_real_distribution<float> w(-1.0f, 0.0f);
  RefFst g;
  g.classes = 3;
  g.arcs.push_back({0, 2, 0, 0.0f, 1});
  i32 at = 1, next = 2;
  for (i32 k = 0; k < levels; ++k) {
    const i32 a = next++, b = next++, join = next++;
    g.arcs.push_back({at, 0, 0, w(rng), a});
    g.arcs.push_back({at, 0, 1, w(rng), b});
    g.arcs.push_back({a, 0, 0, w(rng), join});
    g.arcs.push_back({b, 0, 2, w(rng), join});
    g.arcs.push_back({at, 0, 0, w(rng), join});
    at = join;
  }
  g.arcs.push_back({at, 3, 1, 0.0f, next});
  g.finals = {next};
  g.states = next + 1;
  return g;
}

TEST(FstSearch, EpsilonLatticesKeepTheBestOfAllTheirPaths) {
  std::mt19937 rng(5);
  struct Lattice {
    const char* name;
    RefFst g;
  };
  const Lattice lattices[] = {
      {"ten epsilon paths meet on a state with 20 arcs", meeting_paths(10, 20)},
      {"forty paths meet on a state with 3 arcs", meeting_paths(40, 3)},
      {"3 diamonds", diamonds(rng, 3)},
      {"9 diamonds", diamonds(rng, 9)},
  };
  const std::vector<std::vector<float>> frames = {
      {kBlankOff, -0.5f, -2.0f}, {kBlankOff, -3.0f, -0.25f}, {kBlankOff, -1.0f, -0.5f}};
  for (const Lattice& l : lattices) {
    SCOPED_TRACE(l.name);
    const std::vector<RefFrame> ref = exhaustive(l.g, frames);
    FstLoaded f(writer_for(l.g).write());
    ASSERT_NE(f.fst(), nullptr);
    fst_init_v2p1(f.fst());
    for (size_t t = 0; t < frames.size(); ++t) {
      ASSERT_EQ(fst_forward_score_v2p1(f.fst(), frames[t].data()), 0);
      EXPECT_NEAR(f->best_final_score, ref[t].best, 1e-5f) << "frame " << t;
    }
    ASSERT_TRUE(ref.back().unique);
    EXPECT_EQ(best_final_path(f.fst()), decode_outputs(ref.back().outs));
  }
  // The probe's numbers: the best of the ten paths is the last one, -0.25 - 0.125 into the
  // meeting state, and the best of its arcs weighs -0.03125.
  EXPECT_FLOAT_EQ(exhaustive(meeting_paths(10, 20), frames)[1].best,
                  (-0.5f - 0.25f - 0.125f - 0.25f - 0.03125f) / 2.0f);
}

TEST(FstSearch, EpsilonCyclesEndOnceTheyStopGaining) {
  // 0 -(c1)-> 1 -eps-> 2 -eps(gain)-> 1, 2 -(c2)-> 3 (final): each turn round the cycle adds `gain`.
  struct Case {
    float gain;
    bool bounded;  // the cycle gains: the relaxations stop at their bound, logged
  };
  for (const Case& c : {Case{0.0f, false}, Case{-0.5f, false}, Case{0.5f, true}}) {
    SCOPED_TRACE(c.gain);
    kvtest::NnLogCapture log;
    FstImageWriter w(3);
    w.setOutputSymbols({{"<eps>", "go"}});
    w.addArc(0, 2, 0, 0.0f, 1);
    w.addArc(1, 0, 0, 0.0f, 2);
    w.addArc(2, 0, 1, c.gain, 1);
    w.addArc(2, 3, 0, 0.0f, 3);
    w.addFinal(3);
    w.settings().beam = 1e4f;
    FstLoaded f(w.write());
    ASSERT_NE(f.fst(), nullptr);
    fst_init_v2p1(f.fst());
    const float s0[3] = {kBlankOff, -0.5f, -3.0f};
    const float s1[3] = {kBlankOff, -3.0f, -0.25f};
    ASSERT_EQ(fst_forward_score_v2p1(f.fst(), s0), 0);
    ASSERT_EQ(fst_forward_score_v2p1(f.fst(), s1), 0);
    const bool logged = log.hasAssert("epsilon relaxations <= states * arcs");
    EXPECT_EQ(logged, c.bounded);
    if (c.bounded) {
      EXPECT_EQ(log.count("assert(epsilon relaxations <= states * arcs) FAILED\n"), 1);  // once per frame
      EXPECT_GT(f->best_final_score, (-0.5f - 0.25f) / 2.0f);
      EXPECT_LT(f->best_final_score, 100.0f);
    } else {
      EXPECT_FLOAT_EQ(f->best_final_score, (-0.5f - 0.25f) / 2.0f);  // the way without a turn
      EXPECT_EQ(best_final_path(f.fst()), std::vector<u32>{});
    }
  }
}

TEST(FstSearch, FullPathAreaAndFrameMarksStayInsideTheirArrays) {
  kvtest::NnLogCapture log;
  // Every frame a new word: the path area of 3 records fills on the third.
  FstImageWriter w(3);
  w.setOutputSymbols({{"<eps>", "a", "b"}});
  w.addArc(0, 2, 1, 0.0f, 1);
  w.addArc(1, 2, 2, 0.0f, 0);
  w.addFinal(1);
  auto& st = w.settings();
  st.beam = 1e4f;
  st.path_capacity = 3;
  st.frame_mark_capacity = 8;
  st.result_capacity = 2;
  st.detection_threshold = 1e30f;
  FstLoaded f(w.write());
  ASSERT_NE(f.fst(), nullptr);
  fst_init_v2p1(f.fst());
  const float s[3] = {kBlankOff, -0.5f, -3.0f};
  int full_frames = 0;
  for (int t = 0; t < 20; ++t) {
    const int before = log.count("assert(0) FAILED\n");
    ASSERT_EQ(fst_forward_score_v2p1(f.fst(), s), 0);
    const int logged = log.count("assert(0) FAILED\n") - before;
    EXPECT_LE(logged, 1) << "frame " << t;  // once per frame however many tokens it drops
    full_frames += logged;
  }
  EXPECT_EQ(f->num_paths, 3);
  EXPECT_GE(full_frames, 15);
  EXPECT_EQ(f->frame, 20);
  // Path 1 appeared in frame 0, so the mark of frame 1 first exceeds it; no mark exceeds 3.
  EXPECT_EQ(find_frame_index_v2p1(f.fst(), 1), 1);
  EXPECT_EQ(find_frame_index_v2p1(f.fst(), 2), 2);
  EXPECT_EQ(find_frame_index_v2p1(f.fst(), 3), 21);
  build_recognition_result_v2p1(f.fst(), 2);
  ASSERT_EQ(f->result_length, 2);
  EXPECT_EQ(f->result_labels[0], 1);
  EXPECT_EQ(f->result_labels[1], 2);
  build_recognition_result_v2p1(f.fst(), 99);
  EXPECT_EQ(f->result_length, 0);
  // A new utterance clears every frame mark, past the result capacity too.
  fst_init_v2p1(f.fst());
  for (i32 i = 0; i < f->frame_mark_capacity; ++i) EXPECT_EQ(f->frame_marks[i], -1) << i;
}

TEST(FstSearch, DynamicWordsAreDecoded) {
  // Four classes spelling "_", "o", "n", "f"; slot 1 from 0 to the final state 1.
  FstImageWriter w(4);
  w.setInputSymbols({{"<eps>", "_", "o", "n", "f"}});
  w.setOutputSymbols({{"<eps>"}, 2, 32});
  w.addFinal(1);
  w.addSlot(1, 0, 1);
  w.setStateCount(2);
  auto& st = w.settings();
  st.arc_capacity = 16;
  st.state_capacity = 8;
  st.beam = 1e4f;
  st.detection_threshold = -1.0f;
  st.hold_frames = 1;
  st.end_time_limit = 10000;
  FstLoaded f(w.write());
  ASSERT_NE(f.fst(), nullptr);
  ASSERT_EQ(fst_add_dynamic_slot_v2p1(f.fst(), 1, "on", "lights on"), 1);
  ASSERT_EQ(fst_add_dynamic_slot_v2p1(f.fst(), 1, "of", "lights off"), 1);
  fst_init_v2p1(f.fst());
  // o, o, f, f, f ...: the "of" path.
  for (int t = 0; t < 12; ++t) {
    float s[4] = {kBlankOff, t < 2 ? -0.1f : -5.0f, -5.0f, t < 2 ? -5.0f : -0.1f};
    if (fst_forward_score_v2p1(f.fst(), s) != 0) break;
  }
  EXPECT_EQ(f->detection_state, FST_STATE_DETECTED);
  EXPECT_STREQ(fst_build_result_in_json_v2p1(f.fst()), "lights off");
}

}  // namespace

namespace {

// Every token of the last step, in pool order: state, score and path.
std::vector<std::tuple<i32, float, i32>> pool_of(const Fst_V2P1* f) {
  std::vector<std::tuple<i32, float, i32>> v;
  for (i32 i = 0; i < f->num_tokens; ++i) v.emplace_back(f->next_pool[i].state, f->next_pool[i].score, f->next_pool[i].path_index);
  return v;
}

TEST(FstSearch, AHashMaskOfZeroDecodesAsAFullOne) {
  std::mt19937 rng(404);
  for (int trial = 0; trial < 20; ++trial) {
    SCOPED_TRACE(trial);
    const RefFst g = random_fst(rng, 12, 4);
    const auto frames = random_frames(rng, 8, 4);
    FstImageWriter full = writer_for(g);
    full.settings().token_capacity = 8;  // a full pool now and then
    full.settings().hash_mask = 7;
    FstImageWriter one = full;
    one.settings().hash_mask = 0;
    FstLoaded a(full.write()), b(one.write());
    ASSERT_NE(a.fst(), nullptr);
    ASSERT_NE(b.fst(), nullptr);
    fst_init_v2p1(a.fst());
    fst_init_v2p1(b.fst());
    for (size_t t = 0; t < frames.size(); ++t) {
      ASSERT_EQ(fst_forward_score_v2p1(a.fst(), frames[t].data()), 0);
      ASSERT_EQ(fst_forward_score_v2p1(b.fst(), frames[t].data()), 0);
      EXPECT_EQ(pool_of(a.fst()), pool_of(b.fst())) << "frame " << t;
      EXPECT_EQ(a->best_final_score, b->best_final_score);
    }
  }
}

// Every state shares one chain of all the arcs, the hash mask is 0 and the classes score alike,
// so nothing is pruned: unbounded, a frame costs tokens x arcs x chain length.
kvtest::FstImage hostile_image(i32 states, i32 arcs, i32 tokens) {
  FstImageWriter w(2);
  for (i32 k = 0; k < arcs; ++k) w.addArc(0, 2, 0, 0.0f, static_cast<u32>(k % states));
  w.setStateCount(states);
  auto& st = w.settings();
  st.token_capacity = tokens;
  st.hash_mask = 0;
  st.beam = 1e4f;
  st.detection_threshold = 1e30f;
  kvtest::FstImage image = w.write();
  for (i32 s = 1; s < states; ++s) image.setStateHead(s, 0);
  return image;
}

TEST(FstSearch, HostileImagesFailTheirFramesWithinTheBudget) {
  kvtest::NnLogCapture log;
  FstLoaded f(hostile_image(600, 1200, 1024));
  ASSERT_NE(f.fst(), nullptr);
  fst_init_v2p1(f.fst());
  const float s[2] = {-1.0f, -1.0f};
  // One token: 1200 arcs into 600 states fit the budget.
  ASSERT_EQ(fst_forward_score_v2p1(f.fst(), s), 0);
  EXPECT_EQ(f->num_tokens, 600);
  EXPECT_FALSE(log.hasAssert("work <= frame budget"));
  // 600 tokens x 1200 arcs do not: each frame stops, logs once and fails, keeping what it found.
  for (int t = 1; t <= 3; ++t) {
    EXPECT_EQ(fst_forward_score_v2p1(f.fst(), s), 1) << t;
    EXPECT_EQ(log.count("assert(work <= frame budget) FAILED\n"), t);
    EXPECT_GT(f->num_tokens, 0);
    EXPECT_LT(f->num_tokens, f->token_capacity);
    EXPECT_EQ(f->frame, t + 1);
  }
}

// A keyword-sized transducer (300 states of 10 arcs, 41 classes, 1000 tokens) over log-probability
// scores: no frame comes near the budget.
TEST(FstSearch, HonestImagesNeverRunOutOfTheBudget) {
  std::mt19937 rng(7);
  const i32 states = 300, classes = 41;
  std::uniform_int_distribution<i32> label(2, classes), target(1, states - 1);
  std::uniform_real_distribution<float> weight(-2.0f, 0.0f);
  std::vector<u32> entry(states, 1);
  for (i32 s = 1; s < states; ++s) entry[s] = static_cast<u32>(label(rng));
  FstImageWriter w(classes);
  for (i32 s = 0; s < states; ++s)
    for (i32 k = 0; k < 10; ++k) {
      const i32 t = target(rng);
      w.addArc(s, entry[t], 0, weight(rng), static_cast<u32>(t));
    }
  w.addFinal(30);
  auto& st = w.settings();
  st.token_capacity = 1000;
  st.hash_mask = 1023;
  st.beam = 1e4f;  // nothing pruned: every reachable state holds a token
  st.detection_threshold = 1e30f;
  kvtest::NnLogCapture log;
  FstLoaded f(w.write());
  ASSERT_NE(f.fst(), nullptr);
  fst_init_v2p1(f.fst());
  std::normal_distribution<float> logit(0.0f, 2.0f);
  std::vector<float> s(classes);
  for (int t = 0; t < 40; ++t) {
    float sum = 0.0f;
    for (float& v : s) sum += std::exp(v = logit(rng));
    for (float& v : s) v -= std::log(sum);
    ASSERT_EQ(fst_forward_score_v2p1(f.fst(), s.data()), 0) << t;
  }
  EXPECT_GT(f->num_tokens, 250);
  EXPECT_FALSE(log.hasAssert("work <= frame budget"));
}

}  // namespace
