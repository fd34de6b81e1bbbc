// Enrollment training paths: whole-recording features in modes 0 and 1 over 10 s, the recording
// run into two 64-Gaussian adapters over 10 s and the default purpose-0 augmentation plan of one
// 3 s recording. Counters give the time per second of audio.
#include <benchmark/benchmark.h>

#include <vector>

#include "ParamParser.h"
#include "enroll/adapt/GmmAdapt.h"
#include "enroll/features/RudirEredazFeatureExtraction.h"
#include "enroll/plan/noise_plan.h"
#include "tests/support/gmm_frontend_fixtures.h"

namespace {

// Measures the enrollment code on synthetic 16 kHz audio, a chirp with noise, so no recording
// files are needed; speech(10) gives 160000 samples. Inputs and adapters are prepared before the
// loops, while the feature extractor and the output containers are created inside them and count
// towards the time. The feature and adaptation runs pass their audio length to perAudioSecond,
// which makes their figures comparable across lengths.
KenvarUserRecording speech(int seconds) {
  const std::vector<i16> pcm = gmmtest::chirp_with_noise(seconds * 16000, 6000, 400);
  return KenvarUserRecording(pcm.data(), static_cast<u32>(pcm.size()));
}

// The flags multiply the value by the iteration count, divide by the elapsed time and invert the
// result: 10 iterations over 10 s of audio in 0.02 s give 0.02 / 100 = 0.0002 s per second of
// audio.
void perAudioSecond(benchmark::State& state, double seconds) {
  state.counters["per_audio_s"] =
      benchmark::Counter(seconds, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_ExtractionFeatures10s(benchmark::State& state) {
  const KenvarUserRecording r = speech(10);
  const int mode = static_cast<int>(state.range(0));
  u32 frames = 0;
  for (auto _ : state) {
    RudirEredazFeatureExtraction fx;
    fx.Init();
    KenvarAudioFeatureBuffer b = fx.ExtractionFeatures(r, mode);
    frames = b.getNumFrames();
    benchmark::DoNotOptimize(b.features.data());
  }
  state.counters["frames"] = frames;
  perAudioSecond(state, 10.0);
}
BENCHMARK(BM_ExtractionFeatures10s)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

KenvarTrainedUserModel gmm64(float offset) {
  KenvarTrainedUserModel m;
  for (int g = 0; g < 64; ++g) {
    m.weights.push_back(-30.0f + 0.1f * static_cast<float>(g));
    zeb::vector<float> mean(39, 0.0f), iv(39, 0.0f);
    for (int d = 0; d < 39; ++d) {
      // The remainder spreads the means over offset - 0.55 to offset + 0.55; for g = 3, d = 4 it
      // is 25 % 23 = 2, giving offset - 0.45.
      mean[d] = offset + 0.05f * static_cast<float>((g * 7 + d) % 23 - 11);
      iv[d] = 0.5f + 0.01f * static_cast<float>((g + d) % 17);
    }
    m.means.push_back(mean);
    m.invvars.push_back(iv);
  }
  return m;
}

void BM_RunAdaptation10s(benchmark::State& state) {
  KenvarUserRecording r = speech(10);
  KenvarTrainedUserModel a = gmm64(0.0f), b = gmm64(0.2f);
  GmmAdapt first, second;
  // Initialised once, so the loop times only the run itself, and each iteration works on the same
  // two adapters.
  first.init(a);
  second.init(b);
  for (auto _ : state) {
    xmo::runAdaptation(first, second, r, true);
    benchmark::DoNotOptimize(first.accus[0].gamma);
  }
  perAudioSecond(state, 10.0);
}
BENCHMARK(BM_RunAdaptation10s)->Unit(benchmark::kMicrosecond);

void BM_MixNoiseDefaultPlan3s(benchmark::State& state) {
  // Drops the shared parser instance, so that settings made through it earlier in the process do
  // not carry over into this plan.
  ParamParserSingleton::destroyInstance();
  zeb::vector<KenvarUserRecording> in;
  in.resize(1);
  in[0] = speech(3);
  size_t copies = 0;
  for (auto _ : state) {
    zeb::vector<KenvarUserRecording> out;
    xmo::mixNoise(xmo::KENVAR_NOISE_MIX_PREDEFINED_KEYWORD, in, out, 0, 1, nullptr, zeb::vector<float>());
    copies = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["copies"] = static_cast<double>(copies);
}
BENCHMARK(BM_MixNoiseDefaultPlan3s)->Unit(benchmark::kMicrosecond);

}  // namespace
