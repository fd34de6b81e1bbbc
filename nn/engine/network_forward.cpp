// Executor: runs the layers in table order with a stack of resume points, so that a layer that
// has more output pending runs again after the layers below it, and a layer that needs more
// input hands control back to the nearest pending one.
#include "nn/engine/nn_log.h"
#include "nn/engine/nn_v2p1.h"

namespace {

constexpr i32 kStackDepth = 10;

// Every scratch tensor that the planner places must have memory before a pass.
bool scratch_ready(const TensorInfoList_V2P1* infos) {
  for (i32 i = 0; i < infos->count; ++i) {
    const Tensor_V2P1* t = infos->entries[i].tensor;
    if (t && (t->flags & TENSOR_FLAG_SCRATCH) && !(t->flags & TENSOR_FLAG_IN_PLACE) && !nn_tensor_data(t)) {
      nn_log("error scratch tensor without memory, tensor:%s\n", infos->entries[i].name);
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" {

Tensor_V2P1* network_forward_from_v2p1(Network_V2P1* net, i32 from) {
  if (!net) return nullptr;
  if (!net->layers || !net->tensor_infos) {
    net->status = LAYER_FAILED;
    return nullptr;
  }
  const LayerTable_V2P1* table = net->layers;
  const i32 count = table->count;
  nn_note(from < count, "from<net->layers->count");
  if (count < 1 || !scratch_ready(net->tensor_infos)) {
    net->status = LAYER_FAILED;
    return nullptr;
  }
  i32 stack[kStackDepth] = {0};
  i32 top = 0;
  i32 r = LAYER_DONE;
  while (top >= 0 && stack[0] < count) {
    const i32 index = stack[top];
    Layer_V2P1* layer = table->entries[index].layer;
    r = layer && layer->forward ? layer->forward(layer) : LAYER_FAILED;
    if (r == LAYER_DONE) {
      stack[top] = index + 1;
    } else if (r == LAYER_MORE_OUTPUT) {
      if (top + 1 >= kStackDepth) {
        nn_log("Resume stack overflow at layer[%d]\n", index);
        net->status = LAYER_FAILED;
        return nullptr;
      }
      stack[++top] = index + 1;
    } else if (r == LAYER_NEEDS_INPUT) {
      if (--top < 0) {
        net->status = LAYER_NEEDS_INPUT;
        return nullptr;
      }
    } else {
      nn_log("Unexpected result:%d from layer[%d]", r, index);
      // A failed pass never leaves the status of an earlier good one.
      net->status = LAYER_FAILED;
      return nullptr;
    }
    if (stack[top] == count) --top;
  }
  net->status = r;
  if (r == LAYER_NEEDS_INPUT) return nullptr;
  return tensor_info_p_get_v2p1(table->entries[count - 1].outputs, 0);
}

Tensor_V2P1* network_forward_v2p1(Network_V2P1* net) { return network_forward_from_v2p1(net, 0); }

TensorInfoP_V2P1* network_get_inputs_v2p1(Network_V2P1* net) { return net ? net->inputs : nullptr; }

TensorInfoP_V2P1* network_get_outputs_v2p1(Network_V2P1* net) { return net ? net->outputs : nullptr; }

TensorInfo_V2P1* network_get_tensor_info_v2p1(Network_V2P1* net, i32 index) {
  if (!net || !net->tensor_infos || index < 0 || index >= net->tensor_infos->count) return nullptr;
  return &net->tensor_infos->entries[index];
}

}  // extern "C"
