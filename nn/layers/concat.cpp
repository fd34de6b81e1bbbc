#include "nn/layers/concat.h"

#include <cstring>

#include "nn/engine/layer_checks.h"
#include "nn/engine/nn_log.h"
#include "nn/kernels/gemm.h"
#include "nn/layers/arithmetic.h"

namespace {

using nn_layer::add_span;
using nn_layer::covers;
using nn_layer::dims_product;
using nn_layer::float_covers;

// count * 4 bytes, false on overflow.
bool float_bytes(i64 a, i64 b, i64* out) { return !__builtin_mul_overflow(a, b, out) && !__builtin_mul_overflow(*out, i64{4}, out); }

// ---- Reshape ----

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
  if (running && s->elem_size != 8) nn_check(s->elem_size == 4, "shape->elem_size==4");
  i32 dims[MAX_NDIM];
  i64 bytes = 0;
  if (!nn_check(new_dims(s, a, dims) && c->elem_size > 0 && dims_product(dims, 0, s->num_elems, &bytes) &&
                    !__builtin_mul_overflow(bytes, i64{c->elem_size}, &bytes) && bytes <= capacity,
                "the new shape fits the output's memory"))
    return false;
  return tensor_set_dimension_v2p1(c, s->num_elems, dims, nullptr) == 0;
}

// ---- MatMul ----

MatMul_V2P1* as_matmul(Layer_V2P1* layer) { return reinterpret_cast<MatMul_V2P1*>(layer); }

struct MatMulPlan {
  i64 M, K, N;
  i64 outer, channels;       // batches (broadcasting forward)
  i64 a_outer, a_ch, b_outer, b_ch, c_step;
  const Tensor_V2P1* bias;
};

// Batch steps of an operand: 0 where its dimension (or all its leading dimensions together) is 1.
bool batch_steps(const Tensor_V2P1* x, const MatMulPlan& p, i64* outer_step, i64* ch_step) {
  const i32 nd = x->ndim;
  const i64 ch = nd >= 3 ? x->dims[nd - 3] : 1;
  i64 outer;
  if (!dims_product(x->dims, 0, nd - 3 > 0 ? nd - 3 : 0, &outer)) return false;
  *ch_step = nd >= 3 && ch != 1 ? x->strides[nd - 3] : 0;
  *outer_step = nd >= 4 && outer != 1 ? x->strides[nd - 4] : 0;
  return (ch == 1 || ch == p.channels) && (outer == 1 || outer == p.outer);
}

bool matmul_fits(Layer_V2P1* layer, MatMulPlan* p, bool running) {
  const Tensor_V2P1 *A = layer->input, *B = as_matmul(layer)->input, *C = layer->output;
  if (!nn_check(A && B && C && float_covers(A, 0, running) && float_covers(B, 0, running) &&
                    covers(C, 0, running),
                "A, B and C are float tensors"))
    return false;
  if (!nn_check(C->elem_size == 4 && float_covers(C, 0, running), "C->elem_size == 4")) return false;
  p->M = A->ndim >= 2 ? A->dims[A->ndim - 2] : 1;
  p->K = A->dims[A->ndim - 1];
  p->N = B->dims[B->ndim - 1];
  const bool batched = layer->forward == matmul_broadcasting_forward_v2p1;
  p->outer = p->channels = 1;
  p->a_outer = p->a_ch = p->b_outer = p->b_ch = p->c_step = 0;
  if (batched) {
    const i32 nd = C->ndim;
    if (!dims_product(C->dims, 0, nd - 3 > 0 ? nd - 3 : 0, &p->outer)) return false;
    p->channels = nd >= 3 ? C->dims[nd - 3] : 1;
    p->c_step = nd >= 3 ? C->strides[nd - 3] : 0;
    if (!nn_check(batch_steps(A, *p, &p->a_outer, &p->a_ch) && batch_steps(B, *p, &p->b_outer, &p->b_ch),
                  "A and B broadcast into C's batches"))
      return false;
  }
  i64 a_span, b_span, c_span;
  const bool sized = float_bytes(p->M, p->K, &a_span) && float_bytes(p->K, p->N, &b_span) &&
                     float_bytes(p->M, p->N, &c_span);
  if (!nn_check(sized && add_span(&a_span, p->outer - 1, p->a_outer) && add_span(&a_span, p->channels - 1, p->a_ch) &&
                    float_covers(A, a_span, running),
                "A holds M x K") ||
      !nn_check(add_span(&b_span, p->outer - 1, p->b_outer) && add_span(&b_span, p->channels - 1, p->b_ch) &&
                    float_covers(B, b_span, running),
                "B holds K x N") ||
      !nn_check(p->outer * p->channels == 0 ||
                    (add_span(&c_span, p->outer * p->channels - 1, p->c_step) && float_covers(C, c_span, running)),
                "C holds M x N"))
    return false;
  p->bias = layer->inputs && layer->inputs->count >= 3 ? tensor_info_p_get_v2p1(layer->inputs, 2) : nullptr;
  if (p->bias) {
    const i64 n = p->bias->num_elems;
    if (!nn_check(n >= 0 && n <= C->num_elems && float_covers(p->bias, n * 4, running) &&
                      float_covers(C, n * 4, running),
                  "bias->num_elems <= c->num_elems"))
      return false;
  }
  return true;
}

void add_bias(const MatMulPlan& p, Tensor_V2P1* C) {
  if (!p.bias) return;
  nn_check(p.bias->num_elems == C->num_elems, "bias->num_elems == c->num_elems");
  float* c = static_cast<float*>(C->data);
  const float* b = static_cast<const float*>(p.bias->data);
  for (i32 i = 0; i < p.bias->num_elems; ++i) c[i] = c[i] + b[i];
}

// ---- Concat ----

Concat_V2P1* as_concat(Layer_V2P1* layer) { return reinterpret_cast<Concat_V2P1*>(layer); }

constexpr i64 kConcatFixed = 136;  // header, axis, list pointers and both list counts

u64 concat_size(i64 n) { return static_cast<u64>(kConcatFixed + 60 * n + 7) & ~u64{7}; }

// Working slots of the data list: 8 bytes each, not always 8-aligned.
u8* slot_get(const Int32List_V2P1* list, i64 k) {
  u8* p;
  std::memcpy(&p, reinterpret_cast<const u8*>(list) + 8 + 8 * k, sizeof p);
  return p;
}
void slot_set(Int32List_V2P1* list, i64 k, const void* p) {
  std::memcpy(reinterpret_cast<u8*>(list) + 8 + 8 * k, &p, sizeof p);
}

i32 input_count(const Layer_V2P1* layer) { return layer->inputs ? layer->inputs->count : 0; }

bool concat_fits(Layer_V2P1* layer, bool running) {
  const Concat_V2P1* cc = as_concat(layer);
  const Tensor_V2P1* c = layer->output;
  const i32 n = input_count(layer);
  if (!nn_check(c && covers(c, 0, running) && n >= 1 && cc->data && cc->strides && cc->data->count == 5 * n &&
                    cc->strides->count == 5 * n,
                "output and inputs"))
    return false;
  const i32 axis = cc->axis, rank = c->ndim;
  if (!nn_check(axis >= 0 && axis < rank, "0 <= concat->axis && concat->axis < c->ndim")) return false;
  i64 sum = 0, c_span = 0;
  bool empty = false;
  for (i32 d = 0; d < axis; ++d) empty |= c->dims[d] == 0;
  for (i32 i = 0; i < n; ++i) {
    const Tensor_V2P1* x = tensor_info_p_get_v2p1(layer->inputs, i);
    if (!nn_check(x && covers(x, 0, running) && x->ndim == rank && x->elem_size == c->elem_size,
                  "every input has the output's rank and element size"))
      return false;
    for (i32 d = 0; d < rank; ++d)
      if (!nn_check(d == axis || x->dims[d] == c->dims[d], "inputs agree off the axis")) return false;
    sum += x->dims[axis];
    i64 block = 0, span = 0;
    if (!add_span(&block, x->dims[axis], x->strides[axis]) || !add_span(&c_span, 1, block)) return false;
    span = block;
    for (i32 d = 0; d < axis && !empty; ++d)
      if (!add_span(&span, x->dims[d] - 1, x->strides[d])) return false;
    if (!nn_check(empty || covers(x, span, running), "every input holds its blocks")) return false;
  }
  if (!nn_check(sum == c->dims[axis], "the inputs' axis dims sum to the output's")) return false;
  for (i32 d = 0; d < axis && !empty; ++d)
    if (!add_span(&c_span, c->dims[d] - 1, c->strides[d])) return false;
  return nn_check(empty || covers(c, c_span, running), "output holds the joined blocks");
}

}  // namespace

extern "C" {

// ---- builders ----

void* reshape_new_v2p1(void* buffer, u64* size, u32 flags) {
  return nn_layer::new_record(buffer, size, flags, LAYER_TYPE_RESHAPE, 0, sizeof(Reshape_V2P1));
}

void* matmul_new_v2p1(void* buffer, u64* size, u32 flags) {
  return nn_layer::new_record(buffer, size, flags, LAYER_TYPE_MATMUL, 0, sizeof(MatMul_V2P1));
}

void* concat_new_v2p1(void* buffer, u64* size, u32 flags, i32 axis, i32 n_inputs) {
  if (!nn_check(n_inputs >= 0, "n_inputs >= 0")) return nullptr;
  u8* p = static_cast<u8*>(nn_layer::new_record(buffer, size, flags, LAYER_TYPE_CONCAT, 0, concat_size(n_inputs)));
  if (!p) return nullptr;
  Concat_V2P1* cc = reinterpret_cast<Concat_V2P1*>(p);
  cc->axis = axis;
  const i32 count = 5 * n_inputs;
  std::memcpy(p + 120, &count, 4);
  std::memcpy(p + 128 + 20 * i64{n_inputs}, &count, 4);
  return p;
}

// ---- loaders ----

// Reshape and MatMul keep their second input where every two-input record does.
Layer_V2P1* reshape_load_v2p1(u8** cursor, LayerInfo_V2P1* info) {
  Layer_V2P1* layer = binary_load_v2p1(cursor, info, reshape_init_v2p1, reshape_forward_v2p1);
  // A scratch input is shared: the output gets no memory of its own.
  if (layer && layer->input && layer->output && (layer->input->flags & TENSOR_FLAG_SCRATCH))
    layer->output->flags |= TENSOR_FLAG_IN_PLACE;
  return layer;
}

Layer_V2P1* matmul_load_v2p1(u8** cursor, LayerInfo_V2P1* info) {
  Layer_V2P1* layer = binary_load_v2p1(cursor, info, matmul_init_v2p1, matmul_forward_v2p1);
  const Tensor_V2P1* a = layer ? layer->input : nullptr;
  if (a && a->ndim >= 3 && a->ndim <= MAX_NDIM && a->dims[a->ndim - 3] >= 2)
    layer->forward = matmul_broadcasting_forward_v2p1;
  return layer;
}

Layer_V2P1* concat_load_v2p1(u8** cursor, LayerInfo_V2P1* info) {
  if (!nn_layer::record_fits(cursor, kConcatFixed)) return nullptr;
  u8* base = *cursor;
  const i64 size = reinterpret_cast<const Layer_V2P1*>(base)->size;
  // The strides list at +120, the data list right after its values; both inside the record.
  i32 scount, dcount;
  std::memcpy(&scount, base + 120, 4);
  if (!nn_check(scount >= 0 && 128 + 4 * i64{scount} + 8 <= size, "concat lists inside the record")) return nullptr;
  u8* data_list = base + 128 + 4 * i64{scount};
  std::memcpy(&dcount, data_list, 4);
  if (!nn_check(dcount >= 0 && (data_list - base) + 8 + 8 * i64{dcount} <= size, "concat lists inside the record"))
    return nullptr;
  const i64 end = ((data_list - base) + 8 + 8 * i64{dcount} + 7) & ~i64{7};
  nn_check(end == size, "p == ((int8_t*)layer) + layer->size");
  const i64 n = info && info->inputs ? info->inputs->count : 0;
  if (!nn_check(n * MAX_NDIM == dcount, "layer->inputs->count * MAX_NDIM == concat->data->count") ||
      !nn_check(n * MAX_NDIM == scount, "layer->inputs->count * MAX_NDIM == concat->strides->count"))
    return nullptr;
  Layer_V2P1* layer = layer_load_base_v2p1(cursor, nullptr, info, concat_init_v2p1, concat_forward_v2p1, nullptr);
  if (!layer) return nullptr;
  Concat_V2P1* cc = as_concat(layer);
  cc->strides = reinterpret_cast<Int32List_V2P1*>(base + 120);
  cc->data = reinterpret_cast<Int32List_V2P1*>(data_list);
  return layer;
}

// ---- inits ----

// Unlike the plain layer init, a scratch output already takes its new shape here when the shape
// values are image data, so that the layers after it check and plan against the shape they will
// see; values computed at run time shape it at the forward.
i32 reshape_init_v2p1(Layer_V2P1* layer) {
  layer_init_v2p1(layer);
  if (!nn_check(layer->input && layer->output, "layer->input && layer->output")) return 1;
  return reshape_output(layer, reshape_capacity(layer->input, layer->output, false), false) ? 0 : 1;
}

// A scratch output gets A's rank and leading dims, M rows (A's second-to-last dim) and B's last
// dim as its columns. M, K and N are read from the dims as they stand, whatever the flags.
i32 matmul_init_v2p1(Layer_V2P1* layer) {
  layer_init_v2p1(layer);
  Tensor_V2P1 *A = layer->input, *B = as_matmul(layer)->input, *C = layer->output;
  if (C && (C->flags & TENSOR_FLAG_SCRATCH)) {
    if (!nn_check(A && B && A->ndim >= 1 && A->ndim <= MAX_NDIM && B->ndim >= 1 && B->ndim <= MAX_NDIM,
                  "A and B shape the output"))
      return 1;
    i32 dims[MAX_NDIM];
    for (i32 d = 0; d < A->ndim; ++d) dims[d] = A->dims[d];
    dims[A->ndim - 1] = B->dims[B->ndim - 1];
    if (tensor_set_dimension_v2p1(C, A->ndim, dims, nullptr) != 0) return 1;
  }
  MatMulPlan p;
  return matmul_fits(layer, &p, false) ? 0 : 1;
}

i32 concat_init_v2p1(Layer_V2P1* layer) {
  layer_init_v2p1(layer);
  Tensor_V2P1* c = layer->output;
  const i32 n = input_count(layer), axis = as_concat(layer)->axis;
  if (c && (c->flags & TENSOR_FLAG_SCRATCH)) {
    const Tensor_V2P1* first = n >= 1 ? tensor_info_p_get_v2p1(layer->inputs, 0) : nullptr;
    if (!nn_check(first && first->ndim >= 1 && first->ndim <= MAX_NDIM && axis >= 0 && axis < first->ndim,
                  "0 <= concat->axis && concat->axis < input->ndim"))
      return 1;
    i32 dims[MAX_NDIM];
    for (i32 d = 0; d < first->ndim; ++d) dims[d] = first->dims[d];
    i64 sum = 0;
    for (i32 i = 0; i < n; ++i) {
      const Tensor_V2P1* x = tensor_info_p_get_v2p1(layer->inputs, i);
      if (!nn_check(x && x->ndim == first->ndim, "every input has the output's rank")) return 1;
      sum += x->dims[axis];
    }
    if (!nn_check(sum >= 0 && sum <= INT32_MAX, "the inputs' axis dims sum to the output's")) return 1;
    dims[axis] = static_cast<i32>(sum);
    if (tensor_set_dimension_v2p1(c, first->ndim, dims, nullptr) != 0) return 1;
  }
  return concat_fits(layer, false) ? 0 : 1;
}

// ---- forwards ----

i32 reshape_forward_v2p1(Layer_V2P1* layer) {
  Tensor_V2P1 *a = layer->input, *c = layer->output;
  if (!nn_check(a && c, "layer->input && layer->output")) return 1;
  const i64 a_bytes = i64{a->num_elems} * a->elem_size;
  if (!nn_check(a_bytes >= 0 && covers(a, a_bytes, true), "input holds its elements")) return 1;
  const bool shared = (c->flags & TENSOR_FLAG_IN_PLACE) != 0;
  const i64 capacity = reshape_capacity(a, c, true);
  if (!nn_check(shared || c->data == a->data || a_bytes <= capacity, "the copy fits the output's memory") ||
      !reshape_output(layer, capacity, true))
    return 1;
  if (shared) c->data = a->data;
  if (c->data != a->data) std::memmove(c->data, a->data, static_cast<size_t>(a_bytes));
  nn_layer::count_call(layer);
  return 0;
}

// The plain product through the float GEMM. This layer reads its own flag bits: bit 1 (2)
// transposes B and bit 2 (4) transposes A, unlike the general layer convention (bit 1 for A,
// bit 2 for B); bit 3 (8) transposes the result.
i32 matmul_forward_v2p1(Layer_V2P1* layer) {
  MatMulPlan p;
  if (!matmul_fits(layer, &p, true)) return 1;
  const u32 f = layer->flags;
  dw_sgemm_v2p1((f >> 2) & 1, (f >> 1) & 1, (f >> 3) & 1, static_cast<int>(p.M), static_cast<int>(p.N),
                static_cast<int>(p.K), static_cast<const float*>(layer->input->data),
                static_cast<const float*>(as_matmul(layer)->input->data), 1.f, 0.f,
                static_cast<float*>(layer->output->data));
  add_bias(p, layer->output);
  nn_layer::count_call(layer);
  return 0;
}

// Batches over the leading dims with broadcasting, untransposed; each batch is the same
// sequential sum as the plain product.
i32 matmul_broadcasting_forward_v2p1(Layer_V2P1* layer) {
  MatMulPlan p;
  if (!matmul_fits(layer, &p, true)) return 1;
  const u8* a = static_cast<const u8*>(layer->input->data);
  const u8* b = static_cast<const u8*>(as_matmul(layer)->input->data);
  u8* c = static_cast<u8*>(layer->output->data);
  for (i64 o = 0; o < p.outer; ++o)
    for (i64 ch = 0; ch < p.channels; ++ch)
      dw_sgemm_v2p1(0, 0, 0, static_cast<int>(p.M), static_cast<int>(p.N), static_cast<int>(p.K),
                    reinterpret_cast<const float*>(a + o * p.a_outer + ch * p.a_ch),
                    reinterpret_cast<const float*>(b + o * p.b_outer + ch * p.b_ch), 1.f, 0.f,
                    reinterpret_cast<float*>(c + (o * p.channels + ch) * p.c_step));
  add_bias(p, layer->output);
  nn_layer::count_call(layer);
  return 0;
}

// Odometer over the output's dims above the axis; at the axis every input's block is copied
// whole with its own strides (a size-1 axis still copies its one entry).
i32 concat_forward_v2p1(Layer_V2P1* layer) {
  if (!concat_fits(layer, true)) return 1;
  Concat_V2P1* cc = as_concat(layer);
  Tensor_V2P1* c = layer->output;
  const i32 n = input_count(layer), axis = cc->axis, rank = c->ndim;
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
      const i64 block = i64{x->dims[axis]} * x->strides[axis];
      std::memmove(w[axis], slot_get(cc->data, 5 * i + axis), static_cast<size_t>(block));
      w[axis] += block;
    }
    // Climb to the next index of the nearest level that still has one.
    for (;;) {
      if (level == 0) {
        empty = true;
        break;
      }
      --level;
      if (++count[level] < c->dims[level]) {
        w[level] += c_steps[level];
        for (i32 i = 0; i < n; ++i)
          slot_set(cc->data, 5 * i + level, slot_get(cc->data, 5 * i + level) + steps[5 * i + level]);
        break;
      }
    }
  }
  nn_layer::count_call(layer);
  return 0;
}

}  // extern "C"
