// HardTanh and Clip: one clamp over the input, channel-major or through the position walk.
#include "nn/layers/clamp.h"

#include "nn/engine/layer_checks.h"
#include "nn/layers/elementwise_util.h"

namespace {

using nn_elem::fdata;
using nn_elem::floats;
using nn_elem::walk_positions;

// f(x) = lo below lo, else hi above hi, else x (NaN stays NaN).
inline float clamp_to(float x, float lo, float hi) {
  // The lower bound is tested first, which matters if the bounds are crossed: with lo = 5 and hi =
  // 1, an x of 3 gives 5, while 6 gives 1.
  if (x < lo) return lo;
  if (x > hi) return hi;
  return x;
}

// HardTanh and Clip: the channel-major full pass covers every input element.
i32 clamp_forward(Layer_V2P1* layer, float lo, float hi) {
  if (!layer) return LAYER_FAILED;
  Tensor_V2P1* x = layer->input;
  Tensor_V2P1* y = layer->output;
  if (!x || !y) return LAYER_FAILED;
  // An incremental layer whose call count is still zero is treated as non-incremental, so it can
  // take the full pass below.
  const bool incremental = IS_INCREMENTAL(layer) && layer->calls != 0;
  if (!incremental && !nn_elem::position_major_input(layer)) {
    // The shorter tensor limits the pass, so neither buffer is indexed past its own float count.
    const i64 n = std::min(floats(x), floats(y));
    const float* in = fdata(x);
    float* out = fdata(y);
    for (i64 i = 0; i < n; ++i) out[i] = clamp_to(in[i], lo, hi);
  } else {
    // Clamping keeps the channel count, so the input's channels serve as both counts for the walk.
    const i64 channels = nn_elem::planes_of(x).C;
    auto f = [lo, hi](auto at, i64 c, i64 p) { return clamp_to(at(c, p), lo, hi); };
    // A failed walk returns before count_call, so only completed passes reach it.
    if (!walk_positions(layer, channels, channels, f)) return LAYER_FAILED;
  }
  nn_layer::count_call(layer);
  return LAYER_DONE;
}

}  // namespace

extern "C" {

void* hardtanh_new_v2p1(void* buffer, u64* size, u32 flags, int min_val, int max_val) {
  auto* r = static_cast<HardTanh_V2P1*>(
      nn_layer::new_record(buffer, size, flags, LAYER_TYPE_HARD_TANH, 0, sizeof(HardTanh_V2P1)));
  // The builder returns null for a size query, so the bounds are written only when a record
  // exists.
  if (r) {
    r->min_val = min_val;
    r->max_val = max_val;
  }
  return r;
}

void* clip_new_v2p1(void* buffer, u64* size, u32 flags, float min_val, float max_val) {
  auto* r = static_cast<Clip_V2P1*>(nn_layer::new_record(buffer, size, flags, LAYER_TYPE_CLIP, 0, sizeof(Clip_V2P1)));
  if (r) {
    r->min_val = min_val;
    r->max_val = max_val;
  }
  return r;
}

Layer_V2P1* hardtanh_load_v2p1(u8** cursor, LayerInfo_V2P1* info) {
  if (!nn_layer::record_fits(cursor, sizeof(HardTanh_V2P1))) return nullptr;
  // Clamping needs no setup of its own, so the shared same-output-type init is registered with
  // this layer's forward.
  return layer_load_base_v2p1(cursor, nullptr, info, layer_init_with_same_output_type_v2p1, hardtanh_forward_v2p1,
                              nullptr);
}

Layer_V2P1* clip_load_v2p1(u8** cursor, LayerInfo_V2P1* info) {
  if (!nn_layer::record_fits(cursor, sizeof(Clip_V2P1))) return nullptr;
  return layer_load_base_v2p1(cursor, nullptr, info, layer_init_with_same_output_type_v2p1, clip_forward_v2p1,
                              nullptr);
}

i32 hardtanh_forward_v2p1(Layer_V2P1* layer) {
  if (!layer) return LAYER_FAILED;
  const auto* r = reinterpret_cast<const HardTanh_V2P1*>(layer);
  // The integer bounds become floats on each call; magnitudes above 2^24 may round, as 16777217
  // becomes 16777216.
  return clamp_forward(layer, static_cast<float>(r->min_val), static_cast<float>(r->max_val));
}

i32 clip_forward_v2p1(Layer_V2P1* layer) {
  if (!layer) return LAYER_FAILED;
  const auto* r = reinterpret_cast<const Clip_V2P1*>(layer);
  // Clip already stores float bounds, so they reach the shared clamp without conversion.
  return clamp_forward(layer, r->min_val, r->max_val);
}

}  // extern "C"
