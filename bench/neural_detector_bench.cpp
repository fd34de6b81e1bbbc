// Neural keyword detector per 10 ms frame: ZadXSCore::processOneFrame over 60 s of speech-like
// audio (or the raw 16 kHz 16-bit file that KENVAR_NEURAL_BENCH_PCM names) with a streaming
// detector of the keyword recipe (two convolutions, a 128-unit GRU, two dense layers, about
// 150 k weights) reading the 40 mel energies on an int32 port and giving D = 64 bounder
// features as its second output; and the stage-1 front end alone over the same audio. Every
// frame runs the whole path (the minimum detection frames are out of reach, so nothing
// latches). The core run reports the heap growth over the timed frames (there must be none).
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "ZadXSCore.h"
#include "neural/zad_frontend/zad_feature.h"
#include "neural/zad_stage1/zad_stage1.h"
#include "support/neural_keyword_detector.h"
#include "support/nri_image_writer.h"

namespace {

constexpr u32 kBounderDim = kvtest::kKeywordDetectorBounderDim;

// Syllables of voiced pulses through two moving resonances, with pauses and a little noise.
std::vector<i16> speech_like(double seconds) {
  const size_t n = static_cast<size_t>(seconds * 16000);
  std::vector<i16> out(n);
  u32 rng = 12345;
  auto uniform = [&] {
    rng = rng * 1664525u + 1013904223u;
    return (rng >> 8) / 16777216.0;
  };
  double phase = 0, y1[2] = {0, 0}, y2[2] = {0, 0};
  size_t syllable_end = 0;
  double pitch = 120, f1 = 500, f2 = 1500, level = 0;
  for (size_t i = 0; i < n; ++i) {
    if (i >= syllable_end) {
      syllable_end = i + static_cast<size_t>(16000 * (0.12 + 0.2 * uniform()));
      pitch = 90 + 140 * uniform();
      f1 = 300 + 600 * uniform();
      f2 = 900 + 1800 * uniform();
      level = uniform() < 0.2 ? 0.0 : 0.3 + 0.7 * uniform();
    }
    phase += pitch / 16000.0;
    double x = 0;
    if (phase >= 1) phase -= 1, x = 1;  // a glottal pulse
    x = x * level + 0.002 * (uniform() - 0.5);
    double v = x;
    const double f[2] = {f1, f2}, r = 0.97;
    for (int k = 0; k < 2; ++k) {  // resonators in cascade
      const double w = 2 * M_PI * f[k] / 16000.0;
      const double y = v + 2 * r * std::cos(w) * y1[k] - r * r * y2[k];
      y2[k] = y1[k], y1[k] = y;
      v = y * (1 - r);
    }
    out[i] = static_cast<i16>(std::max(-32768.0, std::min(32767.0, v * 60000.0)));
  }
  return out;
}

std::vector<i16> bench_audio() {
  if (const char* path = std::getenv("KENVAR_NEURAL_BENCH_PCM")) {
    std::vector<i16> pcm;
    if (FILE* f = std::fopen(path, "rb")) {
      i16 buf[4096];
      size_t got;
      while ((got = std::fread(buf, 2, 4096, f)) > 0) pcm.insert(pcm.end(), buf, buf + got);
      std::fclose(f);
    }
    if (pcm.size() >= 160) return pcm;
  }
  return speech_like(60.0);
}

void BM_ZadCoreFrame(benchmark::State& state) {
  if (!kvtest::nri_enter_build_dir()) {
    state.SkipWithError("no engine build directory");
    return;
  }
  i64 weights = 0;
  const kvtest::NeuralModel model = kvtest::build_neural_model(kvtest::keyword_detector_model(&weights));
  ZadXSCore core;
  if (core.initialize(model.bytes.data(), static_cast<u32>(model.bytes.size())) != 0) {
    state.SkipWithError("the core refused the model");
    return;
  }
  core.setMinRequiredFrames(0, INT_MAX);
  std::vector<i16> pcm = bench_audio();
  const size_t frames = pcm.size() / 160;
  std::vector<i16> block(160);
  size_t f = 0;
  auto frame = [&] {
    std::copy_n(pcm.begin() + static_cast<std::ptrdiff_t>(160 * (f++ % frames)), 160, block.begin());
    short* ch[1] = {block.data()};
    return core.processOneFrame(ch, 160);
  };
  for (int i = 0; i < 30; ++i) frame();  // the engine's frame rings filled
  // The detector ran: its hidden values reached the bounder window.
  const auto* s1 = static_cast<const ZadStage1Instance*>(core.getStage1Instance());
  const i32* window = static_cast<const i32*>(s1->slot[0].states[0]->bounder_window);
  bool any = false;
  for (u32 i = 0; i < 40 * kBounderDim; ++i) any |= window[i] != 0;
  if (!any) {
    state.SkipWithError("the detector produced no output");
    return;
  }
  const size_t heap_before = mallinfo2().uordblks;
  for (auto _ : state) benchmark::DoNotOptimize(frame());
  const size_t heap_after = mallinfo2().uordblks;
  if (heap_after != heap_before) state.SkipWithError("the heap grew during the frames");
  state.counters["weights"] = static_cast<double>(weights);
  state.counters["heap_growth"] = static_cast<double>(heap_after) - static_cast<double>(heap_before);
}
BENCHMARK(BM_ZadCoreFrame)->Unit(benchmark::kMicrosecond);

void BM_ZadStage1FrontEndFrame(benchmark::State& state) {
  const std::vector<i16> pcm = bench_audio();
  const size_t frames = pcm.size() / 160;
  Zad_feature record{};
  std::vector<i32> work(ZAD_FEATURE_WORK_BYTES / 4);
  size_t f = 0;
  for (int i = 0; i < 3; ++i) zad_feature_process(&record, work.data(), pcm.data() + 160 * (f++ % frames), 160);
  for (auto _ : state) {
    benchmark::DoNotOptimize(zad_feature_process(&record, work.data(), pcm.data() + 160 * (f++ % frames), 160));
    benchmark::DoNotOptimize(record.mel[0]);
  }
}
BENCHMARK(BM_ZadStage1FrontEndFrame)->Unit(benchmark::kMicrosecond);

}  // namespace
