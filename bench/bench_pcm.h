// Helpers of the per-frame benchmarks: the raw PCM file chosen on the command line or in the
// environment, the thread's CPU clock and the per-frame figures.
//
//   const std::string path = kvbench::pcm_path();  // KENVAR_BENCH_PCM or --benchmark_context=kenvar_pcm=<file>
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>

namespace kvbench {

// The file named by the environment or by the benchmark context on the command line.
inline std::string pcm_path() {
  if (const char* env = std::getenv("KENVAR_BENCH_PCM"); env != nullptr && *env != '\0') return env;
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  const std::string key = "kenvar_pcm=";
  for (size_t at = 0; at < all.size();) {
    const std::string arg = all.c_str() + at;
    at += arg.size() + 1;
    if (arg.rfind("--benchmark_context=", 0) != 0) continue;
    const size_t k = arg.find(key);
    if (k == std::string::npos) continue;
    const size_t end = arg.find(',', k);
    return arg.substr(k + key.size(), end == std::string::npos ? std::string::npos : end - k - key.size());
  }
  return {};
}

inline double thread_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// CPU nanoseconds per 10 ms frame and the real-time factor, in the label and the counters.
inline void report_per_frame(benchmark::State& state, double ns) {
  char label[96];
  std::snprintf(label, sizeof label, "ns/frame=%.0f rtf=%.5f", ns, ns / 1e7);
  state.SetLabel(label);
  state.counters["ns_per_frame"] = ns;
  state.counters["rtf"] = ns / 1e7;
}

}  // namespace kvbench
