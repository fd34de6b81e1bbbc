/*
 * Checks the product of a 1-bit matrix A and a 2-bit matrix B, computed by XNOR and popcount,
 * against sums over the decoded values. Bit patterns are built in BitRows, wrapped as tensors by
 * Operand, multiplied into an Output and read back through values(). B keeps N rows of low bits
 * followed by N rows of high bits, so its BitRows has 2 * N rows. Output starts at -7, which lets
 * the refusal test see that nothing was stored, and a log capture shows which check spoke. The row
 * kernel is also called directly, with and without hardware popcount.
 */
#include "nn/kernels/xnor_gemm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "nn/engine/cpu_features.h"
#include "support/layer_net_v2p1.h"
#include "support/nn_log_capture.h"

namespace {

// Packed bit rows: `rows` rows of `bits` positions (a multiple of 64), bit k of a row in byte
// k / 8 at bit k % 8.
struct BitRows {
  int rows, bits;
  std::vector<u8> bytes;
  BitRows(int r, int b) : rows(r), bits(b), bytes(size_t(r) * b / 8, 0) {}
  // With 128 bits per row, position 9 of row 1 is in byte 16 + 1 = 17, at bit 1. Multiplying
  // before dividing by 8 gives the byte where the row starts.
  bool get(int r, int k) const { return (bytes[size_t(r) * bits / 8 + k / 8] >> (k % 8)) & 1; }
  void set(int r, int k, bool v) {
    u8& byte = bytes[size_t(r) * bits / 8 + k / 8];
    byte = static_cast<u8>(v ? byte | (1u << (k % 8)) : byte & ~(1u << (k % 8)));
  }
};

// A 1- or 2-bit operand over the rows, and a dense float output filled with -7.
struct Operand : kvtest::LoadedBinary {
  Operand(const BitRows& rows, i32 type) : LoadedBinary({rows.rows, rows.bits}, {8, 64}, type, rows.bytes) {}
};
struct Output : kvtest::LoadedTensor {
  explicit Output(int n) : LoadedTensor({n}, std::vector<float>(n, -7.f)) {}
};

// Decoded reference: the real elements as -1/+1 times -3, -1, 1, 3, plus what the padding
// positions past K_bit_filled add (4 [a = hi] + 2 [a = lo] each, with no constant term).
std::vector<float> reference(const BitRows& a, const BitRows& b, int M, int N, int filled, float s, bool transc) {
  // For a real element, av * (4 * hi + 2 * lo - 3) equals 4 * [a = hi] + 2 * [a = lo] - 3 for
  // either value of a. The whole sum is therefore four times the high-plane matches plus twice the
  // low-plane matches over all K positions, minus 3 * filled. With filled = 100 and K = 128 the
  // constant is 300, and the 28 padding positions add up to 6 each.
  std::vector<float> c(size_t(M) * N);
  for (int i = 0; i < M; ++i)
    for (int j = 0; j < N; ++j) {
      long sum = 0;
      for (int k = 0; k < a.bits; ++k) {
        const int av = a.get(i, k) ? 1 : -1;
        const bool lo = b.get(j, k), hi = b.get(N + j, k);
        if (k < filled)
          sum += av * (4 * hi + 2 * lo - 3);
        else
          sum += 4 * (a.get(i, k) == hi) + 2 * (a.get(i, k) == lo);
      }
      // The integer sum is exact and small enough for a float to hold, so scaling by s is the only
      // rounding. That is why the tests can compare with equality.
      c[transc ? size_t(j) * M + i : size_t(i) * N + j] = s * static_cast<float>(sum);
    }
  return c;
}

TEST(XnorGemm, MatchesDecodedValuesOnEveryPath) {
  std::mt19937 rng(12);
  for (int transc = 0; transc < 2; ++transc)
    for (int filled : {128, 100, 1}) {
      const int M = 3, N = 5, K = 128;
      BitRows a(M, K), b(2 * N, K);
      for (auto& v : a.bytes) v = static_cast<u8>(rng());
      for (auto& v : b.bytes) v = static_cast<u8>(rng());
      Operand A(a, DATATYPE_1BIT), B(b, DATATYPE_2BIT);
      const float s = (A.t->scale * B.t->scale) * 0.125f;
      const std::vector<float> want = reference(a, b, M, N, filled, s, transc);
      Output C(M * N);
      do_gemm_xnor_and_popcount_v2p1(0, 1, transc, M, N, K, filled, 2, A.t, B.t, C.t);
      EXPECT_EQ(C.values(), want) << "transc " << transc << " filled " << filled;
      // On a processor without popcnt both entries are false, so the software path runs twice and
      // the hardware one is never called.
      for (bool hw : {false, nn_cpu_has_popcnt()}) {
        std::vector<float> c(M * N, 0.f);
        // Here K / 64 = 2 words and K / 8 = 16 bytes per row, and N * K / 8 = 80 is the byte in B
        // where its high plane starts.
        nn_xnor::gemm_rows(hw, transc, M, N, K / 64, K / 8, K / 8, N * K / 8, filled, s, a.bytes.data(),
                           b.bytes.data(), c.data());
        EXPECT_EQ(c, want) << "path " << hw;
      }
    }
}

TEST(XnorGemm, AllOnesAllZerosAndTheTransposedStore) {
  const int K = 64;
  BitRows ones(1, K), zeros(1, K), b(2, K);
  for (auto& v : ones.bytes) v = 0xFF;
  for (auto& v : b.bytes) v = 0xFF;  // every B element +3
  Operand A1(ones, DATATYPE_1BIT), A0(zeros, DATATYPE_1BIT), B(b, DATATYPE_2BIT);
  EXPECT_EQ(A1.t->scale, 2.0f);
  const float s = (A1.t->scale * B.t->scale) * 0.125f;
  Output C(1);
  do_gemm_xnor_and_popcount_v2p1(0, 1, 0, 1, 1, K, K, 2, A1.t, B.t, C.t);
  // 64 positions of +1 times +3 make 192; the all-zero A below turns each +1 into -1 and so gives
  // -192.
  EXPECT_EQ(C.values()[0], s * 192.f);
  do_gemm_xnor_and_popcount_v2p1(0, 1, 0, 1, 1, K, K, 2, A0.t, B.t, C.t);
  EXPECT_EQ(C.values()[0], s * -192.f);

  // transc with M = 2, N = 3: element (1, 2) lands at C[1 + 2 * 2].
  BitRows a(2, K), bb(6, K);
  a.set(1, 0, true);  // row 1 differs from row 0 in one bit
  // Row 2 is the low plane of column 2, so that column holds one -1 among its -3 values.
  bb.set(2, 5, true);
  Operand A(a, DATATYPE_1BIT), BB(bb, DATATYPE_2BIT);
  Output T(6), R(6);
  do_gemm_xnor_and_popcount_v2p1(0, 1, 1, 2, 3, K, K, 2, A.t, BB.t, T.t);
  do_gemm_xnor_and_popcount_v2p1(0, 1, 0, 2, 3, K, K, 2, A.t, BB.t, R.t);
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_EQ(T.values()[i + j * 2], R.values()[i * 3 + j]);
  // Guards against a comparison of constants: before scaling, row 0 sums to 63 * 3 + 1 = 190 in
  // column 2, and row 1 loses 6 at position 0, giving 184.
  EXPECT_NE(R.values()[1 * 3 + 2], R.values()[0 * 3 + 2]);
}

TEST(XnorGemm, SingleDotProduct) {
  const uint64_t zero = 0, all = ~uint64_t{0}, x[2] = {0x0123456789abcdefull, 42};
  // The result is the number of equal bits over the given count of 64-bit words, so opposite words
  // give 0 and equal ones 64 each. A zero or negative count gives 0.
  EXPECT_EQ(xnor_and_popcount_v2p1(&zero, &all, 1), 0);
  EXPECT_EQ(xnor_and_popcount_v2p1(&all, &all, 1), 64);
  EXPECT_EQ(xnor_and_popcount_v2p1(x, x, 2), 128);
  EXPECT_EQ(xnor_and_popcount_v2p1(x, x, 0), 0);
  EXPECT_EQ(xnor_and_popcount_v2p1(x, x, -1), 0);
  // Any alignment: the words are copied out.
  u8 buf[17] = {};
  EXPECT_EQ(xnor_and_popcount_v2p1(reinterpret_cast<const uint64_t*>(buf + 1),
                                   reinterpret_cast<const uint64_t*>(buf + 9), 1),
            64);
}

// Transposed operands do not advance their rows (logged): every row reads the first one.
TEST(XnorGemm, UnsupportedLayoutsReadTheFirstRow) {
  const int K = 64;
  BitRows a(2, K), b(4, K);
  // These two bits make the second row of A and the second column of B differ from the first, so
  // the four results could not be equal if the rows advanced.
  a.set(1, 3, true);
  b.set(1, 9, true);
  Operand A(a, DATATYPE_1BIT), B(b, DATATYPE_2BIT);
  Output C(4);
  kvtest::NnLogCapture log;
  do_gemm_xnor_and_popcount_v2p1(1, 0, 0, 2, 2, K, K, 2, A.t, B.t, C.t);
  EXPECT_EQ(log.count("assert(0) FAILED\n"), 2);
  const std::vector<float> v = C.values();
  EXPECT_EQ(v[0], v[1]);
  EXPECT_EQ(v[0], v[2]);
  EXPECT_EQ(v[0], v[3]);
}

TEST(XnorGemm, RefusedCallsLeaveTheOutputAlone) {
  const int K = 128;
  BitRows a(2, K), b(4, K);
  Operand A(a, DATATYPE_1BIT), B(b, DATATYPE_2BIT);
  struct Case {
    const char* what;
    int M, N, K, b_bits;
    const char* logged;
  };
  const Case cases[] = {
      {"2-bit B only", 2, 2, K, 1, "assert(0) FAILED\n"},
      {"K not a multiple of 64", 2, 2, 100, 2, "assert((K % 64) == 0) FAILED\n"},
      {"more rows than A holds", 3, 2, K, 2, "assert(A holds M rows of K bits) FAILED\n"},
      {"more columns than B holds", 2, 3, K, 2, "assert(B holds N rows of K bits per plane) FAILED\n"},
      {"rows longer than A's", 2, 2, 2 * K, 2, "assert(A holds M rows of K bits) FAILED\n"},
      {"more results than C holds", 2, 2, K, 2, "assert(C holds M x N floats) FAILED\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // Nine floats are enough for the largest product asked for, 3 x 2, so C's size cannot cause
    // the other refusals. Three are too few for the 2 x 2 case.
    Output C(std::string(k.what) == "more results than C holds" ? 3 : 9);
    kvtest::NnLogCapture log;
    do_gemm_xnor_and_popcount_v2p1(0, 1, 0, k.M, k.N, k.K, 10, k.b_bits, A.t, B.t, C.t);
    EXPECT_TRUE(log.has(k.logged));
    for (float v : C.values()) EXPECT_EQ(v, -7.f);
  }
  // Logged only: more real elements than K.
  Output C(4);
  kvtest::NnLogCapture log;
  // One element more than K is reported, but the product is still computed, so the -7 must be
  // gone.
  do_gemm_xnor_and_popcount_v2p1(0, 1, 0, 2, 2, K, K + 1, 2, A.t, B.t, C.t);
  EXPECT_TRUE(log.hasAssert("K_bit_filled <= K"));
  EXPECT_NE(C.values()[0], -7.f);
}

}  // namespace
