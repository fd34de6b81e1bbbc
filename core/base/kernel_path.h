// Run-time choice of the kernel path. Every build carries the baseline kernels (plain x86-64,
// or whatever the target processor is); x86-64 builds also carry AVX2 kernels, taken when the
// processor and the operating system support them. Hot kernels ask active_kernel_path() at
// each call; tests pin a path with KernelPathOverride to check every path alike.
#pragma once

#include <atomic>

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define KV_HAVE_AVX2_PATH 1
#else
#define KV_HAVE_AVX2_PATH 0
#endif

// The AVX2 body's result when that path is active, else the baseline body's.
#if KV_HAVE_AVX2_PATH
#define KV_DISPATCH(avx2_call, baseline_call) \
  (::kv::active_kernel_path() == ::kv::KernelPath::kAvx2 ? (avx2_call) : (baseline_call))
#else
#define KV_DISPATCH(avx2_call, baseline_call) (baseline_call)
#endif

namespace kv {

enum class KernelPath : int { kBaseline = 0, kAvx2 = 1 };

// Whether this build and processor can run the path.
bool kernel_path_supported(KernelPath p);
// The fastest supported path.
KernelPath best_kernel_path();

namespace detail {
// The path in use, or -1 before the first call.
extern std::atomic<int> g_kernel_path;
// Settles the path on the best one and returns it.
KernelPath choose_kernel_path();
}  // namespace detail

inline KernelPath active_kernel_path() {
  const int p = detail::g_kernel_path.load(std::memory_order_relaxed);
  return p >= 0 ? static_cast<KernelPath>(p) : detail::choose_kernel_path();
}

// Test hook: the kernels take `path` while the object lives (the baseline when `path` is not
// supported).
class KernelPathOverride {
 public:
  explicit KernelPathOverride(KernelPath path);
  ~KernelPathOverride();
  KernelPathOverride(const KernelPathOverride&) = delete;
  KernelPathOverride& operator=(const KernelPathOverride&) = delete;

 private:
  int saved_;
};

}  // namespace kv
