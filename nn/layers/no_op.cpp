// NoOp and Constant layers.
#include "nn/layers/no_op.h"

#include "nn/engine/layer_checks.h"

extern "C" {

void* no_op_new_v2p1(void* buffer, u64* size, u32 flags) {
  return nn_layer::new_record(buffer, size, flags, LAYER_TYPE_NO_OP, 0, sizeof(Layer_V2P1));
}

// The record is nothing beyond the common Layer_V2P1 header, so the engine's plain init serves and
// only the forward is specific.
Layer_V2P1* no_op_load_v2p1(u8** cursor, LayerInfo_V2P1* info) {
  if (!nn_layer::record_fits(cursor, sizeof(Layer_V2P1))) return nullptr;
  return layer_load_base_v2p1(cursor, nullptr, info, layer_init_v2p1, no_op_forward_v2p1, nullptr);
}

i32 no_op_forward_v2p1(Layer_V2P1* layer) {
  if (!layer) return LAYER_FAILED;
  // Counting is the whole effect; a null layer fails before it.
  nn_layer::count_call(layer);
  return LAYER_DONE;
}

}  // extern "C"
