// The headline figure: xmoProcess per 10 ms frame on a keyword of the user's own, enrolled here
// from three committed takes with the committed language model (as the demo does), over
// speech-like audio with the committed phrase clips spread through it, or over a raw 16 kHz
// 16-bit file named by KENVAR_BENCH_PCM or --benchmark_context=kenvar_pcm=<file> (e.g. the
// end-to-end fixture's stream.raw). One frame per call, and ten as the demo feeds; the result is
// read after each call and the handle reset after each detection, as the demo does.
//
// The label gives CPU nanoseconds per frame and the real-time factor; the counters hold the same.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_pcm.h"
#include "kenvarsoundmodel2vendor.h"
#include "support/gmm_engine_fixture.h"
#include "support/udk_speech_takes.h"

namespace {

const std::filesystem::path kRoot = std::filesystem::path(__FILE__).parent_path().parent_path();
const char* const kTakes[] = {"en_us_m3_open_the_window_s150_p45_a90", "en_us_m3_open_the_window_s165_p55_a110",
                              "en_us_m3_open_the_window_s175_p50_a100"};
const char* const kHeldOut[] = {"en_us_m3_open_the_window_s140_p60_a120", "en_gb_f2_open_the_window_s155_p52_a105",
                                "en_us_m3_hello_there_s160_p50_a100", "en_us_f4_open_the_window_s170_p40_a80"};

std::string clip(const char* name) { return (kRoot / "tests" / "data" / "udk_e2e" / (std::string(name) + ".raw")).string(); }

const std::vector<short>& audio() {
  static const std::vector<short> pcm = [] {
    std::vector<short> out;
    if (const std::string path = kvbench::pcm_path(); !path.empty()) {
      const std::vector<u8> bytes = kvtest::read_file(path);
      out.resize(bytes.size() / 2);
      std::memcpy(out.data(), bytes.data(), 2 * out.size());
      if (out.size() >= 1600) return out;
      std::fprintf(stderr, "cannot read 16-bit PCM from %s; using the built-in audio\n", path.c_str());
    }
    // 60 s of speech-like audio with a held-out clip after every 10 s
    out = kvtest::speech_like_pcm(16000 * 60, 17);
    std::vector<short> mixed;
    for (size_t i = 0; i < 6; ++i) {
      mixed.insert(mixed.end(), out.begin() + 160000 * i, out.begin() + 160000 * (i + 1));
      const std::vector<short> t = kvtest::speech_take(clip(kHeldOut[i % 4]), 40 + i).pcm;
      mixed.insert(mixed.end(), t.begin(), t.end());
    }
    return mixed;
  }();
  return pcm;
}

// The container the demo's enrollment writes for the committed takes (empty on failure).
const std::vector<u8>& container() {
  static const std::vector<u8> out = [] {
    std::vector<u8> lm = kvtest::read_file((kRoot / "assets" / "udk_lm.bin").string());
    std::vector<std::vector<short>> takes;
    std::vector<kenvar_user_recording> recs;
    std::vector<kenvar_user_recording*> ptrs;
    for (u32 i = 0; i < 3; ++i) takes.push_back(kvtest::speech_take(clip(kTakes[i]), 1 + i).pcm);
    for (auto& t : takes) recs.push_back({t.data(), static_cast<u32>(t.size())});
    for (auto& r : recs) ptrs.push_back(&r);
    char phrase[] = "open the window", user[] = "hello there";
    kenvar_language_model_type l{lm.data(), static_cast<u32>(lm.size())};
    u32 size = 0;
    if (lm.empty() || getUserDefinedKeywordSize(nullptr, phrase, user, nullptr, 3, ptrs.data(), &l, &size) != 0) return std::vector<u8>();
    std::vector<u8> bytes(size);
    kenvar_model_type o{bytes.data(), size};
    u16 score = 0;
    if (createUserDefinedKeywordModel(nullptr, phrase, user, nullptr, 3, ptrs.data(), &l, &o, &score) != 0) return std::vector<u8>();
    bytes.resize(o.size);
    return bytes;
  }();
  return out;
}

void BM_HeadlineUserKeywordStream(benchmark::State& state) {
  std::vector<u8> model = container();
  void* handle = nullptr;
  if (model.empty() || xmoInit(&handle, XMO_ID_INIT, nullptr, nullptr, model.data(), static_cast<u32>(model.size())) != 0) {
    state.SkipWithError("enrollment or xmoInit failed");
    return;
  }
  xmo_param_record params{};
  params.detector.endTolerance = 20;
  params.detector.sensitivity = 69;
  xmoSet(handle, XMO_ID_PARAMS, &params, sizeof params);
  const u32 perCall = static_cast<u32>(state.range(0));
  const u32 total = static_cast<u32>(audio().size() / 160) / perCall * perCall;
  i8* pcm = reinterpret_cast<i8*>(const_cast<short*>(audio().data()));
  double seconds = 0;
  u64 frames = 0, detections = 0;
  for (auto _ : state) {
    xmoSet(handle, XMO_ID_RESET, nullptr, 0);
    const double start = kvbench::thread_seconds();
    for (u32 f = 0; f < total; f += perCall) {
      benchmark::DoNotOptimize(xmoProcess(handle, nullptr, pcm + 320 * static_cast<size_t>(f), nullptr, 320 * perCall,
                                          nullptr, XMO_ID_PROCESS));
      // as the demo: the result after each call, a reset after each detection
      xmo_vad_result r{};
      u32 written = 0;
      xmoGet(handle, XMO_ID_RESULT, &r, sizeof r, &written);
      if (r.detected) {
        ++detections;
        xmoSet(handle, XMO_ID_RESET, nullptr, 0);
      }
    }
    seconds += kvbench::thread_seconds() - start;
    frames += total;
  }
  xmoSet(handle, XMO_ID_DESTROY, nullptr, 0);
  const double ns = frames != 0 ? 1e9 * seconds / static_cast<double>(frames) : 0;
  kvbench::report_per_frame(state, ns);
  state.counters["detections_per_pass"] = static_cast<double>(detections) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_HeadlineUserKeywordStream)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
