/*
 * One atomic word holds the kernel path that every dispatch reads. While it is still -1, the first
 * reader stores the best supported path; an override swaps in its own value and puts the old one
 * back when destroyed, so nested overrides must end in reverse order.
 */
#include "core/base/kernel_path.h"

namespace kv {

namespace detail {
std::atomic<int> g_kernel_path{-1};
}  // namespace detail

bool kernel_path_supported(KernelPath p) {
  switch (p) {
    case KernelPath::kBaseline:
      return true;
    case KernelPath::kAvx2:
#if KV_HAVE_AVX2_PATH
      // The runtime checks the instruction set and that the system saves the vector state.
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx2");
#else
      return false;
#endif
  }
  return false;
}

KernelPath best_kernel_path() {
  return kernel_path_supported(KernelPath::kAvx2) ? KernelPath::kAvx2 : KernelPath::kBaseline;
}

KernelPath detail::choose_kernel_path() {
  const KernelPath best = best_kernel_path();
  int unset = -1;
  // The exchange succeeds only from -1, so a choice or override another thread stored first stays
  // in place.
  g_kernel_path.compare_exchange_strong(unset, static_cast<int>(best), std::memory_order_relaxed);
  return static_cast<KernelPath>(g_kernel_path.load(std::memory_order_relaxed));
}

KernelPathOverride::KernelPathOverride(KernelPath path)
    : saved_(detail::g_kernel_path.exchange(kernel_path_supported(path) ? static_cast<int>(path) : 0,
                                            std::memory_order_relaxed)) {}

KernelPathOverride::~KernelPathOverride() { detail::g_kernel_path.store(saved_, std::memory_order_relaxed); }

}  // namespace kv
