// Internal helpers of the element-wise layers.
#pragma once

#include <algorithm>

#include "nn/engine/layer_checks.h"
#include "nn/engine/nn_v2p1.h"

namespace nn_elem {

// Elements of `elem_size` bytes that a tensor's memory holds within its description: at most
// num_elems, and 0 without memory, for another element size, for data not aligned to its
// element size, or for a binary record (whose data pointer sits elsewhere).
inline i64 elements(const Tensor_V2P1* t, i32 elem_size) {
  if (!t || nn_is_binary(t) || !t->data || t->elem_size != elem_size || t->num_elems < 0) return 0;
  if (elem_size > 0 && reinterpret_cast<uintptr_t>(t->data) % static_cast<uintptr_t>(elem_size) != 0) return 0;
  const i64 extent = nn_tensor_extent(t);
  if (extent < 0) return 0;
  return std::min<i64>(t->num_elems, extent / elem_size);
}

// Dims that multiply out, without overflow, to the tensor's num_elems. An image may describe
// dims whose product wraps to a small count; walks over such an index space would overflow their
// offsets or never end, so every forward that walks dims requires this.
inline bool exact_shape(const Tensor_V2P1* t) {
  i64 p = 0;
  return t && t->ndim >= 1 && t->ndim <= MAX_NDIM && nn_layer::dims_product(t->dims, 0, t->ndim, &p) &&
         p == t->num_elems;
}

inline i64 floats(const Tensor_V2P1* t) { return elements(t, 4); }

inline float* fdata(Tensor_V2P1* t) { return static_cast<float*>(t->data); }

// Channel/position view of a tensor's last three axes: C channels of P = H x W positions.
struct Planes {
  i64 C, H, W, P;
};
inline Planes planes_of(const Tensor_V2P1* t) {
  const i32 n = t->ndim;
  Planes p;
  p.W = n >= 1 ? t->dims[n - 1] : 1;
  p.H = n >= 2 ? t->dims[n - 2] : 1;
  p.C = n >= 3 ? t->dims[n - 3] : 1;
  p.P = p.H * p.W;
  return p;
}

// The input is position-major when the layer before it stored its product transposed.
inline bool position_major_input(const Layer_V2P1* layer) {
  return layer->prev != nullptr && (layer->prev->flags & LAYER_FLAG_TRANSC) != 0;
}

}  // namespace nn_elem
