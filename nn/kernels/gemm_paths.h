// The float GEMM's instruction-set paths. The dispatcher picks one per call (AVX2 where
// nn_cpu_has_avx2()); tests run each.
// Flags are 0 or 1; sizes and layouts as for dw_sgemm_v2p1 (no alpha/beta: C is overwritten).
#pragma once

namespace nn_gemm {

void sgemm_baseline(int transa, int transb, int transc, int M, int N, int K, const float* A,
                    const float* B, float* C);
void sgemm_avx2(int transa, int transb, int transc, int M, int N, int K, const float* A,
                const float* B, float* C);

}  // namespace nn_gemm
