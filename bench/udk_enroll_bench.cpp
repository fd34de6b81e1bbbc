// A whole user-defined-keyword enrollment: the keyword built from three 2-second recordings
// (decoding, alignment and MAP over the clean and noisy copies, composition, keyword-only runs,
// threshold table), then a user enrolled on it with the matching score. Language model from the
// test writer at a realistic size: 64 units of 2 Gaussians plus the silence chain, free loop.
// Default augmentation, and every copy flag of the augmentation record on. Also the trained
// language model file over three committed recordings of speech (about 2 s each with their noise).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "KenvarSoundModel.h"
#include "UserDefinedKeywordCreator.h"
#include "ada_params.h"
#include "enroll/training/user_training.h"
#include "support/gmm_engine_fixture.h"
#include "support/udk_lm_writer.h"
#include "support/udk_speech_takes.h"

namespace {

struct Setup {
  Setup() : blob(kvtest::udk_write(kvtest::udk_free_loop_model(64, 2, true, 17))) {
    for (u32 r = 0; r < 3; ++r) {
      const std::vector<i16> pcm = kvtest::speech_like_pcm(32000, 40 + r);
      recordings.push_back(KenvarUserRecording(pcm.data(), static_cast<u32>(pcm.size())));
    }
  }
  // The committed language model and three takes of one voice, found from this file's place.
  explicit Setup(const std::filesystem::path& root) : blob(kvtest::read_file(root / "assets" / "udk_lm.bin")) {
    const char* const takes[] = {"en_us_m3_open_the_window_s150_p45_a90", "en_us_m3_open_the_window_s165_p55_a110",
                                 "en_us_m3_open_the_window_s175_p50_a100"};
    for (u32 r = 0; r < 3; ++r) {
      const kvtest::SpeechTake t = kvtest::speech_take(root / "tests" / "data" / "udk_e2e" / (std::string(takes[r]) + ".raw"), 1 + r);
      recordings.push_back(KenvarUserRecording(t.pcm.data(), static_cast<u32>(t.pcm.size())));
    }
  }
  std::vector<u8> blob;
  zeb::vector<KenvarUserRecording> recordings;
};

Setup& setup() {
  static Setup s;
  return s;
}

Setup& trainedSetup() {
  static Setup s(std::filesystem::path(__FILE__).parent_path().parent_path());
  return s;
}

// The keyword's default noise (car at 5 and 12 dB) with the pitch, tempo, level and
// reverberation copies.
ada_params everyCopy() {
  ada_params a{};
  a.noiseEnable[0] = 1;
  a.numSnrPerNoise[0] = 2;
  a.snrPerNoise[0][0] = 5;
  a.snrPerNoise[0][1] = 12;
  a.pitchUp = a.tempoChange = a.levelShift = a.reverb = 1;
  return a;
}

void enroll(benchmark::State& state, ada_params* ada, bool train, Setup& s = setup()) {
  char keyword[] = "hello there", user[] = "wake up";
  u32 built = 0, trained = 0;
  short matching = 0;
  for (auto _ : state) {
    UserDefinedKeywordCreator creator;
    kenvar_language_model_type lm{s.blob.data(), static_cast<u32>(s.blob.size())};
    if (!creator.init(&lm, -5.0f, 1.0f, 12.0f)) {
      state.SkipWithError("language model refused");
      return;
    }
    KenvarSoundModel model, out;
    built = creator.createUserDefinedKeyword(s.recordings, model, keyword, nullptr, zeb::vector<float>(), ada);
    if (!train) continue;
    zeb::vector<KenvarUserRecording> recordings = s.recordings;
    trained = xmo::createUserKeywordModelForUserDefinedKeyword(model, keyword, user, nullptr, recordings, ada, out, matching);
    benchmark::DoNotOptimize(matching);
  }
  state.counters["keyword_status"] = built;
  state.counters["training_status"] = trained;
  state.counters["matching_score"] = matching;
}

void BM_UdkEnrollDefault(benchmark::State& state) { enroll(state, nullptr, true); }
void BM_UdkEnrollEveryCopy(benchmark::State& state) {
  ada_params a = everyCopy();
  enroll(state, &a, true);
}
// The trained language model over committed speech.
void BM_UdkEnrollTrainedModel(benchmark::State& state) { enroll(state, nullptr, true, trainedSetup()); }
// The keyword alone, without the user's training.
void BM_UdkKeywordOnlyDefault(benchmark::State& state) { enroll(state, nullptr, false); }

}  // namespace

BENCHMARK(BM_UdkEnrollDefault)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UdkEnrollEveryCopy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UdkEnrollTrainedModel)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UdkKeywordOnlyDefault)->Unit(benchmark::kMillisecond);
