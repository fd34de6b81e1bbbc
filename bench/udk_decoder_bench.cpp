// User-defined-keyword decoding per 10 ms frame with a realistic language model from the test
// writer: 64 units of 2 Gaussians plus the silence chain, a free loop of about 4,300 arcs.
// Free decoding over 300 frames, and forced alignment along 50 labels. Per frame nothing is
// allocated beyond the path store's doubling.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "FstDecoder.h"
#include "support/udk_lm_writer.h"

namespace {

constexpr int kUnits = 64;

struct Setup {
  Setup() : lm(kvtest::udk_free_loop_model(kUnits, 2, true, 17)), laid(kvtest::udk_write(lm)) {
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> unit(1, kUnits), duration(3, 8);
    // The sequence starts and ends with labels 65, 66, 67 at 5 frames each, around 44 random units
    // of 3 to 8. That makes 3 + 44 + 3 = 50 labels, with durations summing to between 162 and 382,
    // hence the cap at 300 frames below.
    std::vector<int> labels{kUnits + 1, kUnits + 2, kUnits + 3}, durations{5, 5, 5};
    for (int k = 0; k < 44; ++k) {
      labels.push_back(unit(rng));
      durations.push_back(duration(rng));
    }
    for (int k = 1; k <= 3; ++k) {
      labels.push_back(kUnits + k);
      durations.push_back(5);
    }
    frames = kvtest::udk_frames(lm.set1, labels, durations, 0.3f, 9);
    if (frames.size() > 300) frames.resize(300);
    aligned = labels;
    aligned.resize(50);
  }
  // Must stay declared before laid: members are initialised in declaration order, and laid is
  // written from lm.
  kvtest::UdkLanguageModel lm;
  kvtest::UdkLaidModel laid;
  std::vector<std::vector<float>> frames;
  std::vector<int> aligned;
};

Setup& setup() {
  static Setup s;
  return s;
}

// One pass is reinit(), process() for each frame in order from 0, then computeResult() with the
// frame count. The reinit() matters because the same decoder object serves all passes and must not
// carry state over.
void runDecode(benchmark::State& state, FstDecoder& d, const std::vector<std::vector<float>>& frames) {
  std::vector<std::vector<float>> x = frames;
  zeb::vector<int> labels, starts;
  for (auto _ : state) {
    d.reinit();
    for (size_t t = 0; t < x.size(); ++t) d.process(static_cast<int>(t), x[t].data());
    // Emptied in each pass, so the labels counter below reports the last pass and not a running
    // sum.
    labels.resize(0);
    starts.resize(0);
    benchmark::DoNotOptimize(d.computeResult(static_cast<int>(x.size()), labels, starts));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<long>(x.size()));
  // The rate divides millions of frames by seconds, and the inversion turns that into microseconds
  // per frame: 10 passes of 300 frames in 0.03 s give 0.003 / 0.03 = 0.1, inverted 10.
  state.counters["us_per_frame"] = benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(x.size()) * 1e-6,
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["labels"] = static_cast<double>(labels.size());
}

void BM_UdkFreeDecode(benchmark::State& state) {
  Setup& s = setup();
  if (!s.laid.ok) {
    state.SkipWithError("model refused");
    return;
  }
  state.counters["arcs"] = s.laid.decoder.numArcs();
  runDecode(state, s.laid.decoder, s.frames);
}
BENCHMARK(BM_UdkFreeDecode);

void BM_UdkForcedAlignment(benchmark::State& state) {
  Setup& s = setup();
  zeb::vector<int> seq;
  seq.assign(s.aligned.data(), s.aligned.data() + s.aligned.size());
  // The aligner is built from the shared decoder, which lives in the static setup and so outlasts
  // it. The caller owns the result and deletes it after the run.
  FstDecoder* aligner = FstDecoder::buildFstFromLabel(&s.laid.decoder, seq);
  if (aligner == nullptr) {
    state.SkipWithError("no aligner");
    return;
  }
  runDecode(state, *aligner, s.frames);
  delete aligner;
}
BENCHMARK(BM_UdkForcedAlignment);

}  // namespace
