// XNOR-popcount GEMM of the binary layers: a 1-bit matrix A (rows of K bits) times a 2-bit
// matrix B (rows of K bits in a low and a high bit plane), counted over 64-bit words and scaled
// into floats.
#pragma once

#include <stdint.h>

#include "nn/engine/nn_v2p1.h"

extern "C" {

// Number of bit positions in which a and b agree over `words` 64-bit words; 0 for words <= 0.
KENVAR_EXPORT i32 xnor_and_popcount_v2p1(const uint64_t* a, const uint64_t* b, i32 words);

// C(i, j) = A.scale * B.scale / 8 * (2 p_lo + 4 p_hi - 3 K_bit_filled), where p_lo and p_hi are
// the agreements of A's row i with row j of B's low and high planes over K bits; stored at
// C[i * N + j], or C[i + j * M] with transc. A's rows advance only without transa, B's only with
// transb (otherwise logged). K must be a multiple of 64, b_bits 2, and the operands must hold
// what M, N and K address; otherwise C is not written.
KENVAR_EXPORT void do_gemm_xnor_and_popcount_v2p1(i32 transa, i32 transb, i32 transc, i32 M, i32 N, i32 K,
                                                  i32 K_bit_filled, i32 b_bits, const BinaryTensor_V2P1* A,
                                                  const BinaryTensor_V2P1* B, Tensor_V2P1* C);

}  // extern "C"

namespace nn_xnor {

// The kernel proper, after the checks: rows of `words` words (read with memcpy, any alignment),
// A rows at a_step bytes, B rows at b_step bytes in each plane, the high plane at b_hi bytes.
// `hw` picks the path with the processor's population-count instruction.
void gemm_rows(bool hw, i32 transc, i32 M, i32 N, i32 words, i64 a_step, i64 b_step, i64 b_hi,
               i64 filled, float s, const u8* a, const u8* b, float* c);

}  // namespace nn_xnor
