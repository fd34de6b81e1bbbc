// FST decoding per 20 ms frame on a keyword-sized transducer: 300 states, 3000 arcs over 41
// classes, 1000 tokens per pool; utterances of 250 frames of log-probability-like scores. The
// decoder works inside the image only (no allocation per frame). Beside it, an image of the same
// sizes made hostile, whose frames the work budget ends.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "nn/decoders/fst.h"
#include "support/fst_image_writer.h"

namespace {

constexpr i32 kStates = 300;
constexpr i32 kArcsPerState = 10;
constexpr i32 kClasses = 41;
constexpr i32 kFrames = 250;

kvtest::FstImage keyword_image() {
  std::mt19937 rng(7);
  std::uniform_int_distribution<i32> label(2, kClasses), target(1, kStates - 1);
  std::uniform_real_distribution<float> weight(-2.0f, 0.0f);
  // Each state is entered on one label, as in a phone-loop transducer; every 30th state ends a word.
  std::vector<u32> entry(kStates, 1);
  for (i32 s = 1; s < kStates; ++s) entry[s] = static_cast<u32>(label(rng));
  kvtest::FstImageWriter w(kClasses);
  kvtest::FstSymbols words{{"<eps>"}};
  for (i32 k = 1; k <= kStates / 30; ++k) words.names.push_back("word " + std::to_string(k));
  w.setOutputSymbols(words);
  for (i32 s = 0; s < kStates; ++s)
    for (i32 k = 0; k < kArcsPerState; ++k) {
      const i32 t = target(rng);
      w.addArc(s, entry[t], t % 30 == 0 ? static_cast<u32>(t / 30) : 0u, weight(rng), static_cast<u32>(t));
    }
  for (i32 s = 30; s < kStates; s += 30) w.addFinal(s);
  auto& st = w.settings();
  st.token_capacity = 1000;
  st.hash_mask = 1023;
  st.path_capacity = 8192;
  st.frame_mark_capacity = 1024;
  st.beam = 30.0f;
  st.detection_threshold = 1e30f;  // decode every frame
  return w.write();
}

std::vector<std::vector<float>> utterance() {
  std::mt19937 rng(11);
  std::normal_distribution<float> logit(0.0f, 2.0f);
  std::vector<std::vector<float>> frames(kFrames, std::vector<float>(kClasses));
  for (auto& f : frames) {
    float sum = 0.0f;
    for (float& v : f) sum += std::exp(v = logit(rng));
    const float norm = std::log(sum);
    for (float& v : f) v -= norm;
  }
  return frames;
}

void BM_FstFrame(benchmark::State& state) {
  kvtest::FstLoaded fst(keyword_image());
  const auto frames = utterance();
  i64 tokens = 0;
  for (auto _ : state) {
    fst_init_v2p1(fst.fst());
    for (const auto& f : frames) {
      fst_forward_score_v2p1(fst.fst(), f.data());
      tokens += fst->num_tokens;
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
  state.counters["ns_per_frame"] = benchmark::Counter(static_cast<double>(state.iterations()) * kFrames * 1e-9,
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["tokens_per_frame"] =
      static_cast<double>(tokens) / (static_cast<double>(state.iterations()) * kFrames);
  state.counters["image_bytes"] = static_cast<double>(fst.bytes().size());
}
BENCHMARK(BM_FstFrame);

// The same sizes made hostile: every state shares one chain of all the arcs, the hash mask is 0
// and every class scores the same, so no token is ever pruned. Unbounded, a frame costs tokens x
// arcs x chain length (300 x 3000 x 300); the frame's work budget ends it instead, and the frame
// fails.
constexpr i32 kHostileFrames = 25;

kvtest::FstImage hostile_image() {
  kvtest::FstImageWriter w(kClasses);
  for (i32 k = 0; k < kStates * kArcsPerState; ++k) w.addArc(0, 2, 0, 0.0f, static_cast<u32>(k % kStates));
  w.setStateCount(kStates);
  auto& st = w.settings();
  st.token_capacity = 1000;
  st.hash_mask = 0;
  st.path_capacity = 8192;
  st.frame_mark_capacity = 1024;
  st.beam = 30.0f;
  st.detection_threshold = 1e30f;
  kvtest::FstImage image = w.write();
  for (i32 s = 1; s < kStates; ++s) image.setStateHead(s, 0);
  return image;
}

void BM_FstFrameHostile(benchmark::State& state) {
  kvtest::FstLoaded fst(hostile_image());
  const std::vector<float> flat(kClasses, -1.0f);
  i64 failed = 0;
  for (auto _ : state) {
    fst_init_v2p1(fst.fst());
    for (i32 t = 0; t < kHostileFrames; ++t) failed += fst_forward_score_v2p1(fst.fst(), flat.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kHostileFrames);
  state.counters["ns_per_frame"] = benchmark::Counter(static_cast<double>(state.iterations()) * kHostileFrames * 1e-9,
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["failed_frames"] = static_cast<double>(failed) / static_cast<double>(state.iterations());
  state.counters["image_bytes"] = static_cast<double>(fst.bytes().size());
}
BENCHMARK(BM_FstFrameHostile);

}  // namespace
