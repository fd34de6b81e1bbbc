/*
 * Implements a layer whose forward answers come from a script stored in its own record, so a test
 * decides what the executor sees. nn_fake_layer makes the record, the loader table leads each type
 * id to fake_load_v2p1, and that installs the init and forward functions, which keep their state
 * in the loaded record.
 */
#include "support/nn_fake_layer.h"

#include <cstring>

namespace kvtest {

namespace {

FakeLayerRecord* fake(Layer_V2P1* layer) { return reinterpret_cast<FakeLayerRecord*>(layer); }

// Counters of fuzzed records may start anywhere: they wrap.
i32 bump(i32& counter) {
  // Adding in u32 takes 2147483647 to -2147483648, where a signed increment would be undefined.
  counter = static_cast<i32>(static_cast<u32>(counter) + 1u);
  return counter;
}

i32 fake_init(Layer_V2P1* layer) {
  FakeLayerRecord* f = fake(layer);
  bump(f->init_calls);
  f->script_pos = 0;
  if (f->options & kFakeSameShape)
    layer_init_with_same_output_type_v2p1(layer);
  else
    layer_init_v2p1(layer);
  return f->init_result;
}

i32 fake_forward(Layer_V2P1* layer) {
  FakeLayerRecord* f = fake(layer);
  bump(layer->calls);
  // Past the limit the script neither advances nor copies.
  if (bump(f->forward_calls) > kFakeCallLimit) return 0;
  i32 r = 0;
  const i32 count = f->script_count < kFakeScriptMax ? f->script_count : kFakeScriptMax;
  if (f->script_pos < 0 || f->script_pos >= count) f->script_pos = 0;
  if (count > 0) {
    r = f->script[f->script_pos];
    // Script {1, 0} answers 1, 0, 0, 0; with kFakeCycle it answers 1, 0, 1, 0.
    if (f->script_pos + 1 < count)
      ++f->script_pos;
    else if (f->options & kFakeCycle)
      f->script_pos = 0;
  }
  const Tensor_V2P1* in = layer->input;
  Tensor_V2P1* out = layer->output;
  // An answer of 2 leaves the output untouched.
  if ((f->options & kFakeCopy) && r != 2 && in && out && nn_tensor_data(in) && nn_tensor_data(out)) {
    const i64 a = nn_tensor_extent(in), b = nn_tensor_extent(out);
    // The smaller extent bounds the copy, and memmove allows both tensors to share memory.
    const i64 n = a < b ? a : b;
    if (n > 0) std::memmove(nn_tensor_data(out), nn_tensor_data(in), static_cast<size_t>(n));
  }
  return r;
}

}  // namespace

std::vector<u8> nn_fake_layer(const std::vector<i32>& script, u32 options, i32 init_result, u32 type) {
  FakeLayerRecord f{};
  u64 size = sizeof f;
  layer_new_v2p1(&f, &size, 0, type, 0);
  // The count keeps the full script length, so a script of more than 8 values makes a record that
  // fake_load_v2p1 refuses.
  f.script_count = static_cast<i32>(script.size());
  for (size_t i = 0; i < script.size() && i < kFakeScriptMax; ++i) f.script[i] = script[i];
  f.init_result = init_result;
  f.options = options;
  std::vector<u8> out(sizeof f);
  std::memcpy(out.data(), &f, sizeof f);
  return out;
}

Layer_V2P1* fake_load_v2p1(u8** cursor, LayerInfo_V2P1* info) {
  const FakeLayerRecord* f = reinterpret_cast<const FakeLayerRecord*>(*cursor);
  if (f->base.size < static_cast<i32>(sizeof(FakeLayerRecord))) return nullptr;
  if (f->script_count < 0 || f->script_count > kFakeScriptMax) return nullptr;
  FakeLayerRecord* rec = reinterpret_cast<FakeLayerRecord*>(layer_load_base_v2p1(cursor, nullptr, info, fake_init, fake_forward, nullptr));
  // Run-time counters start from zero whatever the image holds, so the call limit always holds.
  rec->script_pos = 0;
  rec->forward_calls = 0;
  rec->init_calls = 0;
  return &rec->base;
}

const LayerLoader_V2P1* nn_fake_loaders() {
  // Built once, on the first call, and shared by all callers.
  static const auto table = [] {
    static LayerLoader_V2P1 t[LAYER_TYPE_COUNT_V2P1];
    for (i32 i = 0; i < LAYER_TYPE_COUNT_V2P1; ++i) t[i] = {static_cast<u32>(LAYER_TYPE_FIRST_V2P1 + i), 0, fake_load_v2p1};
    return t;
  }();
  return table;
}

}  // namespace kvtest
