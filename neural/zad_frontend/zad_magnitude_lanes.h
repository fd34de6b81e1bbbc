// Lane body of the magnitude kernel's square roots, instantiated once per kernel path
// (zad_vector_kernels.cpp: baseline, zad_vector_kernels_avx2.cpp: AVX2) on the core's lane
// form of sqrt_compute(x, 41, 36).
#pragma once

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#include "core/signal/frontend_kernels_lanes.h"
#pragma GCC diagnostic pop

namespace {
namespace zad_lanes {

using namespace lanes;

// v[i] = sqrt_compute(v[i], 41, 36) for the first n - n mod kW values; returns how many it did
// and sets `flag` when a root saturated.
KV_LANES_TARGET u32 sqrt_41_36_blocks(i32* v, u32 n, bool& flag) {
  V ov{};
  u32 k = 0;
  for (; k + kW <= n; k += kW) store(v + k, fe::sqrt_41_36(load<V>(v + k), ov));
  flag = any(ov);
  return k;
}

}  // namespace zad_lanes
}  // namespace
