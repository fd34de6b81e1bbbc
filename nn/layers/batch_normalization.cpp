// BatchNormalization layer.
#include "nn/layers/batch_normalization.h"

#include "nn/engine/layer_checks.h"
#include "nn/engine/nn_log.h"
#include "nn/layers/elementwise_util.h"

namespace {

using nn_elem::at;
using nn_layer::add_span;
using nn_layer::dims_product;
using nn_layer::float_covers;

// Scales and shifts each channel of a float tensor, walking it as N x C rows of S consecutive
// floats. batchnorm_fits derives those three sizes and checks that the rows lie inside both
// tensors; init runs it with running false, and each forward runs it again with running true
// before touching data. The loader takes scale and bias from the second and third inputs, and both
// must be in place before init, which refuses null ones.
BatchNormalization_V2P1* as_batchnorm(Layer_V2P1* layer) {
  return reinterpret_cast<BatchNormalization_V2P1*>(layer);
}

struct NormPlan {
  i64 N, C, S;
};
bool batchnorm_fits(Layer_V2P1* layer, NormPlan* p, bool running) {
  const BatchNormalization_V2P1* bn = as_batchnorm(layer);
  const Tensor_V2P1 *a = layer->input, *c = layer->output;
  if (!nn_check(a && c && bn->scale && bn->bias && float_covers(a, 0, running) && float_covers(c, 0, running) &&
                    a->ndim >= 2 && c->ndim >= 2,
                "input, output, scale and bias are float tensors of 2 or more dims"))
    return false;
  i64 total;
  if (!nn_check(dims_product(a->dims, 0, a->ndim, &total) && total == a->num_elems, "input->num_elems"))
    return false;
  p->N = a->dims[0];
  p->C = a->dims[1];
  dims_product(a->dims, 2, a->ndim, &p->S);
  // Larger scale and bias tensors pass, and their extra values go unread; forward only notes the
  // mismatch.
  if (!nn_check(bn->scale->num_elems >= p->C && bn->bias->num_elems >= p->C &&
                    float_covers(bn->scale, p->C * 4, running) && float_covers(bn->bias, p->C * 4, running),
                "scale and bias hold one value per channel"))
    return false;
  // An empty tensor has no row to check, and going on would give add_span a count of -1 when N or
  // C is 0.
  if (p->N == 0 || p->C == 0 || p->S == 0) return true;
  // Bytes up to the end of the last row: N = 2, C = 3, S = 4 with strides 48 and 16 give 16 + 1 *
  // 48 + 2 * 16 = 96. The output is measured with the input's sizes but its own strides.
  i64 a_span = p->S * 4, c_span = p->S * 4;
  return nn_check(add_span(&a_span, p->N - 1, a->strides[0]) && add_span(&a_span, p->C - 1, a->strides[1]) &&
                      add_span(&c_span, p->N - 1, c->strides[0]) && add_span(&c_span, p->C - 1, c->strides[1]) &&
                      float_covers(a, a_span, running) && float_covers(c, c_span, running),
                  "input and output hold N x C rows of S floats");
}

i32 batchnorm_init(Layer_V2P1* layer) {
  layer_init_with_same_output_type_v2p1(layer);
  NormPlan p;
  return batchnorm_fits(layer, &p, false) ? LAYER_DONE : LAYER_FAILED;
}

}  // namespace

extern "C" {

void* batchnormalize_new_v2p1(void* buffer, u64* size, u32 flags) {
  return nn_layer::new_record(buffer, size, flags, LAYER_TYPE_BATCH_NORMALIZATION, 0,
                              sizeof(BatchNormalization_V2P1));
}

Layer_V2P1* batchnormalize_load_v2p1(u8** cursor, LayerInfo_V2P1* info) {
  if (!nn_layer::record_fits(cursor, sizeof(BatchNormalization_V2P1))) return nullptr;
  nn_note(info && info->inputs && info->inputs->count == 3, "info->inputs->count == 3");
  // Both tensors are looked up before the base loader runs, so a missing one ends the load early.
  Tensor_V2P1* scale = nn_layer::input_tensor(info, 1);
  Tensor_V2P1* bias = nn_layer::input_tensor(info, 2);
  if (!scale || !bias) return nullptr;
  Layer_V2P1* layer = layer_load_base_v2p1(cursor, nullptr, info, batchnorm_init, batchnormalize_forward_v2p1, nullptr);
  if (layer) {
    as_batchnorm(layer)->scale = scale;
    as_batchnorm(layer)->bias = bias;
  }
  return layer;
}

i32 batchnormalize_forward_v2p1(Layer_V2P1* layer) {
  NormPlan p;
  if (!batchnorm_fits(layer, &p, true)) return LAYER_FAILED;
  const BatchNormalization_V2P1* bn = as_batchnorm(layer);
  const Tensor_V2P1 *a = layer->input, *c = layer->output;
  nn_note(a->ndim > 2 && p.C == bn->scale->num_elems, "input->ndim > 2 && c == batchnorm->scale->num_elems");
  const float* scale = static_cast<const float*>(bn->scale->data);
  const float* bias = static_cast<const float*>(bn->bias->data);
  for (i64 n = 0; n < p.N; ++n)
    for (i64 k = 0; k < p.C; ++k) {
      const float* x = at<const float>(a->data, n * a->strides[0] + k * a->strides[1]);
      float* y = at<float>(c->data, n * c->strides[0] + k * c->strides[1]);
      const float s = scale[k], t = bias[k];
      // Each y[i] depends on x[i] alone, so a row may be written over itself. With s = 0.5 and t =
      // 1, an input of 3 gives 2.5.
      for (i64 i = 0; i < p.S; ++i) {
        const float v = x[i] * s;
        y[i] = v + t;
      }
    }
  nn_layer::count_call(layer);
  return LAYER_DONE;
}

}  // extern "C"
