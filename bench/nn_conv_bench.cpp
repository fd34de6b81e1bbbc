// Convolution and fully connected layers of the network engine at keyword-network sizes, one
// network pass per frame (microseconds per frame):
//   - Conv streaming over a 49-frame time ring (10 feature rows): every frame computes only the
//     newest output column, against recomputing the whole window by im2col or by the direct loop;
//   - InnerProduct 256 x 400, beside a single-threaded BLAS sgemv (OpenBLAS, when installed).
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "nn/engine/nn_v2p1.h"
#include "nn/layers/conv.h"
#include "nn/layers/inner_product.h"
#include "nn/table/layer_table.h"
#include "support/nn_image_writer.h"

#if defined(KENVAR_HAVE_OPENBLAS)
#include <cblas.h>
extern "C" void openblas_set_num_threads(int);
#endif

namespace {

// The fixed seed gives the same values on every run, so timings of different paths are taken on
// identical data in [-1, 1).
std::vector<float> uniform(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

// Build is called twice with the same arguments: first with a null buffer, which must only store
// the needed byte count in size, then with a buffer of exactly that many bytes. A builder passed
// here has to accept null on the first call.
template <typename Build>
std::vector<u8> record(Build build) {
  u64 size = 0;
  build(nullptr, &size);
  std::vector<u8> r(size);
  build(r.data(), &size);
  return r;
}

// A one-layer network placed in memory, run pass by pass.
class OneLayerNet {
 public:
  // The network is loaded from placed_'s own memory, so placed_ has to live as long as net_ is
  // used. The && chain stops at a null network or at the first init that does not return 0; ok()
  // is true only when the load and both init calls succeed.
  explicit OneLayerNet(const kvtest::NnImage& image) : placed_(image.bytes, 0) {
    u8* cursor = placed_.data();
    net_ = network_load_v2p1(&cursor, placed_.size());
    ok_ = net_ && network_init_v2p1(net_) == 0 && network_init_v2p1(net_) == 0;
  }
  bool ok() const { return ok_; }
  // Call only after ok() has returned true, since net_ may be null otherwise.
  Tensor_V2P1* pass() { return network_forward_v2p1(net_); }

 private:
  kvtest::NnPlacedImage placed_;
  Network_V2P1* net_ = nullptr;
  bool ok_ = false;
};

// The choice reaches the layer in two ways: kStreaming alone sets LAYER_FLAG_INCREMENTAL, and
// kDirect alone leaves out the two extra output tensors.
enum class ConvPath { kStreaming, kWholeWindow, kDirect };

// Input {1, C, 10 rows, 49 time columns}, C_out 64, kernel (rows x time).
struct ConvShape {
  i32 c, kh, kw;
};
// The benchmarks' first argument indexes this table. With unit steps and no padding, the 4 x 10
// kernel gives 7 x 40 positions per output channel (10 - 4 + 1 by 49 - 10 + 1), and the 3 x 3
// kernel gives 8 x 47.
const ConvShape kShapes[] = {{1, 4, 10}, {64, 3, 3}};

kvtest::NnImage conv_image(const ConvShape& s, ConvPath path, u32 transb) {
  const i32 H = 10, W = 49, Co = 64;
  const auto xv = uniform(static_cast<size_t>(s.c) * H * W, 1);
  const auto wv = uniform(static_cast<size_t>(Co) * s.c * s.kh * s.kw, 2);
  const auto bv = uniform(Co, 3);
  kvtest::NnImageWriter w;
  const i32 x = w.addTensor("x", kvtest::nn_dense_tensor(TENSOR_FLAG_HAS_DATA, {1, s.c, H, W}, DATATYPE_FLOAT32, xv.data()));
  const i32 wt = w.addTensor("w", kvtest::nn_dense_tensor(TENSOR_FLAG_HAS_DATA, {Co, s.c, s.kh, s.kw}, DATATYPE_FLOAT32, wv.data()));
  const i32 b = w.addTensor("b", kvtest::nn_dense_tensor(TENSOR_FLAG_HAS_DATA, {Co}, DATATYPE_FLOAT32, bv.data()));
  // The scratch tensors are declared with shape {1}, which is not their working size: for shape 0
  // the result in y is 64 x 7 x 40 values.
  const i32 y = w.addTensor("y", kvtest::nn_dense_tensor(TENSOR_FLAG_SCRATCH, {1}, DATATYPE_FLOAT32));
  const i32 col = w.addTensor("col", kvtest::nn_dense_tensor(TENSOR_FLAG_SCRATCH, {1}, DATATYPE_FLOAT32));
  const i32 tmp = w.addTensor("tmp", kvtest::nn_dense_tensor(TENSOR_FLAG_SCRATCH, {1}, DATATYPE_FLOAT32));
  const u32 kernel[2] = {static_cast<u32>(s.kh), static_cast<u32>(s.kw)}, ones[2] = {1, 1}, pads[4] = {0, 0, 0, 0};
  const u32 flags = (path == ConvPath::kStreaming ? LAYER_FLAG_INCREMENTAL : 0u) | transb;
  auto rec = record([&](void* p, u64* sz) { return conv_new_v2p1(p, sz, flags, kernel, ones, ones, pads, 0); });
  // The direct loop gets y as its only output, while the other two paths also get col and tmp to
  // work in.
  if (path == ConvPath::kDirect)
    w.addLayer("conv", rec, {x, wt, b}, {y});
  else
    w.addLayer("conv", rec, {x, wt, b}, {y, col, tmp});
  w.setInputs({x});
  w.setOutputs({y});
  // 4 MiB. For shape 1 an im2col matrix alone takes 576 x 376 floats, or 866,304 bytes.
  w.setScratch(4 << 20);
  return w.write();
}

void BM_Conv(benchmark::State& state, ConvPath path) {
  const ConvShape& s = kShapes[state.range(0)];
  OneLayerNet net(conv_image(s, path, static_cast<u32>(state.range(1)) ? LAYER_FLAG_TRANSB : 0u));
  if (!net.ok()) {
    state.SkipWithError("network refused");
    return;
  }
  net.pass();  // the first pass of a stream computes the whole window
  // Nothing writes new samples into x between passes, so the time is that of the network pass
  // alone.
  for (auto _ : state) benchmark::DoNotOptimize(net.pass());
  // The label depends on the channel count only, so a further entry in kShapes with c other than 1
  // would be shown as the 3x3 case.
  state.SetLabel(s.c == 1 ? "1->64 ch, 4x10 kernel" : "64->64 ch, 3x3 kernel");
}
void BM_ConvStreaming(benchmark::State& state) { BM_Conv(state, ConvPath::kStreaming); }
void BM_ConvWholeWindowIm2col(benchmark::State& state) { BM_Conv(state, ConvPath::kWholeWindow); }
void BM_ConvWholeWindowDirect(benchmark::State& state) { BM_Conv(state, ConvPath::kDirect); }
BENCHMARK(BM_ConvStreaming)->ArgNames({"shape", "transb"})->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ConvWholeWindowIm2col)->ArgNames({"shape", "transb"})->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMicrosecond);
// Two runs instead of four: transb stays at 0 for the direct loop.
BENCHMARK(BM_ConvWholeWindowDirect)->ArgNames({"shape", "transb"})->ArgsProduct({{0, 1}, {0}})->Unit(benchmark::kMicrosecond);

constexpr i32 kIpOut = 256, kIpIn = 400;

void BM_InnerProduct(benchmark::State& state) {
  const auto xv = uniform(kIpIn, 4), wv = uniform(static_cast<size_t>(kIpOut) * kIpIn, 5), bv = uniform(kIpOut, 6);
  kvtest::NnImageWriter w;
  const i32 x = w.addTensor("x", kvtest::nn_dense_tensor(TENSOR_FLAG_HAS_DATA, {1, kIpIn}, DATATYPE_FLOAT32, xv.data()));
  const i32 wt = w.addTensor("w", kvtest::nn_dense_tensor(TENSOR_FLAG_HAS_DATA, {kIpOut, kIpIn}, DATATYPE_FLOAT32, wv.data()));
  const i32 b = w.addTensor("b", kvtest::nn_dense_tensor(TENSOR_FLAG_HAS_DATA, {kIpOut}, DATATYPE_FLOAT32, bv.data()));
  const i32 y = w.addTensor("y", kvtest::nn_dense_tensor(TENSOR_FLAG_SCRATCH, {1}, DATATYPE_FLOAT32));
  // The weight tensor keeps its {256, 400} shape in both runs; only this flag differs between
  // them.
  const u32 flags = state.range(0) ? LAYER_FLAG_TRANSA : 0u;
  w.addLayer("ip", record([&](void* p, u64* sz) { return ip_new_v2p1(p, sz, flags); }), {x, wt, b}, {y});
  w.setInputs({x});
  w.setOutputs({y});
  w.setScratch(4096);
  OneLayerNet net(w.write());
  if (!net.ok()) {
    state.SkipWithError("network refused");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(net.pass());
  state.SetLabel("256 x 400");
}
BENCHMARK(BM_InnerProduct)->ArgName("weights_transposed")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

#if defined(KENVAR_HAVE_OPENBLAS)
// Seeds 4 and 5 and the sizes match BM_InnerProduct, so both multiply the same weights by the same
// input. No bias is added here, and beta 0 makes each call overwrite y.
void BM_InnerProductBlasSgemv(benchmark::State& state) {
  openblas_set_num_threads(1);
  const auto xv = uniform(kIpIn, 4), wv = uniform(static_cast<size_t>(kIpOut) * kIpIn, 5);
  std::vector<float> y(kIpOut);
  for (auto _ : state) {
    cblas_sgemv(CblasRowMajor, CblasNoTrans, kIpOut, kIpIn, 1.0f, wv.data(), kIpIn, xv.data(), 1, 0.0f, y.data(), 1);
    benchmark::DoNotOptimize(y.data());
    benchmark::ClobberMemory();
  }
  state.SetLabel("256 x 400, fused and reordered sums");
}
BENCHMARK(BM_InnerProductBlasSgemv)->Unit(benchmark::kMicrosecond);
#endif

}  // namespace
