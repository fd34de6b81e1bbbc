// Physical-state scoring and the keyword search per 10 ms frame on a realistic model: three
// keywords of 40 states, 100 keyword physical states of 3 Gaussians (300 rows of 79 terms),
// fixed and float builds. Every iteration is one frame; the time per iteration is ns per frame.
#include <benchmark/benchmark.h>

#include <memory>

#include "gmm/search/inner_product_kernels.h"
#include "gmm/search/keyword_search.h"
#include "gmm/search/physical_state_score.h"
#include "support/gmm_model_builder.h"

namespace {

// Times scoring and search on one shared setup: a generated model, its two decoded forms and a
// frame sequence held as both i16 and float. The scoring benchmarks call the kernels or the float
// scorer directly, while the search benchmarks drive a detector that is created on first use and
// keeps its state from run to run. model must be declared before v5 and fex, which are built from
// its bytes. float_frames matches frames index for index, so the size of frames serves as the wrap
// for both.
struct Setup {
  Setup() : model(kvtest::gmm_model(kvtest::GmmRecipe{})), v5(model.bytes()), fex(model.bytes()) {
    for (int k = 0; k < 3; ++k) {
      const auto b = model.background_frames(30, 10 + k), w = model.keyword_frames(k, 20 + k);
      frames.insert(frames.end(), b.begin(), b.end());
      frames.insert(frames.end(), w.begin(), w.end());
    }
    for (const auto& f : frames) float_frames.push_back(kvtest::to_float(f));
  }
  kvtest::GmmModel model;
  kvtest::DecodedV5 v5;
  kvtest::DecodedFEx fex;
  std::vector<std::vector<i16>> frames;
  std::vector<std::vector<float>> float_frames;
};

Setup& setup() {
  static Setup s;
  return s;
}

// ---- Scoring: every keyword physical state of a frame ------------------------------------

using Kernel = i64 (*)(const kv::le_i16*, u64, u64, const gmm::PreparedFeature&);

void score_frames(benchmark::State& state, Kernel kernel) {
  Setup& s = setup();
  const auto& ps = s.v5.view().keyword_physical_state;
  const u64 length = 80, states = ps.num_keyword_physical_states;
  std::vector<u64> first(states + 1, 0);
  // The per-state values are used as Gaussian counts and summed into starting rows: with 3
  // Gaussians per state, first begins 0, 3, 6, and its extra last entry is the total row count.
  for (u64 p = 0; p < states; ++p) first[p + 1] = first[p] + ps.keyword_physical_state_gauss_offset[p];
  gmm::PreparedFeature f;
  size_t i = 0;
  for (auto _ : state) {
    // Preparing the frame is inside the timed loop, so its cost is part of every kernel's figure.
    gmm::prepare_frame(s.frames[i++ % s.frames.size()].data(), &f);
    i64 sum = 0;
    for (u64 p = 0; p < states; ++p) {
      // Rows are 80 values apart, so with 3 Gaussians per state, state 2 starts at value 6 * 80 =
      // 480 and hands the kernel 3 rows.
      sum += kernel(ps.keyword_physical_state_inner_product_params + first[p] * length, first[p + 1] - first[p], length, f);
    }
    benchmark::DoNotOptimize(sum);
  }
  state.counters["gaussians"] = static_cast<double>(first[states]);
}

void BM_ScoringFixed(benchmark::State& state) { score_frames(state, gmm::best_dot); }
void BM_ScoringFixedSse2(benchmark::State& state) { score_frames(state, gmm::best_dot_sse2); }
void BM_ScoringFixedAvx2(benchmark::State& state) {
  // Checked before any kernel call, since AVX2 instructions fault on a CPU that lacks them.
  if (!gmm::cpu_has_avx2()) {
    state.SkipWithError("no AVX2");
    return;
  }
  score_frames(state, gmm::best_dot_avx2);
}
void BM_ScoringFixedPlain(benchmark::State& state) {
  // The plain kernel takes the bare terms instead of the prepared feature; a lambda without
  // captures adapts it and still converts to the Kernel function pointer.
  score_frames(state, [](const kv::le_i16* rows, u64 count, u64 length, const gmm::PreparedFeature& f) {
    return gmm::best_dot_plain(rows, count, length, f.terms);
  });
}

void BM_ScoringFloat(benchmark::State& state) {
  Setup& s = setup();
  auto& ps = s.fex.view().keyword_physical_state;
  kvtest::Arena arena(InnerProductPhysicalState_get_size_f(&ps));
  _InnerProductPhysicalStateDataType_f sc{};
  InnerProductPhysicalState_init_f(&sc, &ps, arena.data());
  float terms[GMM_EXTENDED_TERMS_F];
  size_t i = 0;
  for (auto _ : state) {
    // The scorer is reset before each frame's terms are computed and scored, so no iteration skips
    // the reset that a new frame needs.
    InnerProductPhysicalState_reinit_f(&sc);
    InnerProductPhysicalState_compute_sqrfeature_f(s.float_frames[i++ % s.frames.size()].data(), terms);
    gmm::score_all_states_f(&sc, terms);
    benchmark::DoNotOptimize(sc.cache[0]);
  }
}

// ---- Search: one Viterbi step, and the whole frame (scores, step, results) ---------------

template <typename State>
struct Search {
  // Null until the detector is initialised, so it doubles as the first-use flag.
  std::unique_ptr<kvtest::Arena> arena;
  State st{};
  std::vector<u8> enable = {1, 1, 1}, sensitivity = {50, 50, 50};
};

Search<_MultipleKeywordDetectionDataType>& fixed_search() {
  static Search<_MultipleKeywordDetectionDataType> s;
  // The benchmark library may enter a benchmark function several times while it settles the
  // iteration count; only the first entry sizes and initialises the detector, and later ones
  // continue from the state it was left in.
  if (!s.arena) {
    auto& v = setup().v5.view();
    u32 size = 0;
    // The size depends on the enable flags, so the same flags must go to init below.
    MultipleKeywordDetection_get_size(&v.configuration, &v.keyword_model, &v.keyword_physical_state, s.enable.data(), &size);
    s.arena = std::make_unique<kvtest::Arena>(size);
    MultipleKeywordDetection_init(&s.st, &v.configuration, &v.keyword_model, &v.keyword_physical_state, s.enable.data(),
                                  s.sensitivity.data(), s.arena->data());
  }
  return s;
}

Search<_MultipleKeywordDetectionDataType_f>& float_search() {
  static Search<_MultipleKeywordDetectionDataType_f> s;
  if (!s.arena) {
    auto& v = setup().fex.view();
    u32 size = 0;
    MultipleKeywordDetection_get_size_f(&v.configuration, &v.keyword_model, &v.keyword_physical_state, s.enable.data(),
                                        &size);
    s.arena = std::make_unique<kvtest::Arena>(size);
    MultipleKeywordDetection_init_f(&s.st, &v.configuration, &v.keyword_model, &v.keyword_physical_state,
                                    s.enable.data(), s.sensitivity.data(), s.arena->data());
  }
  return s;
}

void BM_SearchStepFixed(benchmark::State& state) {
  auto& s = fixed_search();
  // An untimed pass over all frames gives the detector real scores and history; the timed loop
  // then repeats the search step alone, with no new features between calls.
  for (const auto& f : setup().frames) MultipleKeywordDetection_process(&s.st, f.data(), 0);
  for (auto _ : state) benchmark::DoNotOptimize(MultipleKeywordDetection_search(&s.st));
}

void BM_SearchStepFloat(benchmark::State& state) {
  auto& s = float_search();
  for (const auto& f : setup().float_frames) MultipleKeywordDetection_process_f(&s.st, f.data(), 0);
  for (auto _ : state) benchmark::DoNotOptimize(MultipleKeywordDetection_search_f(&s.st));
}

void BM_SearchFrameFixed(benchmark::State& state) {
  auto& s = fixed_search();
  size_t i = 0;
  for (auto _ : state) {
    // Feeds a new frame each time, wrapping at the end of the sequence without resetting the
    // detector, so the last keyword runs straight into the first background stretch.
    benchmark::DoNotOptimize(MultipleKeywordDetection_process(&s.st, setup().frames[i++ % setup().frames.size()].data(), 0));
  }
}

void BM_SearchFrameFloat(benchmark::State& state) {
  auto& s = float_search();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        MultipleKeywordDetection_process_f(&s.st, setup().float_frames[i++ % setup().frames.size()].data(), 0));
  }
}

}  // namespace

BENCHMARK(BM_ScoringFixed);
BENCHMARK(BM_ScoringFixedSse2);
BENCHMARK(BM_ScoringFixedAvx2);
BENCHMARK(BM_ScoringFixedPlain);
BENCHMARK(BM_ScoringFloat);
// Benchmarks run in registration order by default, so the whole-frame runs inherit the detectors
// these step runs have already used.
BENCHMARK(BM_SearchStepFixed);
BENCHMARK(BM_SearchStepFloat);
BENCHMARK(BM_SearchFrameFixed);
BENCHMARK(BM_SearchFrameFloat);
