/*
 * Multiplies a 1-bit matrix by a 2-bit one by counting equal bits a 64-bit word at a time. The
 * exported product checks its operands, turns K into row bytes and plane offsets, and hands raw
 * pointers to gemm_rows, which runs one of two builds of the same loop. The loops test no bounds,
 * so every size check has to come before that call.
 */
#include "nn/kernels/xnor_gemm.h"

#include <cstring>

#include "nn/engine/cpu_features.h"
#include "nn/engine/nn_log.h"

namespace {

inline uint64_t word_at(const u8* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Agreements of a row of A with the low and the high plane row of B.
__attribute__((always_inline)) inline void agreements(const u8* a, const u8* lo, const u8* hi, i32 words,
                                                      i64* p_lo, i64* p_hi) {
  i64 l = 0, h = 0;
  for (i32 w = 0; w < words; ++w) {
    const uint64_t x = word_at(a + 8 * w);
    // XOR leaves 0 where two bits agree, so the complement has one set bit per agreement.
    l += __builtin_popcountll(~(x ^ word_at(lo + 8 * w)));
    h += __builtin_popcountll(~(x ^ word_at(hi + 8 * w)));
  }
  *p_lo = l;
  *p_hi = h;
}

// Forced inline so that each wrapper compiles the popcounts for its own target; as an ordinary
// shared function it would be built once, without the popcnt instruction.
__attribute__((always_inline)) inline void rows_body(i32 transc, i32 M, i32 N, i32 words, i64 a_step,
                                                     i64 b_step, i64 b_hi, i64 filled, float s, const u8* a,
                                                     const u8* b, float* c) {
  auto value = [&](i32 i, i32 j) {
    i64 p_lo, p_hi;
    const u8* bj = b + j * b_step;
    agreements(a + i * a_step, bj, bj + b_hi, words, &p_lo, &p_hi);
    // Reading bits as +1 or -1, a plane of n bits sums to 2p - n, and the high plane weighs
    // double, which gives 2 p_lo + 4 p_hi - 3n. For n = 64, full agreement gives 128 + 256 - 192 =
    // 192 and none gives -192. The counts cover whole words, so agreeing bits beyond `filled`
    // still add to the result.
    return s * static_cast<float>(2 * p_lo + 4 * p_hi - 3 * filled);
  };
  if (!transc) {
    for (i32 i = 0; i < M; ++i)
      for (i32 j = 0; j < N; ++j) c[static_cast<i64>(i) * N + j] = value(i, j);
  } else {
    for (i32 j = 0; j < N; ++j)
      for (i32 i = 0; i < M; ++i) c[i + static_cast<i64>(j) * M] = value(i, j);
  }
}

void rows_generic(i32 transc, i32 M, i32 N, i32 words, i64 a_step, i64 b_step, i64 b_hi, i64 filled, float s,
                  const u8* a, const u8* b, float* c) {
  rows_body(transc, M, N, words, a_step, b_step, b_hi, filled, s, a, b, c);
}

#if defined(__x86_64__) || defined(__i386__)
// Must run only on a processor with popcnt; the instruction faults elsewhere.
__attribute__((target("popcnt"))) void rows_popcnt(i32 transc, i32 M, i32 N, i32 words, i64 a_step, i64 b_step,
                                                   i64 b_hi, i64 filled, float s, const u8* a, const u8* b,
                                                   float* c) {
  rows_body(transc, M, N, words, a_step, b_step, b_hi, filled, s, a, b, c);
}
#else
void rows_popcnt(i32 transc, i32 M, i32 N, i32 words, i64 a_step, i64 b_step, i64 b_hi, i64 filled, float s,
                 const u8* a, const u8* b, float* c) {
  rows_body(transc, M, N, words, a_step, b_step, b_hi, filled, s, a, b, c);
}
#endif

// Bytes of bit data that a binary operand holds; -1 without data.
i64 held_bytes(const BinaryTensor_V2P1* t) {
  // With K = 0 the needed size can be 0 bytes, so -1 still refuses an operand without data.
  if (!t || !t->data) return -1;
  return nn_tensor_extent(reinterpret_cast<const Tensor_V2P1*>(t));
}

}  // namespace

namespace nn_xnor {

void gemm_rows(bool hw, i32 transc, i32 M, i32 N, i32 words, i64 a_step, i64 b_step, i64 b_hi, i64 filled,
               float s, const u8* a, const u8* b, float* c) {
  (hw ? rows_popcnt : rows_generic)(transc, M, N, words, a_step, b_step, b_hi, filled, s, a, b, c);
}

}  // namespace nn_xnor

extern "C" {

i32 xnor_and_popcount_v2p1(const uint64_t* a, const uint64_t* b, i32 words) {
  i64 n = 0;
  const u8* pa = reinterpret_cast<const u8*>(a);
  const u8* pb = reinterpret_cast<const u8*>(b);
  for (i32 w = 0; w < words; ++w) n += __builtin_popcountll(~(word_at(pa + 8 * w) ^ word_at(pb + 8 * w)));
  return static_cast<i32>(n);
}

void do_gemm_xnor_and_popcount_v2p1(i32 transa, i32 transb, i32 transc, i32 M, i32 N, i32 K, i32 K_bit_filled,
                                    i32 b_bits, const BinaryTensor_V2P1* A, const BinaryTensor_V2P1* B,
                                    Tensor_V2P1* C) {
  if (!A || !B || !C) {
    nn_log_assert_failed("A && B && C");
    return;
  }
  nn_note(K_bit_filled <= K, "K_bit_filled <= K");
  nn_note(A->elem_size == 1, "A->elem_size == 1");
  nn_note(B->elem_size == 1, "B->elem_size == 1");
  // -64 % 64 is also 0, so a negative K needs its own test.
  if (!nn_check(K % 64 == 0, "(K % 64) == 0") || K < 0) return;
  if (b_bits != 2) {
    nn_log_assert_failed("0");
    return;
  }
  const i64 row = K / 8;
  i64 a_step = row, b_step = row;
  if (transa & 1) {
    nn_log_assert_failed("0");
    a_step = 0;
  }
  if (!(transb & 1)) {
    nn_log_assert_failed("0");
    b_step = 0;
  }
  if (M <= 0 || N <= 0) return;
  // The high plane starts half of B's rows-times-row-bytes after its data.
  if (B->ndim < 1 || B->ndim > MAX_NDIM) {
    nn_log_assert_failed("B->ndim >= 1 && B->ndim <= MAX_NDIM");
    return;
  }
  i64 rows_b = 1;
  for (i32 d = 0; d + 1 < B->ndim; ++d) {
    if (B->dims[d] < 0) return;
    rows_b *= B->dims[d];
  }
  // B's leading dims count the rows of both planes together. With K = 128 a row is 16 bytes; 8
  // rows put the high plane at 16 * 8 / 2 = 64, which leaves room for N up to 4.
  const i64 b_hi = row * rows_b / 2;
  // Every row read and every float written must lie inside its operand.
  const i64 a_need = (M - 1) * a_step + row;
  const i64 b_need = b_hi + (N - 1) * b_step + row;
  const i64 c_need = static_cast<i64>(M) * N * 4;
  if (!nn_check(held_bytes(A) >= a_need, "A holds M rows of K bits") ||
      !nn_check(held_bytes(B) >= b_need && (N - 1) * b_step + row <= b_hi, "B holds N rows of K bits per plane") ||
      !nn_check(!nn_is_binary(C) && nn_tensor_holds(C, c_need), "C holds M x N floats"))
    return;
  const float s = (A->scale * B->scale) * 0.125f;
  nn_xnor::gemm_rows(nn_cpu_has_popcnt(), transc & 1, M, N, static_cast<i32>(row / 8), a_step, b_step, b_hi,
                     K_bit_filled, s, static_cast<const u8*>(A->data), static_cast<const u8*>(B->data),
                     static_cast<float*>(C->data));
}

}  // extern "C"
