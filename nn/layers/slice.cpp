// Slice layer: three int32 lists (axes, starts, ends) stored back to back at +160 (4-byte aligned).
#include "nn/layers/slice.h"

#include <algorithm>
#include <cstring>

#include "nn/engine/layer_checks.h"
#include "nn/engine/nn_log.h"
#include "nn/layers/elementwise_util.h"

namespace {

using nn_elem::copy_inside;

// Reads an 8-byte header, whose first 4 bytes are the count, and then count 4-byte values; a count
// of 3 takes 20 bytes. A negative count or values running past end are refused, with the size
// worked out in 64 bits. The result points into the record, and the cursor moves only on success.
bool read_list(u8** p, const u8* end, Int32List_V2P1** out) {
  if (end - *p < 8) return false;
  auto* list = reinterpret_cast<Int32List_V2P1*>(*p);
  if (list->count < 0 || static_cast<i64>(list->count) * 4 > end - *p - 8) return false;
  *out = list;
  *p += 8 + 4 * static_cast<i64>(list->count);
  return true;
}

// Stored size of a list: 8 bytes of header plus 4 per value, so 16 for two values.
i64 list_bytes(const int32_t* list) { return 8 + 4 * static_cast<i64>(list ? list[0] : 0); }

// A negative position counts from the end of the axis, and the result is held to at most dim. For
// dim 10, -3 gives 7, -12 gives 0 and 15 gives 10.
i32 resolve(i32 v, i32 dim) {
  if (v < 0) return std::max(0, v + dim);
  return std::min(v, dim);
}

}  // namespace

extern "C" {

void* slice_new_v2p1(void* buffer, u64* size, u32 flags, const int32_t* axes, const int32_t* starts,
                     const int32_t* ends) {
  if (!axes || !starts || !ends || axes[0] < 0 || starts[0] < 0 || ends[0] < 0) {
    nn_note(false, "axes && starts && ends");
    return nullptr;
  }
  const i64 lists = list_bytes(axes) + list_bytes(starts) + list_bytes(ends);
  // Rounded up to a multiple of 8. Three lists of one value take 36 bytes, so 160 + 36 = 196
  // becomes 200.
  const u64 need = static_cast<u64>((160 + lists + 7) & ~i64{7});
  u8* r = static_cast<u8*>(nn_layer::new_record(buffer, size, flags, LAYER_TYPE_SLICE, 0, need));
  if (!r) return nullptr;
  u8* p = r + 160;
  for (const int32_t* list : {axes, starts, ends}) {
    std::memcpy(p, list, 4);
    std::memset(p + 4, 0, 4);
    // In the source arrays the values start at element 2, behind the count and one element that is
    // not copied; the record gets zero in its place.
    std::memcpy(p + 8, list + 2, 4 * static_cast<size_t>(list[0]));
    p += list_bytes(list);
  }
  return r;
}

Layer_V2P1* slice_load_v2p1(u8** cursor, LayerInfo_V2P1* info) {
  // The extra 24 bytes are the headers of three lists, the least a record can hold when all of
  // them are empty.
  if (!nn_layer::record_fits(cursor, sizeof(Slice_V2P1) + 24)) return nullptr;
  u8* base = *cursor;
  const Layer_V2P1* header = reinterpret_cast<const Layer_V2P1*>(base);
  const u8* end = base + header->size;
  u8* p = base + 160;
  Int32List_V2P1 *axes = nullptr, *starts = nullptr, *ends = nullptr;
  if (!read_list(&p, end, &axes) || !read_list(&p, end, &starts) || !read_list(&p, end, &ends)) return nullptr;
  const i64 used = (p - base + 7) & ~i64{7};
  nn_note(used == header->size, "p == ((int8_t*)layer) + layer->size");
  nn_note(!IS_INCREMENTAL(header), "!IS_INCREMENTAL(slice)");
  Layer_V2P1* layer = layer_load_base_v2p1(cursor, nullptr, info, slice_init_v2p1, slice_forward_v2p1, nullptr);
  if (!layer) return nullptr;
  auto* s = reinterpret_cast<Slice_V2P1*>(layer);
  // The lists are not copied: these pointers lead into the record found at the cursor, so its
  // memory must outlive the layer.
  s->axes = axes;
  s->starts = starts;
  s->ends = ends;
  return layer;
}

i32 slice_init_v2p1(Layer_V2P1* layer) {
  if (!layer) return LAYER_FAILED;
  auto* s = reinterpret_cast<Slice_V2P1*>(layer);
  const Tensor_V2P1* x = layer->input;
  Tensor_V2P1* y = layer->output;
  if (!x || !s->axes || !s->starts || !s->ends || x->ndim < 1 || x->ndim > MAX_NDIM) return LAYER_FAILED;
  i32 dims[MAX_NDIM] = {};
  for (i32 d = 0; d < x->ndim; ++d) {
    // An axis that no list mentions keeps its full range. Without axes, the d-th start and end
    // belong to axis d; with axes, entry j belongs to the axis it names, and when an axis is named
    // twice the later entry wins.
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
    // The end never falls below the start, so a reversed range becomes empty instead of negative.
    // For a dim of 10, start -3 and end 20 give 7 to 10, length 3; start 7 and end 3 give length
    // 0.
    end = std::max(start, resolve(end, x->dims[d]));
    s->start_pos[d] = start;
    s->end_pos[d] = end;
    dims[d] = end - start;
  }
  if (y && (y->flags & TENSOR_FLAG_SCRATCH) && tensor_set_dimension_v2p1(y, x->ndim, dims, nullptr) != 0)
    return LAYER_FAILED;
  return layer_init_v2p1(layer);
}

i32 slice_forward_v2p1(Layer_V2P1* layer) {
  if (!layer) return LAYER_FAILED;
  const auto* s = reinterpret_cast<const Slice_V2P1*>(layer);
  const Tensor_V2P1* x = layer->input;
  Tensor_V2P1* y = layer->output;
  if (!nn_elem::exact_shape(x) || !nn_elem::exact_shape(y) || !x->data || !y->data || y->ndim != x->ndim)
    return LAYER_FAILED;
  const i32 r = x->ndim;
  // The positions were worked out at init, so they are held against the input's present dims
  // before any offset is built from them.
  for (i32 d = 0; d < r; ++d)
    if (s->start_pos[d] < 0 || s->end_pos[d] < s->start_pos[d] || s->end_pos[d] > x->dims[d]) return LAYER_FAILED;
  const i64 run = static_cast<i64>(s->end_pos[r - 1] - s->start_pos[r - 1]) * x->strides[r - 1];
  i32 idx[MAX_NDIM] = {};
  for (i32 d = 0; d < r; ++d) idx[d] = s->start_pos[d];
  bool empty = false;
  // An empty axis, the last one too: nothing to copy (the other axes may still be huge).
  for (i32 d = 0; d < r; ++d) empty = empty || s->end_pos[d] == s->start_pos[d];
  // Each pass copies one run along the last axis; idx walks the axes before it. For a 4 x 5 input
  // cut to rows 1 to 3 and columns 2 to 4 (ends excluded), two runs of two values go from rows 1
  // and 2 to output rows 0 and 1.
  while (!empty) {
    i64 src = static_cast<i64>(s->start_pos[r - 1]) * x->strides[r - 1];
    i64 dst = 0;
    for (i32 d = 0; d < r - 1; ++d) {
      src += static_cast<i64>(idx[d]) * x->strides[d];
      dst += static_cast<i64>(idx[d] - s->start_pos[d]) * y->strides[d];
    }
    if (!copy_inside(y, dst, x, src, run)) return LAYER_FAILED;
    i32 d = r - 2;
    // Steps like an odometer: the axis next to the last moves first, and one that reaches its end
    // returns to its start and carries to the axis before it. When d drops below 0 all runs are
    // done; with a single axis that is so after the first run.
    for (; d >= 0; --d) {
      if (++idx[d] < s->end_pos[d]) break;
      idx[d] = s->start_pos[d];
    }
    if (d < 0) break;
  }
  nn_layer::count_call(layer);
  return LAYER_DONE;
}

}  // extern "C"
