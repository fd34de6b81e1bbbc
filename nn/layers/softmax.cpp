// Softmax and LogSoftmax over rows from a given axis to the last.
#include "nn/layers/softmax.h"

#include <cmath>
#include <cstring>

#include "nn/engine/layer_checks.h"
#include "nn/engine/nn_log.h"
#include "nn/layers/elementwise_util.h"

namespace {

// One row: m = max, y = e^(x - m), s = sum in order; then y / s, or x - (m + ln s). `out` may
// be `in`: LogSoftmax forms its sum without storing the exponentials, since it reads x again.
void normalise_row(float* out, const float* in, i64 n, bool log) {
  // An empty row is left untouched, and in[0] below needs at least one element.
  if (n < 1) return;
  float m = in[0];
  for (i64 j = 1; j < n; ++j)
    if (in[j] > m) m = in[j];
  // Subtracting the maximum keeps exponents at or below 0, so no term overflows, and the maximum
  // itself adds 1, so s cannot be zero. For 1, 2, 3: m is 3, the terms are 0.135, 0.368 and 1, s
  // is 1.503, and the row becomes 0.090, 0.245, 0.665.
  float s = 0.0f;
  if (log) {
    for (i64 j = 0; j < n; ++j) s += std::exp(in[j] - m);
    // For the same row shift is 3 + ln 1.503 = 3.408, which gives -2.408, -1.408, -0.408.
    const float shift = m + std::log(s);
    for (i64 j = 0; j < n; ++j) out[j] = in[j] - shift;
  } else {
    for (i64 j = 0; j < n; ++j) {
      out[j] = std::exp(in[j] - m);
      s += out[j];
    }
    for (i64 j = 0; j < n; ++j) out[j] = out[j] / s;
  }
}

// Shared by both loaders, which differ in the callbacks they install and the text they log.
Layer_V2P1* load(u8** cursor, LayerInfo_V2P1* info, LayerFunc_V2P1 init, LayerFunc_V2P1 forward, const char* axis_text) {
  if (!nn_layer::record_fits(cursor, sizeof(Softmax_V2P1))) return nullptr;
  const auto* rec = reinterpret_cast<const Softmax_V2P1*>(*cursor);
  nn_note(rec->layer.size == static_cast<i32>(sizeof(Softmax_V2P1)), "p == ((int8_t*)layer) + layer->size");
  Layer_V2P1* layer = layer_load_base_v2p1(cursor, nullptr, info, init, forward, nullptr);
  if (!layer) return nullptr;
  const auto* sm = reinterpret_cast<const Softmax_V2P1*>(layer);
  // A bad axis is only logged here; softmax_forward_base_v2p1 tests the same range again before it
  // uses the axis.
  if (layer->input) nn_note(sm->axis >= 0 && sm->axis <= layer->input->ndim, axis_text);
  return layer;
}

i32 init(Layer_V2P1* layer) {
  if (!layer) return LAYER_DONE;
  const auto* sm = reinterpret_cast<const Softmax_V2P1*>(layer);
  Tensor_V2P1* x = layer->input;
  Tensor_V2P1* y = layer->output;
  // Only a scratch output is given a shape here; any other keeps the dims it came with.
  if (x && y && (y->flags & TENSOR_FLAG_SCRATCH)) {
    if (x->ndim < 1 || x->ndim > MAX_NDIM) return LAYER_FAILED;
    i32 dims[MAX_NDIM] = {};
    for (i32 d = 0; d < x->ndim; ++d) dims[d] = x->dims[d];
    // With output_rows 8 an input of [1, 10] gets an output of [8, 10], which successive calls
    // fill row by row. The value 1 keeps the input's own dims[0].
    if (sm->output_rows != 1) dims[0] = sm->output_rows;
    if (dims[0] < 0 || tensor_set_dimension_v2p1(y, x->ndim, dims, nullptr) != 0) return LAYER_FAILED;
  }
  return layer_init_v2p1(layer);
}

i32 forward(Layer_V2P1* layer, i32 log) {
  if (!layer || !layer->input || !layer->output) return LAYER_FAILED;
  const auto* sm = reinterpret_cast<const Softmax_V2P1*>(layer);
  // The base function returns nothing, so the result of forward tells only that both tensors were
  // present.
  softmax_forward_base_v2p1(layer->output, layer->input, sm->axis, sm->output_rows, log);
  nn_layer::count_call(layer);
  return LAYER_DONE;
}

}  // namespace

extern "C" {

void* softmax_new_v2p1(void* buffer, u64* size, u32 flags, i32 axis, i32 output_rows) {
  auto* r = static_cast<Softmax_V2P1*>(
      nn_layer::new_record(buffer, size, flags, LAYER_TYPE_SOFTMAX, 0, sizeof(Softmax_V2P1)));
  // The record can come back null, so the fields are written only when there is one.
  if (r) {
    r->axis = axis;
    r->output_rows = output_rows;
  }
  return r;
}

void* logsoftmax_new_v2p1(void* buffer, u64* size, u32 flags, i32 axis, i32 output_rows) {
  auto* r = static_cast<Softmax_V2P1*>(
      nn_layer::new_record(buffer, size, flags, LAYER_TYPE_LOG_SOFTMAX, 0, sizeof(Softmax_V2P1)));
  if (r) {
    r->axis = axis;
    r->output_rows = output_rows;
  }
  return r;
}

Layer_V2P1* softmax_load_v2p1(u8** cursor, LayerInfo_V2P1* info) {
  return load(cursor, info, softmax_init_v2p1, softmax_forward_v2p1,
              "softmax->axis >= 0 && softmax->axis <= layer->input->ndim");
}

Layer_V2P1* logsoftmax_load_v2p1(u8** cursor, LayerInfo_V2P1* info) {
  return load(cursor, info, logsoftmax_init_v2p1, logsoftmax_forward_v2p1,
              "logsoftmax->axis >= 0 && logsoftmax->axis <= layer->input->ndim");
}

i32 softmax_init_v2p1(Layer_V2P1* layer) { return init(layer); }
i32 logsoftmax_init_v2p1(Layer_V2P1* layer) { return init(layer); }
i32 softmax_forward_v2p1(Layer_V2P1* layer) { return forward(layer, 0); }
i32 logsoftmax_forward_v2p1(Layer_V2P1* layer) { return forward(layer, 1); }

// The input is rescaled in place when its dequant_mult is not 1 (or its scale differs from the
// output's): an input that is not rewritten between calls is multiplied again at every call.
// Rows that would run past the output's memory are not written; the new-row count still grows.
void softmax_forward_base_v2p1(Tensor_V2P1* output, Tensor_V2P1* input, i32 axis, i32 output_rows, i32 log) {
  if (!output || !input || nn_is_binary(output) || nn_is_binary(input)) return;
  const i64 n_in = nn_elem::floats(input);
  if (input->dequant_mult != 1 || input->step_size_q != output->step_size_q) {
    const float m = static_cast<float>(input->dequant_mult);
    float* x = nn_elem::fdata(input);
    for (i64 i = 0; i < n_in; ++i) x[i] = x[i] * m;
  }
  if (axis < 0 || axis > input->ndim || !nn_elem::exact_shape(input)) return;
  i64 rows = 1, len = 1;
  // Axes before axis multiply into the row count and the rest into the row length: dims [2, 3, 4]
  // with axis 2 give 6 rows of 4.
  if (!nn_layer::dims_product(input->dims, 0, axis, &rows) ||
      !nn_layer::dims_product(input->dims, axis, input->ndim, &len))
    return;
  const i64 p = output->new_rows;
  // Byte offset of the write row. With output_rows 8 and a stride of 40 bytes, new_rows 3 starts
  // at byte 120; a count outside 0..7 starts again at 0.
  const i64 first = p < output_rows && p >= 0 ? p * static_cast<i64>(input->strides[0]) : 0;
  // An output whose elements are not 4 bytes wide counts as zero bytes, so no row fits.
  const i64 out_bytes = output->data && output->elem_size == 4 ? nn_tensor_extent(output) : 0;
  // len must be positive because it divides below, and the offset must be a multiple of 4 because
  // rows are written as floats.
  if (len > 0 && first >= 0 && first % 4 == 0 && input->elem_size == 4 && output->data && input->data &&
      IS_ALIGNED(output->data, 4)) {
    const i64 row_bytes = len * 4;
    // Whole rows only: 320 bytes with first at 120 and rows of 40 bytes leave space for 5.
    const i64 fit_out = out_bytes > first ? (out_bytes - first) / row_bytes : 0;
    const i64 fit_in = n_in / len;
    const i64 todo = std::min({rows, fit_out, fit_in});
    const float* x = nn_elem::fdata(input);
    u8* y = static_cast<u8*>(output->data) + first;
    for (i64 r = 0; r < todo; ++r)
      normalise_row(reinterpret_cast<float*>(y + r * row_bytes), x + r * len, len, log != 0);
  }
  // Added as unsigned so that a long-running count wraps instead of overflowing a signed integer.
  output->new_rows = static_cast<i32>(static_cast<u32>(output->new_rows) + static_cast<u32>(input->dims[0]));
}

void softmax_v2p1(float* out, const float* in, i32, i32, i32 n) {
  if (out && in) normalise_row(out, in, n, false);
}

void logsoftmax_v2p1(float* out, const float* in, i32, i32, i32 n) {
  if (out && in) normalise_row(out, in, n, true);
}

}  // extern "C"
