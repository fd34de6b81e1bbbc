// Model edits at the size of real models: merge, keyword delete and strip on builder models of
// about 100 KB, 300 KB and 700 KB (keyword Gaussians 4 x 39, user Gaussians 8 x 39). Besides the
// time, each benchmark reports the peak of heap bytes in use during the edit beyond what was in
// use before it (inputs, and the model objects of the edit), the bytes the edited model still
// holds afterwards, and the written size.
#include <benchmark/benchmark.h>

#if __has_include("support/model_builder.h")

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "KenvarSoundModel.h"
#include "support/model_builder.h"

// ---- Heap accounting: malloc and friends interposed for the whole benchmark binary -----------

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
void* __libc_memalign(size_t, size_t);
}

namespace {
long long g_in_use = 0;
long long g_peak = 0;
void count(void* p, long long sign) {
  if (p == nullptr) return;
  g_in_use += sign * static_cast<long long>(malloc_usable_size(p));
  if (g_in_use > g_peak) g_peak = g_in_use;
}
}  // namespace

extern "C" {
void* malloc(size_t n) {
  void* p = __libc_malloc(n);
  count(p, 1);
  return p;
}
void* calloc(size_t n, size_t m) {
  void* p = __libc_calloc(n, m);
  count(p, 1);
  return p;
}
void* realloc(void* old, size_t n) {
  count(old, -1);
  void* p = __libc_realloc(old, n);
  count(p != nullptr ? p : old, 1);
  return p;
}
void free(void* p) {
  count(p, -1);
  __libc_free(p);
}
void* aligned_alloc(size_t alignment, size_t n) {
  void* p = __libc_memalign(alignment, n);
  count(p, 1);
  return p;
}
int posix_memalign(void** out, size_t alignment, size_t n) {
  void* p = __libc_memalign(alignment, n);
  if (p == nullptr) return 12;  // ENOMEM
  count(p, 1);
  *out = p;
  return 0;
}
}

namespace {

// Heap use around one edit (the written output is not part of it): the peak beyond the start,
// and what is still in use at the end.
struct HeapWindow {
  long long start = g_in_use;
  HeapWindow() { g_peak = g_in_use; }
  long long peak() const { return g_peak - start; }
  long long held() const { return g_in_use - start; }
};

// Keywords of 8 states with UBMs, and users paired with every keyword. One keyword of
// `big_states` states (0: none) sits in the middle of the others.
std::vector<u8> builder_model(int keywords, int users, const std::string& prefix, int big_states = 0) {
  kvtest::ModelBuilder b;
  for (int k = 0; k < keywords; ++k) {
    const bool big = big_states > 0 && k == keywords / 2;
    b.keyword(prefix + (big ? "big" : "kw") + std::to_string(k)).states(big ? big_states : 8);
  }
  for (int u = 0; u < users; ++u) b.user(prefix + "user" + std::to_string(u)).active_all();
  b.keyword_gaussians(4, 39).user_gaussians(8, 39).seed(static_cast<u32>(prefix.size() * 7 + keywords));
  return b.build();
}

// The keyword count that brings a model to about `target` bytes.
int keywords_for(u64 target, int users, int big_states = 0) {
  const u64 one = builder_model(2, users, "x", big_states).size();
  const u64 two = builder_model(3, users, "x", big_states).size();
  return std::max<int>(2, static_cast<int>(2 + (target > one ? (target - one) / (two - one) : 0)));
}

void report(benchmark::State& state, long long peak, long long held, u64 written) {
  state.counters["peak_bytes"] = static_cast<double>(peak);
  state.counters["held_bytes"] = static_cast<double>(held);
  state.counters["written_bytes"] = static_cast<double>(written);
}

u32 read(KenvarSoundModel& m, std::vector<u8>& bytes) {
  return m.readFrom(bytes.data(), static_cast<u32>(bytes.size()));
}

// Merge of a small model (2 keywords, 1 user) with a large one (2 users): the two merges of
// mergeFrom, then the write of the result.
void BM_EditMerge(benchmark::State& state) {
  const u64 target = static_cast<u64>(state.range(0)) * 1000;
  std::vector<u8> small = builder_model(2, 1, "a");
  std::vector<u8> large = builder_model(keywords_for(target - small.size(), 2), 2, "b");
  KenvarSoundModel a, b;
  if (read(a, small) != 0 || read(b, large) != 0) state.SkipWithError("inputs do not read");
  long long peak = 0, held = 0;
  u64 written = 0;
  for (auto _ : state) {
    KenvarSoundModel merged;
    std::vector<u8> out;
    {
      HeapWindow w;
      if (merged.mergeFrom(a, b) != 0) state.SkipWithError("merge failed");
      peak = w.peak();
      held = w.held();
    }
    out.resize(merged.getBinaryModelSize());
    merged.writeTo(out.data());
    written = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  report(state, peak, held, written);
}

// An edit of a model read from `bytes` (the read is not timed), then the write of the result.
template <typename Edit>
void edit_benchmark(benchmark::State& state, std::vector<u8>& bytes, Edit edit) {
  long long peak = 0, held = 0;
  u64 written = 0;
  for (auto _ : state) {
    state.PauseTiming();
    KenvarSoundModel m;
    if (read(m, bytes) != 0) state.SkipWithError("input does not read");
    std::vector<u8> out;
    state.ResumeTiming();
    {
      HeapWindow w;
      if (edit(m) != 0) state.SkipWithError("edit failed");
      peak = w.peak();
      held = w.held();
    }
    out.resize(m.getBinaryModelSize());
    m.writeTo(out.data());
    written = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  report(state, peak, held, written);
}

// One keyword of 256 states removed from the middle of the model.
void BM_EditRemoveKeyword(benchmark::State& state) {
  const int keywords = keywords_for(static_cast<u64>(state.range(0)) * 1000, 2, 256);
  std::vector<u8> bytes = builder_model(keywords, 2, "c", 256);
  const std::string big = "cbig" + std::to_string(keywords / 2);
  edit_benchmark(state, bytes, [&](KenvarSoundModel& m) { return m.removeKeyword(big.c_str()); });
}

// Every keyword's UBM removed.
void BM_EditStrip(benchmark::State& state) {
  std::vector<u8> bytes = builder_model(keywords_for(static_cast<u64>(state.range(0)) * 1000, 1), 1, "d");
  edit_benchmark(state, bytes, [](KenvarSoundModel& m) { return m.strip(); });
}

BENCHMARK(BM_EditMerge)->Arg(100)->Arg(300)->Arg(700)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EditRemoveKeyword)->Arg(100)->Arg(300)->Arg(700)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EditStrip)->Arg(100)->Arg(300)->Arg(700)->Unit(benchmark::kMillisecond);

}  // namespace

#endif  // the test fixtures are built
