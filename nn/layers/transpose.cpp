// Squeeze, Unsqueeze, Transpose and Shape.
#include <algorithm>
#include <cstring>

#include "nn/engine/layer_checks.h"
#include "nn/engine/nn_log.h"
#include "nn/layers/elementwise_util.h"
#include "nn/layers/framer.h"

namespace {

i64 room(const Tensor_V2P1* t) {
  if (!t || !t->data || nn_is_binary(t)) return 0;
  const i64 e = nn_tensor_extent(t);
  return e < 0 ? 0 : e;
}

// Squeeze and Unsqueeze: the output shares the input's data when the planner gave it none of
// its own (and the input holds all of it); otherwise the bytes are copied.
i32 share_or_copy(Layer_V2P1* layer) {
  if (!layer || !layer->input || !layer->output) return 1;
  Tensor_V2P1* x = layer->input;
  Tensor_V2P1* y = layer->output;
  if (nn_is_binary(x) || nn_is_binary(y)) return 1;
  if ((y->flags & TENSOR_FLAG_IN_PLACE) && y->data != x->data && x->data && nn_tensor_holds(x, nn_tensor_extent(y)))
    y->data = x->data;
  if (y->data != x->data) {
    const i64 want = static_cast<i64>(x->elem_size) * x->num_elems;
    const i64 n = std::min({want, room(x), room(y)});
    if (n > 0) std::memmove(y->data, x->data, static_cast<size_t>(n));
  }
  nn_layer::count_call(layer);
  return 0;
}

Layer_V2P1* load_axes_layer(u8** cursor, LayerInfo_V2P1* info, LayerFunc_V2P1 init, LayerFunc_V2P1 forward) {
  if (!nn_layer::record_fits(cursor, sizeof(AxesLayer_V2P1))) return nullptr;
  Tensor_V2P1* in = nn_layer::input_tensor(info, 0);
  Tensor_V2P1* out = info && info->outputs ? tensor_info_p_get_v2p1(info->outputs, 0) : nullptr;
  if (in && out && (in->flags & TENSOR_FLAG_SCRATCH)) out->flags |= TENSOR_FLAG_IN_PLACE;
  return layer_load_base_v2p1(cursor, nullptr, info, init, forward, nullptr);
}

// A scratch output gets `dims`; a shape that cannot be set answers 1.
i32 shape_output(Layer_V2P1* layer, i32 ndim, const i32* dims) {
  Tensor_V2P1* y = layer->output;
  if (y && (y->flags & TENSOR_FLAG_SCRATCH) && tensor_set_dimension_v2p1(y, ndim, dims, nullptr) != 0) return 1;
  return layer_init_v2p1(layer);
}

// Output axis of every input axis; false when the permutation is not one of 0..ndim-1.
bool inverse_of(const Transpose_V2P1* t, i32 ndim, i32* inv) {
  for (i32 d = 0; d < MAX_NDIM; ++d) inv[d] = -1;
  if (t->perm && t->perm->count > 0) {
    if (t->perm->count != ndim) return false;
    for (i32 i = 0; i < ndim; ++i) {
      const i32 p = t->perm->values[i];
      if (p < 0 || p >= ndim || inv[p] != -1) return false;
      inv[p] = i;
    }
  } else {
    for (i32 i = 0; i < ndim; ++i) inv[ndim - 1 - i] = i;
  }
  return true;
}

// Largest byte offset + element that a copy over `dims` reaches with the given strides.
i64 span(i32 ndim, const i32* dims, const i32* strides, const i32* axis_of, i64 elem) {
  i64 end = elem;
  for (i32 d = 0; d < ndim; ++d) {
    if (dims[d] < 1) return 0;
    const i64 st = strides[axis_of ? axis_of[d] : d];
    if (st < 0) return -1;
    end += static_cast<i64>(dims[d] - 1) * st;
  }
  return end;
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
    nn_check(axes_flags != 0, "axes_flags != 0");
  }
  return r;
}

void* shape_new_v2p1(void* buffer, u64* size, u32 flags) {
  return nn_layer::new_record(buffer, size, flags, LAYER_TYPE_SHAPE, 0, sizeof(Layer_V2P1));
}

void* transpose_new_v2p1(void* buffer, u64* size, u32 flags, i32 step_rows, const int32_t* perm) {
  const i32 n = perm ? std::max(0, perm[0]) : 0;
  const u64 need = static_cast<u64>((112 + 8 + 4 * static_cast<i64>(n) + 7) & ~i64{7});
  auto* r = static_cast<Transpose_V2P1*>(nn_layer::new_record(buffer, size, flags, LAYER_TYPE_TRANSPOSE, 0, need));
  if (!r) return nullptr;
  r->step_rows = step_rows;
  u8* list = reinterpret_cast<u8*>(r) + 112;
  std::memcpy(list, &n, 4);
  if (n > 0) std::memcpy(list + 8, perm + 2, 4 * static_cast<size_t>(n));
  return r;
}

Layer_V2P1* squeeze_load_v2p1(u8** cursor, LayerInfo_V2P1* info) {
  return load_axes_layer(cursor, info, squeeze_init_v2p1, squeeze_forward_v2p1);
}

Layer_V2P1* unsqueeze_load_v2p1(u8** cursor, LayerInfo_V2P1* info) {
  return load_axes_layer(cursor, info, unsqueeze_init_v2p1, unsqueeze_forward_v2p1);
}

Layer_V2P1* transpose_load_v2p1(u8** cursor, LayerInfo_V2P1* info) {
  if (!nn_layer::record_fits(cursor, sizeof(Transpose_V2P1) + 8)) return nullptr;
  u8* base = *cursor;
  u8* p = base + 112;
  Int32List_V2P1* perm = nn_read_int32_list(&p, base + reinterpret_cast<const Layer_V2P1*>(base)->size);
  if (!perm) return nullptr;
  Layer_V2P1* layer =
      layer_load_base_v2p1(cursor, nullptr, info, transpose_init_v2p1, transpose_forward_v2p1, nullptr);
  if (!layer) return nullptr;
  auto* t = reinterpret_cast<Transpose_V2P1*>(layer);
  t->perm = layer->input && layer->output && layer->input->ndim >= layer->output->ndim ? perm : nullptr;
  return layer;
}

Layer_V2P1* shape_load_v2p1(u8** cursor, LayerInfo_V2P1* info) {
  if (!nn_layer::record_fits(cursor, sizeof(Layer_V2P1))) return nullptr;
  Layer_V2P1* layer = layer_load_base_v2p1(cursor, nullptr, info, shape_init_v2p1, shape_forward_v2p1, nullptr);
  if (layer && layer->input && layer->output)
    nn_check(layer->input->ndim == layer->output->num_elems, "layer->input->ndim == layer->output->num_elems");
  return layer;
}

// Axes of length 1 go when their bit is set (every such axis with a zero mask); an input whose
// every axis goes gives the one-element shape [1].
i32 squeeze_init_v2p1(Layer_V2P1* layer) {
  if (!layer || !layer->input) return 1;
  const auto* s = reinterpret_cast<const AxesLayer_V2P1*>(layer);
  const Tensor_V2P1* x = layer->input;
  if (x->ndim < 1 || x->ndim > MAX_NDIM) return 1;
  i32 dims[MAX_NDIM] = {};
  i32 n = 0;
  for (i32 i = 0; i < x->ndim; ++i) {
    const bool bit = (s->axes_flags >> i) & 1u;
    if (x->dims[i] != 1) {
      nn_check(!bit, "!(axes_flags & (1<<i))");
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
  if (!layer || !layer->input) return 1;
  const auto* s = reinterpret_cast<const AxesLayer_V2P1*>(layer);
  const Tensor_V2P1* x = layer->input;
  if (x->ndim < 1 || x->ndim > MAX_NDIM) return 1;
  i32 dims[2 * MAX_NDIM + 1] = {};
  i32 p = 0;
  auto bit = [&](i32 pos) { return pos < 32 && ((s->axes_flags >> pos) & 1u); };
  for (i32 i = 0; i < x->ndim; ++i) {
    if (bit(p)) dims[p++] = 1;
    dims[p++] = x->dims[i];
  }
  if (bit(p)) dims[p++] = 1;
  if (p > MAX_NDIM) return 1;
  return shape_output(layer, p, dims);
}

i32 transpose_init_v2p1(Layer_V2P1* layer) {
  if (!layer || !layer->input) return 1;
  const auto* t = reinterpret_cast<const Transpose_V2P1*>(layer);
  const Tensor_V2P1* x = layer->input;
  if (x->ndim < 1 || x->ndim > MAX_NDIM) return 1;
  i32 inv[MAX_NDIM];
  if (!inverse_of(t, x->ndim, inv)) return 1;
  i32 dims[MAX_NDIM] = {};
  for (i32 d = 0; d < x->ndim; ++d) dims[inv[d]] = x->dims[d];
  return shape_output(layer, x->ndim, dims);
}

i32 shape_init_v2p1(Layer_V2P1* layer) {
  if (!layer || !layer->input) return 1;
  const i32 dims[1] = {layer->input->ndim};
  return shape_output(layer, 1, dims);
}

i32 squeeze_forward_v2p1(Layer_V2P1* layer) { return share_or_copy(layer); }
i32 unsqueeze_forward_v2p1(Layer_V2P1* layer) { return share_or_copy(layer); }

i32 transpose_forward_v2p1(Layer_V2P1* layer) {
  if (!layer) return 1;
  const auto* t = reinterpret_cast<const Transpose_V2P1*>(layer);
  const Tensor_V2P1* x = layer->input;
  const Tensor_V2P1* y = layer->output;
  if (!nn_elem::exact_shape(x) || !nn_elem::exact_shape(y) || !x->data || !y->data || y->ndim != x->ndim) return 1;
  const i32 r = x->ndim;
  i32 inv[MAX_NDIM];
  if (!inverse_of(t, r, inv)) return 1;
  if (x->elem_size != y->elem_size) return 1;
  i32 dims[MAX_NDIM] = {};
  for (i32 d = 0; d < r; ++d) dims[d] = x->dims[d];
  const u8* src = static_cast<const u8*>(x->data);
  u8* dst = static_cast<u8*>(y->data);
  const i64 es = x->elem_size;
  if (!IS_INCREMENTAL(layer) || layer->calls == 0) {
    for (i32 d = 0; d < r; ++d)
      if (y->dims[inv[d]] != x->dims[d]) return 1;
    if (span(r, dims, x->strides, nullptr, es) > room(x) || span(r, dims, y->strides, inv, es) > room(y)) return 1;
    transpose_impl(inv, dims, x, src, y, dst);
  } else {
    if (r < 2) return 1;
    const i64 rows = x->dims[r - 2];
    const i64 s = t->step_rows;
    if (s > rows || rows < 1) return 1;
    if (s > 0) {
      dims[r - 2] = 1;
      const i64 n = static_cast<u32>(layer->calls);
      i64 row = (n * s) % rows + rows - s;
      if (row >= rows) row -= rows;
      const i64 xs = span(r, dims, x->strides, nullptr, es);
      const i64 ys = span(r, dims, y->strides, inv, es);
      for (i64 k = 0; k < s; ++k, row = (row + 1) % rows) {
        const i64 src_off = row * x->strides[r - 2];
        const i64 dst_off = row * y->strides[y->ndim - 1];
        if (src_off < 0 || dst_off < 0 || src_off + xs > room(x) || dst_off + ys > room(y)) return 1;
        transpose_impl(inv, dims, x, src + src_off, y, dst + dst_off);
      }
    }
  }
  nn_layer::count_call(layer);
  return 0;
}

// Writes as many of the input's dims as the output holds.
i32 shape_forward_v2p1(Layer_V2P1* layer) {
  if (!layer || !layer->input || !layer->output) return 1;
  const Tensor_V2P1* x = layer->input;
  Tensor_V2P1* y = layer->output;
  const i64 es = y->elem_size == 8 ? 8 : 4;
  const i64 n = std::min<i64>(std::min(x->ndim, MAX_NDIM), room(y) / es);
  for (i64 i = 0; i < n; ++i) {
    if (es == 8) {
      const i64 v = x->dims[i];
      std::memcpy(static_cast<u8*>(y->data) + 8 * i, &v, 8);
    } else {
      const i32 v = x->dims[i];
      std::memcpy(static_cast<u8*>(y->data) + 4 * i, &v, 4);
    }
  }
  nn_layer::count_call(layer);
  return 0;
}

void transpose_impl(const i32* inv, const i32* dims, const Tensor_V2P1* X, const u8* src, const Tensor_V2P1* Y,
                    u8* dst) {
  if (!inv || !dims || !X || !Y || !src || !dst) return;
  const i32 r = X->ndim;
  const i32 es = X->elem_size;
  if (r < 1 || r > MAX_NDIM || (es != 1 && es != 2 && es != 4 && es != 8)) return;
  for (i32 d = 0; d < r; ++d)
    if (dims[d] < 1) return;
  i32 idx[MAX_NDIM] = {};
  for (;;) {
    i64 s = 0, t = 0;
    for (i32 d = 0; d < r; ++d) {
      s += static_cast<i64>(idx[d]) * X->strides[d];
      t += static_cast<i64>(idx[d]) * Y->strides[inv[d]];
    }
    std::memcpy(dst + t, src + s, static_cast<size_t>(es));
    i32 d = r - 1;
    for (; d >= 0; --d) {
      if (++idx[d] < dims[d]) break;
      idx[d] = 0;
    }
    if (d < 0) return;
  }
}

}  // extern "C"
