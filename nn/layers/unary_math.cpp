// Unary math layers: Tanh, Sigmoid, Log, Sqrt and Exp.
#include "nn/layers/unary_math.h"

#include <cmath>

#include "nn/engine/layer_checks.h"
#include "nn/engine/nn_log.h"
#include "nn/layers/elementwise_util.h"
#include "nn/layers/tensor_copy.h"

namespace {

// Builds, loads and runs five layers that map each float of the input to one float of the output.
// The records are bare headers, so one builder and one loader serve them all, and a layer differs
// only in its type id and forward function. Four forwards hand a lambda to a shared loop; sigmoid
// instead copies the input into the output and then works in place.
Layer_V2P1* load(u8** cursor, LayerInfo_V2P1* info, LayerFunc_V2P1 forward) {
  if (!nn_layer::record_fits(cursor, sizeof(Layer_V2P1))) return nullptr;
  Layer_V2P1* layer =
      layer_load_base_v2p1(cursor, nullptr, info, layer_init_with_same_output_type_v2p1, forward, nullptr);
  // Only a note: a record whose input has another type is still returned.
  if (layer && layer->input)
    nn_note(layer->input->data_type == DATATYPE_ACCU_TYPE, "layer->input->data_type == DATATYPE_ACCU_TYPE");
  return layer;
}

// y = f(x), or y = f(x * dequant_mult) when the input still carries a multiplier of 2 or more;
// over the elements both tensors hold.
template <typename F>
i32 apply(Layer_V2P1* layer, F f) {
  if (!layer || !layer->input || !layer->output) return LAYER_FAILED;
  Tensor_V2P1* x = layer->input;
  Tensor_V2P1* y = layer->output;
  nn_note(x->data_type == DATATYPE_ACCU_TYPE, "input->data_type==DATATYPE_ACCU_TYPE");
  // With 10 floats in the input and 8 in the output, 8 are computed; output elements past the
  // smaller count keep their old values.
  const i64 n = std::min(nn_elem::floats(x), nn_elem::floats(y));
  const float* in = nn_elem::fdata(x);
  float* out = nn_elem::fdata(y);
  // Multipliers of 0 and 1 both mean plain values, so a zero never wipes out the input.
  if (x->dequant_mult < 2) {
    for (i64 i = 0; i < n; ++i) out[i] = f(in[i]);
  } else {
    const float m = static_cast<float>(x->dequant_mult);
    for (i64 i = 0; i < n; ++i) {
      // The scaled value goes through the output, leaving the input tensor unscaled: a stored 0.5
      // with multiplier 4 becomes f(2.0).
      out[i] = in[i] * m;
      out[i] = f(out[i]);
    }
  }
  nn_layer::count_call(layer);
  return LAYER_DONE;
}

void* new_unary(void* buffer, u64* size, u32 flags, u32 type) {
  return nn_layer::new_record(buffer, size, flags, type, 0, sizeof(Layer_V2P1));
}

}  // namespace

extern "C" {

void* tanh_new_v2p1(void* buffer, u64* size, u32 flags) { return new_unary(buffer, size, flags, LAYER_TYPE_TANH); }
void* sigmoid_new_v2p1(void* buffer, u64* size, u32 flags) {
  return new_unary(buffer, size, flags, LAYER_TYPE_SIGMOID);
}
void* log_new_v2p1(void* buffer, u64* size, u32 flags) { return new_unary(buffer, size, flags, LAYER_TYPE_LOG); }
void* sqrt_new_v2p1(void* buffer, u64* size, u32 flags) { return new_unary(buffer, size, flags, LAYER_TYPE_SQRT); }
void* exp_new_v2p1(void* buffer, u64* size, u32 flags) { return new_unary(buffer, size, flags, LAYER_TYPE_EXP); }

Layer_V2P1* tanh_load_v2p1(u8** cursor, LayerInfo_V2P1* info) { return load(cursor, info, tanh_forward_v2p1); }
Layer_V2P1* sigmoid_load_v2p1(u8** cursor, LayerInfo_V2P1* info) { return load(cursor, info, sigmoid_forward_v2p1); }
Layer_V2P1* log_load_v2p1(u8** cursor, LayerInfo_V2P1* info) { return load(cursor, info, log_forward_v2p1); }
Layer_V2P1* sqrt_load_v2p1(u8** cursor, LayerInfo_V2P1* info) { return load(cursor, info, sqrt_forward_v2p1); }
Layer_V2P1* exp_load_v2p1(u8** cursor, LayerInfo_V2P1* info) { return load(cursor, info, exp_forward_v2p1); }

i32 tanh_forward_v2p1(Layer_V2P1* layer) {
  return apply(layer, [](float v) { return std::tanh(v); });
}
i32 log_forward_v2p1(Layer_V2P1* layer) {
  // No clamping: zero gives minus infinity and a negative value NaN.
  return apply(layer, [](float v) { return std::log(v); });
}
i32 sqrt_forward_v2p1(Layer_V2P1* layer) {
  return apply(layer, [](float v) { return std::sqrt(v); });
}
i32 exp_forward_v2p1(Layer_V2P1* layer) {
  return apply(layer, [](float v) { return std::exp(v); });
}

// The input comes into the output through the tensor copy, so the output's own multiplier and
// scale decide whether the values are rescaled. The output must be a float tensor.
i32 sigmoid_forward_v2p1(Layer_V2P1* layer) {
  if (!layer || !layer->input || !layer->output) return LAYER_FAILED;
  Tensor_V2P1* x = layer->input;
  Tensor_V2P1* y = layer->output;
  nn_note(x->data_type == DATATYPE_ACCU_TYPE, "input->data_type==DATATYPE_ACCU_TYPE");
  // Refused before the copy, so a failure here leaves the output untouched; the loop below reads
  // the output's bytes as floats.
  if (y->elem_size != 4 || y->data_type != DATATYPE_ACCU_TYPE) return LAYER_FAILED;
  copy_tensor_v2p1(y, x, 0);
  const i64 n = nn_elem::floats(y);
  float* out = nn_elem::fdata(y);
  // Zero maps to 0.5. For a large negative value exp overflows to infinity and the quotient
  // becomes 0, so finite input never yields NaN.
  for (i64 i = 0; i < n; ++i) out[i] = 1.0f / (1.0f + std::exp(-out[i]));
  nn_layer::count_call(layer);
  return LAYER_DONE;
}

}  // extern "C"
