// Recording check and user enrollment on the committed enrollment clips (three 2-s recordings of
// "hello there", tests/data/enroll/) with a model of the engine benchmark's size (3 keywords x 40
// states, 100 physical states of 3 Gaussians, 2 users with 32-Gaussian GMMs). Another folder of
// clips (hello_there_<n>.raw) can be named by KENVAR_BENCH_ENROLL_CLIPS. Any status other than 0
// fails the benchmark.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ParamParser.h"
#include "kenvarsoundmodel2vendor.h"
#include "support/container_builder.h"
#include "support/gmm_model_builder.h"

namespace {

std::string clip_folder() {
  if (const char* env = std::getenv("KENVAR_BENCH_ENROLL_CLIPS"); env != nullptr && *env != '\0') return env;
  const std::string here = __FILE__;
  return here.substr(0, here.find_last_of('/')) + "/../tests/data/enroll";
}

std::vector<i16> read_clip(const std::string& path) {
  std::vector<i16> out;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    i16 block[4096];
    size_t n;
    while ((n = std::fread(block, sizeof(i16), 4096, f)) > 0) out.insert(out.end(), block, block + n);
    std::fclose(f);
  }
  return out;
}

const std::vector<std::vector<i16>>& clips() {
  static const std::vector<std::vector<i16>> all = [] {
    std::vector<std::vector<i16>> c;
    for (int n = 0; n < 3; ++n) {
      std::vector<i16> pcm = read_clip(clip_folder() + "/hello_there_" + std::to_string(n) + ".raw");
      if (pcm.size() < 160) return std::vector<std::vector<i16>>{};
      c.push_back(std::move(pcm));
    }
    return c;
  }();
  return all;
}

std::vector<u8>& keyword_model() {
  static std::vector<u8> bytes = kvtest::benchmark_engine_model();
  return bytes;
}

char kPhrase[] = "hello there";

void BM_VerifyUserRecordingExt_2s(benchmark::State& state) {
  if (clips().empty()) {
    state.SkipWithError("cannot read the enrollment clips");
    return;
  }
  ParamParserSingleton::destroyInstance();
  kenvar_model_type m{keyword_model().data(), static_cast<u32>(keyword_model().size())};
  std::vector<i16> pcm = clips()[0];
  kenvar_user_recording r{pcm.data(), static_cast<u32>(pcm.size())};
  for (auto _ : state) {
    qualityCheckResult_t q;
    const u32 rc = verifyUserRecordingExt(&m, kPhrase, nullptr, &r, 0, &q);
    if (rc != 0) {
      state.SkipWithError(("status " + std::to_string(rc)).c_str());
      return;
    }
    benchmark::DoNotOptimize(q);
  }
}
BENCHMARK(BM_VerifyUserRecordingExt_2s)->Unit(benchmark::kMillisecond);

// The abnormal-score ratio is raised so that every run goes on to the table and the matching
// score whatever the synthetic model makes of the clips.
void run_enrollment(benchmark::State& state, std::vector<u8>& model) {
  if (clips().empty()) {
    state.SkipWithError("cannot read the enrollment clips");
    return;
  }
  ParamParserSingleton::destroyInstance();
  ParamParserSingleton::getInstance()->setFloat("xmo_zad_abnormal_user_score_ratio_threshold", 10.0f);
  kenvar_model_type m{model.data(), static_cast<u32>(model.size())};
  std::vector<std::vector<i16>> pcm = clips();
  std::vector<kenvar_user_recording> records;
  for (auto& p : pcm) records.push_back(kenvar_user_recording{p.data(), static_cast<u32>(p.size())});
  std::vector<kenvar_user_recording*> ptrs;
  for (auto& r : records) ptrs.push_back(&r);
  char user[] = "new user";
  u32 size = 0;
  if (const u32 rc = getUserKeywordModelSize(&m, kPhrase, user, &size); rc != 0) {
    state.SkipWithError(("size status " + std::to_string(rc)).c_str());
    return;
  }
  std::vector<u8> out(size);
  for (auto _ : state) {
    kenvar_model_type output{out.data(), size};
    u16 score = 0;
    const u32 rc = createUserKeywordModel(&m, kPhrase, user, nullptr, static_cast<u32>(ptrs.size()), ptrs.data(),
                                          &output, &score);
    if (rc != 0) {
      state.SkipWithError(("status " + std::to_string(rc)).c_str());
      return;
    }
    benchmark::DoNotOptimize(out.data());
  }
  ParamParserSingleton::destroyInstance();
}

void BM_CreateUserKeywordModel_3x2s(benchmark::State& state) { run_enrollment(state, keyword_model()); }
BENCHMARK(BM_CreateUserKeywordModel_3x2s)->Unit(benchmark::kMillisecond);

// A container of the keyword model: the enrollment also builds the speaker verifier's second stage.
void BM_CreateUserKeywordModel_Container_Zazaridiru2_3x2s(benchmark::State& state) {
  static std::vector<u8> container = kvtest::ContainerBuilder().spell(kPhrase).add(1, keyword_model()).build();
  run_enrollment(state, container);
}
BENCHMARK(BM_CreateUserKeywordModel_Container_Zazaridiru2_3x2s)->Unit(benchmark::kMillisecond);

}  // namespace
