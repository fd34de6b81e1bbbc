// The float GEMM's instruction-set paths. The dispatcher picks one per call; tests run each.
// Flags are 0 or 1; sizes and layouts as for dw_sgemm_v2p1 (no alpha/beta: C is overwritten).
#pragma once

namespace nn_gemm {

void sgemm_baseline(int transa, int transb, int transc, int M, int N, int K, const float* A,
                    const float* B, float* C);
void sgemm_avx2(int transa, int transb, int transc, int M, int N, int K, const float* A,
                const float* B, float* C);

// True when the processor and the operating system support AVX2 (checked once, then cached).
bool cpu_has_avx2();

}  // namespace nn_gemm
