/*
 * Builds AML containers for tests, from a synthetic network up to the final byte image. A small
 * Gemm and log-softmax net tells loud frames from quiet ones, and its split point is measured by
 * running the same generated signal through the front end. Network and grammars become byte
 * vectors in AmlParts; aml_container lays them out and records where the parts start, so a test
 * can find and patch them. The enrollment variant starts from the small parts and replaces both
 * grammars and two threshold indexes.
 */
#include "support/aml_container_builder.h"

#include <cmath>
#include <cstring>

#include "nn/frontend/mfcc.h"
#include "nn/layers/clamp.h"
#include "nn/layers/gemm.h"
#include "nn/layers/softmax.h"
#include "support/layer_net_v2p1.h"

namespace kvtest {

namespace {

void append(std::vector<u8>& out, const void* p, size_t n) {
  const u8* b = static_cast<const u8*>(p);
  out.insert(out.end(), b, b + n);
}
// Zero-fills to a multiple of 8 so that the part appended next starts at an 8-byte offset: 13
// bytes grow to 16, and 16 stay as they are.
void pad8(std::vector<u8>& out) {
  while (out.size() % 8) out.push_back(0);
}

}  // namespace

std::vector<u8> aml_gemm_network(const AmlGemmNet& s) {
  NnImageWriter w;
  const i32 x = w.addTensor("features", nn_dense_tensor(TENSOR_FLAG_HAS_DATA, {s.rows, s.features}, DATATYPE_FLOAT32));
  // Gemm reads tensor g, which is the input itself unless a floor is set, so the Clip layer can be
  // absent without touching the layers after it.
  i32 g = x;
  if (s.has_floor) {
    g = w.addTensor("floored", nn_dense_tensor(TENSOR_FLAG_SCRATCH, {s.rows, s.features}, DATATYPE_FLOAT32));
  }
  const i32 W = w.addTensor("W", nn_dense_tensor(TENSOR_FLAG_HAS_DATA, {s.features, s.classes}, DATATYPE_FLOAT32,
                                                 s.weights.data()));
  // The bias tensor has one row per feature row, so the class biases are repeated: 2 rows of 3
  // classes take 6 floats. s.bias must hold one value per class to match that shape.
  std::vector<float> bias;
  for (i32 r = 0; r < s.rows; ++r) bias.insert(bias.end(), s.bias.begin(), s.bias.end());
  const i32 b =
      w.addTensor("b", nn_dense_tensor(TENSOR_FLAG_HAS_DATA, {s.rows, s.classes}, DATATYPE_FLOAT32, bias.data()));
  const i32 y = w.addTensor("logits", nn_dense_tensor(TENSOR_FLAG_SCRATCH, {s.rows, s.classes}, DATATYPE_FLOAT32));
  const i32 z = w.addTensor("scores", nn_dense_tensor(TENSOR_FLAG_SCRATCH, {s.rows, s.classes}, DATATYPE_FLOAT32));
  w.setInputs({x});
  w.setOutputs({z});
  if (s.has_floor) {
    // The upper bound lies just below the largest float, about 3.4e38, so in practice only the
    // lower bound changes finite features.
    w.addLayer("floor", LayerNet::record(clip_new_v2p1, 0u, s.feature_floor, 3.0e38f), {x}, {g});
  }
  w.addLayer("gemm", LayerNet::record(gemm_new_v2p1, 0u, 0, 0, 1.0f, 0.0f), {g, W, b}, {y});
  w.addLayer("logsoftmax", LayerNet::record(logsoftmax_new_v2p1, 0u, 1, 1), {y}, {z});
  w.setScratch(4096);
  w.setFlags(NETWORK_FLAG_PLAN_ARMED);
  return w.write().bytes;
}

FstImageWriter aml_command_grammar(i32 classes, const std::vector<AmlCommand>& commands, i32 free_arcs,
                                   i32 free_states, i32 free_finals, i32 free_symbols) {
  FstImageWriter w(classes);
  FstSymbols out;
  // Output label 0 is epsilon, which puts the word of command i at label i + 1, the label its arc
  // emits below.
  out.names.push_back("<eps>");
  for (const AmlCommand& c : commands) out.names.push_back(c.word);
  out.free_entries = free_symbols;
  out.free_bytes = free_symbols * 16;
  w.setOutputSymbols(out);
  w.addArc(0, 1, 0, 0.0f, 0);  // blank loop
  // Command i ends in state i + 1. After the loop, state is one past the last used state and so
  // equals the state count: 3 for two commands.
  i32 state = 1;
  for (size_t i = 0; i < commands.size(); ++i, ++state) {
    w.addArc(0, static_cast<u32>(commands[i].cls + 1), static_cast<u32>(i + 1), commands[i].weight,
             static_cast<u32>(state));
    w.addFinal(state);
  }
  const i32 arcs = static_cast<i32>(commands.size()) + 1;
  // Capacities are the used counts plus the spare room asked for. Two commands with 8 free arcs
  // give 3 + 8 = 11, the blank loop being the extra arc.
  w.settings().arc_capacity = arcs + free_arcs;
  w.settings().state_capacity = state + free_states;
  w.settings().final_capacity = static_cast<i32>(commands.size()) + free_finals;
  w.settings().hold_frames = 1;  // the decoder builds the result text only with a hold
  w.setStateCount(state);
  return w;
}

AmlContainer aml_container(const AmlParts& p) {
  AmlContainer c;
  std::vector<u8>& out = c.bytes;
  out.resize(AML_NETWORK_OFFSET, 0);
  std::memcpy(out.data(), &p.start_code, 4);
  std::memcpy(out.data() + AML_INSTANCE_OFFSET, &p.instance_size, 4);
  {
    u64 size = sizeof(Mfcc_V2P1);
    mfcc_new_v2p1(out.data() + AML_INSTANCE_OFFSET + offsetof(Aml, frontend_state), &size, p.frontend_mode, 0);
  }
  // Offsets are taken just before a part is appended. Those of parts left out stay 0.
  c.network = out.size();
  append(out, p.network.data(), p.network.size());
  pad8(out);
  c.fst0 = out.size();
  append(out, p.fst0.data(), p.fst0.size());
  pad8(out);
  if (p.optional) {
    c.config = out.size();
    append(out, &p.config, sizeof p.config);
    c.table = out.size();
    append(out, p.table.data(), p.table.size() * 4);
    pad8(out);
    c.fst1 = out.size();
    append(out, p.fst1.data(), p.fst1.size());
    pad8(out);
    // The second-pass grammars and the history exist only in mode 3; other modes go straight on to
    // the tail and footer.
    if (p.config.grammar_mode == 3) {
      c.fst2 = out.size();
      append(out, p.fst2.data(), p.fst2.size());
      pad8(out);
      c.fst3 = out.size();
      append(out, p.fst3.data(), p.fst3.size());
      pad8(out);
      c.history = out.size();
      // With a duration of 2000 this gives 2000 * 50 / 1000 + 100 = 200 rows, and 3 classes then
      // take 4 * 3 * 200 = 2400 bytes.
      const i64 rows = static_cast<i64>(p.config.max_duration) * 50 / 1000 + 100;
      const i64 bytes = p.history_bytes >= 0 ? p.history_bytes : 4 * p.history_classes * rows;
      out.resize(out.size() + static_cast<size_t>(bytes), 0);
    }
  }
  out.resize(out.size() + static_cast<size_t>(p.extra_tail), 0);
  c.footer = out.size();
  append(out, p.footer.data(), p.footer.size());
  // The size word can be filled in only now that the footer is in place, as it counts the whole
  // image. A stored_size of 0 or more replaces the real size.
  const i32 size = p.stored_size >= 0 ? static_cast<i32>(p.stored_size) : static_cast<i32>(out.size());
  std::memcpy(out.data() + 8, &size, 4);
  return c;
}

AmlGemmNet aml_loudness_net(float split, i32 features) {
  AmlGemmNet n;
  n.features = features;
  n.classes = 3;
  const float gain = 40.0f;  // per unit of mean feature
  n.weights.assign(static_cast<size_t>(features) * 3, 0.0f);
  // The two weighted classes get opposite logits, gain * (split - mean) and gain * (mean - split).
  // A mean 0.1 above the split gives -4 and +4. One of the two is at least 0 for any finite mean,
  // so the third class, fixed at -1000, cannot win.
  for (i32 f = 0; f < features; ++f) {
    n.weights[static_cast<size_t>(f) * 3 + 0] = -gain / static_cast<float>(features);
    n.weights[static_cast<size_t>(f) * 3 + 1] = gain / static_cast<float>(features);
  }
  n.bias = {gain * split, -gain * split, -1000.0f};
  return n;
}

std::vector<i16> aml_pcm(i32 quiet_ms, i32 loud_ms, i32 amplitude) {
  std::vector<i16> pcm(static_cast<size_t>(quiet_ms + loud_ms) * 16, 0);
  // The fixed seed makes every call with the same arguments return the same samples.
  u32 state = 12345u;
  for (size_t i = 0; i < pcm.size(); ++i) {
    state = state * 1664525u + 1013904223u;
    // The remainder lies in 0..32, so the noise covers -16..16. Amplitudes up to 32751 leave room
    // for it in 16 bits.
    const double noise = static_cast<double>(static_cast<i32>(state >> 16) % 33 - 16);
    const double tone = i >= static_cast<size_t>(quiet_ms) * 16
                            ? amplitude * std::sin(2.0 * M_PI * 1000.0 * static_cast<double>(i) / 16000.0)
                            : 0.0;
    pcm[i] = static_cast<i16>(std::lround(tone + noise));
  }
  return pcm;
}

float aml_mean_feature(i32 amplitude) {
  std::vector<u8> record(sizeof(Mfcc_V2P1) + 8);
  // Moves up to the next 8-byte boundary inside the vector, which has 8 spare bytes for this: an
  // address ending in 4 moves by 4, an aligned one by 0.
  u8* at = record.data() + (8 - reinterpret_cast<uintptr_t>(record.data()) % 8) % 8;
  u64 size = sizeof(Mfcc_V2P1);
  Mfcc_V2P1* m = mfcc_new_v2p1(at, &size, 1, 0);
  mfcc_init_v2p1(m);
  m->gate_armed = 0;
  const std::vector<i16> pcm = aml_pcm(0, 500, amplitude);
  float out[40];
  double sum = 0.0;
  i32 n = 0;
  for (size_t i = 0; i + 160 <= pcm.size(); i += 160)
    if (mfcc_process_v2p1(m, pcm.data() + i, out) == 0 && i >= 160 * 10) {
      for (float v : out) sum += v;
      n += 40;
    }
  return static_cast<float>(sum / n);
}

AmlParts aml_small_parts() {
  AmlParts p;
  const float quiet = aml_mean_feature(0), loud = aml_mean_feature(8000);  // noise alone, tone
  // Splitting halfway between the two measured means leaves the same margin on the noise side and
  // the tone side.
  p.network = aml_gemm_network(aml_loudness_net(0.5f * (quiet + loud)));
  const std::vector<AmlCommand> commands{{"go", 1, 0.4f}, {"stop", 2, 0.0f}};
  p.fst0 = aml_command_grammar(3, commands).write().bytes;
  p.fst1 = aml_command_grammar(3, commands, 8, 8, 4, 4).write().bytes;
  return p;
}

}  // namespace kvtest

namespace kvtest {

FstImageWriter aml_free_grammar(i32 classes) {
  FstImageWriter w(classes);
  FstSymbols out;
  out.names.push_back("<eps>");
  for (i32 c = 0; c < classes; ++c) out.names.push_back("u" + std::to_string(c + 1));
  w.setOutputSymbols(out);
  for (i32 s = 0; s <= classes; ++s) {
    // The state's own class is skipped, so 3 classes give 3 arcs from state 0 and 2 from each
    // other state, 9 in total.
    for (i32 c = 0; c < classes; ++c)
      if (s != c + 1) w.addArc(s, static_cast<u32>(c + 1), static_cast<u32>(c + 1), 0.0f, static_cast<u32>(c + 1));
    w.addFinal(s);
  }
  w.settings().hold_frames = 100000;
  w.settings().path_capacity = 1024;
  w.settings().result_capacity = 64;
  w.settings().end_time_limit = 1000000;
  return w;
}

AmlParts aml_enroll_parts(i32 free) {
  AmlParts p = aml_small_parts();
  p.fst0 = aml_free_grammar(3).write().bytes;
  p.fst1 = aml_command_grammar(3, {{"stop", 2, 0.0f}}, free, free, free, 4).write().bytes;
  // Index 0 selects the -1.0f entry of the default threshold table.
  p.config.detection_index = 0;
  p.config.level_index = 0;
  return p;
}

}  // namespace kvtest
