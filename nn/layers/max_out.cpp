// MaxOut layer.
#include "nn/layers/max_out.h"

#include "nn/engine/layer_checks.h"
#include "nn/engine/nn_log.h"
#include "nn/layers/elementwise_util.h"

extern "C" {

void* maxout_new_v2p1(void* buffer, u64* size, u32 flags) {
  return nn_layer::new_record(buffer, size, flags, LAYER_TYPE_MAX_OUT, 0, sizeof(Layer_V2P1));
}

Layer_V2P1* maxout_load_v2p1(u8** cursor, LayerInfo_V2P1* info) {
  if (!nn_layer::record_fits(cursor, sizeof(Layer_V2P1))) return nullptr;
  return layer_load_base_v2p1(cursor, nullptr, info, maxout_init_v2p1, maxout_forward_v2p1, nullptr);
}

i32 maxout_init_v2p1(Layer_V2P1* layer) {
  // A null layer counts as done here, while the forward refuses one.
  if (!layer) return LAYER_DONE;
  Tensor_V2P1* x = layer->input;
  Tensor_V2P1* y = layer->output;
  // Only a scratch output takes its shape from the input; any other output keeps the dims it came
  // with.
  if (x && y && (y->flags & TENSOR_FLAG_SCRATCH)) {
    i32 dims[MAX_NDIM] = {};
    const i32 n = x->ndim;
    if (n < 1 || n > MAX_NDIM) return LAYER_FAILED;
    for (i32 d = 0; d < n; ++d) dims[d] = x->dims[d];
    // The channel axis is halved, rounding down: {1, 64, 8, 8} gives {1, 32, 8, 8} and {64, 8, 8}
    // gives {32, 8, 8}.
    if (n >= 4)
      dims[1] /= 2;
    else
      dims[0] /= 2;
    if (tensor_set_dimension_v2p1(y, n, dims, nullptr) != 0) return LAYER_FAILED;
  }
  return layer_init_v2p1(layer);
}

i32 maxout_forward_v2p1(Layer_V2P1* layer) {
  if (!layer || !layer->input || !layer->output) return LAYER_FAILED;
  Tensor_V2P1* x = layer->input;
  Tensor_V2P1* y = layer->output;
  const i64 out_channels = y->ndim >= 3 ? y->dims[y->ndim - 3] : 1;
  const i64 in_channels = nn_elem::planes_of(x).C;
  nn_note(x->elem_size == static_cast<i32>(sizeof(accu_type_v2p1)), "input->elem_size==sizeof(accu_type_v2p1)");
  // A mismatch does not stop the call; the output's channel count decides the pairing. With 3
  // output channels the pairs are (0, 3), (1, 4) and (2, 5).
  nn_note(out_channels == in_channels / 2, "num_output_channels == num_input_channels / 2");
  if (out_channels < 0) return LAYER_FAILED;
  auto f = [out_channels](auto at, i64 c, i64 p) {
    const float first = at(c, p);
    const float second = at(c + out_channels, p);
    // A NaN in the first half yields the second value, but a NaN in the second half is returned.
    return first > second ? first : second;
  };
  // The highest input channel f reads is 2 * out_channels - 1. A refused walk leaves the call
  // uncounted.
  if (!nn_elem::walk_positions(layer, out_channels, 2 * out_channels, f)) return LAYER_FAILED;
  nn_layer::count_call(layer);
  return LAYER_DONE;
}

}  // extern "C"
