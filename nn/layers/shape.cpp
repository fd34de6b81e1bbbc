// Shape layer.
#include "nn/layers/shape.h"

#include <algorithm>
#include <cstring>

#include "nn/engine/layer_checks.h"
#include "nn/engine/nn_log.h"
#include "nn/layers/elementwise_util.h"

namespace {

using nn_elem::room;
using nn_elem::shape_output;

}  // namespace

extern "C" {

void* shape_new_v2p1(void* buffer, u64* size, u32 flags) {
  return nn_layer::new_record(buffer, size, flags, LAYER_TYPE_SHAPE, 0, sizeof(Layer_V2P1));
}

Layer_V2P1* shape_load_v2p1(u8** cursor, LayerInfo_V2P1* info) {
  if (!nn_layer::record_fits(cursor, sizeof(Layer_V2P1))) return nullptr;
  Layer_V2P1* layer = layer_load_base_v2p1(cursor, nullptr, info, shape_init_v2p1, shape_forward_v2p1, nullptr);
  // One output element per input dim is expected. A different count is noted here and does not
  // fail the load; the forward limits what it writes.
  if (layer && layer->input && layer->output)
    nn_note(layer->input->ndim == layer->output->num_elems, "layer->input->ndim == layer->output->num_elems");
  return layer;
}

i32 shape_init_v2p1(Layer_V2P1* layer) {
  if (!layer || !layer->input) return LAYER_FAILED;
  // The output has one axis, as long as the input's rank: an input of [2, 3, 4] gives an output of
  // shape [3].
  const i32 dims[1] = {layer->input->ndim};
  return shape_output(layer, 1, dims);
}

// Writes as many of the input's dims as the output holds.
i32 shape_forward_v2p1(Layer_V2P1* layer) {
  if (!layer || !layer->input || !layer->output) return LAYER_FAILED;
  const Tensor_V2P1* x = layer->input;
  Tensor_V2P1* y = layer->output;
  const i64 es = y->elem_size == 8 ? 8 : 4;
  // The rank, MAX_NDIM and the output's room all limit the count. A rank of 3 with 8-byte elements
  // and 16 bytes of room writes the first two dims and leaves the third out.
  const i64 n = std::min<i64>(std::min(x->ndim, MAX_NDIM), room(y) / es);
  for (i64 i = 0; i < n; ++i) {
    if (es == 8) {
      // The 32-bit dim is widened first, so that all 8 bytes of the element are defined.
      const i64 v = x->dims[i];
      std::memcpy(static_cast<u8*>(y->data) + 8 * i, &v, 8);
    } else {
      const i32 v = x->dims[i];
      std::memcpy(static_cast<u8*>(y->data) + 4 * i, &v, 4);
    }
  }
  nn_layer::count_call(layer);
  return LAYER_DONE;
}

}  // extern "C"
