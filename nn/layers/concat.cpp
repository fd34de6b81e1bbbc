// Concat layer: every input's block copied whole at each index of the axes above the joined one.
#include "nn/layers/concat.h"

#include <cstring>

#include "nn/engine/layer_checks.h"
#include "nn/engine/nn_log.h"

namespace {

using nn_layer::add_span;
using nn_layer::covers;

// Joins tensors by copying whole blocks, each input's block landing in the output right behind
// that of the input before it. The builder lays out a record with two lists behind the fixed
// fields, the loader points the layer at them, and init gives a scratch output its dims. Init ends
// with concat_fits and the forward starts with it, so the copy loop has no checks of its own. The
// forward keeps its strides and read positions in the record's lists, so one layer must not run
// two forwards at once.
Concat_V2P1* as_concat(Layer_V2P1* layer) { return reinterpret_cast<Concat_V2P1*>(layer); }

constexpr i64 kConcatFixed = 136;  // header, axis, list pointers and both list counts

// Each input takes 5 strides of 4 bytes and 5 slots of 8, 60 bytes in all. One input needs 196
// bytes, rounded up to 200; two need 256, already a multiple of 8.
u64 concat_size(i64 n) { return static_cast<u64>(kConcatFixed + 60 * n + 7) & ~u64{7}; }

// Working slots of the data list: 8 bytes each, not always 8-aligned.
u8* slot_get(const Int32List_V2P1* list, i64 k) {
  // The slots start 136 + 20 n bytes into the record, 156 for one input, so a pointer goes through
  // memcpy rather than a cast.
  u8* p;
  std::memcpy(&p, reinterpret_cast<const u8*>(list) + 8 + 8 * k, sizeof p);
  return p;
}
void slot_set(Int32List_V2P1* list, i64 k, const void* p) {
  std::memcpy(reinterpret_cast<u8*>(list) + 8 + 8 * k, &p, sizeof p);
}

bool concat_fits(Layer_V2P1* layer, bool running) {
  const Concat_V2P1* cc = as_concat(layer);
  const Tensor_V2P1* c = layer->output;
  const i32 n = nn_layer::input_count(layer);
  if (!nn_check(c && covers(c, 0, running) && n >= 1 && cc->data && cc->strides && cc->data->count == 5 * n &&
                    cc->strides->count == 5 * n,
                "output and inputs"))
    return false;
  const i32 axis = cc->axis, rank = c->ndim;
  if (!nn_check(axis >= 0 && axis < rank, "0 <= concat->axis && concat->axis < c->ndim")) return false;
  i64 sum = 0, c_span = 0;
  bool empty = false;
  // With a zero dim above the axis no block is copied, so the range checks are skipped; dims[d] -
  // 1 would be -1 there.
  for (i32 d = 0; d < axis; ++d) empty |= c->dims[d] == 0;
  for (i32 i = 0; i < n; ++i) {
    const Tensor_V2P1* x = tensor_info_p_get_v2p1(layer->inputs, i);
    if (!nn_check(x && covers(x, 0, running) && x->ndim == rank && x->elem_size == c->elem_size,
                  "every input has the output's rank and element size"))
      return false;
    for (i32 d = 0; d < rank; ++d)
      if (!nn_check(d == axis || x->dims[d] == c->dims[d], "inputs agree off the axis")) return false;
    sum += x->dims[axis];
    // A block is dims[axis] * strides[axis] bytes, and each axis above adds the distance to its
    // last index. A packed 2x3 float input joined on axis 1 spans 12 + 1 * 12 = 24 bytes.
    i64 block = 0, span = 0;
    if (!add_span(&block, x->dims[axis], x->strides[axis]) || !add_span(&c_span, 1, block)) return false;
    span = block;
    for (i32 d = 0; d < axis && !empty; ++d)
      if (!add_span(&span, x->dims[d] - 1, x->strides[d])) return false;
    if (!nn_check(empty || covers(x, span, running), "every input holds its blocks")) return false;
  }
  if (!nn_check(sum == c->dims[axis], "the inputs' axis dims sum to the output's")) return false;
  // c_span already holds the blocks of all inputs side by side; the axes above add the way to the
  // last such row.
  for (i32 d = 0; d < axis && !empty; ++d)
    if (!add_span(&c_span, c->dims[d] - 1, c->strides[d])) return false;
  return nn_check(empty || covers(c, c_span, running), "output holds the joined blocks");
}

}  // namespace

extern "C" {

// ---- builders ----

void* concat_new_v2p1(void* buffer, u64* size, u32 flags, i32 axis, i32 n_inputs) {
  if (!nn_check(n_inputs >= 0, "n_inputs >= 0")) return nullptr;
  u8* p = static_cast<u8*>(nn_layer::new_record(buffer, size, flags, LAYER_TYPE_CONCAT, 0, concat_size(n_inputs)));
  if (!p) return nullptr;
  Concat_V2P1* cc = reinterpret_cast<Concat_V2P1*>(p);
  cc->axis = axis;
  const i32 count = 5 * n_inputs;
  // Both counts go where the loader looks for them: for two inputs, 10 at +120 and 10 at +168. The
  // list pointers stay unset, as they depend on where the record is loaded.
  std::memcpy(p + 120, &count, 4);
  std::memcpy(p + 128 + 20 * i64{n_inputs}, &count, 4);
  return p;
}

// ---- loaders ----

Layer_V2P1* concat_load_v2p1(u8** cursor, LayerInfo_V2P1* info) {
  if (!nn_layer::record_fits(cursor, kConcatFixed)) return nullptr;
  u8* base = *cursor;
  const i64 size = reinterpret_cast<const Layer_V2P1*>(base)->size;
  // The strides list at +120, the data list right after its values; both inside the record.
  i32 scount, dcount;
  std::memcpy(&scount, base + 120, 4);
  // The strides count decides where the data list starts, so it is checked first; the extra 8
  // bytes keep that list's header inside the record before its count is read.
  if (!nn_check(scount >= 0 && 128 + 4 * i64{scount} + 8 <= size, "concat lists inside the record")) return nullptr;
  u8* data_list = base + 128 + 4 * i64{scount};
  std::memcpy(&dcount, data_list, 4);
  if (!nn_check(dcount >= 0 && (data_list - base) + 8 + 8 * i64{dcount} <= size, "concat lists inside the record"))
    return nullptr;
  const i64 end = ((data_list - base) + 8 + 8 * i64{dcount} + 7) & ~i64{7};
  nn_note(end == size, "p == ((int8_t*)layer) + layer->size");
  const i64 n = info && info->inputs ? info->inputs->count : 0;
  // The forward indexes 5 * i + d for each input, so both lists must match the wired inputs
  // exactly. Without info or its inputs n is 0 and only empty lists pass.
  if (!nn_check(n * MAX_NDIM == dcount, "layer->inputs->count * MAX_NDIM == concat->data->count") ||
      !nn_check(n * MAX_NDIM == scount, "layer->inputs->count * MAX_NDIM == concat->strides->count"))
    return nullptr;
  Layer_V2P1* layer = layer_load_base_v2p1(cursor, nullptr, info, concat_init_v2p1, concat_forward_v2p1, nullptr);
  if (!layer) return nullptr;
  Concat_V2P1* cc = as_concat(layer);
  // Both pointers lead into the loaded buffer, which must stay alive and writable while the layer
  // is in use.
  cc->strides = reinterpret_cast<Int32List_V2P1*>(base + 120);
  cc->data = reinterpret_cast<Int32List_V2P1*>(data_list);
  return layer;
}

// ---- inits ----

i32 concat_init_v2p1(Layer_V2P1* layer) {
  layer_init_v2p1(layer);
  Tensor_V2P1* c = layer->output;
  const i32 n = nn_layer::input_count(layer), axis = as_concat(layer)->axis;
  // A scratch output takes the first input's dims with the axis dim replaced by the sum: 2x3 and
  // 2x5 on axis 1 give 2x8. Any other output keeps its dims, which concat_fits must find matching.
  if (c && (c->flags & TENSOR_FLAG_SCRATCH)) {
    const Tensor_V2P1* first = n >= 1 ? tensor_info_p_get_v2p1(layer->inputs, 0) : nullptr;
    if (!nn_check(first && first->ndim >= 1 && first->ndim <= MAX_NDIM && axis >= 0 && axis < first->ndim,
                  "0 <= concat->axis && concat->axis < input->ndim"))
      return LAYER_FAILED;
    i32 dims[MAX_NDIM];
    for (i32 d = 0; d < first->ndim; ++d) dims[d] = first->dims[d];
    i64 sum = 0;
    for (i32 i = 0; i < n; ++i) {
      const Tensor_V2P1* x = tensor_info_p_get_v2p1(layer->inputs, i);
      if (!nn_check(x && x->ndim == first->ndim, "every input has the output's rank")) return LAYER_FAILED;
      sum += x->dims[axis];
    }
    if (!nn_check(sum >= 0 && sum <= INT32_MAX, "the inputs' axis dims sum to the output's")) return LAYER_FAILED;
    dims[axis] = static_cast<i32>(sum);
    if (tensor_set_dimension_v2p1(c, first->ndim, dims, nullptr) != 0) return LAYER_FAILED;
  }
  return concat_fits(layer, false) ? LAYER_DONE : LAYER_FAILED;
}

// ---- forwards ----

// Odometer over the output's dims above the axis; at the axis every input's block is copied
// whole with its own strides (a size-1 axis still copies its one entry).
i32 concat_forward_v2p1(Layer_V2P1* layer) {
  if (!concat_fits(layer, true)) return LAYER_FAILED;
  Concat_V2P1* cc = as_concat(layer);
  Tensor_V2P1* c = layer->output;
  const i32 n = nn_layer::input_count(layer), axis = cc->axis, rank = c->ndim;
  i32* steps = cc->strides->values;
  for (i32 i = 0; i < n; ++i) {
    const Tensor_V2P1* x = tensor_info_p_get_v2p1(layer->inputs, i);
    expand_tensor_strides_v2p1(x, rank, steps + 5 * i);
    for (i32 d = rank; d < MAX_NDIM; ++d) steps[5 * i + d] = 0;
    for (i32 d = 0; d < MAX_NDIM; ++d) slot_set(cc->data, 5 * i + d, x->data);
  }
  i32 c_steps[MAX_NDIM];
  expand_tensor_strides_v2p1(c, rank, c_steps);
  bool empty = false;
  // The loop copies before it tests a count, so a zero dim at or above the axis has to be caught
  // here.
  for (i32 d = 0; d <= axis; ++d) empty |= c->dims[d] < 1;
  i32 count[MAX_NDIM] = {};
  u8* w[MAX_NDIM] = {static_cast<u8*>(c->data)};
  i32 level = 0;
  while (!empty) {
    if (level < axis) {  // enter the next level at the current positions
      w[level + 1] = w[level];
      count[level + 1] = 0;
      for (i32 i = 0; i < n; ++i) slot_set(cc->data, 5 * i + level + 1, slot_get(cc->data, 5 * i + level));
      ++level;
      continue;
    }
    for (i32 i = 0; i < n; ++i) {
      const Tensor_V2P1* x = tensor_info_p_get_v2p1(layer->inputs, i);
      // For packed float inputs 2x3 and 2x5 on axis 1 the blocks are 12 and 20 bytes, written at 0
      // and 12, then at 32 and 44 for the second row. The read slots stay put, since each descent
      // sets them anew.
      const i64 block = i64{x->dims[axis]} * x->strides[axis];
      std::memmove(w[axis], slot_get(cc->data, 5 * i + axis), static_cast<size_t>(block));
      w[axis] += block;
    }
    // Climb to the next index of the nearest level that still has one.
    for (;;) {
      // Climbing from level 0 means all indices are done; with axis 0 that is right after the
      // first round of blocks.
      if (level == 0) {
        empty = true;
        break;
      }
      --level;
      if (++count[level] < c->dims[level]) {
        // The copy moves only w[axis], so w[level] still marks the start of the current entry and
        // one stride leads to the next.
        w[level] += c_steps[level];
        for (i32 i = 0; i < n; ++i)
          slot_set(cc->data, 5 * i + level, slot_get(cc->data, 5 * i + level) + steps[5 * i + level]);
        break;
      }
    }
  }
  nn_layer::count_call(layer);
  return LAYER_DONE;
}

}  // extern "C"
