// Squeeze and Unsqueeze: one body over the axes record.
#include "nn/layers/squeeze.h"

#include <algorithm>
#include <cstring>

#include "nn/engine/layer_checks.h"
#include "nn/engine/nn_log.h"
#include "nn/layers/elementwise_util.h"

namespace {

using nn_elem::room;
using nn_elem::shape_output;

// Squeeze and Unsqueeze: the output shares the input's data when the planner gave it none of
// its own (and the input holds all of it); otherwise the bytes are copied.
i32 share_or_copy(Layer_V2P1* layer) {
  if (!layer || !layer->input || !layer->output) return LAYER_FAILED;
  Tensor_V2P1* x = layer->input;
  Tensor_V2P1* y = layer->output;
  if (nn_is_binary(x) || nn_is_binary(y)) return LAYER_FAILED;
  if ((y->flags & TENSOR_FLAG_IN_PLACE) && y->data != x->data && x->data && nn_tensor_holds(x, nn_tensor_extent(y)))
    y->data = x->data;
  if (y->data != x->data) {
    const i64 want = static_cast<i64>(x->elem_size) * x->num_elems;
    const i64 n = std::min({want, room(x), room(y)});
    if (n > 0) std::memmove(y->data, x->data, static_cast<size_t>(n));
  }
  nn_layer::count_call(layer);
  return LAYER_DONE;
}

Layer_V2P1* load_axes_layer(u8** cursor, LayerInfo_V2P1* info, LayerFunc_V2P1 init, LayerFunc_V2P1 forward) {
  if (!nn_layer::record_fits(cursor, sizeof(AxesLayer_V2P1))) return nullptr;
  Tensor_V2P1* in = nn_layer::input_tensor(info, 0);
  Tensor_V2P1* out = info && info->outputs ? tensor_info_p_get_v2p1(info->outputs, 0) : nullptr;
  if (in && out && (in->flags & TENSOR_FLAG_SCRATCH)) out->flags |= TENSOR_FLAG_IN_PLACE;
  return layer_load_base_v2p1(cursor, nullptr, info, init, forward, nullptr);
}

}  // namespace

extern "C" {

void* squeeze_new_v2p1(void* buffer, u64* size, u32 flags, u32 axes_flags) {
  auto* r = static_cast<AxesLayer_V2P1*>(
      nn_layer::new_record(buffer, size, flags, LAYER_TYPE_SQUEEZE, 0, sizeof(AxesLayer_V2P1)));
  if (r) r->axes_flags = axes_flags;
  return r;
}

void* unsqueeze_new_v2p1(void* buffer, u64* size, u32 flags, u32 axes_flags) {
  auto* r = static_cast<AxesLayer_V2P1*>(
      nn_layer::new_record(buffer, size, flags, LAYER_TYPE_UNSQUEEZE, 0, sizeof(AxesLayer_V2P1)));
  if (r) {
    r->axes_flags = axes_flags;
    nn_note(axes_flags != 0, "axes_flags != 0");
  }
  return r;
}

Layer_V2P1* squeeze_load_v2p1(u8** cursor, LayerInfo_V2P1* info) {
  return load_axes_layer(cursor, info, squeeze_init_v2p1, squeeze_forward_v2p1);
}

Layer_V2P1* unsqueeze_load_v2p1(u8** cursor, LayerInfo_V2P1* info) {
  return load_axes_layer(cursor, info, unsqueeze_init_v2p1, unsqueeze_forward_v2p1);
}

// Axes of length 1 go when their bit is set (every such axis with a zero mask); an input whose
// every axis goes gives the one-element shape [1].
i32 squeeze_init_v2p1(Layer_V2P1* layer) {
  if (!layer || !layer->input) return LAYER_FAILED;
  const auto* s = reinterpret_cast<const AxesLayer_V2P1*>(layer);
  const Tensor_V2P1* x = layer->input;
  if (x->ndim < 1 || x->ndim > MAX_NDIM) return LAYER_FAILED;
  i32 dims[MAX_NDIM] = {};
  i32 n = 0;
  for (i32 i = 0; i < x->ndim; ++i) {
    const bool bit = (s->axes_flags >> i) & 1u;
    if (x->dims[i] != 1) {
      nn_note(!bit, "!(axes_flags & (1<<i))");
      dims[n++] = x->dims[i];
    } else if (!(s->axes_flags == 0 || bit)) {
      dims[n++] = 1;
    }
  }
  if (n == 0) dims[n++] = 1;
  return shape_output(layer, n, dims);
}

// At most one new axis before each input axis and one appended; more than five axes is refused.
i32 unsqueeze_init_v2p1(Layer_V2P1* layer) {
  if (!layer || !layer->input) return LAYER_FAILED;
  const auto* s = reinterpret_cast<const AxesLayer_V2P1*>(layer);
  const Tensor_V2P1* x = layer->input;
  if (x->ndim < 1 || x->ndim > MAX_NDIM) return LAYER_FAILED;
  i32 dims[2 * MAX_NDIM + 1] = {};
  i32 p = 0;
  auto bit = [&](i32 pos) { return pos < 32 && ((s->axes_flags >> pos) & 1u); };
  for (i32 i = 0; i < x->ndim; ++i) {
    if (bit(p)) dims[p++] = 1;
    dims[p++] = x->dims[i];
  }
  if (bit(p)) dims[p++] = 1;
  if (p > MAX_NDIM) return LAYER_FAILED;
  return shape_output(layer, p, dims);
}

i32 squeeze_forward_v2p1(Layer_V2P1* layer) { return share_or_copy(layer); }

i32 unsqueeze_forward_v2p1(Layer_V2P1* layer) { return share_or_copy(layer); }

}  // extern "C"
