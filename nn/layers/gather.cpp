// Gather layer.
#include "nn/layers/gather.h"

#include <algorithm>
#include <cstring>

#include "nn/engine/layer_checks.h"
#include "nn/engine/nn_log.h"
#include "nn/layers/elementwise_util.h"

namespace {

using nn_elem::bytes_of;
using nn_elem::copy_inside;
using nn_elem::room;

// Clears n bytes of Y from dst_off when they lie inside its memory; false otherwise.
bool clear_inside(Tensor_V2P1* y, i64 dst_off, i64 n) {
  if (n <= 0) return true;
  if (dst_off < 0 || dst_off + n > room(y)) return false;
  std::memset(bytes_of(y) + dst_off, 0, static_cast<size_t>(n));
  return true;
}

}  // namespace

extern "C" {

void* gather_new_v2p1(void* buffer, u64* size, u32 flags, i32 axis) {
  auto* r = static_cast<Gather_V2P1*>(
      nn_layer::new_record(buffer, size, flags, LAYER_TYPE_GATHER, 0, sizeof(Gather_V2P1)));
  if (r) r->axis = axis;
  return r;
}

Layer_V2P1* gather_load_v2p1(u8** cursor, LayerInfo_V2P1* info) {
  if (!nn_layer::record_fits(cursor, sizeof(Gather_V2P1))) return nullptr;
  return layer_load_base_v2p1(cursor, nullptr, info, gather_init_v2p1, gather_forward_v2p1, nullptr);
}

i32 gather_init_v2p1(Layer_V2P1* layer) {
  if (!layer) return LAYER_FAILED;
  nn_note(!IS_INCREMENTAL(layer), "!IS_INCREMENTAL(layer)");
  const auto* g = reinterpret_cast<const Gather_V2P1*>(layer);
  const Tensor_V2P1* x = layer->input;
  const Tensor_V2P1* idx = tensor_info_p_get_v2p1(layer->inputs, 1);
  Tensor_V2P1* y = layer->output;
  if (!x || !idx || x->ndim < 1 || x->ndim > MAX_NDIM) return LAYER_FAILED;
  const i32 a = g->axis < 0 ? g->axis + x->ndim : g->axis;
  if (a < 0 || a >= x->ndim) return LAYER_FAILED;
  if (y && (y->flags & TENSOR_FLAG_SCRATCH)) {
    i32 dims[MAX_NDIM] = {};
    for (i32 d = 0; d < x->ndim; ++d) dims[d] = x->dims[d];
    dims[a] = idx->num_elems;
    if (tensor_set_dimension_v2p1(y, x->ndim, dims, nullptr) != 0) return LAYER_FAILED;
  }
  return layer_init_v2p1(layer);
}

// An index outside [0, dims[a]) zero-fills its rows of Y (logged once per call); every copy is
// shortened at the end of Y's data.
i32 gather_forward_v2p1(Layer_V2P1* layer) {
  if (!layer) return LAYER_FAILED;
  const auto* g = reinterpret_cast<const Gather_V2P1*>(layer);
  const Tensor_V2P1* x = layer->input;
  const Tensor_V2P1* idx = tensor_info_p_get_v2p1(layer->inputs, 1);
  Tensor_V2P1* y = layer->output;
  if (!nn_elem::exact_shape(x) || !idx || !y || !x->data || !idx->data || !y->data) return LAYER_FAILED;
  const i32 a = g->axis < 0 ? g->axis + x->ndim : g->axis;
  if (a < 0 || a >= x->ndim || y->ndim != x->ndim) return LAYER_FAILED;
  i64 outer = 1;
  if (!nn_layer::dims_product(x->dims, 0, a, &outer)) return LAYER_FAILED;
  // The walk is indices x outer rows: both descriptions must hold what they claim, and Y as many
  // rows (each of at least one element), so the walk stays within the memory at hand.
  if (!nn_elem::exact_shape(idx) || !nn_elem::exact_shape(y)) return LAYER_FAILED;
  if (y->num_elems == 0) {  // nothing to write
    nn_layer::count_call(layer);
    return LAYER_DONE;
  }
  if (idx->num_elems > 0 && outer > y->num_elems / idx->num_elems) return LAYER_FAILED;
  const i64 block = x->strides[a];
  const i64 y_end = std::min<i64>(static_cast<i64>(y->dims[0]) * y->strides[0], room(y));
  bool outside = false;
  for (i64 i = 0; i < idx->num_elems; ++i) {
    const i64 at = i * idx->strides[0];
    if (at < 0 || at + 4 > room(idx)) break;
    i32 k;
    std::memcpy(&k, bytes_of(idx) + at, 4);
    const bool inside = k >= 0 && k < x->dims[a];
    outside = outside || !inside;
    for (i64 o = 0; o < outer; ++o) {
      const i64 dst = (a > 0 ? o * y->strides[a - 1] : 0) + i * y->strides[a];
      const i64 n = std::min(block, y_end - dst);
      if (n <= 0) continue;
      if (!inside) {
        if (!clear_inside(y, dst, n)) return LAYER_FAILED;
        continue;
      }
      const i64 src = (a > 0 ? o * x->strides[a - 1] : 0) + static_cast<i64>(k) * block;
      if (!copy_inside(y, dst, x, src, n)) return LAYER_FAILED;
    }
  }
  nn_note(!outside, "indices->data[i] >= 0 && indices->data[i] < input->dims[axis]");
  nn_layer::count_call(layer);
  return LAYER_DONE;
}

}  // extern "C"
