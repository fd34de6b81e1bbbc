/*
 * Runs matrix-multiply and vector-update kernels and compares their results with sequential loops,
 * exact integer sums or small answers worked by hand. For the float kernels, Operands hides the
 * storage order behind its accessors, naive computes the expected C through them, and
 * expect_matches gives the same storage to one path and compares bits. The exported entry and the
 * tensor wrappers are then checked for flags, offsets, logging and refused arguments. The integer
 * kernels share one templated checker, which lays the same logical matrices out with different
 * strides and signs.
 */
#include "nn/kernels/gemm.h"

#include <android/log.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "nn/engine/cpu_features.h"
#include "nn/kernels/gemm_paths.h"
#include "platform/log_capture.h"
#include "support/layer_net_v2p1.h"
#include "support/nn_log_capture.h"

namespace {

using SgemmPath = void (*)(int, int, int, int, int, int, const float*, const float*, float*);

// The arguments of fn are the transpose flags of A, B and C, then M, N, K, then the three buffers.
// The name only labels failures.
struct Path {
  const char* name;
  SgemmPath fn;
};

// Every instruction-set path the machine can run.
std::vector<Path> paths() {
  std::vector<Path> p{{"baseline", nn_gemm::sgemm_baseline}};
  // The AVX2 path joins the list only when the processor reports it, since running its
  // instructions elsewhere would crash the test.
  if (nn_cpu_has_avx2()) p.push_back({"avx2", nn_gemm::sgemm_avx2});
  return p;
}

// A logical M x K matrix (a) and K x N matrix (b) stored as the flags say.
struct Operands {
  int M, N, K, ta, tb, tc;
  std::vector<float> A, B;
  // A transposed A is stored as K rows of M. With M = 2 and K = 3, a(0, 2) is A[2] in the plain
  // layout and A[4] in the transposed one.
  float a(int i, int k) const { return ta ? A[k * M + i] : A[i * K + k]; }
  float b(int k, int j) const { return tb ? B[j * K + k] : B[k * N + j]; }
  size_t c_index(int i, int j) const { return tc ? size_t(j) * M + i : size_t(i) * N + j; }
};

float random_value(std::mt19937& rng) {
  std::uniform_real_distribution<float> mant(1.0f, 2.0f);
  std::uniform_int_distribution<int> ex(-6, 6), sign(0, 1);
  // Magnitudes run from 1/64 to about 128 and are never zero. Such a spread, with mixed signs,
  // makes the sums round, so a different order of additions tends to show in the bits.
  const float v = std::ldexp(mant(rng), ex(rng));
  return sign(rng) ? -v : v;
}

Operands random_operands(int M, int N, int K, int flags, std::mt19937& rng) {
  // Bit 0 of flags transposes A, bit 1 B and bit 2 C, so flags = 5 means A and C. The element
  // counts do not depend on the flags, only the meaning of an index does.
  Operands o{M, N, K, flags & 1, (flags >> 1) & 1, (flags >> 2) & 1, {}, {}};
  o.A.resize(size_t(M) * K);
  o.B.resize(size_t(K) * N);
  for (float& v : o.A) v = random_value(rng);
  for (float& v : o.B) v = random_value(rng);
  return o;
}

// The plain sequential loop: separate rounded multiply and add, k ascending from +0.0f.
std::vector<float> naive(const Operands& o) {
  std::vector<float> c(size_t(o.M) * o.N);
  for (int i = 0; i < o.M; ++i)
    for (int j = 0; j < o.N; ++j) {
      // Starting at +0.0f fixes two results: K = 0 gives +0, and a sum made only of negative zeros
      // also comes out as +0.
      float s = 0.0f;
      for (int k = 0; k < o.K; ++k) {
        const float p = o.a(i, k) * o.b(k, j);
        s = s + p;
      }
      c[o.c_index(i, j)] = s;
    }
  return c;
}

// Comparing the integer image separates +0 from -0, which a float comparison would treat as equal.
uint32_t bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

// C is filled with this value before a run, so an element that a path fails to write shows up as a
// mismatch.
constexpr float kSentinel = -12345.5f;
// 40 floats are five 8-float vectors, enough to catch whole vector stores that run past C.
constexpr size_t kGuard = 40;

// Runs one path into a buffer with guard floats behind C; checks every result bit for bit and
// that nothing past C was written.
void expect_matches(const Path& path, const Operands& o, const std::vector<float>& want) {
  std::vector<float> c(want.size() + kGuard, kSentinel);
  path.fn(o.ta, o.tb, o.tc, o.M, o.N, o.K, o.A.data(), o.B.data(), c.data());
  // bad counts every mismatch, while first is set only when bad was still 0, so one message
  // reports the total and the earliest index.
  size_t bad = 0, first = 0;
  for (size_t i = 0; i < want.size(); ++i)
    if (bits(c[i]) != bits(want[i]) && bad++ == 0) first = i;
  EXPECT_EQ(bad, 0u) << path.name << " M=" << o.M << " N=" << o.N << " K=" << o.K
                     << " flags=" << o.ta << o.tb << o.tc << " first at " << first << ": "
                     << (bad ? c[first] : 0.f) << " vs " << (bad ? want[first] : 0.f);
  for (size_t i = want.size(); i < c.size(); ++i)
    ASSERT_EQ(bits(c[i]), bits(kSentinel)) << path.name << " wrote past C at " << i;
}

TEST(Sgemm, EveryPathMatchesTheSequentialLoopOverShapesAndFlags) {
  // 7, 8 and 9 surround a vector of eight floats, 33 leaves one element after 32, and 0 covers
  // empty matrices and empty sums. With eight flag settings this makes 8 * 343 = 2744 products per
  // path.
  const int sizes[] = {0, 1, 7, 8, 9, 33, 64};
  std::mt19937 rng(7);
  for (int flags = 0; flags < 8; ++flags)
    for (int M : sizes)
      for (int N : sizes)
        for (int K : sizes) {
          const Operands o = random_operands(M, N, K, flags, rng);
          const std::vector<float> want = naive(o);
          for (const Path& p : paths()) expect_matches(p, o, want);
        }
}

// K beyond one packed block, matrix-vector forms, two-row forms and ragged tiles.
TEST(Sgemm, EveryPathMatchesTheSequentialLoopOnLongAndNarrowShapes) {
  struct Shape {
    int M, N, K;
  };
  // 257 and 513 are one past 256 and 512, so cutting K at those sizes leaves a single last step
  // that has to continue the running sum.
  const Shape shapes[] = {{64, 1, 400}, {1, 64, 400}, {2, 37, 300}, {37, 2, 300}, {3, 17, 600},
                          {100, 100, 257}, {6, 16, 513}, {13, 5, 1000}, {256, 3, 64}};
  std::mt19937 rng(11);
  for (int flags = 0; flags < 8; ++flags)
    for (const Shape& s : shapes) {
      const Operands o = random_operands(s.M, s.N, s.K, flags, rng);
      const std::vector<float> want = naive(o);
      for (const Path& p : paths()) expect_matches(p, o, want);
    }
}

// Operands whose every product pair is (a0, b0), (a1, b1), ...: rows of A repeat a, columns of
// B repeat b.
Operands repeated(int M, int N, int flags, const std::vector<float>& a, const std::vector<float>& b) {
  // K comes from a alone, so b must have the same length. Every element of C is then the same dot
  // product, and one expected value holds wherever an element falls in a tile.
  const int K = static_cast<int>(a.size());
  Operands o{M, N, K, flags & 1, (flags >> 1) & 1, (flags >> 2) & 1, {}, {}};
  o.A.resize(size_t(M) * K);
  o.B.resize(size_t(K) * N);
  for (int i = 0; i < M; ++i)
    for (int k = 0; k < K; ++k) (o.ta ? o.A[k * M + i] : o.A[i * K + k]) = a[k];
  for (int k = 0; k < K; ++k)
    for (int j = 0; j < N; ++j) (o.tb ? o.B[j * K + k] : o.B[k * N + j]) = b[k];
  return o;
}

// A fused multiply-add gives -2^-26; a reordered sum gives 14. Both must be exactly 0.
TEST(Sgemm, NoPathFusesOrReordersTheSum) {
  // (1 + e) * (1 - e) is exactly 1 - 2^-26, which rounds to 1, so adding it to -1 gives 0 only if
  // the product is rounded first.
  const float e = std::ldexp(1.0f, -13);
  const std::vector<float> fma_a{-1.0f, 1.0f + e}, fma_b{1.0f, 1.0f - e};
  // Between 1e8 and -1e8 stand 14 ones. Floats near 1e8 are 8 apart, so in sequence each one is
  // lost and the sum returns to 0.
  std::vector<float> re_a(16, 1.0f), re_b(16, 1.0f);
  re_a.front() = 1e8f;
  re_a.back() = -1e8f;
  const int shapes[][2] = {{1, 1}, {2, 19}, {19, 2}, {13, 40}, {40, 13}};
  for (int flags = 0; flags < 8; ++flags)
    for (const auto& s : shapes)
      for (const Path& p : paths())
        for (bool fma : {true, false}) {
          const Operands o = fma ? repeated(s[0], s[1], flags, fma_a, fma_b)
                                 : repeated(s[0], s[1], flags, re_a, re_b);
          std::vector<float> c(size_t(s[0]) * s[1], kSentinel);
          p.fn(o.ta, o.tb, o.tc, o.M, o.N, o.K, o.A.data(), o.B.data(), c.data());
          for (float v : c)
            ASSERT_EQ(bits(v), 0u) << p.name << " K=" << o.K << " flags=" << flags << " got " << v;
        }
}

TEST(Sgemm, EdgeCasesThroughTheExportedEntry) {
  // K = 0 clears all of C; M or N = 0 writes nothing.
  for (int flags = 0; flags < 8; ++flags) {
    std::vector<float> c(6, kSentinel);
    // The operands are null because nothing may be read from them when K is 0. The sentinel fill
    // shows that all six elements really are cleared.
    dw_sgemm_v2p1(flags & 1, flags & 2, flags & 4, 2, 3, 0, nullptr, nullptr, 1.f, 0.f, c.data());
    for (float v : c) EXPECT_EQ(bits(v), 0u);
    dw_sgemm_v2p1(flags & 1, flags & 2, flags & 4, 0, 3, 4, nullptr, nullptr, 1.f, 0.f, c.data());
    dw_sgemm_v2p1(flags & 1, flags & 2, flags & 4, 2, 0, 4, nullptr, nullptr, 1.f, 0.f, c.data());
    for (float v : c) EXPECT_EQ(bits(v), 0u);
  }
  // transc with M = 3, N = 2: C(2, 1) lands at C[5]; only bit 0 of a flag counts.
  const float A[3] = {1, 2, 3}, B[2] = {10, 100};
  float c[6] = {};
  // Flag 2 has bit 0 clear and counts as no transpose, while 5 has it set and counts as one. C(i,
  // j) is then stored at j * 3 + i, which puts 2 * 10 at index 1 and 1 * 100 at index 3.
  dw_sgemm_v2p1(2, 0, 5, 3, 2, 1, A, B, 1.f, 0.f, c);
  EXPECT_EQ(c[5], 300.f);
  EXPECT_EQ(c[1], 20.f);
  EXPECT_EQ(c[3], 100.f);
  // transa = transb = 1, transc = 0: the second column uses the second row of B.
  const float At[4] = {1, 2, 3, 4};  // K = 2 rows of M = 2
  const float Bt[4] = {5, 6, 7, 8};  // N = 2 rows of K = 2
  float d[4] = {};
  // Read through the flags, A has the rows (1, 3) and (2, 4) and B has the columns (5, 6) and (7,
  // 8), so the products are 23, 31, 34 and 46.
  dw_sgemm_v2p1(1, 1, 0, 2, 2, 2, At, Bt, 1.f, 0.f, d);
  EXPECT_EQ(d[0], 1 * 5 + 3 * 6.f);
  EXPECT_EQ(d[1], 1 * 7 + 3 * 8.f);
  EXPECT_EQ(d[2], 2 * 5 + 4 * 6.f);
  EXPECT_EQ(d[3], 2 * 7 + 4 * 8.f);
}

TEST(Sgemm, AlphaOrBetaOtherThanOneAndZeroIsLoggedAndIgnored) {
  const float A[2] = {1, 2}, B[2] = {3, 4};
  for (const auto& ab : {std::pair{2.f, 0.f}, std::pair{1.f, 1.f}, std::pair{1.f, 0.f}}) {
    float c = 7.f;
    // The capture is emptied for each pair, so the count below includes only messages from this
    // one call.
    platform_log::clearCaptured();
    platform_log::startCapture();
    dw_sgemm_v2p1(0, 0, 0, 1, 1, 2, A, B, ab.first, ab.second, &c);
    platform_log::stopCapture();
    // 1 * 3 + 2 * 4 = 11 in all three cases. Applying alpha = 2 would give 22, and applying beta =
    // 1 would add the old 7 and give 18.
    EXPECT_EQ(c, 11.f);
    const auto& log = platform_log::captured();
    if (ab.first == 1.f && ab.second == 0.f) {
      EXPECT_TRUE(log.empty());
    } else {
      ASSERT_EQ(log.size(), 1u);
      EXPECT_EQ(log[0].priority, ANDROID_LOG_ERROR);
      EXPECT_EQ(log[0].tag, "Morvel");
      EXPECT_EQ(log[0].text, "assert(alpha==1.f && beta==0.f) FAILED\n");
    }
  }
}

using kvtest::LoadedTensor;

TEST(SgemmTensors, WrappersMultiplyTheTensorsFromTheirOffsets) {
  // The 100 and 200 at the front of B are decoys: they would spoil the products if the byte offset
  // were not applied.
  const LoadedTensor A({2, 2}, {1, 2, 3, 4}), B({6}, {100, 200, 5, 6, 7, 8});
  LoadedTensor C({2, 2}, {0, 0, 0, 0});
  EXPECT_EQ(do_gemm_v2p1(0, 0, 0, 2, 2, 2, A.t, A.t, C.t), 0);
  EXPECT_EQ(C.values(), (std::vector<float>{7, 10, 15, 22}));
  // b_offset 8 starts B two floats in; flags pass bit 0 only.
  EXPECT_EQ(do_gemm_with_offset_v2p1(0, 2, 0, 2, 2, 2, A.t, B.t, C.t, 0, 8, 0), 0);
  // With B read as stored the answer is 19, 22, 43, 50. Taking flag 2 as a transpose would give
  // 17, 23, 39, 53.
  EXPECT_EQ(C.values(), (std::vector<float>{19, 22, 43, 50}));
  LoadedTensor D({4}, {-1, -1, -1, -1});
  // Offsets are in bytes: 4 starts A at the value 2, 8 starts B at the value 5, and 12 selects the
  // last element of D, so the other three must keep -1.
  EXPECT_EQ(do_gemm_with_offset_v2p1(1, 0, 0, 1, 1, 2, A.t, B.t, D.t, 4, 8, 12), 0);
  EXPECT_EQ(D.values(), (std::vector<float>{-1, -1, -1, 2 * 5 + 3 * 6.f}));
}

TEST(SgemmTensors, WrappersWriteNothingIntoAWrongOrShortOutput) {
  const LoadedTensor A({2, 2}, {1, 2, 3, 4});
  struct Case {
    const char* what;
    int M, N, K, a_off, c_off;
    std::vector<i32> c_dims;
    i32 c_type;
    const char* logged;
  };
  // Each row breaks one requirement. An offset of 16 bytes is exactly the end of four floats and
  // leaves no room for even a 1 x 1 result, and a 2 x 3 operand needs six floats where A holds
  // four.
  const Case cases[] = {
      {"2-byte output", 2, 2, 2, 0, 0, {2, 2}, DATATYPE_INT16, "C->elem_size == 4"},
      {"output too small", 2, 2, 2, 0, 0, {3}, DATATYPE_FLOAT32, "A, B and C hold the M x K, K x N and M x N operands"},
      {"output offset past the end", 1, 1, 2, 0, 16, {4}, DATATYPE_FLOAT32,
       "A, B and C hold the M x K, K x N and M x N operands"},
      {"A too small", 2, 2, 3, 0, 0, {4}, DATATYPE_FLOAT32, "A, B and C hold the M x K, K x N and M x N operands"},
      {"negative offset", 1, 1, 1, -4, 0, {4}, DATATYPE_FLOAT32, "A, B and C hold the M x K, K x N and M x N operands"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    LoadedTensor C(k.c_dims, std::vector<float>(8, 9.f), k.c_type);
    // The record is copied before the call so that any changed byte in it can be detected, not
    // only a changed element.
    const std::vector<u8> before = C.record;
    kvtest::NnLogCapture log;
    EXPECT_EQ(do_gemm_with_offset_v2p1(0, 0, 0, k.M, k.N, k.K, A.t, A.t, C.t, k.a_off, 0, k.c_off), 1);
    EXPECT_TRUE(log.hasAssert(k.logged));
    EXPECT_EQ(C.record, before);
  }
}

TEST(Saxpy, OneRoundedProductThenOneRoundedSum) {
  float y1[1] = {1.f};
  const float x1[1] = {3.f};
  // 1 + 0.5 * 3 = 2.5, and the return value is the element count.
  EXPECT_EQ(dw_saxpy_v2p1(1, x1, y1, 0.5f), 1);
  EXPECT_EQ(y1[0], 2.5f);
  // Values where a fused multiply-add differs from the two roundings.
  const float e = std::ldexp(1.0f, -13);
  // The rounded product is 1 and cancels -1 to +0, while a fused step would leave -2^-26. 37
  // elements fill four groups of eight and leave a tail of five.
  std::vector<float> x(37, 1.0f + e), y(37, -1.0f);
  EXPECT_EQ(dw_saxpy_v2p1(37, x.data(), y.data(), 1.0f - e), 37);
  for (float v : y) EXPECT_EQ(bits(v), 0u);
  // a = 1 adds; n <= 0 changes nothing and answers n.
  std::vector<float> z(5, 2.f);
  dw_saxpy_v2p1(5, x.data(), z.data(), 1.0f);
  for (float v : z) EXPECT_EQ(v, 3.0f + e);
  EXPECT_EQ(dw_saxpy_v2p1(-3, x.data(), z.data(), 2.f), -3);
  EXPECT_EQ(dw_saxpy_v2p1(0, x.data(), z.data(), 2.f), 0);
  for (float v : z) EXPECT_EQ(v, 3.0f + e);
}

TEST(Axpy, IntegerUpdateWraps) {
  const int32_t x[4] = {5, -7, std::numeric_limits<int32_t>::max(), 3};
  int32_t y[4] = {1, 1, 2, 9};
  dw_axpy_v2p1(4, 1, x, y);
  // INT32_MAX plus 2 wraps around to INT32_MIN + 1.
  EXPECT_EQ(y[0], 6);
  EXPECT_EQ(y[1], -6);
  EXPECT_EQ(y[2], std::numeric_limits<int32_t>::min() + 1);
  EXPECT_EQ(y[3], 12);
  int32_t z[4] = {0, 0, 0, 0};
  dw_axpy_v2p1(4, -3, x, z);
  EXPECT_EQ(z[0], -15);
  EXPECT_EQ(z[1], 21);
  // The expected value is computed in unsigned arithmetic, where wrapping is defined; the product
  // modulo 2^32 is 0x80000003.
  EXPECT_EQ(z[2], static_cast<int32_t>(uint32_t(0x7fffffff) * uint32_t(-3)));
  dw_axpy_v2p1(0, 5, x, z);
  EXPECT_EQ(z[3], -9);
}

// ---- strided integer GEMMs ----

template <typename T>
T random_int(std::mt19937& rng) {
  // Signed values stay within what one byte can hold, while wider unsigned types go up to 300,
  // past one byte. With K at most 64 a sum stays within 300 * 300 * 64 = 5,760,000, so nothing
  // wraps in the random checks.
  if constexpr (std::is_signed_v<T>) {
    std::uniform_int_distribution<int> d(-100, 100);
    return static_cast<T>(d(rng));
  } else {
    std::uniform_int_distribution<int> d(0, sizeof(T) == 1 ? 255 : 300);
    return static_cast<T>(d(rng));
  }
}

template <typename T>
void put(std::vector<unsigned char>& buf, ptrdiff_t off, T v) {
  // off counts bytes, not elements, so callers multiply by the element size first.
  std::memcpy(buf.data() + off, &v, sizeof v);
}

// One layout of the operands: element strides (row, k) of A, (k, col) of B and (row, col) of C,
// any sign; the base pointer sits where the lowest address falls on the buffer start.
struct IntLayout {
  // All six are counted in elements. check_igemm converts those of A and B to bytes for the call
  // and passes those of C unchanged.
  int ar, ak, bk, bc, cr, cc;
};

template <typename TA, typename TB, typename Fn>
void check_igemm(const char* name, Fn fn) {
  SCOPED_TRACE(name);
  std::mt19937 rng(3);
  const int shapes[][3] = {{1, 1, 1}, {3, 4, 5}, {7, 2, 33}, {2, 9, 1}, {4, 3, 64}};
  for (const auto& s : shapes) {
    const int M = s[0], N = s[1], K = s[2];
    const IntLayout layouts[] = {
        {K, 1, 1, K, N, 1},                             // dense along k, C row-major
        {1, -M, -N, 1, 1, -M},                          // A column-major, k reversed, C mirrored
        {5 * K + 3, 5, 7, 7 * K + 2, 1, M + 9},         // gaps everywhere
    };
    for (const IntLayout& L : layouts) {
      // Logical values and their int64 products summed exactly.
      std::vector<TA> a(size_t(M) * K);
      std::vector<TB> b(size_t(K) * N);
      for (auto& v : a) v = random_int<TA>(rng);
      for (auto& v : b) v = random_int<TB>(rng);
      // The address offset is linear in both indices, so its extremes lie at the four corners. For
      // 3 rows with stride 1 and 5 columns with stride -3 the offsets run from -12 to 2, so lo
      // becomes 12 and the length 15.
      auto span = [](int n0, int s0, int n1, int s1, ptrdiff_t* lo) {
        ptrdiff_t mn = 0, mx = 0;
        for (ptrdiff_t e : {ptrdiff_t(n0 - 1) * s0, ptrdiff_t(0)})
          for (ptrdiff_t f : {ptrdiff_t(n1 - 1) * s1, ptrdiff_t(0)}) {
            mn = std::min(mn, e + f);
            mx = std::max(mx, e + f);
          }
        *lo = -mn;
        return mx - mn + 1;
      };
      ptrdiff_t a0, b0, c0;
      std::vector<unsigned char> abuf(span(M, L.ar, K, L.ak, &a0) * sizeof(TA));
      std::vector<unsigned char> bbuf(span(K, L.bk, N, L.bc, &b0) * sizeof(TB));
      // The fill pattern is nonzero, so an element that is never stored, or is added to instead of
      // overwritten, does not match.
      std::vector<int32_t> cbuf(span(M, L.cr, N, L.cc, &c0), 0x5a5a5a5a);
      for (int i = 0; i < M; ++i)
        for (int k = 0; k < K; ++k)
          put(abuf, (a0 + ptrdiff_t(i) * L.ar + ptrdiff_t(k) * L.ak) * sizeof(TA), a[i * K + k]);
      for (int k = 0; k < K; ++k)
        for (int j = 0; j < N; ++j)
          put(bbuf, (b0 + ptrdiff_t(k) * L.bk + ptrdiff_t(j) * L.bc) * sizeof(TB), b[k * N + j]);
      const TA* A = reinterpret_cast<const TA*>(abuf.data() + a0 * sizeof(TA));
      const TB* B = reinterpret_cast<const TB*>(bbuf.data() + b0 * sizeof(TB));
      // The base pointers sit lo elements into their buffers, so negative strides still stay
      // inside the allocation.
      fn(M, N, K, A, L.ar * int(sizeof(TA)), L.ak * int(sizeof(TA)), B, L.bk * int(sizeof(TB)),
         L.bc * int(sizeof(TB)), cbuf.data() + c0, L.cr, L.cc);
      for (int i = 0; i < M; ++i)
        for (int j = 0; j < N; ++j) {
          // The reference is summed in 64 bits and narrowed once at the end.
          int64_t want = 0;
          for (int k = 0; k < K; ++k) want += int64_t(a[i * K + k]) * int64_t(b[k * N + j]);
          ASSERT_EQ(cbuf[c0 + ptrdiff_t(i) * L.cr + ptrdiff_t(j) * L.cc], int32_t(want))
              << M << "x" << N << "x" << K << " layout " << L.ar << "," << L.ak << " at " << i
              << "," << j;
        }
    }
  }
  // K <= 0 stores 0; M <= 0 or N <= 0 stores nothing.
  const TA a1[1] = {1};
  const TB b1[1] = {1};
  int32_t c[2] = {77, 77};
  // One-element operands are enough for these calls, since an empty sum, or an empty C, requires
  // no reads.
  fn(1, 2, 0, a1, 1, 1, b1, 1, 1, c, 1, 1);
  EXPECT_EQ(c[0], 0);
  EXPECT_EQ(c[1], 0);
  c[0] = c[1] = 77;
  fn(0, 2, 1, a1, 1, 1, b1, 1, 1, c, 1, 1);
  fn(2, -1, 1, a1, 1, 1, b1, 1, 1, c, 1, 1);
  EXPECT_EQ(c[0], 77);
  EXPECT_EQ(c[1], 77);
}

TEST(Igemm, EveryMemberMatchesExactSumsOverStridesAndSigns) {
// The list supplies each function with its operand types, so the random values fit the types and
// the function's own name labels its failures.
#define CHECK_MEMBER(name, TA, TB) check_igemm<TA, TB>(#name, name);
  KENVAR_IGEMM_V2P1_LIST(CHECK_MEMBER)
#undef CHECK_MEMBER
}

TEST(Igemm, SignedTimesUnsignedAndWrappingSums) {
  const int8_t a[1] = {-1};
  const uint8_t b[1] = {255};
  int32_t c = 0;
  // Reading the 255 as a signed byte would make it -1 and give 1 instead of -255.
  dw_igemm_s32_s8_v2p1u8(1, 1, 1, a, 1, 1, b, 1, 1, &c, 1, 1);
  EXPECT_EQ(c, -255);
  // A 64-bit product folded into 32 bits, and a sum passing INT32_MAX, wrap.
  const int16_t a2[2] = {2, 1};
  const int32_t b2[2] = {0x40000000, 0x7fffffff};
  // The first product is 0x80000000, already past INT32_MAX, and adding 0x7fffffff gives
  // 0xffffffff, which is -1 as a signed value. The strides of A and B are in bytes, 2 and 4 along
  // k.
  dw_igemm_s32_s16_v2p1s32(1, 1, 2, a2, 4, 2, b2, 4, 4, &c, 1, 1);
  EXPECT_EQ(c, static_cast<int32_t>(0x80000000u + 0x7fffffffu));
}

}  // namespace
