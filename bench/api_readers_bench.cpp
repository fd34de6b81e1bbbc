// The API's readers on a 40 MB container (a small keyword model beside a 40 MB second-stage
// model), and merge and delete through the API on builder models of about 20 KB and 700 KB.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "kenvarsoundmodel2vendor.h"
#include "support/container_builder.h"
#include "support/model_builder.h"

namespace {

// Times the sound-model API on synthetic models held in memory. The models are built on first use,
// kept in function-local statics and handed to the API as records that point into those bytes, so
// building them falls outside the timed loops. The reader benchmarks query the container directly;
// the edit benchmarks ask for the result's size once to allocate the output, then repeat that
// query together with the edit inside the loop. A status other than KENVAR_SUCCESS marks the run
// as skipped with an error.
constexpr size_t kBigEntryBytes = 40u << 20;

// Keywords "kw0".."kw<k-1>", users "user0".."user<u-1>", every pair active; keyword Gaussians
// 4 x 39, user Gaussians 8 x 39.
std::vector<u8> builder_model(int keywords, int users, const std::string& prefix = "kw") {
  kvtest::ModelBuilder b;
  b.keyword_gaussians(4, 39).user_gaussians(8, 39);
  for (int k = 0; k < keywords; ++k) b.keyword(prefix + std::to_string(k)).states(4);
  for (int u = 0; u < users; ++u) b.user("user" + std::to_string(u)).active_all();
  return b.build();
}

std::vector<u8>& big_container() {
  // The lambda runs once, on the first call. The library may enter a benchmark function several
  // times while it settles the iteration count, and those later entries reuse the same bytes.
  static std::vector<u8> bytes = [] {
    kvtest::ModelBuilder b;
    b.keyword("hello there");
    b.user("alice").active("hello there");
    return kvtest::ContainerBuilder()
        .with_version(0x300)
        .spell("hello there")
        .user("alice")
        .add(1, b.build())
        .add(4, kvtest::opaque_blob(kBigEntryBytes), 0)
        .build();
  }();
  return bytes;
}

std::vector<u8>& small_model() {
  // The prefix yields keywords small0 and small1, which do not collide with the large model's kw0
  // to kw15; user0 and user1 occur in both models, so the merge meets shared user names but no
  // shared keyword.
  static std::vector<u8> bytes = builder_model(2, 2, "small");
  return bytes;
}
std::vector<u8>& large_model() {
  static std::vector<u8> bytes = builder_model(16, 16);
  return bytes;
}

// The record borrows the vector's storage, so the vector must outlive it and must not be resized
// meanwhile; the static vectors above meet this. The size is narrowed to u32, which fits models
// below 4 GiB.
kenvar_model_type record(std::vector<u8>& bytes) { return kenvar_model_type{bytes.data(), static_cast<u32>(bytes.size())}; }

void set_bytes(benchmark::State& state, size_t bytes) { state.counters["model_bytes"] = static_cast<double>(bytes); }

void BM_ContainerBinaryModelSize(benchmark::State& state) {
  kenvar_model_type m = record(big_container());
  for (auto _ : state) {
    u32 size = 0;
    if (getBinaryModelSize(&m, &size) != KENVAR_SUCCESS) state.SkipWithError("getBinaryModelSize failed");
    benchmark::DoNotOptimize(size);
  }
  set_bytes(state, m.size);
}
BENCHMARK(BM_ContainerBinaryModelSize)->Unit(benchmark::kMicrosecond);

void BM_ContainerKeywordPhrases(benchmark::State& state) {
  kenvar_model_type m = record(big_container());
  char phrase[KENVAR_MAX_STRING_BYTES];
  char* buffers[1] = {phrase};
  for (auto _ : state) {
    // Passed by pointer, so it is set back to the one slot in buffers before each call.
    u16 count = 1;
    if (getKeywordPhrases(&m, &count, buffers) != KENVAR_SUCCESS) state.SkipWithError("getKeywordPhrases failed");
    benchmark::DoNotOptimize(phrase);
  }
  set_bytes(state, m.size);
}
BENCHMARK(BM_ContainerKeywordPhrases)->Unit(benchmark::kMicrosecond);

void BM_ContainerSoundModelHeader(benchmark::State& state) {
  kenvar_model_type m = record(big_container());
  for (auto _ : state) {
    kenvar_sound_model_header h{};
    if (getSoundModelHeader(&m, &h) != KENVAR_SUCCESS) state.SkipWithError("getSoundModelHeader failed");
    benchmark::DoNotOptimize(h.numKeywords);
    // Released in the iteration that filled it, after numKeywords has been read; the release is
    // therefore part of the measured time.
    releaseSoundModelHeader(&h);
  }
  set_bytes(state, m.size);
}
BENCHMARK(BM_ContainerSoundModelHeader)->Unit(benchmark::kMicrosecond);

// The user's removal from the container: size, then the edit into the caller's buffer.
void BM_ContainerDeleteUser(benchmark::State& state) {
  kenvar_model_type m = record(big_container());
  char keyword[] = "hello there";
  char user[] = "alice";
  u32 size = 0;
  if (getSizeAfterDeleting(&m, keyword, user, &size) != KENVAR_SUCCESS) {
    state.SkipWithError("getSizeAfterDeleting failed");
    return;
  }
  std::vector<u8> out(size);
  for (auto _ : state) {
    u32 n = 0;
    // Rebuilt for each call with the full capacity, because the API receives the record by pointer
    // and could change its size field.
    kenvar_model_type output{out.data(), size};
    if (getSizeAfterDeleting(&m, keyword, user, &n) != KENVAR_SUCCESS || deleteFromModel(&m, keyword, user, &output) != KENVAR_SUCCESS) {
      state.SkipWithError("delete failed");
    }
    benchmark::DoNotOptimize(out.data());
  }
  set_bytes(state, m.size);
}
BENCHMARK(BM_ContainerDeleteUser)->Unit(benchmark::kMillisecond);

// getMergedModelSize, then mergeModels into a buffer of that size.
void BM_MergeModels(benchmark::State& state) {
  kenvar_model_type a = record(small_model()), b = record(large_model());
  kenvar_model_type* models[] = {&a, &b};
  u32 size = 0;
  if (getMergedModelSize(2, models, &size) != KENVAR_SUCCESS) {
    state.SkipWithError("getMergedModelSize failed");
    return;
  }
  std::vector<u8> out(size);
  for (auto _ : state) {
    u32 n = 0;
    kenvar_model_type output{out.data(), size};
    if (getMergedModelSize(2, models, &n) != KENVAR_SUCCESS || mergeModels(2, models, &output) != KENVAR_SUCCESS) {
      state.SkipWithError("merge failed");
    }
    benchmark::DoNotOptimize(out.data());
  }
  // Reports the sum of the two inputs, not the size of the merged output.
  set_bytes(state, a.size + b.size);
}
BENCHMARK(BM_MergeModels)->Unit(benchmark::kMillisecond);

// A keyword's removal from the large model: size, then the edit into the caller's buffer.
void BM_DeleteKeyword(benchmark::State& state) {
  kenvar_model_type m = record(large_model());
  // Must name one of the large model's keywords, kw0 to kw15; the null user passed below asks for
  // the keyword itself to go, not one user's part of it.
  char keyword[] = "kw7";
  u32 size = 0;
  if (getSizeAfterDeleting(&m, keyword, nullptr, &size) != KENVAR_SUCCESS) {
    state.SkipWithError("getSizeAfterDeleting failed");
    return;
  }
  std::vector<u8> out(size);
  for (auto _ : state) {
    u32 n = 0;
    kenvar_model_type output{out.data(), size};
    if (getSizeAfterDeleting(&m, keyword, nullptr, &n) != KENVAR_SUCCESS ||
        deleteFromModel(&m, keyword, nullptr, &output) != KENVAR_SUCCESS) {
      state.SkipWithError("delete failed");
    }
    benchmark::DoNotOptimize(out.data());
  }
  set_bytes(state, m.size);
}
BENCHMARK(BM_DeleteKeyword)->Unit(benchmark::kMillisecond);

}  // namespace
