#include "nn/engine/layer_checks.h"

#include <cstring>

#include "nn/engine/nn_log.h"

namespace nn_layer {

void* new_record(void* buffer, u64* size, u32 flags, u32 type, u32 reserved, u64 required) {
  if (!nn_check(size != nullptr, "size")) return nullptr;
  if (!buffer || *size < required) {
    *size = required;
    return nullptr;
  }
  *size = required;
  std::memset(buffer, 0, required);
  layer_new_v2p1(buffer, size, flags, type, reserved);
  return buffer;
}

bool record_fits(u8* const* cursor, i64 fixed) {
  if (!cursor || !*cursor) return false;
  const Layer_V2P1* layer = reinterpret_cast<const Layer_V2P1*>(*cursor);
  return nn_check(layer->size >= fixed && layer->size % 8 == 0, "layer->size >= sizeof(record)");
}

Tensor_V2P1* input_tensor(const LayerInfo_V2P1* info, i32 i) {
  return info && info->inputs ? tensor_info_p_get_v2p1(info->inputs, i) : nullptr;
}

bool covers(const Tensor_V2P1* t, i64 bytes, bool running) {
  if (!t || nn_is_binary(t) || t->ndim < 1 || t->ndim > MAX_NDIM) return false;
  // The description must also cover its own elements (strides that fold elements onto each
  // other would let a small memory pose as a large tensor).
  const i64 e = nn_tensor_extent(t);
  if (e < 0 || e < bytes || e < i64{t->num_elems} * t->elem_size) return false;
  // Dims whose product wraps to num_elems would walk an index space far past the memory.
  i64 p = 0;
  if (!dims_product(t->dims, 0, t->ndim, &p) || p != t->num_elems) return false;
  return !running || t->data != nullptr;
}

bool float_covers(const Tensor_V2P1* t, i64 bytes, bool running) {
  if (!covers(t, bytes, running) || t->elem_size != 4) return false;
  for (i32 d = 0; d < t->ndim; ++d)
    if (t->strides[d] % 4 != 0) return false;
  return !running || (reinterpret_cast<uintptr_t>(t->data) & 3u) == 0;
}

bool aligned_dims(const Tensor_V2P1* t, i32 rank, i32* dims) {
  for (i32 i = 1; i <= rank; ++i) dims[rank - i] = i <= t->ndim ? t->dims[t->ndim - i] : 1;
  for (i32 d = 0; d + rank < t->ndim; ++d)
    if (t->dims[d] != 1) return false;
  return true;
}

}  // namespace nn_layer
