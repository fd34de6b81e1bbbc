// The incremental delta pipeline of the MFCC front ends over their seven-row feature ring, with
// the delta arithmetic of each build.
#pragma once

#include <cstdint>

#include "gmm/frontend/mfcc_front_end.h"
#include "kenvar/kenvar_types.h"

namespace gmm::mfcc {

// Row r of the seven-row feature ring, r taken modulo 7 (r may be negative).
template <typename T>
inline T* ring_row(T* ring, u32 stride, i32 r) {
  const i32 m = ((r % kRingRows) + kRingRows) % kRingRows;
  return ring + static_cast<u32>(m) * stride;
}

// Delta arithmetic of the fixed build: 16-bit, wrapping, the division truncating toward zero.
struct FixedDelta {
  using T = i16;
  static T add(T a, T b) { return static_cast<T>(static_cast<u16>(static_cast<u32>(static_cast<u16>(a)) + static_cast<u16>(b))); }
  static T sub(T a, T b) { return static_cast<T>(static_cast<u16>(static_cast<u32>(static_cast<u16>(a)) - static_cast<u16>(b))); }
  static T mul(T a, i32 k) { return static_cast<T>(static_cast<u16>(static_cast<u32>(static_cast<u16>(a)) * static_cast<u32>(k))); }
  static T div10(T a) { return static_cast<T>(a / 10); }
};

// Delta arithmetic of the float build.
struct FloatDelta {
  using T = float;
  static T add(T a, T b) { return a + b; }
  static T sub(T a, T b) { return a - b; }
  static T mul(T a, i32 k) { return static_cast<float>(k) * a; }
  static T div10(T a) { return a / 10.0f; }
};

// The four row updates of one value set: the 13 values at `from` of row r feed positions `to`
// of rows r - 2 (completed: + 2x, then / 10), r - 1 (+ x), r + 1 (- x) and r + 2 (:= -2x).
template <class D>
inline void regression_update(typename D::T* ring, u32 stride, i32 row, i32 from, i32 to) {
  using T = typename D::T;
  const i32 r = ((row % kRingRows) + kRingRows) % kRingRows;  // any row number, no overflow
  const T* __restrict x = ring_row(ring, stride, r) + from;
  T* __restrict m2 = ring_row(ring, stride, r - 2) + to;
  T* __restrict m1 = ring_row(ring, stride, r - 1) + to;
  T* __restrict p1 = ring_row(ring, stride, r + 1) + to;
  T* __restrict p2 = ring_row(ring, stride, r + 2) + to;
  for (int i = 0; i < kStatic; ++i) {
    m2[i] = D::div10(D::add(m2[i], D::mul(x[i], 2)));
    m1[i] = D::add(m1[i], x[i]);
    p1[i] = D::sub(p1[i], x[i]);
    p2[i] = D::mul(x[i], -2);
  }
}

// Start-up of the regression for the first three frames c = 0, 1, 2 (frames -1 and -2 read
// as frame 0): after frame 2 the deltas of frame 0 are complete and open its delta-deltas.
template <class D>
inline void regression_startup(typename D::T* ring, u32 stride, i32 c) {
  using T = typename D::T;
  auto row = [&](i32 r) { return ring_row(ring, stride, r); };
  constexpr int d = kStatic, dd = 2 * kStatic;
  if (c == 0) {
    T *r0 = row(0), *r1 = row(1), *r2 = row(2);
    for (int i = 0; i < kStatic; ++i) {
      const T x = r0[i];
      r0[d + i] = D::mul(x, -3);
      r1[d + i] = D::mul(x, -3);
      r2[d + i] = D::mul(x, -2);
    }
  } else if (c == 1) {
    T *r0 = row(0), *r1 = row(1), *r2 = row(2), *r3 = row(3);
    for (int i = 0; i < kStatic; ++i) {
      const T x = r1[i];
      r0[d + i] = D::add(r0[d + i], x);
      r2[d + i] = D::sub(r2[d + i], x);
      r3[d + i] = D::mul(x, -2);
    }
  } else if (c == 2) {
    T *r0 = row(0), *r1 = row(1), *r2 = row(2), *r3 = row(3), *r4 = row(4);
    for (int i = 0; i < kStatic; ++i) {
      const T x = r2[i];
      r0[d + i] = D::div10(D::add(r0[d + i], D::mul(x, 2)));
      r1[d + i] = D::add(r1[d + i], x);
      r3[d + i] = D::sub(r3[d + i], x);
      r4[d + i] = D::mul(x, -2);
      const T y = r0[d + i];
      r0[dd + i] = D::mul(y, -3);
      r1[dd + i] = D::mul(y, -3);
      r2[dd + i] = D::mul(y, -2);
    }
  }
}

// Both ranges of a regression update inside a row of `features` values.
inline bool delta_range_ok(i32 features, i32 from, i32 to) {
  return from >= 0 && to >= 0 && from <= features - kStatic && to <= features - kStatic;
}

// Counter moves after every block of the delta pipeline; the frame counter stops at its
// maximum instead of wrapping back into the start-up.
template <class St>
inline void advance(St* st) {
  st->ringIndex = static_cast<u16>((st->ringIndex + 1u) % kRingRows);
  if (st->frameCounter < INT32_MAX) ++st->frameCounter;
}

// The delta pipeline by the frame counter c on entry. Start-up (c <= 2): the first three
// blocks (c = -2, -1, 0) fill the frame, shifted in like any later block so that any frame
// length fills without leaving its buffer, and frames 0..2 start the regression. The hooks
// are the build's own steps: build() shifts the block in, compute() writes the current row.
template <class D, class St, class Build, class Compute>
inline u32 startup_block(St* st, Build build, Compute compute, typename D::T** features) {
  const i32 c = st->frameCounter;
  build();
  if (c < 0) return kMoreData;
  if (c == 0) st->ringIndex = 0;
  compute();
  regression_startup<D>(st->ring, st->rowStride, c);
  if (c == 0) *features = ring_row(st->ring, st->rowStride, 0);
  return kMoreData;
}

// Steady state (c >= 3): from frame 4 on the row of frame c - 4 is complete and delivered.
template <class D, class St, class Build, class Compute>
inline u32 steady_block(St* st, Build build, Compute compute, typename D::T** features) {
  build();
  compute();
  const i32 r = st->ringIndex % kRingRows;
  regression_update<D>(st->ring, st->rowStride, r, 0, kStatic);
  regression_update<D>(st->ring, st->rowStride, r - 2, kStatic, 2 * kStatic);
  if (st->frameCounter < 4) return kMoreData;
  *features = ring_row(st->ring, st->rowStride, r - 4);
  return kOk;
}

// One block of the delta pipeline; the counters move after every block.
template <class D, class St, class Build, class Compute>
inline u32 delta_block(St* st, Build build, Compute compute, typename D::T** features) {
  const u32 result = st->frameCounter <= 2 ? startup_block<D>(st, build, compute, features)
                                           : steady_block<D>(st, build, compute, features);
  advance(st);
  return result;
}

}  // namespace gmm::mfcc
