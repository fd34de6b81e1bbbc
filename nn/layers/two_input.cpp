// The two-input record's builder and loader body.
#include "nn/layers/two_input.h"

#include "nn/engine/layer_checks.h"
#include "nn/engine/nn_log.h"

extern "C" {

// Builds and loads the layer record that holds a second input's tensor after the header; the init
// and forward functions come from the layer that calls the loader.
void* binary_new_v2p1(void* buffer, u64* size, u32 flags, u32 type, u32 reserved) {
  return nn_layer::new_record(buffer, size, flags, type, reserved, sizeof(BinaryOp_V2P1));
}

Layer_V2P1* binary_load_v2p1(u8** cursor, LayerInfo_V2P1* info, LayerFunc_V2P1 init, LayerFunc_V2P1 forward) {
  if (!nn_layer::record_fits(cursor, sizeof(BinaryOp_V2P1))) return nullptr;
  Tensor_V2P1* b = nn_layer::input_tensor(info, 1);
  if (!nn_check(info && info->inputs && info->inputs->count >= 2, "info->inputs->count >= 2") || !b)
    return nullptr;
  Layer_V2P1* layer = layer_load_base_v2p1(cursor, nullptr, info, init, forward, nullptr);
  // Stored only once the base loader has answered a record; a null from it goes straight back to
  // the caller.
  if (layer) reinterpret_cast<BinaryOp_V2P1*>(layer)->input = b;
  return layer;
}

}  // extern "C"
