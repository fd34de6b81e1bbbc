// Float GEMM on the shapes a keyword network runs per frame, against a single-threaded BLAS
// (OpenBLAS cblas_sgemm, when installed) in the same run. Our kernel keeps the sequential
// separate multiply-and-add sum; the BLAS fuses and reorders. Also the XNOR-popcount GEMM of the
// binary layers, in element products (one 1-bit by 2-bit pair) per second.
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <vector>

#include "nn/kernels/gemm.h"
#include "nn/kernels/gemm_paths.h"
#include "nn/kernels/xnor_gemm.h"
#include "support/nn_image_writer.h"

#if defined(KENVAR_HAVE_OPENBLAS)
#include <cblas.h>
extern "C" void openblas_set_num_threads(int);
#endif

namespace {

struct Problem {
  int M, N, K, transb;
  std::vector<float> A, B, C;
  Problem(int m, int n, int k, int tb) : M(m), N(n), K(k), transb(tb) {
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> d(-1.f, 1.f);
    A.resize(size_t(M) * K);
    B.resize(size_t(K) * N);
    C.resize(size_t(M) * N);
    for (float& v : A) v = d(rng);
    for (float& v : B) v = d(rng);
  }
  double flops() const { return 2.0 * M * N * K; }
  void ours() { dw_sgemm_v2p1(0, transb, 0, M, N, K, A.data(), B.data(), 1.f, 0.f, C.data()); }
#if defined(KENVAR_HAVE_OPENBLAS)
  void blas() {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, transb ? CblasTrans : CblasNoTrans, M, N, K, 1.f,
                A.data(), K, B.data(), transb ? K : N, 0.f, C.data(), N);
  }
#endif
};

void shapes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"M", "N", "K", "transb"});
  for (int tb : {0, 1}) {
    b->Args({64, 1, 400, tb});
    b->Args({128, 1, 128, tb});
    b->Args({128, 128, 128, tb});
    b->Args({256, 64, 256, tb});
  }
}

void BM_Sgemm(benchmark::State& state) {
  Problem p(int(state.range(0)), int(state.range(1)), int(state.range(2)), int(state.range(3)));
  for (auto _ : state) {
    p.ours();
    benchmark::DoNotOptimize(p.C.data());
    benchmark::ClobberMemory();
  }
  state.counters["GFLOP/s"] =
      benchmark::Counter(p.flops() * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Sgemm)->Apply(shapes);

// The path for processors without AVX2, on the same shapes.
void BM_SgemmBaselinePath(benchmark::State& state) {
  Problem p(int(state.range(0)), int(state.range(1)), int(state.range(2)), int(state.range(3)));
  for (auto _ : state) {
    nn_gemm::sgemm_baseline(0, p.transb, 0, p.M, p.N, p.K, p.A.data(), p.B.data(), p.C.data());
    benchmark::DoNotOptimize(p.C.data());
    benchmark::ClobberMemory();
  }
  state.counters["GFLOP/s"] =
      benchmark::Counter(p.flops() * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_SgemmBaselinePath)->Apply(shapes);

// A binary inner product (weights times one input) and a binary convolution's product.
void BM_XnorGemm(benchmark::State& state) {
  const int M = int(state.range(0)), N = int(state.range(1)), K = int(state.range(2));
  std::mt19937 rng(3);
  std::vector<u8> a(size_t(M) * K / 8), b(size_t(2 * N) * K / 8);
  for (u8& v : a) v = u8(rng());
  for (u8& v : b) v = u8(rng());
  std::vector<u8> ra = kvtest::nn_binary_tensor(TENSOR_FLAG_HAS_DATA, {M, K}, {8, 64}, DATATYPE_1BIT, a.data());
  std::vector<u8> rb = kvtest::nn_binary_tensor(TENSOR_FLAG_HAS_DATA, {2 * N, K}, {8, 64}, DATATYPE_2BIT, b.data());
  std::vector<u8> rc = kvtest::nn_dense_tensor(TENSOR_FLAG_HAS_DATA, {M * N}, DATATYPE_FLOAT32,
                                               std::vector<float>(size_t(M) * N).data());
  u8* p = ra.data();
  BinaryTensor_V2P1* A = binarytensor_load_v2p1(&p);
  p = rb.data();
  BinaryTensor_V2P1* B = binarytensor_load_v2p1(&p);
  p = rc.data();
  Tensor_V2P1* C = tensor_load_v2p1(&p);
  for (auto _ : state) {
    do_gemm_xnor_and_popcount_v2p1(0, 1, 1, M, N, K, K - 7, 2, A, B, C);
    benchmark::DoNotOptimize(C->data);
    benchmark::ClobberMemory();
  }
  state.counters["ops/s"] = benchmark::Counter(double(M) * N * K, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_XnorGemm)->ArgNames({"M", "N", "K"})->Args({256, 1, 1024})->Args({64, 100, 576});

#if defined(KENVAR_HAVE_OPENBLAS)
// Both kernels in alternation, each timed on its own: their throughputs and the ratio
// ours / BLAS (1 means as fast).
void BM_SgemmVsOpenBlas(benchmark::State& state) {
  openblas_set_num_threads(1);
  Problem p(int(state.range(0)), int(state.range(1)), int(state.range(2)), int(state.range(3)));
  using clock = std::chrono::steady_clock;
  double ours = 0, blas = 0;
  for (auto _ : state) {
    const auto t0 = clock::now();
    p.ours();
    benchmark::ClobberMemory();
    const auto t1 = clock::now();
    p.blas();
    benchmark::ClobberMemory();
    const auto t2 = clock::now();
    ours += std::chrono::duration<double>(t1 - t0).count();
    blas += std::chrono::duration<double>(t2 - t1).count();
  }
  const double n = double(state.iterations());
  state.counters["ours_GFLOP/s"] = p.flops() * n / ours * 1e-9;
  state.counters["blas_GFLOP/s"] = p.flops() * n / blas * 1e-9;
  state.counters["ratio"] = blas / ours;
}
BENCHMARK(BM_SgemmVsOpenBlas)->Apply(shapes);
#endif

}  // namespace
