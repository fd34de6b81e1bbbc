// The exported user-defined-keyword functions on three 2-second recordings of one phrase of
// synthetic phone sounds, with the language model fitted to those sounds. A status other than 0
// fails the run.
#include <benchmark/benchmark.h>

#include <vector>

#include "enroll/udk_builder/udk_sound_fixture.h"
#include "kenvarsoundmodel2vendor.h"

namespace {

struct Setup {
  Setup() : blob(kvtest::udk_write(udk_sound::fittedModel())) {
    const std::vector<int> phrase = {1, 4, 2, 5, 3, 1};
    for (u32 r = 0; r < 3; ++r) {
      pcm.push_back(udk_sound::sequencePcm(phrase, udk_sound::jittered(phrase.size(), 25, 4, r), 25, 900 + r));
    }
    for (auto& p : pcm) records.push_back({p.data(), static_cast<u32>(p.size())});
    for (auto& r : records) pointers.push_back(&r);
  }
  std::vector<u8> blob;
  std::vector<std::vector<short>> pcm;
  std::vector<kenvar_user_recording> records;
  std::vector<kenvar_user_recording*> pointers;
};

Setup& setup() {
  static Setup s;
  return s;
}

void BM_UdkCheckRecordingsQuality(benchmark::State& state) {
  Setup& s = setup();
  kenvar_language_model_type lm{s.blob.data(), static_cast<u32>(s.blob.size())};
  float snr = 0.0f;
  for (auto _ : state) {
    const u32 st = checkRecordingsQuality(&lm, nullptr, 3, s.pointers.data(), &snr);
    if (st != 0) {
      state.SkipWithError("checkRecordingsQuality failed");
      return;
    }
    benchmark::DoNotOptimize(snr);
  }
}

void BM_UdkCheckUserRecording(benchmark::State& state) {
  Setup& s = setup();
  kenvar_language_model_type lm{s.blob.data(), static_cast<u32>(s.blob.size())};
  float snr = 0.0f;
  for (auto _ : state) {
    const u32 st = checkUserRecording(&lm, nullptr, s.pointers[0], &snr, 0);
    if (st != 0) {
      state.SkipWithError("checkUserRecording failed");
      return;
    }
    benchmark::DoNotOptimize(snr);
  }
}

}  // namespace

BENCHMARK(BM_UdkCheckRecordingsQuality)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UdkCheckUserRecording)->Unit(benchmark::kMillisecond);
