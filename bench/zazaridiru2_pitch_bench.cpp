// Second-stage pitch shift of one 2-second recording (U = 13, D = 14, the built-in 420-tap
// filter): the polyphase form on each kernel path (argument 0 baseline, 1 AVX2), goal at most
// 1 ms, beside the literal form (every tap of the whole zero-stuffed signal).
#include <benchmark/benchmark.h>

#include <optional>
#include <vector>

#include "core/base/kernel_path.h"
#include "core/dsp/pitch_shift_filter.h"
#include "neural/vop2_recording/zazaridiru2_noise_mixer.h"
#include "tests/enroll/epd_signals.h"
#include "tests/enroll/pitch_direct_form.h"

namespace {

// Two seconds of tone bursts over low noise.
Zazaridiru2UserRecording twoSeconds() {
  std::vector<kenvar_test::Burst> bursts;
  for (int f = 20; f + 50 < 200; f += 70) bursts.push_back({f, 40, 7000});
  const std::vector<short> pcm = kenvar_test::burstSignal(200, bursts, 60);
  return Zazaridiru2UserRecording(pcm.data(), static_cast<u32>(pcm.size()));
}

void BM_Zazaridiru2PitchShift2s(benchmark::State& state) {
  const auto path = static_cast<kv::KernelPath>(state.range(0));
  if (!kv::kernel_path_supported(path)) {
    state.SkipWithError("the processor lacks this kernel path");
    return;
  }
  const kv::KernelPathOverride pin(path);
  const Zazaridiru2UserRecording r = twoSeconds();
  for (auto _ : state) {
    Zazaridiru2UserRecording out = Zazaridiru2NoiseMixer::getPitchShiftedSample(
        r, const_cast<double*>(pitch_shift_filter_default), 420, 13, 14, 0);
    benchmark::DoNotOptimize(out.samples.get());
  }
}
BENCHMARK(BM_Zazaridiru2PitchShift2s)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_Zazaridiru2PitchShift2sLiteralForm(benchmark::State& state) {
  const Zazaridiru2UserRecording r = twoSeconds();
  for (auto _ : state) {
    std::vector<short> out = kenvar_test::pitchShiftDirect(r.samples.get(), r.numSamples, pitch_shift_filter_default,
                                                           420, 13, 14, false);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_Zazaridiru2PitchShift2sLiteralForm)->Unit(benchmark::kMillisecond);

}  // namespace
