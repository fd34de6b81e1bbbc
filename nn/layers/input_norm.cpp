// InputNorm layer.
#include "nn/layers/input_norm.h"

#include "nn/engine/layer_checks.h"
#include "nn/engine/nn_log.h"
#include "nn/layers/two_input.h"

namespace {

using nn_layer::dims_product;
using nn_layer::float_covers;

// The cast relies on InputNorm_V2P1 having its Layer_V2P1 as the first member.
InputNorm_V2P1* as_inputnorm(Layer_V2P1* layer) { return reinterpret_cast<InputNorm_V2P1*>(layer); }

// The last two dims as R rows of W contiguous floats.
bool dense_rows(const Tensor_V2P1* t, i64 R, i64 W) {
  // A stride counts only where there is a second element to step to: a {2, 3} tensor needs strides
  // 12 and 4, while a {1, 3} tensor may have any row stride.
  const i32 nd = t->ndim;
  return nd >= 2 && t->dims[nd - 2] == R && t->dims[nd - 1] == W && (W <= 1 || t->strides[nd - 1] == 4) &&
         (R <= 1 || t->strides[nd - 2] == W * 4);
}

// Sets R and W for the caller; they are meaningful only when the answer is true. Init and forward
// share these checks and differ only in `running`.
bool inputnorm_fits(Layer_V2P1* layer, i64* R, i64* W, bool running) {
  const Tensor_V2P1 *a = layer->input, *c = layer->output, *mean = as_inputnorm(layer)->mean;
  if (!nn_check(a && c && mean && float_covers(a, 0, running) && float_covers(c, 0, running) && a->ndim >= 2,
                "input, output and mean are float tensors, the input of 2 or more dims"))
    return false;
  i64 total;
  if (!nn_check(dims_product(a->dims, 0, a->ndim, &total) && total == a->num_elems, "input->num_elems"))
    return false;
  *R = a->dims[a->ndim - 2];
  *W = a->dims[a->ndim - 1];
  const i64 bytes = *R * *W * 4;
  // The forward indexes both tensors as r * W + w and ignores strides, so padded rows must be
  // refused here.
  return nn_check(dense_rows(a, *R, *W) && float_covers(a, bytes, running), "input holds R rows of W floats") &&
         nn_check(dense_rows(c, *R, *W) && float_covers(c, bytes, running), "output holds R rows of W floats") &&
         nn_check(mean->num_elems >= *R && float_covers(mean, *R * 4, running), "mean holds R values");
}

i32 inputnorm_init(Layer_V2P1* layer) {
  // The shared init runs first, so the fit check judges the output as that init leaves it, and
  // that check alone decides the answer.
  layer_init_with_same_output_type_v2p1(layer);
  i64 R, W;
  return inputnorm_fits(layer, &R, &W, false) ? LAYER_DONE : LAYER_FAILED;
}

}  // namespace

extern "C" {

void* inputnormalize_new_v2p1(void* buffer, u64* size, u32 flags) {
  return nn_layer::new_record(buffer, size, flags, LAYER_TYPE_INPUT_NORM, 0, sizeof(InputNorm_V2P1));
}

Layer_V2P1* inputnormalize_load_v2p1(u8** cursor, LayerInfo_V2P1* info) {
  Layer_V2P1* layer = binary_load_v2p1(cursor, info, inputnorm_init, inputnormalize_forward_v2p1);
  // Another rank does not stop the load; the fit check asks only for R floats.
  if (layer) nn_note(as_inputnorm(layer)->mean->ndim == 1, "mean->ndim == 1");
  return layer;
}

i32 inputnormalize_forward_v2p1(Layer_V2P1* layer) {
  if (!layer) return LAYER_FAILED;
  i64 R, W;
  if (!inputnorm_fits(layer, &R, &W, true)) return LAYER_FAILED;
  const float* a = static_cast<const float*>(layer->input->data);
  const float* mean = static_cast<const float*>(as_inputnorm(layer)->mean->data);
  float* c = static_cast<float*>(layer->output->data);
  // An empty matrix writes nothing but still counts as a call; the test also keeps W = 0 out of
  // the modulo below.
  if (R > 0 && W > 0) {
    if (IS_INCREMENTAL(layer) && layer->calls != 0) {
      // The call made with calls == 0 does the whole matrix; later ones do one column, wrapping at
      // W. With W = 4, calls = 1 gives column 0, calls = 4 gives 3 and calls = 5 gives 0 again.
      // The unsigned arithmetic keeps the column inside [0, W) even if the counter goes negative.
      const i64 col = (static_cast<u32>(layer->calls) - 1u) % static_cast<u64>(W);
      for (i64 r = 0; r < R; ++r) c[r * W + col] = a[r * W + col] - mean[r];
    } else {
      for (i64 r = 0; r < R; ++r)
        for (i64 w = 0; w < W; ++w) c[r * W + w] = a[r * W + w] - mean[r];
    }
  }
  nn_layer::count_call(layer);
  return LAYER_DONE;
}

}  // extern "C"
