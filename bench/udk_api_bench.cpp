// The exported user-defined-keyword functions: the committed language model with three committed
// takes of one voice (about 2 s each), and, for the checks, also synthetic phone sounds with the
// language model fitted to them. A status other than 0 fails the run.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "enroll/udk_builder/udk_sound_fixture.h"
#include "kenvarsoundmodel2vendor.h"
#include "support/aml_container_builder.h"
#include "support/merged_lm_writer.h"
#include "support/udk_speech_takes.h"

namespace {

char kPhrase[] = "open the window";
char kUser[] = "hello there";

// Holds one set of takes in three layers: the samples, the records that point into them, and the
// pointers to those records which the exported functions receive. Add every take first, then call
// point() once. A second call would append the same takes again, and the growth of records could
// leave the earlier pointers dangling.
struct Takes {
  void add(std::vector<short> p) { pcm.push_back(std::move(p)); }
  void point() {
    // records is filled completely before any address is taken, because push_back may move its
    // elements. Sizes are counted in samples, not bytes.
    for (auto& p : pcm) records.push_back({p.data(), static_cast<u32>(p.size())});
    for (auto& r : records) pointers.push_back(&r);
  }
  std::vector<std::vector<short>> pcm;
  std::vector<kenvar_user_recording> records;
  std::vector<kenvar_user_recording*> pointers;
};

struct Setup {
  // The committed language model and takes, found from this file's place.
  Setup() {
    // Going up twice from bench/udk_api_bench.cpp gives the project root, so
    // /src/bench/udk_api_bench.cpp yields /src. The path is the one the compiler saw, so a
    // relative one depends on the working directory of the run.
    const std::filesystem::path root = std::filesystem::path(__FILE__).parent_path().parent_path();
    lm = kvtest::read_file(root / "assets" / "udk_lm.bin");
    merged = kvtest::merged_lm(lm, kvtest::aml_container(kvtest::aml_enroll_parts()).bytes, kvtest::pattern_bytes(32, 4));
    const char* const names[] = {"en_us_m3_open_the_window_s150_p45_a90", "en_us_m3_open_the_window_s165_p55_a110",
                                 "en_us_m3_open_the_window_s175_p50_a100"};
    for (u32 r = 0; r < 3; ++r) {
      speech.add(kvtest::speech_take(root / "tests" / "data" / "udk_e2e" / (std::string(names[r]) + ".raw"), 1 + r).pcm);
    }
    speech.point();
    fitted = kvtest::udk_write(udk_sound::fittedModel());
    const std::vector<int> phrase = {1, 4, 2, 5, 3, 1};
    // All three synthetic takes share the phrase's six labels; r changes the arguments of both
    // calls, the last one running 900, 901, 902.
    for (u32 r = 0; r < 3; ++r) {
      synthetic.add(udk_sound::sequencePcm(phrase, udk_sound::jittered(phrase.size(), 25, 4, r), 25, 900 + r));
    }
    synthetic.point();
  }
  std::vector<u8> lm, merged, fitted;
  Takes speech, synthetic;
};

// Built on the first call and then shared by every benchmark here. Callers reach it before their
// timed loop, so loading and synthesis stay out of the measured time.
Setup& setup() {
  static Setup s;
  return s;
}

// The returned record borrows the bytes of b, so b must outlive it and must not be resized
// meanwhile.
kenvar_language_model_type record(std::vector<u8>& b) { return {b.data(), static_cast<u32>(b.size())}; }

// Asks for the size once, outside the timing, then times only the creation into a buffer of that
// size. withAcoustic selects the merged container in place of the bare language model, for both
// calls.
void create(benchmark::State& state, bool withAcoustic) {
  Setup& s = setup();
  kenvar_language_model_type c = record(withAcoustic ? s.merged : s.lm);
  u32 size = 0;
  if (getUserDefinedKeywordSize(nullptr, kPhrase, kUser, nullptr, 3, s.speech.pointers.data(), &c, &size) != 0) {
    state.SkipWithError("getUserDefinedKeywordSize failed");
    return;
  }
  std::vector<u8> out(size);
  u16 score = 0;
  for (auto _ : state) {
    // The output record is made anew in each pass, so the call always sees the full capacity,
    // whatever it wrote into the record before.
    kenvar_model_type o{out.data(), size};
    if (createUserDefinedKeywordModel(nullptr, kPhrase, kUser, nullptr, 3, s.speech.pointers.data(), &c, &o, &score) != 0) {
      state.SkipWithError("createUserDefinedKeywordModel failed");
      return;
    }
  }
  // The bytes are the answer of the size query; the score is the one left by the last pass.
  state.counters["bytes"] = size;
  state.counters["matching_score"] = score;
}

void BM_UdkCreateBareLanguageModel(benchmark::State& state) { create(state, false); }
void BM_UdkCreateWithAcousticAndThresholdModels(benchmark::State& state) { create(state, true); }

// Times the size query itself, which create() runs once before its loop.
void BM_UdkExactSize(benchmark::State& state) {
  Setup& s = setup();
  kenvar_language_model_type c = record(s.lm);
  u32 size = 0;
  for (auto _ : state) {
    if (getUserDefinedKeywordSize(nullptr, kPhrase, kUser, nullptr, 3, s.speech.pointers.data(), &c, &size) != 0) {
      state.SkipWithError("getUserDefinedKeywordSize failed");
      return;
    }
  }
  state.counters["bytes"] = size;
}

// The recording count is fixed at 3, so takes must hold at least three recordings and point() must
// have run.
void checkQuality(benchmark::State& state, std::vector<u8>& lm, Takes& takes) {
  kenvar_language_model_type c = record(lm);
  float snr = 0.0f;
  for (auto _ : state) {
    if (checkRecordingsQuality(&c, nullptr, 3, takes.pointers.data(), &snr) != 0) {
      state.SkipWithError("checkRecordingsQuality failed");
      return;
    }
    benchmark::DoNotOptimize(snr);
  }
}

void BM_UdkCheckRecordingsQuality(benchmark::State& state) { checkQuality(state, setup().lm, setup().speech); }
// The fitted model goes with the synthetic takes, as the committed one does with speech.
void BM_UdkCheckRecordingsQualitySynthetic(benchmark::State& state) {
  checkQuality(state, setup().fitted, setup().synthetic);
}

void BM_UdkCheckUserRecording(benchmark::State& state) {
  Setup& s = setup();
  kenvar_language_model_type c = record(s.lm);
  float snr = 0.0f;
  for (auto _ : state) {
    // Only the first take is checked, so this time is for one recording rather than three.
    if (checkUserRecording(&c, nullptr, s.speech.pointers[0], &snr, 0) != 0) {
      state.SkipWithError("checkUserRecording failed");
      return;
    }
    benchmark::DoNotOptimize(snr);
  }
}

}  // namespace

BENCHMARK(BM_UdkCreateBareLanguageModel)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UdkCreateWithAcousticAndThresholdModels)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UdkExactSize)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UdkCheckRecordingsQuality)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UdkCheckRecordingsQualitySynthetic)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UdkCheckUserRecording)->Unit(benchmark::kMillisecond);
