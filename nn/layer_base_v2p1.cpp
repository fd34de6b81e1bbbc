// Layer record basics: the header builder, the default loader body and the default inits.
#include "nn/nn_log.h"
#include "nn/nn_v2p1.h"

Layer_V2P1* nn_load_unbuilt_layer(u8** cursor) {
  const Layer_V2P1* layer = cursor && *cursor ? reinterpret_cast<const Layer_V2P1*>(*cursor) : nullptr;
  const i32 type = layer ? static_cast<i32>(layer->type) : -1;
  nn_log("Failed to load layer type:%d(%s)\n", type, layer_name(type));
  return nullptr;
}
