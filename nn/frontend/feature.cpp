// Feature, CLP and PCEN layers.
#include "nn/frontend/feature.h"

#include <cmath>
#include <cstring>

#include "nn/engine/layer_checks.h"
#include "nn/engine/nn_log.h"
#include "nn/frontend/tensor_rows.h"
#include "nn/kernels/vector_ops.h"

namespace {

using nn_fe::Rows;

constexpr i32 kClpInputs = 5;
constexpr i32 kPcenInputs = 7;
constexpr i64 kClpMaxX = 514;
constexpr i64 kClpMaxFilters = 128;
constexpr i64 kClpMaxBins = 257;

Tensor_V2P1* input_at(const Layer_V2P1* layer, i32 i) {
  return layer->inputs ? tensor_info_p_get_v2p1(layer->inputs, i) : nullptr;
}

// All of the first `count` inputs are present.
bool has_inputs(const Layer_V2P1* layer, i32 count) {
  for (i32 i = 0; i < count; ++i)
    if (!input_at(layer, i)) return false;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Feature

// The PCM input: int16 rows of FRAME_SHIFT contiguous samples.
bool pcm_rows(const Tensor_V2P1* t, bool running, Rows* v) {
  return t && t->data_type == DATATYPE_INT16 && nn_fe::rows_view(t, 2, running, v) && v->cols == FRAME_SHIFT &&
         v->col_step == 1;
}

bool pcm_shape_ok(const Tensor_V2P1* t) {
  return t && t->ndim >= 1 && t->ndim <= MAX_NDIM && t->data_type == DATATYPE_INT16 &&
         t->dims[t->ndim - 1] == FRAME_SHIFT;
}

// The feature output: float rows of at least `dim` contiguous values.
bool feature_rows(const Tensor_V2P1* t, i32 dim, bool running, Rows* v) {
  return nn_fe::rows_view(t, 4, running, v) && v->cols >= dim && v->col_step == 1;
}

// ---------------------------------------------------------------------------------------------
// CLP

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
  for (i64 r = 0; r < v.rows; ++r) {
    const float* row = w + r * v.row_step;
    float s = 0.0f;
    for (i64 c = 0; c < v.cols; ++c) s += in[c] * row[c * v.col_step];
    out[r] = s;
  }
}

// ---------------------------------------------------------------------------------------------
// PCEN

struct PcenTensors {
  float* t[kPcenInputs];  // E, alpha, delta, r, offset, M, T
  float* out;
};

bool pcen_tensors(const Layer_V2P1* layer, bool running, PcenTensors* p) {
  if (!has_inputs(layer, kPcenInputs)) return false;
  for (i32 i = 0; i < kPcenInputs; ++i) {
    Tensor_V2P1* t = input_at(layer, i);
    if (!nn_fe::holds_floats(t, N_CHANS_MEL, running)) return false;
    p->t[i] = static_cast<float*>(t->data);
  }
  if (!nn_fe::holds_floats(layer->output, N_CHANS_MEL, running)) return false;
  p->out = static_cast<float*>(layer->output->data);
  return true;
}

void* parameterless_record(void* buffer, u64* size, u32 flags, u32 type) {
  return nn_layer::new_record(buffer, size, flags, type, 0, sizeof(Clp_V2P1));
}

}  // namespace

extern "C" {

// ---------------------------------------------------------------------------------------------
// Builders

void* feature_new_v2p1(void* buffer, u64* size, u32 flags, i32 mode, u32 frames_per_call, i32 energy_threshold) {
  auto* f = static_cast<Feature_V2P1*>(
      nn_layer::new_record(buffer, size, flags, LAYER_TYPE_FEATURE, 0, sizeof(Feature_V2P1)));
  if (!f) return nullptr;
  u64 mfcc_size = sizeof(Mfcc_V2P1);
  mfcc_new_v2p1(&f->mfcc, &mfcc_size, mode, energy_threshold);
  f->frames_per_call = frames_per_call;
  return f;
}

void* feature_pcen_new_v2p1(void* buffer, u64* size, u32 flags, const Tensor_V2P1* p, u32 frames_per_call,
                            i32 energy_threshold) {
  if (!nn_check(size != nullptr, "size")) return nullptr;
  if (!buffer || *size < sizeof(Feature_V2P1)) {
    *size = sizeof(Feature_V2P1);
    return nullptr;
  }
  Rows v;
  if (!nn_check(p && p->ndim == 2 && p->dims[0] == 4 && p->dims[1] == N_CHANS_MEL,
                "pcen_params->ndim==2 && pcen_params->dims[0]==4 && pcen_params->dims[1]==N_CHANS_MEL") ||
      !nn_fe::rows_view(p, 4, true, &v)) {
    *size = sizeof(Feature_V2P1);
    return nullptr;
  }
  auto* f = static_cast<Feature_V2P1*>(feature_new_v2p1(buffer, size, flags, 2, frames_per_call, energy_threshold));
  float* rows[4] = {f->mfcc.pcen_alpha, f->mfcc.pcen.delta, f->mfcc.pcen.r, f->mfcc.pcen.offset};
  const float* src = static_cast<const float*>(p->data);
  for (i64 r = 0; r < 4; ++r)
    for (i64 c = 0; c < N_CHANS_MEL; ++c) rows[r][c] = src[r * v.row_step + c * v.col_step];
  return f;
}

void* clp_new_v2p1(void* buffer, u64* size, u32 flags) {
  return parameterless_record(buffer, size, flags, LAYER_TYPE_CLP);
}

void* pcen_new_v2p1(void* buffer, u64* size, u32 flags) {
  return parameterless_record(buffer, size, flags, LAYER_TYPE_PCEN);
}

// ---------------------------------------------------------------------------------------------
// Loaders

Layer_V2P1* feature_load_v2p1(u8** cursor, LayerInfo_V2P1* info) {
  if (!nn_layer::record_fits(cursor, sizeof(Feature_V2P1))) return nullptr;
  const Feature_V2P1* f = reinterpret_cast<const Feature_V2P1*>(*cursor);
  if (!nn_check(nn_fe::feature_dim(f->mfcc.mode) > 0, "0")) return nullptr;
  const Tensor_V2P1* input = nn_layer::input_tensor(info, 0);
  if (input && !nn_check(pcm_shape_ok(input), "input->data_type == DATATYPE_INT16 && DIM_W(input) == FRAME_SHIFT"))
    return nullptr;
  const Tensor_V2P1* output = info && info->outputs ? tensor_info_p_get_v2p1(info->outputs, 0) : nullptr;
  if (output) nn_check(output->elem_size == sizeof(feat_type_v2p1), "output->elem_size == sizeof(feat_type_v2p1)");
  return layer_load_base_v2p1(cursor, nullptr, info, feature_init_v2p1, feature_forward_v2p1, nullptr);
}

Layer_V2P1* clp_load_v2p1(u8** cursor, LayerInfo_V2P1* info) {
  if (!nn_layer::record_fits(cursor, sizeof(Clp_V2P1))) return nullptr;
  return layer_load_base_v2p1(cursor, nullptr, info, clp_init_v2p1, clp_forward_v2p1, nullptr);
}

Layer_V2P1* pcen_load_v2p1(u8** cursor, LayerInfo_V2P1* info) {
  if (!nn_layer::record_fits(cursor, sizeof(Pcen_V2P1))) return nullptr;
  return layer_load_base_v2p1(cursor, nullptr, info, pcen_init_v2p1, pcen_forward_v2p1, nullptr);
}

// ---------------------------------------------------------------------------------------------
// Inits

i32 feature_init_v2p1(Layer_V2P1* layer) {
  if (!layer) return 1;
  Feature_V2P1* f = reinterpret_cast<Feature_V2P1*>(layer);
  const i32 dim = nn_fe::feature_dim(f->mfcc.mode);
  if (dim == 0) nn_log_assert_failed("0");
  i32 result = dim > 0 ? 0 : 1;
  Tensor_V2P1* out = layer->output;
  if (out && (out->flags & TENSOR_FLAG_SCRATCH) && dim > 0) {
    const i64 es = out->elem_size;
    const i64 rows = f->frames_per_call;
    const i64 count = rows * dim;
    if (rows > INT32_MAX || es < 0 || count > INT32_MAX || es * dim > INT32_MAX) {
      result = 1;
    } else {
      const i32 dims[2] = {static_cast<i32>(rows), dim};
      const i32 strides[2] = {static_cast<i32>(es * dim), static_cast<i32>(es)};
      if (tensor_set_dimension_v2p1(out, 2, dims, strides) != 0) result = 1;
    }
  }
  if (layer->input && !pcm_shape_ok(layer->input)) result = 1;
  if (mfcc_init_v2p1(&f->mfcc) != 0) result = 1;
  layer_init_v2p1(layer);
  return result;
}

i32 clp_init_v2p1(Layer_V2P1* layer) {
  if (!layer) return 1;
  Tensor_V2P1* out = layer->output;
  if (out && (out->flags & TENSOR_FLAG_SCRATCH)) {
    const Tensor_V2P1* w2 = input_at(layer, 2);
    if (!layer->inputs || layer->inputs->count < 3 || !w2 || w2->ndim < 1 || w2->ndim > MAX_NDIM) return 1;
    const i64 rows = w2->ndim >= 2 ? w2->dims[w2->ndim - 2] : 1;
    const i64 es = out->elem_size;
    if (rows < 0 || es < 0 || es * rows > INT32_MAX) return 1;
    const i32 dims[3] = {1, 1, static_cast<i32>(rows)};
    const i32 strides[3] = {static_cast<i32>(es * rows), static_cast<i32>(es * rows), static_cast<i32>(es)};
    if (tensor_set_dimension_v2p1(out, 3, dims, strides) != 0) return 1;
  }
  ClpTensors c;
  const bool ok = clp_tensors(layer, false, &c);
  layer_init_v2p1(layer);
  return ok ? 0 : 1;
}

i32 pcen_init_v2p1(Layer_V2P1* layer) {
  if (!layer) return 1;
  Tensor_V2P1* out = layer->output;
  const Tensor_V2P1* in = layer->input;
  if (out && (out->flags & TENSOR_FLAG_SCRATCH) && in) tensor_set_dimension_v2p1(out, in->ndim, in->dims, nullptr);
  PcenTensors p;
  const bool ok = pcen_tensors(layer, false, &p);
  layer_init_v2p1(layer);
  return ok ? 0 : 1;
}

// ---------------------------------------------------------------------------------------------
// Forwards

i32 feature_forward_v2p1(Layer_V2P1* layer) {
  if (!layer) return 1;
  Feature_V2P1* f = reinterpret_cast<Feature_V2P1*>(layer);
  const i32 dim = nn_fe::feature_dim(f->mfcc.mode);
  Rows in, out;
  if (dim == 0 || !pcm_rows(layer->input, true, &in) || !feature_rows(layer->output, dim, true, &out)) return 1;
  if (in.rows < 1) return 1;
  const i16* pcm = static_cast<const i16*>(layer->input->data);
  float* rows = static_cast<float*>(layer->output->data);
  float spare[514];  // takes a row the output has no room for, so that it can be refused
  i64 produced = 0;
  i32 answer = 2;
  for (i64 r = 0; r < in.rows; ++r) {
    float* dst = produced < out.rows ? rows + produced * out.row_step : spare;
    answer = mfcc_process_v2p1(&f->mfcc, pcm + r * in.row_step, dst);
    if (answer == 0) {
      if (!nn_check(++produced <= out.rows, "outframe <= DIM_H(output)")) return 1;
    } else if (answer != 2) {
      return answer;
    }
  }
  if (answer == 0) nn_layer::count_call(layer);
  return answer;
}

i32 clp_forward_v2p1(Layer_V2P1* layer) {
  if (!layer || !has_inputs(layer, kClpInputs)) return 1;
  ClpTensors c;
  if (!clp_tensors(layer, true, &c)) return 1;
  float* s = c.buffer + CLP_SQUARES;
  float* p = c.buffer + CLP_POWER;
  float* f = c.buffer + CLP_FILTERS;
  float* g = c.buffer + CLP_LOGS;
  vector_square_f_v2p1(s, c.x, static_cast<i32>(c.n));
  const i64 half = c.n / 2;
  vector_add_vector_f_v2p1(p, s, s + half, static_cast<i32>(half));
  project(p, c.w1, c.v1, f);
  vector_add_scalar_inplace_f_v2p1(f, static_cast<i32>(c.v1.rows), c.bias);
  vector_log_f_v2p1(g, f, static_cast<i32>(c.v1.rows));
  project(g, c.w2, c.v2, c.out);
  nn_layer::count_call(layer);
  return 0;
}

i32 pcen_forward_v2p1(Layer_V2P1* layer) {
  if (!layer || !has_inputs(layer, kPcenInputs)) return 1;
  PcenTensors p;
  if (!pcen_tensors(layer, true, &p)) return 1;
  nn_fe::pcen(p.t[0], p.t[1], p.t[2], p.t[3], p.t[4], p.t[5], p.t[6], p.out, layer->calls == 0);
  nn_layer::count_call(layer);
  return 0;
}

}  // extern "C"
