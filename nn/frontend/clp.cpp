// CLP layer: squares, bin powers, a filter-bank projection, logs and a second projection.
#include "nn/frontend/clp.h"

#include "nn/engine/layer_checks.h"
#include "nn/engine/nn_log.h"
#include "nn/frontend/tensor_rows.h"
#include "nn/kernels/vector_ops.h"

namespace {

using nn_fe::Rows;
using nn_layer::has_inputs;
using nn_layer::input_at;

// Runs a layer that turns its first input into log filter energies and projects them to the
// output. Loading registers the init and forward functions; init sizes a scratch output from W2
// and checks shapes, while forward repeats the checks with data present and then computes. Both go
// through clp_tensors, which gathers sizes, views and pointers into one struct. Forward keeps its
// intermediate results in separate regions of the fifth input, so that buffer is overwritten on
// every successful run.
constexpr i32 kClpInputs = 5;
constexpr i64 kClpMaxX = 514;
constexpr i64 kClpMaxFilters = 128;
constexpr i64 kClpMaxBins = 257;

// The sizes and views are filled on every successful check, but the pointers and bias only when
// running is true, so init must not read them.
struct ClpTensors {
  const float* x;
  i64 n;
  const float* w1;
  Rows v1;
  const float* w2;
  Rows v2;
  float bias;
  float* buffer;
  float* out;
};

// The five inputs and the output against the scratch layout they index: n <= 514, W1 at most
// 128 x 257, W2 at most 128 columns, a buffer of 1027 floats and room for W2's rows at the output.
bool clp_tensors(const Layer_V2P1* layer, bool running, ClpTensors* c) {
  if (!has_inputs(layer, kClpInputs) || !layer->output) return false;
  const Tensor_V2P1* x = input_at(layer, 0);
  const Tensor_V2P1* w1 = input_at(layer, 1);
  const Tensor_V2P1* w2 = input_at(layer, 2);
  const Tensor_V2P1* bias = input_at(layer, 3);
  const Tensor_V2P1* buffer = input_at(layer, 4);
  c->n = x->num_elems;
  if (!nn_check(c->n >= 0 && c->n <= kClpMaxX, "x->num_elems <= 514") || !nn_fe::holds_floats(x, c->n, running))
    return false;
  if (!nn_fe::rows_view(w1, 4, running, &c->v1) ||
      !nn_check(c->v1.rows <= kClpMaxFilters && c->v1.cols <= kClpMaxBins, "W1 rows <= 128 && W1 cols <= 257"))
    return false;
  if (!nn_fe::rows_view(w2, 4, running, &c->v2) || !nn_check(c->v2.cols <= kClpMaxFilters, "W2 cols <= 128"))
    return false;
  if (!nn_fe::holds_floats(bias, 1, running)) return false;
  // Widened to 64 bits before multiplying, so large element counts cannot overflow the product.
  const i64 buffer_bytes = static_cast<i64>(buffer->elem_size) * buffer->num_elems;
  if (!nn_check(buffer_bytes >= static_cast<i64>(sizeof(accu_type_v2p1)) * CLP_BUFFER_FLOATS,
                "buffer->elem_size*buffer->num_elems >= (sizeof(accu_type_v2p1)*(log1+128-p))") ||
      !nn_fe::holds_floats(buffer, CLP_BUFFER_FLOATS, running))
    return false;
  if (!nn_fe::holds_floats(layer->output, c->v2.rows, running)) return false;
  if (running) {
    c->x = static_cast<const float*>(x->data);
    c->w1 = static_cast<const float*>(w1->data);
    c->w2 = static_cast<const float*>(w2->data);
    c->bias = *static_cast<const float*>(bias->data);
    c->buffer = static_cast<float*>(buffer->data);
    c->out = static_cast<float*>(layer->output->data);
  }
  return true;
}

// out[r] = sum over c of in[c] * W[r][c], in column order.
void project(const float* in, const float* w, const Rows& v, float* out) {
  // Steps count floats, not bytes, since they offset a float pointer. A row without columns writes
  // 0.
  for (i64 r = 0; r < v.rows; ++r) {
    const float* row = w + r * v.row_step;
    float s = 0.0f;
    for (i64 c = 0; c < v.cols; ++c) s += in[c] * row[c * v.col_step];
    out[r] = s;
  }
}

}  // namespace

extern "C" {

void* clp_new_v2p1(void* buffer, u64* size, u32 flags) {
  return nn_layer::new_record(buffer, size, flags, LAYER_TYPE_CLP, 0, sizeof(Clp_V2P1));
}

Layer_V2P1* clp_load_v2p1(u8** cursor, LayerInfo_V2P1* info) {
  if (!nn_layer::record_fits(cursor, sizeof(Clp_V2P1))) return nullptr;
  return layer_load_base_v2p1(cursor, nullptr, info, clp_init_v2p1, clp_forward_v2p1, nullptr);
}

i32 clp_init_v2p1(Layer_V2P1* layer) {
  if (!layer) return LAYER_FAILED;
  Tensor_V2P1* out = layer->output;
  // Only a scratch output is reshaped, and this must come before clp_tensors, which checks that
  // the output has room for W2's rows.
  if (out && (out->flags & TENSOR_FLAG_SCRATCH)) {
    const Tensor_V2P1* w2 = input_at(layer, 2);
    if (!layer->inputs || layer->inputs->count < 3 || !w2 || w2->ndim < 1 || w2->ndim > MAX_NDIM) return LAYER_FAILED;
    // A one-dimensional W2 counts as a single row.
    const i64 rows = w2->ndim >= 2 ? w2->dims[w2->ndim - 2] : 1;
    const i64 es = out->elem_size;
    if (rows < 0 || es < 0 || es * rows > INT32_MAX) return LAYER_FAILED;
    const i32 dims[3] = {1, 1, static_cast<i32>(rows)};
    // Packed byte strides: 40 rows of 4-byte elements give dims {1,1,40} and strides {160,160,4}.
    const i32 strides[3] = {static_cast<i32>(es * rows), static_cast<i32>(es * rows), static_cast<i32>(es)};
    if (tensor_set_dimension_v2p1(out, 3, dims, strides) != 0) return LAYER_FAILED;
  }
  ClpTensors c;
  // The result is held back so that layer_init_v2p1 runs even when the check fails.
  const bool ok = clp_tensors(layer, false, &c);
  layer_init_v2p1(layer);
  return ok ? LAYER_DONE : LAYER_FAILED;
}

i32 clp_forward_v2p1(Layer_V2P1* layer) {
  if (!layer || !has_inputs(layer, kClpInputs)) return LAYER_FAILED;
  ClpTensors c;
  if (!clp_tensors(layer, true, &c)) return LAYER_FAILED;
  float* s = c.buffer + CLP_SQUARES;
  float* p = c.buffer + CLP_POWER;
  float* f = c.buffer + CLP_FILTERS;
  float* g = c.buffer + CLP_LOGS;
  vector_square_f_v2p1(s, c.x, static_cast<i32>(c.n));
  // Value i pairs with value i + half, so x = {3,0,4,1} has squares {9,0,16,1} and powers {25,1}.
  // At the limit of 514 inputs this gives 257 powers, the widest W1 allowed.
  const i64 half = c.n / 2;
  vector_add_vector_f_v2p1(p, s, s + half, static_cast<i32>(half));
  project(p, c.w1, c.v1, f);
  // The bias must go in before the logarithm, where it offsets the filter sums themselves.
  vector_add_scalar_inplace_f_v2p1(f, static_cast<i32>(c.v1.rows), c.bias);
  vector_log_f_v2p1(g, f, static_cast<i32>(c.v1.rows));
  project(g, c.w2, c.v2, c.out);
  // Reached only after the output is written, so refused runs are not counted.
  nn_layer::count_call(layer);
  return LAYER_DONE;
}

}  // extern "C"
