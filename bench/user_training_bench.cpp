// User training paths on a model of user-defined-keyword size (one keyword of 50 states, 68
// keyword physical states of 2 Gaussians, 64-Gaussian user GMMs): one keyword/user run over 2 s,
// and the user-defined-keyword training of three 2-second recordings with the default plan.
#include <benchmark/benchmark.h>

#include <vector>

#include "KenvarSoundModel.h"
#include "ParamParser.h"
#include "enroll/runs/user_keyword_runs.h"
#include "enroll/training/user_training.h"
#include "tests/support/gmm_engine_fixture.h"
#include "tests/support/gmm_model_builder.h"

namespace {

struct BenchModel {
  BenchModel() {
    kvtest::GmmRecipe r;
    r.keywords = 1;
    r.states = 50;
    r.physical_states = 68;
    r.gaussians = 2;
    r.users = 1;
    r.user_gaussians = 64;
    bytes = kvtest::gmm_model(r).bytes();
    ok = model.readFrom(bytes.data(), static_cast<u32>(bytes.size())) == 0;
  }
  std::vector<u8> bytes;
  KenvarSoundModel model;
  bool ok = false;
};

BenchModel& bench_model() {
  static BenchModel m;
  return m;
}

// 2 s: 0.3 s of quiet, 1.4 s of speech-like sound, 0.3 s of quiet.
KenvarUserRecording utterance(u32 seed) {
  std::vector<i16> pcm(16000 * 2, 0);
  const std::vector<i16> voiced = kvtest::speech_like_pcm(22400, seed);
  for (size_t i = 0; i < voiced.size(); ++i) pcm[4800 + i] = voiced[i];
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<i16>(pcm[i] + static_cast<i16>((i * 7919 + seed) % 31) - 15);
  return KenvarUserRecording(pcm.data(), static_cast<u32>(pcm.size()));
}

void BM_UserKeywordRunMode1_2s(benchmark::State& state) {
  BenchModel& m = bench_model();
  if (!m.ok) {
    state.SkipWithError("model");
    return;
  }
  const KenvarUserRecording r = utterance(3);
  char keyword[] = "hello there", user[] = "user 0";
  for (auto _ : state) {
    short level = 0;
    float score = 0;
    int end = 0;
    benchmark::DoNotOptimize(
        xmo::runsUserKeywordDetection(xmo::KENVAR_RUN_KEYWORD_USER, m.model, r, keyword, user, &level, &score, &end));
  }
}
BENCHMARK(BM_UserKeywordRunMode1_2s)->Unit(benchmark::kMillisecond);

// The abnormal-score ratio is raised so that every run goes on to the threshold table and the
// matching score whatever the scores of the synthetic speech.
void BM_UserDefinedKeywordTraining3x2s(benchmark::State& state) {
  ParamParserSingleton::destroyInstance();
  ParamParserSingleton::getInstance()->setFloat("xmo_udk_abnormal_user_score_ratio_threshold", 10.0f);
  BenchModel& m = bench_model();
  if (!m.ok) {
    state.SkipWithError("model");
    return;
  }
  zeb::vector<KenvarUserRecording> recs;
  for (u32 s : {3u, 4u, 5u}) recs.push_back(utterance(s));
  char keyword[] = "hello there", user[] = "new user";
  u32 rc = 0;
  short score = 0;
  for (auto _ : state) {
    KenvarSoundModel out;
    rc = xmo::createUserKeywordModelForUserDefinedKeyword(m.model, keyword, user, nullptr, recs, nullptr, out, score);
    benchmark::DoNotOptimize(rc);
  }
  state.counters["status"] = rc;
  state.counters["matching"] = score;
  ParamParserSingleton::destroyInstance();
}
BENCHMARK(BM_UserDefinedKeywordTraining3x2s)->Unit(benchmark::kMillisecond);

}  // namespace
