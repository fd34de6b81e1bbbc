// The handle interface per 10 ms frame: xmoProcess on a GMM handle (the model of the GMM engine
// benchmark in a container), on a neural handle (the streaming keyword detector of the neural
// detector benchmark, kept from latching) and on an end-point-detector handle, with 1 and 100 frames per call,
// each beside its bare engine fed the same frames, so the difference is what the handle adds.
// Audio: 60 s of speech-like PCM, or a raw 16 kHz 16-bit file named by KENVAR_BENCH_PCM or by
// --benchmark_context=kenvar_pcm=<file>.
//
// The label gives CPU nanoseconds per frame and the real-time factor; the counters hold the same.
#include <benchmark/benchmark.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "EndPointDetection.h"
#include "bench/bench_pcm.h"
#include "RudirEredaz2Core.h"
#include "ZadXSCore.h"
#include "api/handle/handle_engines.h"
#include "kenvarsoundmodel2vendor.h"
#include "support/container_builder.h"
#include "support/gmm_engine_fixture.h"
#include "support/gmm_model_builder.h"
#include "support/neural_keyword_detector.h"
#include "support/nri_image_writer.h"

namespace {

const std::vector<i16>& handle_audio() {
  static const std::vector<i16> pcm = [] {
    std::vector<i16> out;
    if (const std::string path = kvbench::pcm_path(); !path.empty()) {
      std::ifstream in(path, std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      out.resize(bytes.size() / 2);
      std::memcpy(out.data(), bytes.data(), 2 * out.size());
      if (out.size() >= 160) return out;
      std::fprintf(stderr, "cannot read 16-bit PCM from %s; using speech-like audio\n", path.c_str());
    }
    return kvtest::speech_like_pcm(16000 * 60, 11);
  }();
  return pcm;
}

std::vector<u8> gmm_keyword_model() { return kvtest::benchmark_engine_model(); }

// Runs `chunk(first, count)` over the audio in calls of `per_call` frames and reports the figures.
template <typename Chunk>
void run(benchmark::State& state, u32 per_call, Chunk chunk) {
  const u32 total = static_cast<u32>(handle_audio().size() / 160);
  u64 frames = 0;
  double seconds = 0;
  for (auto _ : state) {
    const double start = kvbench::thread_seconds();
    for (u32 f = 0; f + per_call <= total; f += per_call) chunk(f, per_call);
    seconds += kvbench::thread_seconds() - start;
    frames += total / per_call * per_call;
  }
  const double ns = frames != 0 ? 1e9 * seconds / static_cast<double>(frames) : 0;
  kvbench::report_per_frame(state, ns);
}

void feed(void* handle, u32 first, u32 count) {
  const i16* pcm = handle_audio().data() + 160 * static_cast<size_t>(first);
  benchmark::DoNotOptimize(xmoProcess(handle, nullptr, reinterpret_cast<i8*>(const_cast<i16*>(pcm)), nullptr,
                                      320 * count, nullptr, XMO_ID_PROCESS));
}

// `prepare` sees the handle's engine before the timed frames.
template <typename Prepare>
void handle_bench(benchmark::State& state, std::vector<u8> container, Prepare prepare) {
  void* handle = nullptr;
  if (xmoInit(&handle, XMO_ID_INIT, nullptr, nullptr, container.empty() ? nullptr : container.data(),
              static_cast<u32>(container.size())) != 0) {
    state.SkipWithError("xmoInit failed");
    return;
  }
  prepare(static_cast<xmo::kenvar_epd_module*>(handle)->engine);
  run(state, static_cast<u32>(state.range(0)), [&](u32 f, u32 n) { feed(handle, f, n); });
  xmoSet(handle, XMO_ID_DESTROY, nullptr, 0);
}

void handle_bench(benchmark::State& state, std::vector<u8> container) {
  handle_bench(state, std::move(container), [](kvapi::HandleEngine&) {});
}

void BM_HandleGmm(benchmark::State& state) {
  handle_bench(state, kvtest::ContainerBuilder().spell("keyword 0").add(1, gmm_keyword_model()).build());
}
BENCHMARK(BM_HandleGmm)->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(2);

// The core as a GMM handle sets it up, fed frame by frame.
void BM_HandleGmmBareCore(benchmark::State& state) {
  std::vector<u8> bytes = gmm_keyword_model();
  u8 enables[256] = {1};
  RudirEredaz2Core::_tag_InitializeParameters p{};
  p.gain = 256;
  p.model = bytes.data();
  p.modelSize = static_cast<u32>(bytes.size());
  p.mode = 1;
  p.pairSensitivity = 69;
  p.keywordEndMask = 1;
  p.enables = enables;
  RudirEredaz2Core core;
  if (core.initialize(p) != 0) {
    state.SkipWithError("core init failed");
    return;
  }
  std::vector<i16> frame(160);
  short* ch[1] = {frame.data()};
  run(state, 1, [&](u32 f, u32) {
    std::memcpy(frame.data(), handle_audio().data() + 160 * static_cast<size_t>(f), 320);
    benchmark::DoNotOptimize(core.processOneFrame(ch, 160));
  });
}
BENCHMARK(BM_HandleGmmBareCore)->Unit(benchmark::kMillisecond)->Iterations(2);

std::vector<u8> keyword_detector_bytes() {
  i64 weights = 0;
  return kvtest::build_neural_model(kvtest::keyword_detector_model(&weights)).bytes;
}

// The engines load from the build directory; the minimum detection frames out of reach keep
// every frame on the whole path.
void BM_HandleNeural(benchmark::State& state) {
  if (!kvtest::nri_enter_build_dir()) {
    state.SkipWithError("no engine build directory");
    return;
  }
  handle_bench(state, kvtest::ContainerBuilder().spell("keyword 0").add(1, keyword_detector_bytes(), 6).build(),
               [](kvapi::HandleEngine& e) { e.get_if<kvapi::NeuralEngine>()->core->setMinRequiredFrames(0, INT_MAX); });
}
BENCHMARK(BM_HandleNeural)->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_HandleNeuralBareCore(benchmark::State& state) {
  if (!kvtest::nri_enter_build_dir()) {
    state.SkipWithError("no engine build directory");
    return;
  }
  const std::vector<u8> bytes = keyword_detector_bytes();
  ZadXSCore core;
  if (core.initialize(bytes.data(), static_cast<u32>(bytes.size())) != 0) {
    state.SkipWithError("core init failed");
    return;
  }
  core.setMinRequiredFrames(0, INT_MAX);
  std::vector<i16> frame(160);
  short* ch[1] = {frame.data()};
  run(state, 1, [&](u32 f, u32) {
    std::memcpy(frame.data(), handle_audio().data() + 160 * static_cast<size_t>(f), 320);
    benchmark::DoNotOptimize(core.processOneFrame(ch, 160));
  });
}
BENCHMARK(BM_HandleNeuralBareCore)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_HandleEndpoint(benchmark::State& state) { handle_bench(state, {}); }
BENCHMARK(BM_HandleEndpoint)->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_HandleEndpointBare(benchmark::State& state) {
  endpoint_detector_param_type* params = EndPointDetection::createDefaultEpdParamsForOnline();
  EndPointDetection d;
  d.Initialize(params);
  delete params;
  std::vector<i16> frame(160);
  run(state, 1, [&](u32 f, u32) {
    std::memcpy(frame.data(), handle_audio().data() + 160 * static_cast<size_t>(f), 320);
    benchmark::DoNotOptimize(d.ProcessFrame(frame.data(), 160));
  });
}
BENCHMARK(BM_HandleEndpointBare)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
