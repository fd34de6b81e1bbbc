/*
 * Answers whether the processor can run AVX2 and POPCNT code. The first query of either kind runs
 * the detection and stores both answers in one function-local static that later queries read.
 * Builds for other architectures answer false.
 */
#include "nn/engine/cpu_features.h"

#if defined(__x86_64__) || defined(__i386__)

#include <cpuid.h>

namespace {

struct Features {
  bool avx2 = false;
  bool popcnt = false;
};

Features detect() {
  Features f;
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return f;
  f.popcnt = (c & bit_POPCNT) != 0;
  // XGETBV is an illegal instruction unless OSXSAVE is set, so this test must come first. The
  // POPCNT answer needs no system support and is already stored.
  if (!(c & bit_OSXSAVE) || !(c & bit_AVX)) return f;
  unsigned lo = 0, hi = 0;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  if ((lo & 6u) != 6u) return f;  // the OS saves XMM and YMM state
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return f;
  f.avx2 = (b & bit_AVX2) != 0;
  return f;
}

const Features& features() {
  static const Features f = detect();
  return f;
}

}  // namespace

bool nn_cpu_has_avx2() { return features().avx2; }
bool nn_cpu_has_popcnt() { return features().popcnt; }

#else

bool nn_cpu_has_avx2() { return false; }
bool nn_cpu_has_popcnt() { return false; }

#endif
