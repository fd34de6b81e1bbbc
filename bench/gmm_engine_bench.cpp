// The fixed engine on 1 and 4 channels and the float engine, per 10 ms frame, over 60 s of
// speech-like audio (or a raw 16 kHz 16-bit file named by KENVAR_BENCH_PCM). Model: three
// keywords of 40 states, 300 keyword Gaussians, two users with every pair active and 32-Gaussian
// user states.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "KenvarSoundModel_FEx.h"
#include "gmm/rudir_eredaz_multikw_f.h"
#include "support/gmm_engine_fixture.h"
#include "support/gmm_model_builder.h"

namespace {

std::vector<i16> audio() {
  if (const char* path = std::getenv("KENVAR_BENCH_PCM")) {
    std::vector<i16> pcm;
    if (FILE* f = std::fopen(path, "rb")) {
      i16 block[4096];
      size_t n;
      while ((n = std::fread(block, sizeof(i16), 4096, f)) > 0) pcm.insert(pcm.end(), block, block + n);
      std::fclose(f);
    }
    if (pcm.size() >= 160) return pcm;
  }
  return kvtest::speech_like_pcm(16000 * 60, 11);
}

std::vector<u8> model() {
  kvtest::GmmSpec spec;
  spec.keywords = 3;
  spec.states = 40;
  spec.physical_states = 100;
  spec.gaussians = 3;
  spec.users = 2;
  spec.user_gaussians = 32;
  return kvtest::gmm_model(spec).bytes();
}

// Time per 10 ms frame (all channels) and the real-time factor.
void report(benchmark::State& state, u64 frames, u32 channels) {
  state.counters["time_per_frame"] =
      benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["rtf"] = benchmark::Counter(static_cast<double>(frames) * 0.01,
                                             benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["channels"] = channels;
}

void BM_FixedEngine(benchmark::State& state) {
  const u32 channels = static_cast<u32>(state.range(0));
  kvtest::FixedEngine e(model(), channels, 3);
  if (e.init() != 0) {
    state.SkipWithError("engine init failed");
    return;
  }
  const std::vector<i16> pcm = audio();
  const u64 total = pcm.size() / 160;
  std::vector<i16> frame(160);
  std::vector<i16*> s(channels, frame.data());
  u64 frames = 0;
  for (auto _ : state) {
    for (u64 f = 0; f < total; ++f) {
      std::memcpy(frame.data(), pcm.data() + 160 * f, 320);
      benchmark::DoNotOptimize(RudirEredazMultiKW_process(e.ptrs.data(), s.data(), 160, &e.param));
      u16 st = 0;
      RudirEredazMultiKW_get_result(e.ptrs.data(), &e.report, &st, &e.param);
    }
    frames += total;
  }
  report(state, frames, channels);
}
BENCHMARK(BM_FixedEngine)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_FloatEngine(benchmark::State& state) {
  std::vector<u8> source = model();
  KenvarSoundModel_FEx fex;
  fex.readFrom(source.data(), static_cast<u32>(source.size()));
  std::vector<u8> buffer(fex.getBuffer(), fex.getBuffer() + fex.getBufferSize());
  _RudirEredazMultiKWParamType_f p{};
  p.model = buffer.data();
  p.modelSize = static_cast<u32>(buffer.size());
  p.mode = 3;
  p.gain = 256;
  p.epdOnset = 39.0625f;
  p.epdOffset = -86.28125f;
  std::vector<u8> enable(64, 1), sensitivity(64, 20), levels(64);
  p.enable = enable.data();
  p.sensitivity = sensitivity.data();
  u16 K = 0, P = 0;
  RudirEredazMultiKW_get_num_models_f(&p, &K, &P);
  p.entryCount = static_cast<u8>(K + P);
  u32 size = 0;
  RudirEredazMultiKW_get_size_f(&p, &size);
  std::vector<u64> arena(size / 8 + 1);
  auto d = std::make_unique<_RudirEredazMultiKWDataType_f>();
  if (RudirEredazMultiKW_init_f(d.get(), &p, reinterpret_cast<u8*>(arena.data())) != 0) {
    state.SkipWithError("engine init failed");
    return;
  }
  const std::vector<i16> pcm = audio();
  const u64 total = pcm.size() / 160;
  std::vector<i16> frame(160);
  _RudirEredazMultiKWReportType_f r{0, levels.data(), 0};
  u64 frames = 0;
  for (auto _ : state) {
    for (u64 f = 0; f < total; ++f) {
      std::memcpy(frame.data(), pcm.data() + 160 * f, 320);
      benchmark::DoNotOptimize(RudirEredazMultiKW_process_f(d.get(), frame.data(), 160));
      u16 st = 0;
      RudirEredazMultiKW_get_result_f(d.get(), &r, &st);
      if (st == 2 || st == 4) RudirEredazMultiKW_reinit_f(d.get(), &p);
    }
    frames += total;
  }
  report(state, frames, 1);
}
BENCHMARK(BM_FloatEngine)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
