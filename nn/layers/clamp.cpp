// Relu, MaxOut, HardTanh, Clip and Max.
#include <cmath>
#include <cstring>

#include "nn/engine/layer_checks.h"
#include "nn/engine/nn_log.h"
#include "nn/layers/clamp.h"
#include "nn/layers/elementwise_util.h"

namespace {

using nn_elem::fdata;
using nn_elem::floats;

// f(x) = lo below lo, else hi above hi, else x (NaN stays NaN).
inline float clamp_to(float x, float lo, float hi) {
  if (x < lo) return lo;
  if (x > hi) return hi;
  return x;
}

// The shared body of MaxOut, HardTanh and Clip over the last three axes. `op` maps the input
// element(s) of (channel c, position p) to the output element c * P + p.
//   full:        every position; incremental: the positions of column (calls - 1) mod W.
// Answers false when the walk would leave a tensor.
template <typename Op>
bool walk_positions(Layer_V2P1* layer, i64 out_channels, i64 in_channels_needed, Op op) {
  Tensor_V2P1* x = layer->input;
  Tensor_V2P1* y = layer->output;
  if (!nn_elem::exact_shape(x) || !nn_elem::exact_shape(y)) return false;
  const nn_elem::Planes pl = nn_elem::planes_of(x);
  if (pl.C < 0 || pl.H < 0 || pl.W < 0) return false;
  if (in_channels_needed > pl.C) return false;
  if (pl.C * pl.P > floats(x) || out_channels * pl.P > floats(y)) return false;
  const bool pos_major = nn_elem::position_major_input(layer);
  const float* in = fdata(x);
  float* out = fdata(y);
  auto at = [&](i64 c, i64 p) { return pos_major ? in[p * pl.C + c] : in[c * pl.P + p]; };
  const bool incremental = IS_INCREMENTAL(layer) && layer->calls != 0;
  if (!incremental) {
    for (i64 c = 0; c < out_channels; ++c)
      for (i64 p = 0; p < pl.P; ++p) out[c * pl.P + p] = op(at, c, p);
    return true;
  }
  if (pl.W == 0) return false;
  const i64 w = static_cast<i64>((static_cast<u32>(layer->calls) - 1u) % static_cast<u64>(pl.W));
  for (i64 c = 0; c < out_channels; ++c)
    for (i64 h = 0; h < pl.H; ++h) {
      const i64 p = h * pl.W + w;
      out[c * pl.P + p] = op(at, c, p);
    }
  return true;
}

// HardTanh and Clip: the channel-major full pass covers every input element.
i32 clamp_forward(Layer_V2P1* layer, float lo, float hi) {
  if (!layer) return 1;
  Tensor_V2P1* x = layer->input;
  Tensor_V2P1* y = layer->output;
  if (!x || !y) return 1;
  const bool incremental = IS_INCREMENTAL(layer) && layer->calls != 0;
  if (!incremental && !nn_elem::position_major_input(layer)) {
    const i64 n = std::min(floats(x), floats(y));
    const float* in = fdata(x);
    float* out = fdata(y);
    for (i64 i = 0; i < n; ++i) out[i] = clamp_to(in[i], lo, hi);
  } else {
    const i64 channels = nn_elem::planes_of(x).C;
    auto f = [lo, hi](auto at, i64 c, i64 p) { return clamp_to(at(c, p), lo, hi); };
    if (!walk_positions(layer, channels, channels, f)) return 1;
  }
  nn_layer::count_call(layer);
  return 0;
}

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

u64 max_record_size(i64 n) { return static_cast<u64>((128 + 60 * n + 7) & ~i64{7}); }

}  // namespace

extern "C" {

void* relu_new_v2p1(void* buffer, u64* size, u32 flags) {
  return nn_layer::new_record(buffer, size, flags, LAYER_TYPE_RELU, 0, sizeof(Layer_V2P1));
}

void* maxout_new_v2p1(void* buffer, u64* size, u32 flags) {
  return nn_layer::new_record(buffer, size, flags, LAYER_TYPE_MAX_OUT, 0, sizeof(Layer_V2P1));
}

void* hardtanh_new_v2p1(void* buffer, u64* size, u32 flags, int min_val, int max_val) {
  auto* r = static_cast<HardTanh_V2P1*>(
      nn_layer::new_record(buffer, size, flags, LAYER_TYPE_HARD_TANH, 0, sizeof(HardTanh_V2P1)));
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

void* max_new_v2p1(void* buffer, u64* size, u32 flags, int num_inputs) {
  if (num_inputs < 0 || num_inputs > (1 << 24)) {
    nn_check(false, "num_inputs >= 0");
    return nullptr;
  }
  const i64 n = num_inputs;
  auto* p = static_cast<u8*>(nn_layer::new_record(buffer, size, flags, LAYER_TYPE_MAX, 0, max_record_size(n)));
  if (!p) return nullptr;
  const i32 count = static_cast<i32>(5 * n);
  std::memcpy(p + 112, &count, 4);                                 // strides list
  const i64 data_at = (112 + 8 + 20 * n + 7) & ~i64{7};
  std::memcpy(p + data_at, &count, 4);                             // data list
  return p;
}

Layer_V2P1* relu_load_v2p1(u8** cursor, LayerInfo_V2P1* info) {
  if (!nn_layer::record_fits(cursor, sizeof(Layer_V2P1))) return nullptr;
  Layer_V2P1* layer = layer_load_base_v2p1(cursor, nullptr, info, layer_init_with_same_output_type_v2p1,
                                           relu_forward_v2p1, nullptr);
  if (layer && layer->input && layer->output)
    nn_check(is_same_dimension_v2p1(layer->input, layer->output) != 0,
             "is_same_dimension_v2p1(layer->input, layer->output)");
  return layer;
}

Layer_V2P1* maxout_load_v2p1(u8** cursor, LayerInfo_V2P1* info) {
  if (!nn_layer::record_fits(cursor, sizeof(Layer_V2P1))) return nullptr;
  return layer_load_base_v2p1(cursor, nullptr, info, maxout_init_v2p1, maxout_forward_v2p1, nullptr);
}

Layer_V2P1* hardtanh_load_v2p1(u8** cursor, LayerInfo_V2P1* info) {
  if (!nn_layer::record_fits(cursor, sizeof(HardTanh_V2P1))) return nullptr;
  return layer_load_base_v2p1(cursor, nullptr, info, layer_init_with_same_output_type_v2p1, hardtanh_forward_v2p1,
                              nullptr);
}

Layer_V2P1* clip_load_v2p1(u8** cursor, LayerInfo_V2P1* info) {
  if (!nn_layer::record_fits(cursor, sizeof(Clip_V2P1))) return nullptr;
  return layer_load_base_v2p1(cursor, nullptr, info, layer_init_with_same_output_type_v2p1, clip_forward_v2p1,
                              nullptr);
}

Layer_V2P1* max_load_v2p1(u8** cursor, LayerInfo_V2P1* info) {
  if (!nn_layer::record_fits(cursor, sizeof(Max_V2P1) + 16)) return nullptr;
  u8* base = *cursor;
  const i64 size = reinterpret_cast<const Layer_V2P1*>(base)->size;
  // The two lists must lie inside the record; the forward writes into them.
  u8* p = base + 112;
  const u8* end = base + size;
  Int32List_V2P1* strides = nn_read_int32_list(&p, end);
  if (!strides) return nullptr;
  if (end - p < 8) return nullptr;
  auto* data = reinterpret_cast<MaxDataList_V2P1*>(p);
  if (data->count < 0 || static_cast<i64>(data->count) * 8 > end - p - 8) return nullptr;
  p += 8 + 8 * static_cast<i64>(data->count);
  nn_check(p == base + size, "p == ((int8_t*)layer) + layer->size");
  Layer_V2P1* layer = layer_load_base_v2p1(cursor, nullptr, info, layer_init_with_same_output_type_v2p1,
                                           max_forward_v2p1, nullptr);
  if (!layer) return nullptr;
  auto* max = reinterpret_cast<Max_V2P1*>(layer);
  max->strides = strides;
  max->data = data;
  const i32 inputs = layer->inputs ? layer->inputs->count : 0;
  nn_check(static_cast<i64>(inputs) * MAX_NDIM == max->data->count,
           "layer->inputs->count * MAX_NDIM == max->data->count");
  nn_check(static_cast<i64>(inputs) * MAX_NDIM == max->strides->count,
           "layer->inputs->count * MAX_NDIM == max->strides->count");
  return layer;
}

i32 maxout_init_v2p1(Layer_V2P1* layer) {
  if (!layer) return 0;
  Tensor_V2P1* x = layer->input;
  Tensor_V2P1* y = layer->output;
  if (x && y && (y->flags & TENSOR_FLAG_SCRATCH)) {
    i32 dims[MAX_NDIM] = {};
    const i32 n = x->ndim;
    if (n < 1 || n > MAX_NDIM) return 1;
    for (i32 d = 0; d < n; ++d) dims[d] = x->dims[d];
    if (n >= 4)
      dims[1] /= 2;
    else
      dims[0] /= 2;
    if (tensor_set_dimension_v2p1(y, n, dims, nullptr) != 0) return 1;
  }
  return layer_init_v2p1(layer);
}

i32 relu_forward_v2p1(Layer_V2P1* layer) {
  if (!layer) return 1;
  Tensor_V2P1* x = layer->input;
  Tensor_V2P1* y = layer->output;
  if (!x || !y) return 1;
  nn_check(x->num_elems == y->num_elems, "input->num_elems == output->num_elems");
  const i64 n = std::min(floats(x), floats(y));
  const float* in = fdata(x);
  float* out = fdata(y);
  // IEEE maximum with +0.0: negatives and -0.0 give +0.0, NaN stays NaN.
  for (i64 i = 0; i < n; ++i) out[i] = in[i] > 0.0f || in[i] != in[i] ? in[i] : 0.0f;
  nn_layer::count_call(layer);
  return 0;
}

i32 maxout_forward_v2p1(Layer_V2P1* layer) {
  if (!layer || !layer->input || !layer->output) return 1;
  Tensor_V2P1* x = layer->input;
  Tensor_V2P1* y = layer->output;
  const i64 out_channels = y->ndim >= 3 ? y->dims[y->ndim - 3] : 1;
  const i64 in_channels = nn_elem::planes_of(x).C;
  nn_check(x->elem_size == static_cast<i32>(sizeof(accu_type_v2p1)), "input->elem_size==sizeof(accu_type_v2p1)");
  nn_check(out_channels == in_channels / 2, "num_output_channels == num_input_channels / 2");
  if (out_channels < 0) return 1;
  auto f = [out_channels](auto at, i64 c, i64 p) {
    const float first = at(c, p);
    const float second = at(c + out_channels, p);
    return first > second ? first : second;
  };
  if (!walk_positions(layer, out_channels, 2 * out_channels, f)) return 1;
  nn_layer::count_call(layer);
  return 0;
}

i32 hardtanh_forward_v2p1(Layer_V2P1* layer) {
  if (!layer) return 1;
  const auto* r = reinterpret_cast<const HardTanh_V2P1*>(layer);
  return clamp_forward(layer, static_cast<float>(r->min_val), static_cast<float>(r->max_val));
}

i32 clip_forward_v2p1(Layer_V2P1* layer) {
  if (!layer) return 1;
  const auto* r = reinterpret_cast<const Clip_V2P1*>(layer);
  return clamp_forward(layer, r->min_val, r->max_val);
}

i32 max_forward_v2p1(Layer_V2P1* layer) {
  if (!layer) return 1;
  auto* max = reinterpret_cast<Max_V2P1*>(layer);
  Tensor_V2P1* y = layer->output;
  if (!y || !layer->inputs || !max->data || !max->strides) return 1;
  const i32 r = y->ndim;
  if (!nn_elem::exact_shape(y) || nn_is_binary(y) || y->elem_size != 4 || !y->data) return 1;
  // Inputs beyond what the working lists hold are not visited.
  const i64 n = std::min<i64>({layer->inputs->count, max->data->count / MAX_NDIM, max->strides->count / MAX_NDIM});
  if (n < 1) return 1;
  // Output extent and the broadcast steps of every input, checked against the input's memory.
  i64 y_end = 0;
  for (i32 d = 0; d < r; ++d) {
    if (y->dims[d] < 1) {  // nothing to write
      nn_layer::count_call(layer);
      return 0;
    }
    y_end += static_cast<i64>(y->dims[d] - 1) * y->strides[d];
  }
  if (y_end + 4 > nn_tensor_extent(y)) return 1;
  for (i64 k = 0; k < n; ++k) {
    const Tensor_V2P1* x = tensor_info_p_get_v2p1(layer->inputs, static_cast<i32>(k));
    if (!nn_elem::exact_shape(x) || nn_is_binary(x) || !x->data || x->elem_size != 4 || x->ndim > r) return 1;
    i64 x_end = 0;
    for (i32 d = 0; d < r; ++d) {
      const i32 xd = d - (r - x->ndim);
      i32 step = 0;
      if (xd >= 0 && x->dims[xd] != 1) {
        if (x->dims[xd] != y->dims[d] || x->strides[xd] < 0) return 1;
        step = x->strides[xd];
        x_end += static_cast<i64>(x->dims[xd] - 1) * step;
      }
      max->strides->values[k * MAX_NDIM + d] = step;
    }
    if (x_end + 4 > nn_tensor_extent(x)) return 1;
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
  return 0;
}

}  // extern "C"
