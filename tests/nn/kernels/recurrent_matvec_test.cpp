// The recurrent layers' row-major products on every path: bit for bit the plain sequential loop,
// over sizes that leave every kind of row and column remainder.
#include "nn/kernels/recurrent_matvec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "nn/engine/cpu_features.h"
#include "support/nn_network_builders.h"

namespace {

using Path = void (*)(i64, i64, const float*, const float*, float*);

// Float addition is not associative, so taking the products in rising k from +0.0f is part of the
// expected result, not just one way to reach it. K = 0 leaves +0.0f in each row, and M = 0 gives
// an empty vector.
std::vector<float> plain(i64 M, i64 K, const std::vector<float>& A, const std::vector<float>& x) {
  std::vector<float> y(static_cast<size_t>(M));
  for (i64 i = 0; i < M; ++i) {
    float s = 0.0f;
    for (i64 k = 0; k < K; ++k) s += A[static_cast<size_t>(i * K + k)] * x[static_cast<size_t>(k)];
    y[static_cast<size_t>(i)] = s;
  }
  return y;
}

// The seed restarts at 1 on each call, so the paths are all judged on the same inputs. A failed
// ASSERT_EQ returns from this function only: the failing path stops at its first wrong row, while
// the calling test still goes on to the next path.
void check_path(Path path, const char* name) {
  const i64 sizes_m[] = {0, 1, 3, 4, 7, 8, 9, 15, 16, 31, 32, 33, 47, 64, 100};
  const i64 sizes_k[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 17, 64, 131};
  u32 seed = 1;
  for (i64 M : sizes_m)
    for (i64 K : sizes_k) {
      // Magnitudes spread over 2^-20 .. 2^20 make any other summation order show in the bits.
      std::vector<float> A = kvtest::nn_random_floats(static_cast<size_t>(M * K), seed++, 1.0f);
      std::vector<float> x = kvtest::nn_random_floats(static_cast<size_t>(K), seed++, 1.0f);
      // Since 7 and 41 share no factor, any 41 neighbouring elements take each exponent from -20
      // to 20 once. j = 0 gives -20, j = 1 gives -13, j = 5 gives 15, and j = 6 wraps (42 % 41 =
      // 1) to -19, so large and small terms mix within a row.
      for (size_t j = 0; j < A.size(); ++j) A[j] = std::ldexp(A[j], static_cast<int>(j * 7 % 41) - 20);
      // The one float past the M results is a guard. The -7 in the others also exposes a row that
      // the path never stored.
      std::vector<float> y(static_cast<size_t>(M) + 1, -7.0f);
      // Empty sizes go through as well: with M = 0 nothing may be written, while with K = 0 the
      // path must still store +0.0f in all M rows.
      path(M, K, A.data(), x.data(), y.data());
      const std::vector<float> want = plain(M, K, A, x);
      for (i64 i = 0; i < M; ++i) {
        u32 a, b;
        // Comparing the copied bits is stricter than comparing floats, where -0.0f and +0.0f count
        // as equal.
        std::memcpy(&a, &y[static_cast<size_t>(i)], 4);
        std::memcpy(&b, &want[static_cast<size_t>(i)], 4);
        ASSERT_EQ(a, b) << name << " M " << M << " K " << K << " row " << i;
      }
      EXPECT_EQ(y[static_cast<size_t>(M)], -7.0f) << name << " wrote past row " << M;
    }
}

using PanelPath = void (*)(i64, i64, const float*, const float*, float*);

// A panel path behind the row-major signature: the panel copy is made first, its padding
// poisoned so that a padded row read into a kept output shows.
template <PanelPath P>
void through_panels(i64 M, i64 K, const float* A, const float* x, float* y) {
  // The size includes padding rows, so it can exceed M * K: for M = 9 and K = 3 it is 48 floats
  // against 27. If the assertion fails, the function returns with y untouched, and the caller's
  // comparison then fails too.
  const i64 n = nn_rec::panel_floats(M, K);
  ASSERT_GE(n, M * K);
  std::vector<float> panels(static_cast<size_t>(n) + 1, NAN);
  nn_rec::pack_panels(M, K, A, panels.data());
  // The buffer began as NaN and the inputs are finite, so a NaN in this tail means packing skipped
  // that float. For M = 9 and K = 3 the loop covers floats 27 to 47. FAIL() returns before the
  // kernel runs.
  for (i64 j = M * K; j < n; ++j)
    if (std::isnan(panels[static_cast<size_t>(j)])) FAIL() << "pack left float " << j << " unwritten";
  EXPECT_TRUE(std::isnan(panels[static_cast<size_t>(n)])) << "pack wrote past its size";
  P(M, K, panels.data(), x, y);
}

// A k-major path behind the row-major signature: A is transposed first (K rows of M).
template <PanelPath P>
void through_columns(i64 M, i64 K, const float* A, const float* x, float* y) {
  // With M = 3 and K = 2, element (1, 1) moves from A[3] to t[4]. The caller still computes its
  // reference from the untransposed A, so a k-major kernel has to match the same row sums bit for
  // bit.
  std::vector<float> t(static_cast<size_t>(M * K));
  for (i64 i = 0; i < M; ++i)
    for (i64 k = 0; k < K; ++k) t[static_cast<size_t>(k * M + i)] = A[i * K + k];
  P(M, K, t.data(), x, y);
}

// The AVX2 path is called only after the processor check, because its instructions would fault on
// a processor without them. GTEST_SKIP returns from the test body, so it has to come last; checks
// made before it have already run and their failures still count.
TEST(NnRecurrentMatvec, EveryPathGivesTheBitsOfThePlainLoop) {
  check_path(nn_rec::matvec_rows, "dispatch");
#if defined(__x86_64__) || defined(__i386__)
  check_path(nn_rec::matvec_rows_baseline, "baseline");
  if (nn_cpu_has_avx2())
    check_path(nn_rec::matvec_rows_avx2, "avx2");
  else
    GTEST_SKIP() << "no AVX2 on this processor";
#endif
}

// The kernel is a template argument rather than a captured value, so each instantiation is an
// ordinary function that converts to the plain pointer check_path takes.
TEST(NnRecurrentMatvec, EveryPanelPathGivesTheBitsOfThePlainLoop) {
  check_path(through_panels<nn_rec::matvec_panels>, "panels dispatch");
  check_path(through_panels<nn_rec::matvec_panels_scalar>, "panels scalar");
#if defined(__x86_64__) || defined(__i386__)
  check_path(through_panels<nn_rec::matvec_panels_baseline>, "panels baseline");
  if (nn_cpu_has_avx2())
    check_path(through_panels<nn_rec::matvec_panels_avx2>, "panels avx2");
  else
    GTEST_SKIP() << "no AVX2 on this processor";
#endif
}

using MatmulPath = void (*)(i64, i64, i64, const float*, const float*, i64, i64, float*, i64, i64);

// Several columns from the panel copy, in both layouts of B and of C, against the plain loop.
void check_matmul(MatmulPath path, const char* name) {
  u32 seed = 500;
  for (i64 M : {1, 7, 8, 9, 31, 32, 33, 41})
    for (i64 N : {1, 2, 3, 4, 7, 9})
      for (i64 K : {1, 3, 8, 29})
        for (int layout = 0; layout < 4; ++layout) {
          // Bit 0 of layout selects the transposed B and bit 1 the transposed C, so 0 to 3 covers
          // the four combinations.
          const bool tb = layout & 1, tc = layout & 2;
          std::vector<float> A = kvtest::nn_random_floats(static_cast<size_t>(M * K), seed++, 1.0f);
          std::vector<float> B = kvtest::nn_random_floats(static_cast<size_t>(K * N), seed++, 1.0f);
          for (size_t j = 0; j < A.size(); ++j) A[j] = std::ldexp(A[j], static_cast<int>(j * 7 % 41) - 20);
          std::vector<float> P(static_cast<size_t>(nn_rec::panel_floats(M, K)));
          nn_rec::pack_panels(M, K, A.data(), P.data());
          std::vector<float> C(static_cast<size_t>(M * N) + 1, -7.0f);
          // Element (k, q) of B is at k * bk + q * bq, and element (i, q) of C at i * cm + q * cq.
          // With M = 7, N = 3 and K = 8, B's element (2, 1) is at 7, or at 10 when transposed; C's
          // element (2, 1) is at 7, or at 9 when transposed.
          const i64 bk = tb ? 1 : N, bq = tb ? K : 1, cm = tc ? 1 : N, cq = tc ? M : 1;
          path(M, N, K, P.data(), B.data(), bk, bq, C.data(), cm, cq);
          for (i64 i = 0; i < M; ++i)
            for (i64 q = 0; q < N; ++q) {
              // Each column has its own sum in rising k, so a kernel may work on several columns
              // at once but may not reorder the terms within one.
              float s = 0.0f;
              for (i64 k = 0; k < K; ++k)
                s += A[static_cast<size_t>(i * K + k)] * B[static_cast<size_t>(k * bk + q * bq)];
              u32 a, b;
              std::memcpy(&a, &C[static_cast<size_t>(i * cm + q * cq)], 4);
              std::memcpy(&b, &s, 4);
              ASSERT_EQ(a, b) << name << " M " << M << " N " << N << " K " << K << " layout " << layout << " at "
                              << i << ", " << q;
            }
          EXPECT_EQ(C[static_cast<size_t>(M * N)], -7.0f) << name << " wrote past the product";
        }
}

using RowsPath = void (*)(i64, i64, i64, const float*, const float*, const i64*, i64, float*, i64, i64);

// B's rows anywhere (out of order, apart, some shared) through an offset table, both C layouts,
// against the plain loop over the same reads.
void check_matmul_rows(RowsPath path, const char* name) {
  u32 seed = 900;
  for (i64 M : {1, 7, 8, 9, 31, 32, 33})
    for (i64 N : {1, 2, 3, 4, 7})
      for (i64 K : {1, 3, 8, 29, 288})
        for (i64 bq : {1, 3, 5})
          for (const bool tc : {false, true}) {
            std::vector<float> A = kvtest::nn_random_floats(static_cast<size_t>(M * K), seed++, 1.0f);
            for (size_t j = 0; j < A.size(); ++j) A[j] = std::ldexp(A[j], static_cast<int>(j * 7 % 41) - 20);
            // A row of B reaches span floats from its offset: N = 3 and bq = 5 give 11, with
            // unused floats between the columns. The five slots beyond K leave some rows of B
            // unread.
            const i64 span = (N - 1) * bq + 1, slots = K + 5;
            std::vector<float> B = kvtest::nn_random_floats(static_cast<size_t>(slots * span), seed++, 1.0f);
            std::vector<i64> koff(static_cast<size_t>(K));
            // The slot is always below slots, so the furthest read, (slots - 1) * span + span - 1,
            // is the last float of B. For K = 29 there are 34 slots, and three steps of k add 33 +
            // 1 = 34, so k and k + 3 share a slot and only slots 0, 11 and 22 are used.
            for (i64 k = 0; k < K; ++k) koff[static_cast<size_t>(k)] = (k * 11 + k / 3) % slots * span;
            std::vector<float> P(static_cast<size_t>(nn_rec::panel_floats(M, K)));
            nn_rec::pack_panels(M, K, A.data(), P.data());
            std::vector<float> C(static_cast<size_t>(M * N) + 1, -7.0f);
            const i64 cm = tc ? 1 : N, cq = tc ? M : 1;
            path(M, N, K, P.data(), B.data(), koff.data(), bq, C.data(), cm, cq);
            for (i64 i = 0; i < M; ++i)
              for (i64 q = 0; q < N; ++q) {
                // The reference reads B through the same offset table, so a shared row enters the
                // sum once for each k that points to it.
                float s = 0.0f;
                for (i64 k = 0; k < K; ++k)
                  s += A[static_cast<size_t>(i * K + k)] * B[static_cast<size_t>(koff[static_cast<size_t>(k)] + q * bq)];
                u32 a, b;
                std::memcpy(&a, &C[static_cast<size_t>(i * cm + q * cq)], 4);
                std::memcpy(&b, &s, 4);
                ASSERT_EQ(a, b) << name << " M " << M << " N " << N << " K " << K << " bq " << bq << " tc " << tc
                                << " at " << i << ", " << q;
              }
            EXPECT_EQ(C[static_cast<size_t>(M * N)], -7.0f) << name << " wrote past the product";
          }
}

TEST(NnRecurrentMatvec, EveryOffsetTablePathGivesTheBitsOfThePlainLoop) {
  check_matmul_rows(nn_rec::matmul_panels_rows, "dispatch");
  check_matmul_rows(nn_rec::matmul_panels_rows_scalar, "scalar");
#if defined(__x86_64__) || defined(__i386__)
  if (nn_cpu_has_avx2())
    check_matmul_rows(nn_rec::matmul_panels_rows_avx2, "avx2");
  else
    GTEST_SKIP() << "no AVX2 on this processor";
#endif
}

TEST(NnRecurrentMatvec, EveryColumnsPathGivesTheBitsOfThePlainLoop) {
  check_matmul(nn_rec::matmul_panels, "dispatch");
  check_matmul(nn_rec::matmul_panels_scalar, "scalar");
#if defined(__x86_64__) || defined(__i386__)
  if (nn_cpu_has_avx2())
    check_matmul(nn_rec::matmul_panels_avx2, "avx2");
  else
    GTEST_SKIP() << "no AVX2 on this processor";
#endif
}

// through_columns transposes anew for each size, so these kernels face the same size grid and
// guard float as the row-major ones.
TEST(NnRecurrentMatvec, EveryKMajorPathGivesTheBitsOfThePlainLoop) {
  check_path(through_columns<nn_rec::matvec_cols>, "columns dispatch");
  check_path(through_columns<nn_rec::matvec_cols_scalar>, "columns scalar");
#if defined(__x86_64__) || defined(__i386__)
  check_path(through_columns<nn_rec::matvec_cols_baseline>, "columns baseline");
  if (nn_cpu_has_avx2())
    check_path(through_columns<nn_rec::matvec_cols_avx2>, "columns avx2");
  else
    GTEST_SKIP() << "no AVX2 on this processor";
#endif
}

// Rows are rounded up to a multiple of 8 and then multiplied by K: one row of 5 takes 8 * 5 = 40
// floats, and 9 rows of 3 take 16 * 3 = 48.
TEST(NnRecurrentMatvec, PanelSizes) {
  EXPECT_EQ(nn_rec::panel_floats(0, 5), 0);
  EXPECT_EQ(nn_rec::panel_floats(1, 5), 40);
  EXPECT_EQ(nn_rec::panel_floats(8, 3), 24);
  EXPECT_EQ(nn_rec::panel_floats(9, 3), 48);
  EXPECT_EQ(nn_rec::panel_floats(-1, 3), -1);
  // A quarter of INT64_MAX times 8 is about twice what an i64 holds, so the size must come back as
  // -1 and not as a wrapped product.
  EXPECT_EQ(nn_rec::panel_floats(INT64_MAX / 4, 8), -1);
}

}  // namespace
