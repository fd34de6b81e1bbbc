// Relu layer.
#include "nn/layers/relu.h"

#include <algorithm>

#include "nn/engine/layer_checks.h"
#include "nn/engine/nn_log.h"
#include "nn/kernels/relu_kernel.h"
#include "nn/layers/elementwise_util.h"

namespace {

using nn_elem::fdata;
using nn_elem::floats;

}  // namespace

extern "C" {

void* relu_new_v2p1(void* buffer, u64* size, u32 flags) {
  return nn_layer::new_record(buffer, size, flags, LAYER_TYPE_RELU, 0, sizeof(Layer_V2P1));
}

// Null comes back when the record is too small or the base loader gives no layer. A difference in
// shape between input and output does not stop the load: it is noted and the layer is still
// returned.
Layer_V2P1* relu_load_v2p1(u8** cursor, LayerInfo_V2P1* info) {
  if (!nn_layer::record_fits(cursor, sizeof(Layer_V2P1))) return nullptr;
  Layer_V2P1* layer = layer_load_base_v2p1(cursor, nullptr, info, layer_init_with_same_output_type_v2p1,
                                           relu_forward_v2p1, nullptr);
  if (layer && layer->input && layer->output)
    nn_note(is_same_dimension_v2p1(layer->input, layer->output) != 0,
            "is_same_dimension_v2p1(layer->input, layer->output)");
  return layer;
}

i32 relu_forward_v2p1(Layer_V2P1* layer) {
  if (!layer) return LAYER_FAILED;
  Tensor_V2P1* x = layer->input;
  Tensor_V2P1* y = layer->output;
  if (!x || !y) return LAYER_FAILED;
  nn_note(x->num_elems == y->num_elems, "input->num_elems == output->num_elems");
  // The note above does not end the call, so the count is the smaller of the two tensors' float
  // counts. With 12 floats in and room for 8 out, 8 are computed; with room for 12 but 8 in, the
  // last 4 outputs keep their old values.
  const i64 n = std::min(floats(x), floats(y));
  const float* in = fdata(x);
  float* out = fdata(y);
  // IEEE maximum with +0.0: negatives and -0.0 give +0.0, NaN stays NaN.
  nn_act::relu(in, out, n);
  nn_layer::count_call(layer);
  return LAYER_DONE;
}

}  // extern "C"
