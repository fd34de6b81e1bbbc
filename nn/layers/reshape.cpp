// Reshape layer.
#include "nn/layers/reshape.h"

#include <cstring>

#include "nn/engine/layer_checks.h"
#include "nn/engine/nn_log.h"
#include "nn/layers/two_input.h"

namespace {

using nn_layer::covers;
using nn_layer::dims_product;

Reshape_V2P1* as_reshape(Layer_V2P1* layer) { return reinterpret_cast<Reshape_V2P1*>(layer); }

// Bytes read per shape value: 8 for int64 values (their low 32 bits count), else 4.
i64 shape_value_bytes(const Tensor_V2P1* s) { return s->elem_size == 8 ? 8 : 4; }

bool shape_fits(const Tensor_V2P1* s, bool running) {
  if (!nn_check(s != nullptr, "shape")) return false;
  if (!nn_check(s->num_elems <= MAX_NDIM, "shape->num_elems<=MAX_NDIM")) return false;
  return nn_check(s->num_elems >= 1 && covers(s, s->num_elems * shape_value_bytes(s), running),
                  "shape holds 1 to 5 values");
}

// The new dims from the shape values; the last negative value takes what the others leave.
bool new_dims(const Tensor_V2P1* s, const Tensor_V2P1* a, i32* dims) {
  const i32 n = s->num_elems;
  const u8* p = static_cast<const u8*>(s->data);
  i64 product = 1;
  i32 negative = -1;
  for (i32 i = 0; i < n; ++i) {
    if (s->elem_size == 8) {
      i64 v;
      std::memcpy(&v, p + 8 * i, 8);
      dims[i] = static_cast<i32>(v);
    } else {
      std::memcpy(&dims[i], p + 4 * i, 4);
    }
    if (dims[i] < 0) negative = i;
    if (__builtin_mul_overflow(product, i64{dims[i]}, &product)) return false;
  }
  if (negative >= 0) dims[negative] = product == 0 ? 0 : static_cast<i32>(-i64{a->num_elems} / product);
  for (i32 i = 0; i < n; ++i)
    if (dims[i] < 0) return false;
  return true;
}

// Bytes a Reshape output may describe: the input's when shared, else its own memory as its shape
// describes it now; before planning (not `running`) an output without memory is not bounded yet.
i64 reshape_capacity(const Tensor_V2P1* a, const Tensor_V2P1* c, bool running) {
  if (c->flags & TENSOR_FLAG_IN_PLACE) return nn_layer::extent(a);
  if (c->data) return nn_layer::extent(c);
  return running ? -1 : INT64_MAX;
}

// A scratch output takes the shape values as its dims, row-major, when they can be read.
bool reshape_output(Layer_V2P1* layer, i64 capacity, bool running) {
  const Tensor_V2P1* a = layer->input;
  Tensor_V2P1* c = layer->output;
  const Tensor_V2P1* s = as_reshape(layer)->shape;
  if (!(c->flags & TENSOR_FLAG_SCRATCH)) return true;
  if (!shape_fits(s, running)) return false;
  if (!s->data) return true;  // computed at run time: the forward shapes the output
  if (running && s->elem_size != 8) nn_note(s->elem_size == 4, "shape->elem_size==4");
  i32 dims[MAX_NDIM];
  i64 bytes = 0;
  if (!nn_check(new_dims(s, a, dims) && c->elem_size > 0 && dims_product(dims, 0, s->num_elems, &bytes) &&
                    !__builtin_mul_overflow(bytes, i64{c->elem_size}, &bytes) && bytes <= capacity,
                "the new shape fits the output's memory"))
    return false;
  return tensor_set_dimension_v2p1(c, s->num_elems, dims, nullptr) == 0;
}

}  // namespace

extern "C" {

void* reshape_new_v2p1(void* buffer, u64* size, u32 flags) {
  return nn_layer::new_record(buffer, size, flags, LAYER_TYPE_RESHAPE, 0, sizeof(Reshape_V2P1));
}

// Reshape keeps its second input where every two-input record does.
Layer_V2P1* reshape_load_v2p1(u8** cursor, LayerInfo_V2P1* info) {
  Layer_V2P1* layer = binary_load_v2p1(cursor, info, reshape_init_v2p1, reshape_forward_v2p1);
  // A scratch input is shared: the output gets no memory of its own.
  if (layer && layer->input && layer->output && (layer->input->flags & TENSOR_FLAG_SCRATCH))
    layer->output->flags |= TENSOR_FLAG_IN_PLACE;
  return layer;
}

// Unlike the plain layer init, a scratch output already takes its new shape here when the shape
// values are image data, so that the layers after it check and plan against the shape they will
// see; values computed at run time shape it at the forward.
i32 reshape_init_v2p1(Layer_V2P1* layer) {
  layer_init_v2p1(layer);
  if (!nn_check(layer->input && layer->output, "layer->input && layer->output")) return LAYER_FAILED;
  return reshape_output(layer, reshape_capacity(layer->input, layer->output, false), false) ? LAYER_DONE : LAYER_FAILED;
}

i32 reshape_forward_v2p1(Layer_V2P1* layer) {
  Tensor_V2P1 *a = layer->input, *c = layer->output;
  if (!nn_check(a && c, "layer->input && layer->output")) return LAYER_FAILED;
  const i64 a_bytes = i64{a->num_elems} * a->elem_size;
  if (!nn_check(a_bytes >= 0 && covers(a, a_bytes, true), "input holds its elements")) return LAYER_FAILED;
  const bool shared = (c->flags & TENSOR_FLAG_IN_PLACE) != 0;
  const i64 capacity = reshape_capacity(a, c, true);
  if (!nn_check(shared || c->data == a->data || a_bytes <= capacity, "the copy fits the output's memory") ||
      !reshape_output(layer, capacity, true))
    return LAYER_FAILED;
  if (shared) c->data = a->data;
  if (c->data != a->data) std::memmove(c->data, a->data, static_cast<size_t>(a_bytes));
  nn_layer::count_call(layer);
  return LAYER_DONE;
}

}  // extern "C"
