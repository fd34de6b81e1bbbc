// Framer, ConstantFill, Gather, Slice, NoOp and Constant.
#include <algorithm>
#include <cstring>

#include "nn/engine/layer_checks.h"
#include "nn/engine/nn_log.h"
#include "nn/layers/elementwise_util.h"
#include "nn/layers/framer.h"

namespace {

u8* bytes_of(const Tensor_V2P1* t) { return static_cast<u8*>(t->data); }

// Bytes of memory a dense tensor's description covers (0 without memory).
i64 room(const Tensor_V2P1* t) {
  if (!t || !t->data || nn_is_binary(t)) return 0;
  const i64 e = nn_tensor_extent(t);
  return e < 0 ? 0 : e;
}

// Copies n bytes when both ranges lie inside their tensors' memory; false otherwise.
bool copy_inside(Tensor_V2P1* dst, i64 dst_off, const Tensor_V2P1* src, i64 src_off, i64 n) {
  if (n <= 0) return true;
  if (dst_off < 0 || src_off < 0 || dst_off + n > room(dst) || src_off + n > room(src)) return false;
  std::memmove(bytes_of(dst) + dst_off, bytes_of(src) + src_off, static_cast<size_t>(n));
  return true;
}

// ---- Framer

struct FramerShape {
  i64 slots;      // R
  i64 row_bytes;  // bytes of one frame row (not transposed)
  i64 depth;      // D values per frame (transposed)
  i64 row_stride, col_stride;  // transposed: Y's strides of the value and slot axes
};

bool framer_shape(const Framer_V2P1* f, FramerShape* s) {
  const Tensor_V2P1* y = f->layer.output;
  if (!y || !y->data || nn_is_binary(y) || y->ndim < 1 || y->ndim > MAX_NDIM) return false;
  const i32 n = y->ndim;
  if (!f->transposed) {
    s->slots = n >= 2 ? y->dims[n - 2] : 1;
    s->row_bytes = n >= 2 ? y->strides[n - 2] : y->strides[0];
    s->depth = 0;
    s->row_stride = s->col_stride = 0;
    return s->slots >= 1 && s->row_bytes >= 0 && s->slots * s->row_bytes <= room(y);
  }
  if (n < 2) return false;
  s->slots = y->dims[n - 1];
  s->depth = y->dims[n - 2];
  s->row_stride = y->strides[n - 2];
  s->col_stride = y->strides[n - 1];
  s->row_bytes = 0;
  if (s->slots < 1 || s->depth < 0 || y->elem_size != 4) return false;
  return s->depth == 0 || (s->depth - 1) * s->row_stride + (s->slots - 1) * s->col_stride + 4 <= room(y);
}

// Frame into slot `slot`: a row of Y, or (transposed) a column of `depth` values; only what X holds.
bool framer_store(Framer_V2P1* f, const FramerShape& s, i64 slot) {
  Tensor_V2P1* x = f->layer.input;
  Tensor_V2P1* y = f->layer.output;
  if (!x || !x->data) return false;
  if (!f->transposed) {
    const i64 n = std::min(s.row_bytes, room(x));
    return copy_inside(y, slot * s.row_bytes, x, 0, n);
  }
  const i64 values = std::min(s.depth, room(x) / 4);
  for (i64 d = 0; d < values; ++d)
    std::memcpy(bytes_of(y) + d * s.row_stride + slot * s.col_stride, bytes_of(x) + 4 * d, 4);
  return true;
}

// ---- Slice lists: three int32 lists stored back to back at +160 (4-byte aligned).

bool read_list(u8** p, const u8* end, Int32List_V2P1** out) {
  if (end - *p < 8) return false;
  auto* list = reinterpret_cast<Int32List_V2P1*>(*p);
  if (list->count < 0 || static_cast<i64>(list->count) * 4 > end - *p - 8) return false;
  *out = list;
  *p += 8 + 4 * static_cast<i64>(list->count);
  return true;
}

i64 list_bytes(const int32_t* list) { return 8 + 4 * static_cast<i64>(list ? list[0] : 0); }

i32 resolve(i32 v, i32 dim) {
  if (v < 0) return std::max(0, v + dim);
  return std::min(v, dim);
}

}  // namespace

extern "C" {

// ---------------------------------------------------------------------------------------------
// Builders

void* framer_new_v2p1(void* buffer, u64* size, u32 flags, u32 num_frames, u32 shift, u32 transposed) {
  auto* r = static_cast<Framer_V2P1*>(
      nn_layer::new_record(buffer, size, flags, LAYER_TYPE_FRAMER, 0, sizeof(Framer_V2P1)));
  if (r) {
    r->num_frames = num_frames;
    r->shift = shift;
    r->transposed = transposed;
  }
  return r;
}

void* constantfill_new_v2p1(void* buffer, u64* size, u32 flags, int dtype, uint32_t shape_from_input,
                            const int32_t* shape_list, float value) {
  const i32 n = shape_list ? std::max(0, shape_list[0]) : 0;
  const u64 need = static_cast<u64>((120 + 8 + 4 * static_cast<i64>(n) + 7) & ~i64{7});
  auto* r = static_cast<ConstantFill_V2P1*>(
      nn_layer::new_record(buffer, size, flags, LAYER_TYPE_CONSTANT_FILL, 0, need));
  if (!r) return nullptr;
  r->dtype = dtype;
  r->value = value;
  r->shape_from_input = shape_from_input;
  u8* list = reinterpret_cast<u8*>(r) + 120;
  std::memcpy(list, &n, 4);
  if (n > 0) std::memcpy(list + 8, shape_list + 2, 4 * static_cast<size_t>(n));
  nn_check(dtype == DATATYPE_FLOAT32, "dtype == DATATYPE_FLOAT32");
  return r;
}

void* gather_new_v2p1(void* buffer, u64* size, u32 flags, i32 axis) {
  auto* r = static_cast<Gather_V2P1*>(
      nn_layer::new_record(buffer, size, flags, LAYER_TYPE_GATHER, 0, sizeof(Gather_V2P1)));
  if (r) r->axis = axis;
  return r;
}

void* slice_new_v2p1(void* buffer, u64* size, u32 flags, const int32_t* axes, const int32_t* starts,
                     const int32_t* ends) {
  if (!axes || !starts || !ends || axes[0] < 0 || starts[0] < 0 || ends[0] < 0) {
    nn_check(false, "axes && starts && ends");
    return nullptr;
  }
  const i64 lists = list_bytes(axes) + list_bytes(starts) + list_bytes(ends);
  const u64 need = static_cast<u64>((160 + lists + 7) & ~i64{7});
  u8* r = static_cast<u8*>(nn_layer::new_record(buffer, size, flags, LAYER_TYPE_SLICE, 0, need));
  if (!r) return nullptr;
  u8* p = r + 160;
  for (const int32_t* list : {axes, starts, ends}) {
    std::memcpy(p, list, 4);
    std::memset(p + 4, 0, 4);
    std::memcpy(p + 8, list + 2, 4 * static_cast<size_t>(list[0]));
    p += list_bytes(list);
  }
  return r;
}

void* no_op_new_v2p1(void* buffer, u64* size, u32 flags) {
  return nn_layer::new_record(buffer, size, flags, LAYER_TYPE_NO_OP, 0, sizeof(Layer_V2P1));
}

// ---------------------------------------------------------------------------------------------
// Loaders

Layer_V2P1* framer_load_v2p1(u8** cursor, LayerInfo_V2P1* info) {
  if (!nn_layer::record_fits(cursor, sizeof(Framer_V2P1))) return nullptr;
  const bool incremental = IS_INCREMENTAL(reinterpret_cast<const Layer_V2P1*>(*cursor));
  Layer_V2P1* layer = layer_load_base_v2p1(cursor, nullptr, info, framer_init_v2p1,
                                           incremental ? framer_incremental_forward_v2p1 : framer_forward_v2p1,
                                           nullptr);
  if (layer && layer->input && layer->input->ndim >= 2)
    nn_check(layer->input->dims[layer->input->ndim - 2] == 1, "1 == DIM_H(framer->layer.input)");
  return layer;
}

Layer_V2P1* constantfill_load_v2p1(u8** cursor, LayerInfo_V2P1* info) {
  if (!nn_layer::record_fits(cursor, sizeof(ConstantFill_V2P1) + 8)) return nullptr;
  u8* base = *cursor;
  u8* p = base + 120;
  Int32List_V2P1* shape = nn_read_int32_list(&p, base + reinterpret_cast<const Layer_V2P1*>(base)->size);
  if (!shape) return nullptr;
  Layer_V2P1* layer =
      layer_load_base_v2p1(cursor, nullptr, info, constantfill_init_v2p1, constantfill_forward_v2p1, nullptr);
  if (layer) reinterpret_cast<ConstantFill_V2P1*>(layer)->shape = shape;
  return layer;
}

Layer_V2P1* gather_load_v2p1(u8** cursor, LayerInfo_V2P1* info) {
  if (!nn_layer::record_fits(cursor, sizeof(Gather_V2P1))) return nullptr;
  return layer_load_base_v2p1(cursor, nullptr, info, gather_init_v2p1, gather_forward_v2p1, nullptr);
}

Layer_V2P1* slice_load_v2p1(u8** cursor, LayerInfo_V2P1* info) {
  if (!nn_layer::record_fits(cursor, sizeof(Slice_V2P1) + 24)) return nullptr;
  u8* base = *cursor;
  const Layer_V2P1* header = reinterpret_cast<const Layer_V2P1*>(base);
  const u8* end = base + header->size;
  u8* p = base + 160;
  Int32List_V2P1 *axes = nullptr, *starts = nullptr, *ends = nullptr;
  if (!read_list(&p, end, &axes) || !read_list(&p, end, &starts) || !read_list(&p, end, &ends)) return nullptr;
  const i64 used = (p - base + 7) & ~i64{7};
  nn_check(used == header->size, "p == ((int8_t*)layer) + layer->size");
  nn_check(!IS_INCREMENTAL(header), "!IS_INCREMENTAL(slice)");
  Layer_V2P1* layer = layer_load_base_v2p1(cursor, nullptr, info, slice_init_v2p1, slice_forward_v2p1, nullptr);
  if (!layer) return nullptr;
  auto* s = reinterpret_cast<Slice_V2P1*>(layer);
  s->axes = axes;
  s->starts = starts;
  s->ends = ends;
  return layer;
}

Layer_V2P1* no_op_load_v2p1(u8** cursor, LayerInfo_V2P1* info) {
  if (!nn_layer::record_fits(cursor, sizeof(Layer_V2P1))) return nullptr;
  return layer_load_base_v2p1(cursor, nullptr, info, layer_init_v2p1, no_op_forward_v2p1, nullptr);
}

// ---------------------------------------------------------------------------------------------
// Inits

i32 framer_init_v2p1(Layer_V2P1* layer) {
  if (!layer) return 1;
  auto* f = reinterpret_cast<Framer_V2P1*>(layer);
  f->fill = 0;
  Tensor_V2P1* x = layer->input;
  Tensor_V2P1* y = layer->output;
  if (x && y && (y->flags & TENSOR_FLAG_SCRATCH)) {
    if (x->ndim < 1 || x->ndim > MAX_NDIM || f->num_frames < 1 || f->num_frames > 0x7fffffffu) return 1;
    const i32 d = x->dims[x->ndim - 1];
    const i32 frames = static_cast<i32>(f->num_frames);
    const i32 dims[3] = {1, f->transposed ? d : frames, f->transposed ? frames : d};
    if (tensor_set_dimension_v2p1(y, 3, dims, nullptr) != 0) return 1;
  }
  // The shift must move a full window by at least one frame and at most all of it.
  if (y && y->ndim >= 1 && y->ndim <= MAX_NDIM) {
    const i64 slots = f->transposed ? y->dims[y->ndim - 1] : (y->ndim >= 2 ? y->dims[y->ndim - 2] : 1);
    if (f->shift < 1 || static_cast<i64>(f->shift) > slots) return 1;
  }
  return layer_init_v2p1(layer);
}

i32 constantfill_init_v2p1(Layer_V2P1* layer) {
  if (!layer) return 1;
  auto* c = reinterpret_cast<ConstantFill_V2P1*>(layer);
  Tensor_V2P1* y = layer->output;
  if (y && (y->flags & TENSOR_FLAG_SCRATCH)) {
    i32 dims[MAX_NDIM] = {};
    i64 n = 0;
    if (c->shape_from_input) {
      const Tensor_V2P1* x = layer->input;
      if (!x) return 1;
      n = x->num_elems;
      if (!nn_check(n <= MAX_NDIM && x->ndim == 1, "ndim <= MAX_NDIM && layer->input->ndim==1")) return 1;
      for (i64 i = 0; i < n; ++i) {
        const i64 at = i * x->strides[0];
        if (at < 0 || at + 4 > room(x)) return 1;
        std::memcpy(&dims[i], bytes_of(x) + at, 4);  // low 32 bits of a 4- or 8-byte integer
      }
    } else {
      if (!c->shape) return 1;
      n = c->shape->count;
      if (!nn_check(n <= MAX_NDIM, "constantFill->shape->count <= MAX_NDIM")) return 1;
      for (i64 i = 0; i < n; ++i) dims[i] = c->shape->values[i];
    }
    if (n < 1 || tensor_set_dimension_v2p1(y, static_cast<i32>(n), dims, nullptr) != 0) return 1;
  }
  return layer_init_v2p1(layer);
}

i32 gather_init_v2p1(Layer_V2P1* layer) {
  if (!layer) return 1;
  nn_check(!IS_INCREMENTAL(layer), "!IS_INCREMENTAL(layer)");
  const auto* g = reinterpret_cast<const Gather_V2P1*>(layer);
  const Tensor_V2P1* x = layer->input;
  const Tensor_V2P1* idx = tensor_info_p_get_v2p1(layer->inputs, 1);
  Tensor_V2P1* y = layer->output;
  if (!x || !idx || x->ndim < 1 || x->ndim > MAX_NDIM) return 1;
  const i32 a = g->axis < 0 ? g->axis + x->ndim : g->axis;
  if (a < 0 || a >= x->ndim) return 1;
  if (y && (y->flags & TENSOR_FLAG_SCRATCH)) {
    i32 dims[MAX_NDIM] = {};
    for (i32 d = 0; d < x->ndim; ++d) dims[d] = x->dims[d];
    dims[a] = idx->num_elems;
    if (tensor_set_dimension_v2p1(y, x->ndim, dims, nullptr) != 0) return 1;
  }
  return layer_init_v2p1(layer);
}

i32 slice_init_v2p1(Layer_V2P1* layer) {
  if (!layer) return 1;
  auto* s = reinterpret_cast<Slice_V2P1*>(layer);
  const Tensor_V2P1* x = layer->input;
  Tensor_V2P1* y = layer->output;
  if (!x || !s->axes || !s->starts || !s->ends || x->ndim < 1 || x->ndim > MAX_NDIM) return 1;
  i32 dims[MAX_NDIM] = {};
  for (i32 d = 0; d < x->ndim; ++d) {
    i32 start = 0, end = x->dims[d];
    if (s->axes->count == 0) {
      if (d < s->starts->count) start = s->starts->values[d];
      if (d < s->ends->count) end = s->ends->values[d];
    } else {
      for (i32 j = 0; j < s->axes->count; ++j)
        if (static_cast<u32>(s->axes->values[j]) == static_cast<u32>(d)) {
          if (j < s->starts->count) start = s->starts->values[j];
          if (j < s->ends->count) end = s->ends->values[j];
        }
    }
    start = resolve(start, x->dims[d]);
    end = std::max(start, resolve(end, x->dims[d]));
    s->start_pos[d] = start;
    s->end_pos[d] = end;
    dims[d] = end - start;
  }
  if (y && (y->flags & TENSOR_FLAG_SCRATCH) && tensor_set_dimension_v2p1(y, x->ndim, dims, nullptr) != 0) return 1;
  return layer_init_v2p1(layer);
}

// ---------------------------------------------------------------------------------------------
// Forwards

i32 framer_forward_v2p1(Layer_V2P1* layer) {
  if (!layer) return 1;
  auto* f = reinterpret_cast<Framer_V2P1*>(layer);
  FramerShape s;
  if (!framer_shape(f, &s)) return 1;
  const i64 shift = f->shift;
  if (shift < 1 || shift > s.slots || f->fill < 0 || f->fill > s.slots) return 1;
  Tensor_V2P1* y = layer->output;
  if (f->fill == s.slots) {
    if (!f->transposed) {
      std::memmove(bytes_of(y), bytes_of(y) + shift * s.row_bytes, static_cast<size_t>((s.slots - shift) * s.row_bytes));
    } else {
      for (i64 d = 0; d < s.depth; ++d)
        for (i64 k = 0; k + shift < s.slots; ++k)
          std::memmove(bytes_of(y) + d * s.row_stride + k * s.col_stride,
                       bytes_of(y) + d * s.row_stride + (k + shift) * s.col_stride, 4);
    }
    f->fill = static_cast<i32>(f->fill - shift);
  }
  if (!framer_store(f, s, f->fill)) return 1;
  f->fill += 1;
  if (f->fill < s.slots) return 2;
  nn_layer::count_call(layer);
  return 0;
}

i32 framer_incremental_forward_v2p1(Layer_V2P1* layer) {
  if (!layer) return 1;
  auto* f = reinterpret_cast<Framer_V2P1*>(layer);
  FramerShape s;
  if (!framer_shape(f, &s)) return 1;
  if (f->shift < 1 || f->fill < 0 || f->fill >= s.slots) return 1;
  if (!framer_store(f, s, f->fill)) return 1;
  f->fill += 1;
  if (f->fill == s.slots) f->fill = 0;
  nn_layer::count_call(layer);
  const i64 n = static_cast<u32>(layer->calls);
  return n >= s.slots && (n - s.slots) % f->shift == 0 ? 0 : 2;
}

i32 constantfill_forward_v2p1(Layer_V2P1* layer) {
  if (!layer || !layer->output) return 1;
  const auto* c = reinterpret_cast<const ConstantFill_V2P1*>(layer);
  Tensor_V2P1* y = layer->output;
  if (y->elem_size != 4) return 1;
  const i64 n = nn_elem::floats(y);
  float* out = nn_elem::fdata(y);
  for (i64 i = 0; i < n; ++i) out[i] = c->value;
  nn_layer::count_call(layer);
  return 0;
}

// Indices outside [0, dims[a]) are skipped; every copy is shortened at the end of Y's data.
i32 gather_forward_v2p1(Layer_V2P1* layer) {
  if (!layer) return 1;
  const auto* g = reinterpret_cast<const Gather_V2P1*>(layer);
  const Tensor_V2P1* x = layer->input;
  const Tensor_V2P1* idx = tensor_info_p_get_v2p1(layer->inputs, 1);
  Tensor_V2P1* y = layer->output;
  if (!nn_elem::exact_shape(x) || !idx || !y || !x->data || !idx->data || !y->data) return 1;
  const i32 a = g->axis < 0 ? g->axis + x->ndim : g->axis;
  if (a < 0 || a >= x->ndim || y->ndim != x->ndim) return 1;
  i64 outer = 1;
  if (!nn_layer::dims_product(x->dims, 0, a, &outer)) return 1;
  const i64 block = x->strides[a];
  const i64 y_end = std::min<i64>(static_cast<i64>(y->dims[0]) * y->strides[0], room(y));
  for (i64 i = 0; i < idx->num_elems; ++i) {
    const i64 at = i * idx->strides[0];
    if (at < 0 || at + 4 > room(idx)) break;
    i32 k;
    std::memcpy(&k, bytes_of(idx) + at, 4);
    if (k < 0 || k >= x->dims[a]) continue;
    for (i64 o = 0; o < outer; ++o) {
      const i64 src = (a > 0 ? o * x->strides[a - 1] : 0) + static_cast<i64>(k) * block;
      const i64 dst = (a > 0 ? o * y->strides[a - 1] : 0) + i * y->strides[a];
      const i64 n = std::min(block, y_end - dst);
      if (n > 0 && !copy_inside(y, dst, x, src, n)) return 1;
    }
  }
  nn_layer::count_call(layer);
  return 0;
}

i32 slice_forward_v2p1(Layer_V2P1* layer) {
  if (!layer) return 1;
  const auto* s = reinterpret_cast<const Slice_V2P1*>(layer);
  const Tensor_V2P1* x = layer->input;
  Tensor_V2P1* y = layer->output;
  if (!nn_elem::exact_shape(x) || !nn_elem::exact_shape(y) || !x->data || !y->data || y->ndim != x->ndim) return 1;
  const i32 r = x->ndim;
  for (i32 d = 0; d < r; ++d)
    if (s->start_pos[d] < 0 || s->end_pos[d] < s->start_pos[d] || s->end_pos[d] > x->dims[d]) return 1;
  const i64 run = static_cast<i64>(s->end_pos[r - 1] - s->start_pos[r - 1]) * x->strides[r - 1];
  i32 idx[MAX_NDIM] = {};
  for (i32 d = 0; d < r; ++d) idx[d] = s->start_pos[d];
  bool empty = false;
  for (i32 d = 0; d < r - 1; ++d) empty = empty || s->end_pos[d] == s->start_pos[d];
  while (!empty) {
    i64 src = static_cast<i64>(s->start_pos[r - 1]) * x->strides[r - 1];
    i64 dst = 0;
    for (i32 d = 0; d < r - 1; ++d) {
      src += static_cast<i64>(idx[d]) * x->strides[d];
      dst += static_cast<i64>(idx[d] - s->start_pos[d]) * y->strides[d];
    }
    if (!copy_inside(y, dst, x, src, run)) return 1;
    i32 d = r - 2;
    for (; d >= 0; --d) {
      if (++idx[d] < s->end_pos[d]) break;
      idx[d] = s->start_pos[d];
    }
    if (d < 0) break;
  }
  nn_layer::count_call(layer);
  return 0;
}

i32 no_op_forward_v2p1(Layer_V2P1* layer) {
  if (!layer) return 1;
  nn_layer::count_call(layer);
  return 0;
}

}  // extern "C"
