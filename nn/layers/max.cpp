// Max layer: the maximum over broadcast inputs, walked with the record's working lists.
#include "nn/layers/max.h"

#include <algorithm>
#include <cstring>

#include "nn/engine/layer_checks.h"
#include "nn/engine/nn_log.h"
#include "nn/layers/elementwise_util.h"

namespace {

// Slot helpers of the Max record's working lists (8-byte slots that need not be aligned).
void put_ptr(MaxDataList_V2P1* list, i64 i, const void* p) {
  std::memcpy(list->entries + 8 * i, &p, sizeof p);
}

const float* get_ptr(const MaxDataList_V2P1* list, i64 i) {
  const float* p;
  std::memcpy(&p, list->entries + 8 * i, sizeof p);
  return p;
}

// Elements are read byte-wise: strides from the image need not keep floats aligned.
float load_float(const float* p) {
  float v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The data list's count, read byte-wise (the list sits 4 bytes past an 8-byte boundary for an
// odd number of inputs).
i32 data_count(const MaxDataList_V2P1* list) {
  i32 n;
  std::memcpy(&n, reinterpret_cast<const u8*>(list), sizeof n);
  return n;
}

// Where the data list starts: right after the strides list's values.
i64 data_list_offset(i64 stride_count) { return 112 + 8 + 4 * stride_count; }

u64 max_record_size(i64 n) { return static_cast<u64>((128 + 60 * n + 7) & ~i64{7}); }

}  // namespace

extern "C" {

void* max_new_v2p1(void* buffer, u64* size, u32 flags, int num_inputs) {
  if (num_inputs < 0 || num_inputs > (1 << 24)) {
    nn_note(false, "num_inputs >= 0");
    return nullptr;
  }
  const i64 n = num_inputs;
  auto* p = static_cast<u8*>(nn_layer::new_record(buffer, size, flags, LAYER_TYPE_MAX, 0, max_record_size(n)));
  if (!p) return nullptr;
  const i32 count = static_cast<i32>(5 * n);
  std::memcpy(p + 112, &count, 4);                       // strides list
  std::memcpy(p + data_list_offset(count), &count, 4);  // data list
  return p;
}

Layer_V2P1* max_load_v2p1(u8** cursor, LayerInfo_V2P1* info) {
  if (!nn_layer::record_fits(cursor, sizeof(Max_V2P1) + 16)) return nullptr;
  u8* base = *cursor;
  const i64 size = reinterpret_cast<const Layer_V2P1*>(base)->size;
  // The two lists must lie inside the record; the forward writes into them.
  u8* p = base + 112;
  const u8* end = base + size;
  if (end - p < 8) return nullptr;
  auto* strides = reinterpret_cast<Int32List_V2P1*>(p);
  if (strides->count < 0 || static_cast<i64>(strides->count) * 4 > end - p - 8) return nullptr;
  p = base + data_list_offset(strides->count);
  if (end - p < 8) return nullptr;
  auto* data = reinterpret_cast<MaxDataList_V2P1*>(p);
  const i32 data_slots = data_count(data);
  if (data_slots < 0 || static_cast<i64>(data_slots) * 8 > end - p - 8) return nullptr;
  p += 8 + 8 * static_cast<i64>(data_slots);
  nn_note(nn_align_up(p, 8) == base + size, "p == ((int8_t*)layer) + layer->size");
  Layer_V2P1* layer = layer_load_base_v2p1(cursor, nullptr, info, layer_init_with_same_output_type_v2p1,
                                           max_forward_v2p1, nullptr);
  if (!layer) return nullptr;
  auto* max = reinterpret_cast<Max_V2P1*>(layer);
  max->strides = strides;
  max->data = data;
  const i32 inputs = layer->inputs ? layer->inputs->count : 0;
  nn_note(static_cast<i64>(inputs) * MAX_NDIM == data_slots,
          "layer->inputs->count * MAX_NDIM == max->data->count");
  nn_note(static_cast<i64>(inputs) * MAX_NDIM == max->strides->count,
          "layer->inputs->count * MAX_NDIM == max->strides->count");
  return layer;
}

i32 max_forward_v2p1(Layer_V2P1* layer) {
  if (!layer) return LAYER_FAILED;
  auto* max = reinterpret_cast<Max_V2P1*>(layer);
  Tensor_V2P1* y = layer->output;
  if (!y || !layer->inputs || !max->data || !max->strides) return LAYER_FAILED;
  const i32 r = y->ndim;
  if (!nn_elem::exact_shape(y) || nn_is_binary(y) || y->elem_size != 4 || !y->data) return LAYER_FAILED;
  // Inputs beyond what the working lists hold are not visited.
  const i64 n = std::min<i64>({layer->inputs->count, data_count(max->data) / MAX_NDIM, max->strides->count / MAX_NDIM});
  if (n < 1) return LAYER_FAILED;
  // Output extent and the broadcast steps of every input, checked against the input's memory.
  i64 y_end = 0;
  for (i32 d = 0; d < r; ++d) {
    if (y->dims[d] < 1) {  // nothing to write
      nn_layer::count_call(layer);
      return LAYER_DONE;
    }
    y_end += static_cast<i64>(y->dims[d] - 1) * y->strides[d];
  }
  if (y_end + 4 > nn_tensor_extent(y)) return LAYER_FAILED;
  for (i64 k = 0; k < n; ++k) {
    const Tensor_V2P1* x = tensor_info_p_get_v2p1(layer->inputs, static_cast<i32>(k));
    if (!nn_elem::exact_shape(x) || nn_is_binary(x) || !x->data || x->elem_size != 4 || x->ndim > r)
      return LAYER_FAILED;
    i64 x_end = 0;
    for (i32 d = 0; d < r; ++d) {
      const i32 xd = d - (r - x->ndim);
      i32 step = 0;
      if (xd >= 0 && x->dims[xd] != 1) {
        if (x->dims[xd] != y->dims[d] || x->strides[xd] < 0) return LAYER_FAILED;
        step = x->strides[xd];
        x_end += static_cast<i64>(x->dims[xd] - 1) * step;
      }
      max->strides->values[k * MAX_NDIM + d] = step;
    }
    if (x_end + 4 > nn_tensor_extent(x)) return LAYER_FAILED;
    for (i32 lv = 0; lv < MAX_NDIM; ++lv) put_ptr(max->data, k * MAX_NDIM + lv, x->data);
  }
  const i32* steps = max->strides->values;
  // Walk Y in storage order; level d of input k keeps the pointer at the start of axis d.
  i32 idx[MAX_NDIM] = {};
  auto* out_base = static_cast<u8*>(y->data);
  for (;;) {
    i64 out_off = 0;
    for (i32 d = 0; d < r; ++d) out_off += static_cast<i64>(idx[d]) * y->strides[d];
    float v = load_float(get_ptr(max->data, 0 * MAX_NDIM + (r - 1)));
    for (i64 k = 0; k < n; ++k) {
      const float xk = load_float(get_ptr(max->data, k * MAX_NDIM + (r - 1)));
      if (v < xk) v = xk;
    }
    std::memcpy(out_base + out_off, &v, 4);
    // Advance: innermost axis first; on leaving an axis, the outer level's pointers step.
    i32 d = r - 1;
    for (; d >= 0; --d) {
      if (++idx[d] < y->dims[d]) break;
      idx[d] = 0;
    }
    if (d < 0) break;
    for (i64 k = 0; k < n; ++k) {
      const u8* level = reinterpret_cast<const u8*>(get_ptr(max->data, k * MAX_NDIM + d)) + steps[k * MAX_NDIM + d];
      for (i32 lv = d; lv < r; ++lv) put_ptr(max->data, k * MAX_NDIM + lv, level);
    }
  }
  nn_layer::count_call(layer);
  return LAYER_DONE;
}

}  // extern "C"
