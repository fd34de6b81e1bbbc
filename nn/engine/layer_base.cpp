// Layer record basics: the header builder, the default loader body and the default inits.
#include "nn/engine/nn_log.h"
#include "nn/engine/nn_v2p1.h"

namespace {

// Null for a missing list, an empty list or an empty first slot.
Tensor_V2P1* first_tensor(const TensorInfoP_V2P1* list) {
  return list && list->count > 0 && list->plist[0] ? list->plist[0]->tensor : nullptr;
}

}  // namespace

extern "C" {

// Fills in the header words only and leaves the rest of the record as it was, so the caller clears
// it beforehand, as new_record does. The buffer comes back even when it was too short to be
// written.
void* layer_new_v2p1(void* buffer, u64* size, u32 flags, u32 type, u32 reserved) {
  if (!nn_check(size != nullptr, "size")) return nullptr;
  nn_note(buffer && *size >= sizeof(Layer_V2P1) && IS_ALIGNED(*size, 8),
          "buffer && *size>=sizeof(Layer_V2P1) && IS_ALIGNED(*size, 8)");
  // The four words go in even when the size is short, as long as the caller's size covers them.
  if (buffer && *size >= 16) {
    Layer_V2P1* layer = static_cast<Layer_V2P1*>(buffer);
    layer->type = type;
    layer->size = static_cast<i32>(*size);
    layer->reserved = reserved;
    layer->flags = flags;
  }
  return buffer;
}

// Patches the record in place and steps over it by its own size field. Nothing is checked here:
// read_layers has verified the size and the bounds before it calls a loader.
Layer_V2P1* layer_load_base_v2p1(u8** cursor, void*, LayerInfo_V2P1* info, LayerFunc_V2P1 init, LayerFunc_V2P1 forward,
                                 LayerFunc_V2P1 extra) {
  if (!cursor || !*cursor) return nullptr;
  Layer_V2P1* layer = reinterpret_cast<Layer_V2P1*>(*cursor);
  layer->prev = nullptr;
  layer->next = nullptr;
  layer->init = init;
  layer->forward = forward;
  layer->extra = extra;
  layer->inputs = info ? info->inputs : nullptr;
  layer->outputs = info ? info->outputs : nullptr;
  // Shortcuts to the first input and output, so that single-tensor layers need not go through the
  // lists.
  layer->input = first_tensor(layer->inputs);
  layer->output = first_tensor(layer->outputs);
  *cursor += layer->size;
  return layer;
}

i32 layer_init_v2p1(Layer_V2P1* layer) {
  if (!layer) return LAYER_DONE;
  if (layer->output) layer->output->new_rows = 0;
  layer->calls = 0;
  return LAYER_DONE;
}

i32 layer_init_with_same_output_type_v2p1(Layer_V2P1* layer) {
  if (!layer) return LAYER_DONE;
  Tensor_V2P1* out = layer->output;
  const Tensor_V2P1* in = layer->input;
  // Only scratch outputs take the input's shape. The input's strides carry over only between
  // elements of equal size; strides made for 4-byte elements would not suit 1-byte ones, so null
  // is passed then.
  if (out && (out->flags & TENSOR_FLAG_SCRATCH) && in)
    tensor_set_dimension_v2p1(out, in->ndim, in->dims, in->elem_size == out->elem_size ? in->strides : nullptr);
  return layer_init_v2p1(layer);
}

}  // extern "C"
