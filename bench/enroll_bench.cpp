// Enrollment audio: the recording split (both batch passes) over 10 s, the pitch shift of 3 s
// (polyphase beside the direct form), reverberation and tempo change of 1 s. The argument picks
// the kernel path: 0 baseline, 1 AVX2. Counters give the time per second of audio.
#include <benchmark/benchmark.h>

#include <cmath>
#include <optional>
#include <vector>

#include "EndPointDetection.h"
#include "NoiseMixer.h"
#include "core/base/kernel_path.h"
#include "tests/enroll/epd_signals.h"
#include "tests/enroll/pitch_direct_form.h"

namespace {

struct PinnedPath {
  std::optional<kv::KernelPathOverride> pin;
  explicit PinnedPath(benchmark::State& state) {
    const auto path = static_cast<kv::KernelPath>(state.range(0));
    if (!kv::kernel_path_supported(path)) {
      state.SkipWithError("the processor lacks this kernel path");
      return;
    }
    pin.emplace(path);
  }
};

// A speech-like recording: tone bursts of half a second over low noise.
KenvarUserRecording speechLike(int seconds) {
  std::vector<kenvar_test::Burst> bursts;
  for (int f = 30; f + 60 < seconds * 100; f += 120) bursts.push_back({f, 50, 6000});
  std::vector<short> pcm = kenvar_test::burstSignal(seconds * 100, bursts, 60);
  return KenvarUserRecording(pcm.data(), static_cast<u32>(pcm.size()));
}

void perAudioSecond(benchmark::State& state, double seconds) {
  // Seconds of CPU per second of audio (printed with its SI prefix, e.g. 74.1u).
  state.counters["per_audio_s"] =
      benchmark::Counter(seconds, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_Split10s(benchmark::State& state) {
  PinnedPath pin(state);
  const KenvarUserRecording r = speechLike(10);
  endpoint_detector_param_type* p = EndPointDetection::createDefaultEpdParamsForBatch();
  size_t segments = 0;
  for (auto _ : state) {
    zeb::vector<KenvarUserRecordingSegment> s = KenvarUserRecordingSpliter::split(r, p, 30);
    segments = s.size();
    benchmark::DoNotOptimize(s.data());
  }
  delete p;
  state.counters["segments"] = static_cast<double>(segments);
  perAudioSecond(state, 10.0);
}
BENCHMARK(BM_Split10s)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_PitchShift3s(benchmark::State& state) {
  const KenvarUserRecording r = speechLike(3);
  for (auto _ : state) {
    KenvarUserRecording out =
        NoiseMixer::getPitchShiftedSample(r, const_cast<double*>(pitch_shift_filter_default), 420, 13, 14, 0);
    benchmark::DoNotOptimize(out.samples.get());
  }
}
BENCHMARK(BM_PitchShift3s)->Unit(benchmark::kMicrosecond);

void BM_PitchShift3sDirectForm(benchmark::State& state) {
  const KenvarUserRecording r = speechLike(3);
  for (auto _ : state) {
    std::vector<short> out = kenvar_test::pitchShiftDirect(r.samples.get(), r.numSamples, pitch_shift_filter_default,
                                                           420, 13, 14, true);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_PitchShift3sDirectForm)->Unit(benchmark::kMillisecond);

void BM_Reverb1s(benchmark::State& state) {
  PinnedPath pin(state);
  const KenvarUserRecording r = speechLike(1);
  for (auto _ : state) {
    KenvarUserRecording out = NoiseMixer::getReverbSample(r, 0);
    benchmark::DoNotOptimize(out.samples.get());
  }
  perAudioSecond(state, 1.0);
}
BENCHMARK(BM_Reverb1s)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_Tempo1s(benchmark::State& state) {
  PinnedPath pin(state);
  const KenvarUserRecording r = speechLike(1);
  const float factor = state.range(1) / 10.0f;
  for (auto _ : state) {
    KenvarUserRecording out = NoiseMixer::getTempoShiftedSample(r, factor, 0);
    benchmark::DoNotOptimize(out.samples.get());
  }
  perAudioSecond(state, 1.0);
}
BENCHMARK(BM_Tempo1s)->Args({0, 7})->Args({1, 7})->Args({0, 13})->Args({1, 13})->Unit(benchmark::kMicrosecond);

}  // namespace
