// AML command recogniser: one 10 ms block through aml_process on a realistic container (a
// streaming acoustic network of about 150 k weights over the front end's 40 log-mel features,
// LogSoftmax over 40 classes, a command grammar of 300 states), and keyword enrollment of three
// 2-second recordings. The per-block run reports the heap's growth over the run (must be 0).
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <string>
#include <vector>

#include "neural/aml/aml.h"
#include "neural/kwd_enroll/kwd_enroll.h"
#include "nn/layers/gemm.h"
#include "nn/layers/relu.h"
#include "nn/layers/softmax.h"
#include "support/aml_container_builder.h"
#include "support/layer_net_v2p1.h"
#include "support/nn_network_builders.h"

namespace {

// Heap bytes in use (a per-block allocation that is kept shows as growth).
long heap_in_use() { return static_cast<long>(mallinfo2().uordblks); }

constexpr i32 kFeatures = 40, kHidden = 256, kClasses = 40, kCommands = 50, kCommandLength = 6;

// features -> Gemm 256 -> Relu -> Gemm 256 -> Relu -> Gemm 256 -> Relu -> Gemm 40 -> LogSoftmax.
std::vector<u8> acoustic_network() {
  kvtest::NnImageWriter w;
  const i32 x = w.addTensor("features", kvtest::nn_dense_tensor(TENSOR_FLAG_HAS_DATA, {1, kFeatures}, DATATYPE_FLOAT32));
  w.setInputs({x});
  i32 in = x, width = kFeatures;
  const i32 widths[] = {kHidden, kHidden, kHidden, kClasses};
  u32 seed = 7;
  for (i32 l = 0; l < 4; ++l) {
    const i32 out_width = widths[l];
    const std::vector<float> W = kvtest::nn_random_floats(static_cast<size_t>(width) * out_width, seed++, 0.1f);
    const std::vector<float> b = kvtest::nn_random_floats(static_cast<size_t>(out_width), seed++, 0.1f);
    const std::string n = std::to_string(l);
    const i32 wt = w.addTensor("W" + n, kvtest::nn_dense_tensor(TENSOR_FLAG_HAS_DATA, {width, out_width}, DATATYPE_FLOAT32, W.data()));
    const i32 bt = w.addTensor("b" + n, kvtest::nn_dense_tensor(TENSOR_FLAG_HAS_DATA, {1, out_width}, DATATYPE_FLOAT32, b.data()));
    const i32 y = w.addTensor("y" + n, kvtest::nn_dense_tensor(TENSOR_FLAG_SCRATCH, {1, out_width}, DATATYPE_FLOAT32));
    w.addLayer("gemm" + n, kvtest::LayerNet::record(gemm_new_v2p1, 0u, 0, 0, 1.0f, 0.0f), {in, wt, bt}, {y});
    in = y;
    if (l < 3) {
      const i32 r = w.addTensor("r" + n, kvtest::nn_dense_tensor(TENSOR_FLAG_SCRATCH, {1, out_width}, DATATYPE_FLOAT32));
      w.addLayer("relu" + n, kvtest::LayerNet::record(relu_new_v2p1, 0u), {in}, {r});
      in = r;
    }
    width = out_width;
  }
  const i32 z = w.addTensor("scores", kvtest::nn_dense_tensor(TENSOR_FLAG_SCRATCH, {1, kClasses}, DATATYPE_FLOAT32));
  w.addLayer("logsoftmax", kvtest::LayerNet::record(logsoftmax_new_v2p1, 0u, 1, 1), {in}, {z});
  w.setOutputs({z});
  w.setScratch(64 * 1024);
  w.setFlags(NETWORK_FLAG_PLAN_ARMED);
  return w.write().bytes;
}

// 50 commands of six labels each, chains from state 0 (300 states), plus a blank loop.
std::vector<u8> command_grammar(i32 free) {
  kvtest::FstImageWriter w(kClasses);
  kvtest::FstSymbols out;
  out.names.push_back("<eps>");
  for (i32 c = 0; c < kCommands; ++c) out.names.push_back("command" + std::to_string(c));
  out.free_entries = 8;
  out.free_bytes = 128;
  w.setOutputSymbols(out);
  w.addArc(0, 1, 0, 0.0f, 0);
  i32 state = 1;
  for (i32 c = 0; c < kCommands; ++c) {
    i32 from = 0;
    for (i32 k = 0; k < kCommandLength; ++k, ++state) {
      const u32 label = static_cast<u32>(2 + (c * 7 + k * 3) % (kClasses - 1));
      w.addArc(from, label, k == kCommandLength - 1 ? static_cast<u32>(c + 1) : 0u, 0.0f, static_cast<u32>(state));
      from = state;
    }
    w.addFinal(from);
  }
  w.settings().token_capacity = 512;
  w.settings().hash_mask = 511;
  w.settings().path_capacity = 4096;
  w.settings().arc_capacity = state + free;
  w.settings().state_capacity = state + free;
  w.settings().final_capacity = kCommands + free;
  w.setStateCount(state);
  return w.write().bytes;
}

// The free grammar: one final state with a loop per class emitting its label (enrollment
// collapses the repeats and blanks).
std::vector<u8> free_loop() {
  kvtest::FstImageWriter w(kClasses);
  kvtest::FstSymbols out;
  out.names.push_back("<eps>");
  for (i32 c = 0; c < kClasses; ++c) out.names.push_back("u" + std::to_string(c + 1));
  w.setOutputSymbols(out);
  for (i32 c = 0; c < kClasses; ++c) w.addArc(0, static_cast<u32>(c + 1), static_cast<u32>(c + 1), 0.0f, 0);
  w.addFinal(0);
  w.settings().hold_frames = 100000;
  w.settings().end_time_limit = 1000000;
  w.settings().path_capacity = 1 << 14;
  w.settings().frame_mark_capacity = 512;
  w.settings().result_capacity = 256;
  w.settings().token_capacity = 64;
  w.settings().beam = 20.0f;
  return w.write().bytes;
}

kvtest::AmlParts realistic_parts() {
  kvtest::AmlParts p;
  p.network = acoustic_network();
  p.fst0 = free_loop();
  p.fst1 = command_grammar(64);
  p.config = AmlConfig{2000000000, 0, 0, 2, 1, 1};
  p.table = {-1.0f, 1e9f};  // detection threshold out of reach: decoding never stops
  return p;
}

void BM_AmlProcessFrame(benchmark::State& state) {
  const kvtest::AmlContainer c = kvtest::aml_container(realistic_parts());
  kvtest::AmlLoaded a(c.bytes);
  if (a.result() != 0) {
    state.SkipWithError("container refused");
    return;
  }
  std::vector<i16> pcm = kvtest::aml_pcm(1000, 9000);
  size_t at = 0;
  const long before = heap_in_use();
  for (auto _ : state) {
    const u32 s = aml_process(a.handle(), 0, pcm.data() + at, 0, 320);
    benchmark::DoNotOptimize(s);
    at = at + 320 > pcm.size() ? 0 : at + 160;
  }
  state.counters["heap_growth"] = static_cast<double>(heap_in_use() - before);
  state.counters["tokens"] = a.aml()->fst1->num_tokens;
}
BENCHMARK(BM_AmlProcessFrame)->Unit(benchmark::kMicrosecond);

void BM_KwdEnrollThreeRecordings(benchmark::State& state) {
  kvtest::AmlParts parts = realistic_parts();
  parts.table = {-1e9f, 1e9f};  // every path of the free grammar counts as detected
  parts.config.detection_index = 0;
  parts.fst1 = command_grammar(1 << 13);  // room for the commands of every iteration
  const kvtest::AmlContainer c = kvtest::aml_container(parts);
  std::vector<std::vector<i16>> pcm{kvtest::aml_pcm(500, 1500), kvtest::aml_pcm(700, 1300), kvtest::aml_pcm(400, 1600)};
  std::vector<KwdRecording> recs;
  for (auto& p : pcm) recs.push_back(KwdRecording{p.data(), static_cast<u32>(p.size()), 0});
  KwdRecording* list[] = {&recs[0], &recs[1], &recs[2]};
  kvtest::NnPlacedImage placed(c.bytes, 0);
  for (auto _ : state) {
    KwdEnrollRecord rec{};
    rec.acoustic = placed.data();
    rec.acoustic_size = static_cast<u32>(placed.size());
    u8 marker = 1;
    rec.thresholds = &marker;  // drops the previous iteration's commands
    rec.thresholds_size = 1;
    const u32 r = kwd_enroll(&rec, list, 3, "hello there");
    if (r != 0) state.SkipWithError("enrollment failed");
  }
  const Aml* a = reinterpret_cast<const Aml*>(placed.data() + AML_INSTANCE_OFFSET);
  state.counters["labels"] = a->fst0->result_length;
  state.counters["arcs_added"] = a->fst1->num_arcs - a->fst1->initial_arcs;
}
BENCHMARK(BM_KwdEnrollThreeRecordings)->Unit(benchmark::kMillisecond);

}  // namespace

