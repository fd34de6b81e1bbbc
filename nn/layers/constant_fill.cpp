// ConstantFill layer.
#include "nn/layers/constant_fill.h"

#include <algorithm>
#include <cstring>

#include "nn/engine/layer_checks.h"
#include "nn/engine/nn_log.h"
#include "nn/layers/elementwise_util.h"

namespace {

using nn_elem::bytes_of;
using nn_elem::room;

}  // namespace

extern "C" {

// Fills the output tensor with one float kept in the record. The builder packs the optional shape
// list behind the 120 fixed bytes, and the loader finds it there and sets the pointer that init
// uses. Init gives a scratch output its dims, from that list or from the input's values, so the
// forward needs neither and only writes.
void* constantfill_new_v2p1(void* buffer, u64* size, u32 flags, int dtype, uint32_t shape_from_input,
                            const int32_t* shape_list, float value) {
  // The count is at shape_list[0] and the values start at [2]; a null list or a negative count
  // becomes an empty list. Three dims need 120 + 8 + 12 = 140 bytes, rounded up to 144.
  const i32 n = shape_list ? std::max(0, shape_list[0]) : 0;
  const u64 need = static_cast<u64>((120 + 8 + 4 * static_cast<i64>(n) + 7) & ~i64{7});
  auto* r = static_cast<ConstantFill_V2P1*>(
      nn_layer::new_record(buffer, size, flags, LAYER_TYPE_CONSTANT_FILL, 0, need));
  if (!r) return nullptr;
  r->dtype = dtype;
  r->value = value;
  r->shape_from_input = shape_from_input;
  u8* list = reinterpret_cast<u8*>(r) + 120;
  std::memcpy(list, &n, 4);
  if (n > 0) std::memcpy(list + 8, shape_list + 2, 4 * static_cast<size_t>(n));
  nn_note(dtype == DATATYPE_FLOAT32, "dtype == DATATYPE_FLOAT32");
  return r;
}

Layer_V2P1* constantfill_load_v2p1(u8** cursor, LayerInfo_V2P1* info) {
  if (!nn_layer::record_fits(cursor, sizeof(ConstantFill_V2P1) + 8)) return nullptr;
  u8* base = *cursor;
  // The list is read through a separate pointer, so the cursor still stands at the record's start
  // for layer_load_base_v2p1.
  u8* p = base + 120;
  Int32List_V2P1* shape = nn_read_int32_list(&p, base + reinterpret_cast<const Layer_V2P1*>(base)->size);
  if (!shape) return nullptr;
  Layer_V2P1* layer =
      layer_load_base_v2p1(cursor, nullptr, info, constantfill_init_v2p1, constantfill_forward_v2p1, nullptr);
  if (layer) reinterpret_cast<ConstantFill_V2P1*>(layer)->shape = shape;
  return layer;
}

i32 constantfill_init_v2p1(Layer_V2P1* layer) {
  if (!layer) return LAYER_FAILED;
  auto* c = reinterpret_cast<ConstantFill_V2P1*>(layer);
  Tensor_V2P1* y = layer->output;
  if (y && (y->flags & TENSOR_FLAG_SCRATCH)) {
    i32 dims[MAX_NDIM] = {};
    i64 n = 0;
    // The input's values are read here and not in the forward, so they must be in place before
    // init runs.
    if (c->shape_from_input) {
      const Tensor_V2P1* x = layer->input;
      if (!x) return LAYER_FAILED;
      n = x->num_elems;
      if (!nn_check(n <= MAX_NDIM && x->ndim == 1, "ndim <= MAX_NDIM && layer->input->ndim==1")) return LAYER_FAILED;
      for (i64 i = 0; i < n; ++i) {
        const i64 at = i * x->strides[0];
        if (at < 0 || at + 4 > room(x)) return LAYER_FAILED;
        std::memcpy(&dims[i], bytes_of(x) + at, 4);  // low 32 bits of a 4- or 8-byte integer
      }
    } else {
      if (!c->shape) return LAYER_FAILED;
      n = c->shape->count;
      if (!nn_check(n <= MAX_NDIM, "constantFill->shape->count <= MAX_NDIM")) return LAYER_FAILED;
      for (i64 i = 0; i < n; ++i) dims[i] = c->shape->values[i];
    }
    // A shape without dims is refused, be it an empty list or an empty input.
    if (n < 1 || tensor_set_dimension_v2p1(y, static_cast<i32>(n), dims, nullptr) != 0) return LAYER_FAILED;
  }
  return layer_init_v2p1(layer);
}

i32 constantfill_forward_v2p1(Layer_V2P1* layer) {
  if (!layer || !layer->output) return LAYER_FAILED;
  const auto* c = reinterpret_cast<const ConstantFill_V2P1*>(layer);
  Tensor_V2P1* y = layer->output;
  // The record's dtype is not consulted; the element size alone decides.
  if (y->elem_size != 4) return LAYER_FAILED;
  const i64 n = nn_elem::floats(y);
  float* out = nn_elem::fdata(y);
  for (i64 i = 0; i < n; ++i) out[i] = c->value;
  nn_layer::count_call(layer);
  return LAYER_DONE;
}

}  // extern "C"
