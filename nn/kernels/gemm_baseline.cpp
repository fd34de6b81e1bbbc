// Float GEMM path for any processor: 4-wide vectors of the compiler's generic vector extension.
#include <cstddef>
#include <cstring>

#include "nn/kernels/gemm_paths.h"

namespace {

#define SGEMM_TARGET

typedef float vec __attribute__((vector_size(16)));
// Must equal the number of floats in vec: 16 bytes / 4.
constexpr int W = 4;

// Copying through memcpy allows any alignment of p; dereferencing it as a vec would assume 16
// bytes.
inline vec vload(const float* p) {
  vec v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void vstore(float* p, vec v) { std::memcpy(p, &v, sizeof v); }
inline vec vsplat(float x) { return vec{x, x, x, x}; }
inline vec vzero() { return vec{0.0f, 0.0f, 0.0f, 0.0f}; }
inline vec vmuladd(vec s, vec a, vec b) {
  // A separate statement keeps compilers that contract only within one expression from fusing the
  // multiply and add.
  const vec p = a * b;
  return s + p;
}
// In-place 4x4 transpose. Indices 0-3 select from the first operand, 4-7 from the second: t0 is
// r0[0], r1[0], r0[1], r1[1], and its first half joined with that of t2 gives column 0.
inline void transpose(vec (&r)[W]) {
  const vec t0 = __builtin_shufflevector(r[0], r[1], 0, 4, 1, 5);
  const vec t1 = __builtin_shufflevector(r[0], r[1], 2, 6, 3, 7);
  const vec t2 = __builtin_shufflevector(r[2], r[3], 0, 4, 1, 5);
  const vec t3 = __builtin_shufflevector(r[2], r[3], 2, 6, 3, 7);
  r[0] = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
  r[1] = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
  r[2] = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
  r[3] = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
}

#include "nn/kernels/gemm_driver.inc"

#undef SGEMM_TARGET

}  // namespace

namespace nn_gemm {

void sgemm_baseline(int transa, int transb, int transc, int M, int N, int K, const float* A,
                    const float* B, float* C) {
  sgemm_body(transa, transb, transc, M, N, K, A, B, C);
}

}  // namespace nn_gemm
