// Bodies of the cohort kernels, included once per kernel path with KV_LANES_TARGET and
// KV_LANES_BYTES set (16: two double lanes, 32: four).
#pragma once

#include <cstring>

#include "neural/dnnuv/dnnuv_cohort.h"

#pragma GCC diagnostic ignored "-Wpsabi"

// Forced inlining compiles each body inside its caller, under that caller's target, and the
// unnamed namespace gives each including file its own copy, so the two vector widths never meet at
// link time.
#define DNNUV_LANE [[gnu::always_inline]] inline KV_LANES_TARGET

namespace {
namespace dnnuv_lanes {

using dnnuv_k::kBlock;
using dnnuv_k::kDim;

typedef double VD __attribute__((vector_size(KV_LANES_BYTES)));
constexpr int kW = KV_LANES_BYTES / 8;
// 16 bytes give kW = 2 and kVecs = 8; 32 bytes give 4 and 4.
constexpr int kVecs = kBlock / kW;

// Copying through memcpy puts no alignment demand on the pointer.
DNNUV_LANE VD load(const double* p) {
  VD v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

DNNUV_LANE void store(double* p, VD v) { std::memcpy(p, &v, sizeof v); }

DNNUV_LANE void row_sums_body(const float* rows, int count, const float* v, double* dots, double* norms) {
  int k = 0;
  for (; k + kBlock <= count; k += kBlock) {
    VD d[kVecs] = {}, n[kVecs] = {};
    const float* r = rows + static_cast<size_t>(k) * kDim;
    for (int i = 0; i < kDim; ++i) {
      // Gathers value i of all 16 rows, so lane l follows row l alone and no sum is ever split
      // across lanes.
      double col[kBlock];
      for (int l = 0; l < kBlock; ++l) col[l] = r[l * kDim + i];
      // Adding a scalar to a zero vector copies it into each lane.
      const VD e = VD{} + static_cast<double>(v[i]);
      for (int q = 0; q < kVecs; ++q) {
        const VD c = load(col + q * kW);
        d[q] += c * e;
        n[q] += c * c;
      }
    }
    for (int q = 0; q < kVecs; ++q) {
      store(dots + k + q * kW, d[q]);
      store(norms + k + q * kW, n[q]);
    }
  }
  // Rows beyond the last full block are summed one at a time in the same index order, which keeps
  // their results equal to the lane version.
  for (; k < count; ++k) {
    const float* r = rows + static_cast<size_t>(k) * kDim;
    double d = 0.0, n = 0.0;
    for (int i = 0; i < kDim; ++i) {
      d += static_cast<double>(r[i]) * v[i];
      n += static_cast<double>(r[i]) * r[i];
    }
    dots[k] = d;
    norms[k] = n;
  }
}

DNNUV_LANE void pair_block_body(const double* a, const double* b, const double* block, double* outa, double* outb) {
  VD acc[kVecs] = {}, bcc[kVecs] = {};
  for (int i = 0; i < kDim; ++i) {
    const VD x = VD{} + a[i], y = VD{} + b[i];
    for (int q = 0; q < kVecs; ++q) {
      // With four lanes, i = 2 and q = 1 load from index 36: value 2 of rows 4 to 7.
      const VD t = load(block + i * kBlock + q * kW);
      acc[q] += x * t;
      bcc[q] += y * t;
    }
  }
  for (int q = 0; q < kVecs; ++q) {
    store(outa + q * kW, acc[q]);
    store(outb + q * kW, bcc[q]);
  }
}

}  // namespace dnnuv_lanes
}  // namespace
