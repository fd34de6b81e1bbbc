// The DNN verifier's threshold table (set id 6: 1024 x 1024 double cosines) against the plain
// double loop over every ordered pair (its time per call beside it as plain_ms; the goal is
// at most 20 ms), and the verifier's own work per two-second utterance (windowing,
// normalisation, the embedding's 1024 cohort cosines; goal at most 0.2 ms) on the probe
// embedder, whose pass (a Gather of 128 values) is timed alone beside it. The benchmark changes
// into the build directory, where vendor/lib64/ holds the engines.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

#include "neural/dnnuv/dnnuv.h"
#include "support/dnn_model_builder.h"
#include "support/nn_network_builders.h"
#include "support/nri_image_writer.h"

namespace {

struct Session {
  std::vector<u8> buffer;
  NriTensorInfo memory[2] = {};
  void* instance = nullptr;
  explicit Session(std::vector<u8> b) : buffer(std::move(b)) {
    DnnuvModelRecord rec{16000, static_cast<u32>(buffer.size()), buffer.data()};
    if (dnnuv_v1_init(&instance, 1, &rec, memory, sizeof memory) != 0) instance = nullptr;
  }
  ~Session() {
    if (instance) dnnuv_v1_set(instance, DNNUV_SET_RELEASE, nullptr, 0);
  }
};

std::vector<u8> model() {
  std::vector<i32> positions;
  for (i32 i = 0; i < DNNUV_DIM; ++i) positions.push_back(i * 249);
  kvtest::DnnModelBuilder b;
  b.setNetwork(kvtest::dnn_probe_network(positions));
  b.setScratch(4096);
  const std::vector<float> cohort = kvtest::dnn_cohort(3);
  b.setCohort(cohort);
  std::vector<float> user(cohort.begin() + 17 * DNNUV_DIM, cohort.begin() + 18 * DNNUV_DIM);
  b.setUser(user);
  return b.write();
}

// The verifier on the probe model, run from the build directory; null (and the benchmark
// skipped) without it.
std::unique_ptr<Session> open(benchmark::State& state) {
  if (!kvtest::nri_enter_build_dir()) {
    state.SkipWithError("no engines beside the benchmark");
    return nullptr;
  }
  auto s = std::make_unique<Session>(model());
  if (!s->instance) {
    state.SkipWithError("init failed");
    return nullptr;
  }
  return s;
}

void BM_DnnThresholdTable(benchmark::State& state) {
  std::unique_ptr<Session> session = open(state);
  if (!session) return;
  Session& s = *session;
  for (auto _ : state) benchmark::DoNotOptimize(dnnuv_v1_set(s.instance, DNNUV_SET_TABLE, nullptr, 0));
  const Uv* uv = static_cast<const Uv*>(s.instance);
  const auto t0 = std::chrono::steady_clock::now();
  const std::vector<float> plain = kvtest::dnn_plain_table(&uv->cohort[0][0], uv->user);
  const auto t1 = std::chrono::steady_clock::now();
  benchmark::DoNotOptimize(plain.data());
  state.counters["plain_ms"] = std::chrono::duration<double, std::milli>(t1 - t0).count();
}
BENCHMARK(BM_DnnThresholdTable)->Unit(benchmark::kMillisecond);

std::vector<i16> utterance() {
  const std::vector<float> v = kvtest::nn_random_floats(DNNUV_WINDOW, 5, 8000.0f);
  std::vector<i16> s(v.size());
  for (size_t i = 0; i < v.size(); ++i) s[i] = static_cast<i16>(v[i]);
  return s;
}

// Arg 0: process (mode 12) and the result; arg 1: the probe's pass alone; arg 2: the result
// alone (the 1024 cohort cosines), so that arg 0 - arg 1 - arg 2 is the windowing and
// normalisation.
void BM_DnnUtterance(benchmark::State& state) {
  std::unique_ptr<Session> session = open(state);
  if (!session) return;
  Session& s = *session;
  const std::vector<i16> pcm = utterance();
  const Uv* uv = static_cast<const Uv*>(s.instance);
  NriExecEntry in{0, 0, s.memory[0].data, s.memory[0].byte_size, s.memory[0].descriptor};
  NriExecEntry out{0, 0, s.memory[1].data, s.memory[1].byte_size, s.memory[1].descriptor};
  NriExecRecord rec{&in, 1, 0, &out, 1, 0};
  for (auto _ : state) {
    if (state.range(0) == 0) {
      DnnuvResult r{};
      benchmark::DoNotOptimize(dnnuv_v1_process(s.instance, 0, pcm.data(), 0, DNNUV_WINDOW * 2, 0, DNNUV_MODE_VERIFY));
      benchmark::DoNotOptimize(dnnuv_v1_get(s.instance, DNNUV_GET_RESULT, &r, sizeof r, nullptr));
    } else if (state.range(0) == 1) {
      benchmark::DoNotOptimize(uv->intf.nri_execute(uv->handle, &rec, 1));
    } else {
      DnnuvResult r{};
      benchmark::DoNotOptimize(dnnuv_v1_get(s.instance, DNNUV_GET_RESULT, &r, sizeof r, nullptr));
    }
  }
}
BENCHMARK(BM_DnnUtterance)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

}  // namespace
