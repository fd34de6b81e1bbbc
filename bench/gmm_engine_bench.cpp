// The GMM engine's headline figures, per 10 ms frame: through the fixed detection core (one
// channel), through the core's records on four channels, and through the float core; the bare
// drivers beside them. Model: three keywords of 40 states, 300 keyword Gaussians, two users with
// every pair active and 32-Gaussian user states of dimension 39. Audio: 60 s of speech-like
// PCM, or a raw 16 kHz 16-bit file named by KENVAR_BENCH_PCM or by
// --benchmark_context=kenvar_pcm=<file>.
//
// The label gives CPU nanoseconds per frame, per frame and channel, and the real-time factor
// (CPU seconds per second of audio) as plain numbers; the counters hold the same values.
#include <benchmark/benchmark.h>

#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "KenvarSoundModel_FEx.h"
#include "bench/bench_pcm.h"
#include "RudirEredaz2Core.h"
#include "gmm/driver/engine_driver.h"
#include "support/gmm_engine_fixture.h"
#include "support/gmm_model_builder.h"

namespace {

const std::vector<i16>& audio() {
  static const std::vector<i16> pcm = [] {
    std::vector<i16> out;
    const std::string path = kvbench::pcm_path();
    if (!path.empty()) {
      if (FILE* f = std::fopen(path.c_str(), "rb")) {
        i16 block[4096];
        size_t n;
        while ((n = std::fread(block, sizeof(i16), 4096, f)) > 0) out.insert(out.end(), block, block + n);
        std::fclose(f);
      }
      if (out.size() >= 160) return out;
      std::fprintf(stderr, "cannot read 16-bit PCM from %s; using speech-like audio\n", path.c_str());
    }
    return kvtest::speech_like_pcm(16000 * 60, 11);
  }();
  return pcm;
}

const std::vector<u8>& model() {
  static const std::vector<u8> bytes = kvtest::benchmark_engine_model();
  return bytes;
}

std::vector<u8> fex_model() {
  std::vector<u8> source = model();
  KenvarSoundModel_FEx fex;
  if (fex.readFrom(source.data(), static_cast<u32>(source.size())) != 0) return {};
  return std::vector<u8>(fex.getBuffer(), fex.getBuffer() + fex.getBufferSize());
}

// Runs `frame(f)` over every frame of the audio per iteration and reports the figures.
template <typename Frame>
void run(benchmark::State& state, u32 channels, Frame frame) {
  const u64 total = audio().size() / 160;
  u64 frames = 0;
  double seconds = 0;
  for (auto _ : state) {
    const double start = kvbench::thread_seconds();
    for (u64 f = 0; f < total; ++f) frame(f);
    seconds += kvbench::thread_seconds() - start;
    frames += total;
  }
  const double ns = frames != 0 ? 1e9 * seconds / static_cast<double>(frames) : 0;
  const double rtf = ns / 1e7;  // a frame is 10 ms of audio
  char label[128];
  std::snprintf(label, sizeof label, "ns/frame=%.0f ns/frame/channel=%.0f rtf=%.5f", ns, ns / channels, rtf);
  state.SetLabel(label);
  state.counters["ns_per_frame"] = ns;
  state.counters["ns_per_frame_channel"] = ns / channels;
  state.counters["rtf"] = rtf;
  state.counters["channels"] = channels;
}

// The initialisation record of either core (the same fields).
template <typename Record = RudirEredaz2Core::_tag_InitializeParameters>
Record core_input(u8* bytes, u32 size, std::vector<u8>& enables) {
  Record p{};
  p.gain = 256;
  p.model = bytes;
  p.modelSize = size;
  p.mode = 3;
  p.pairSensitivity = 20;
  enables.assign(256, 1);
  p.enables = enables.data();
  return p;
}

void BM_FixedCore(benchmark::State& state) {
  std::vector<u8> bytes = model();
  std::vector<u8> enables;
  RudirEredaz2Core core;
  if (core.initialize(core_input(bytes.data(), static_cast<u32>(bytes.size()), enables)) != 0) {
    state.SkipWithError("core init failed");
    return;
  }
  const std::vector<i16>& pcm = audio();
  std::vector<i16> frame(160);
  short* ch[1] = {frame.data()};
  run(state, 1, [&](u64 f) {
    std::memcpy(frame.data(), pcm.data() + 160 * f, 320);
    benchmark::DoNotOptimize(core.processOneFrame(ch, 160));
    if (core.getEngineStatus() == 2) core.reinitialize();
  });
}
BENCHMARK(BM_FixedCore)->Unit(benchmark::kMillisecond)->Iterations(2);

// Four channels on the records the core creates (the core itself runs one channel).
void BM_FixedCoreRecords(benchmark::State& state) {
  const u8 channels = static_cast<u8>(state.range(0));
  std::vector<u8> bytes = model();
  std::vector<u8> enables;
  RudirEredaz2Core core;  // decodes the model for the creators
  if (core.initialize(core_input(bytes.data(), static_cast<u32>(bytes.size()), enables)) != 0) {
    state.SkipWithError("core init failed");
    return;
  }
  _RudirEredazMultiKWDataType** data = xmo::createRudirEredazData(channels);
  _RudirEredazMultiKWParamType* param =
      xmo::createRudirEredazParam(&core.model, bytes.data(), static_cast<u32>(bytes.size()), channels);
  _RudirEredazMultiKWReportType* report = xmo::createRudirEredazReport(&core.model);
  if (data == nullptr || param == nullptr || report == nullptr) {
    state.SkipWithError("records not created");
    xmo::releaseRudirEredazReport(report);
    xmo::releaseRudirEredazParam(param);
    xmo::releaseRudirEredazData(data);
    return;
  }
  // The core's settings, on `channels` channels.
  const _RudirEredazMultiKWParamType& one = *core.param;
  std::memcpy(param->enable, one.enable, param->entryCount);
  std::memcpy(param->sensitivity, one.sensitivity, param->entryCount);
  param->mode = one.mode;
  param->gain = one.gain;
  param->epdOnset = one.epdOnset;
  param->epdOffset = one.epdOffset;
  param->switchLimit = one.switchLimit;
  param->secondThreshold = one.secondThreshold;
  param->agreementThreshold = one.agreementThreshold;
  u32 size = 0;
  RudirEredazMultiKW_get_size(param, &size);
  u8** scratch = xmo::createScratchpadBuffer(static_cast<int>(size), channels);
  if (RudirEredazMultiKW_init(data, param, scratch) == 0 &&
      RudirEredazMultiKW_reinit(data, reinterpret_cast<u8*>(param)) == 0) {
    const std::vector<i16>& pcm = audio();
    std::vector<i16> frame(160);
    std::vector<i16*> s(channels, frame.data());
    run(state, channels, [&](u64 f) {
      std::memcpy(frame.data(), pcm.data() + 160 * f, 320);
      benchmark::DoNotOptimize(RudirEredazMultiKW_process(data, s.data(), 160, param));
      u16 st = 0;
      RudirEredazMultiKW_get_result(data, report, &st, param);
    });
  } else {
    state.SkipWithError("engine init failed");
  }
  xmo::releaseScratchpadBuffer(scratch, channels);
  xmo::releaseRudirEredazReport(report);
  xmo::releaseRudirEredazParam(param);
  xmo::releaseRudirEredazData(data);
}
BENCHMARK(BM_FixedCoreRecords)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_FloatCore(benchmark::State& state) {
  std::vector<u8> bytes = fex_model();
  std::vector<u8> enables;
  fRudirEredaz2Core core;
  using Record = fRudirEredaz2Core::_tag_InitializeParameters;
  if (bytes.empty() ||
      core.initialize(core_input<Record>(bytes.data(), static_cast<u32>(bytes.size()), enables)) != 0) {
    state.SkipWithError("core init failed");
    return;
  }
  const std::vector<i16>& pcm = audio();
  std::vector<i16> frame(160);
  run(state, 1, [&](u64 f) {
    std::memcpy(frame.data(), pcm.data() + 160 * f, 320);
    benchmark::DoNotOptimize(core.processOneFrame(frame.data(), 160));
    const u32 st = core.getEngineStatus();
    if (st == 2 || st == 4) core.reinitialize();
  });
}
BENCHMARK(BM_FloatCore)->Unit(benchmark::kMillisecond)->Iterations(2);

// The bare fixed driver, for comparison with the core.
void BM_FixedEngine(benchmark::State& state) {
  const u32 channels = static_cast<u32>(state.range(0));
  kvtest::FixedEngine e(model(), channels, 3);
  if (e.init() != 0) {
    state.SkipWithError("engine init failed");
    return;
  }
  const std::vector<i16>& pcm = audio();
  std::vector<i16> frame(160);
  std::vector<i16*> s(channels, frame.data());
  run(state, channels, [&](u64 f) {
    std::memcpy(frame.data(), pcm.data() + 160 * f, 320);
    benchmark::DoNotOptimize(RudirEredazMultiKW_process(e.ptrs.data(), s.data(), 160, &e.param));
    u16 st = 0;
    RudirEredazMultiKW_get_result(e.ptrs.data(), &e.report, &st, &e.param);
  });
}
BENCHMARK(BM_FixedEngine)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
