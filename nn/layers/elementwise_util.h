// Internal helpers of the element-wise and shape layers.
#pragma once

#include <algorithm>
#include <cstring>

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

// Dims that multiply out, without overflow, to the tensor's num_elems, and (for a dense record)
// a description that spans that many elements. An image may describe dims whose product wraps
// to a small count, or strides that fold a huge index space onto a few bytes; walks over such a
// space would overflow their offsets or run for hours, so every forward that walks dims
// requires this.
inline bool exact_shape(const Tensor_V2P1* t) {
  i64 p = 0;
  if (!t || t->ndim < 1 || t->ndim > MAX_NDIM || !nn_layer::dims_product(t->dims, 0, t->ndim, &p) ||
      p != t->num_elems)
    return false;
  if (nn_is_binary(t) || t->elem_size <= 0) return true;
  const i64 extent = nn_tensor_extent(t);
  return extent >= 0 && p <= extent / t->elem_size;
}

inline i64 floats(const Tensor_V2P1* t) { return elements(t, 4); }

// The element of type T at a byte offset from a tensor's data.
template <typename T>
inline T* at(void* data, i64 offset) {
  return reinterpret_cast<T*>(static_cast<u8*>(data) + offset);
}

inline float* fdata(Tensor_V2P1* t) { return static_cast<float*>(t->data); }

// The data bytes of a tensor.
inline u8* bytes_of(const Tensor_V2P1* t) { return static_cast<u8*>(t->data); }

// Bytes of memory a dense tensor's description covers (0 without memory).
inline i64 room(const Tensor_V2P1* t) {
  if (!t || !t->data || nn_is_binary(t)) return 0;
  const i64 e = nn_tensor_extent(t);
  return e < 0 ? 0 : e;
}

// Copies n bytes when both ranges lie inside their tensors' memory; false otherwise.
inline bool copy_inside(Tensor_V2P1* dst, i64 dst_off, const Tensor_V2P1* src, i64 src_off, i64 n) {
  if (n <= 0) return true;
  if (dst_off < 0 || src_off < 0 || dst_off + n > room(dst) || src_off + n > room(src)) return false;
  std::memmove(bytes_of(dst) + dst_off, bytes_of(src) + src_off, static_cast<size_t>(n));
  return true;
}

// A scratch output gets `dims`, then the plain layer init; a shape that cannot be set answers 1.
inline i32 shape_output(Layer_V2P1* layer, i32 ndim, const i32* dims) {
  Tensor_V2P1* y = layer->output;
  if (y && (y->flags & TENSOR_FLAG_SCRATCH) && tensor_set_dimension_v2p1(y, ndim, dims, nullptr) != 0)
    return LAYER_FAILED;
  return layer_init_v2p1(layer);
}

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

// C x P, or -1 when the product would overflow (an empty tensor, with a leading dim of 0, may
// still have huge last axes).
inline i64 plane_total(const Planes& p) {
  return p.P != 0 && p.C > INT64_MAX / p.P ? -1 : p.C * p.P;
}

// The input is position-major when the layer before it stored its product transposed.
inline bool position_major_input(const Layer_V2P1* layer) {
  return layer->prev != nullptr && (layer->prev->flags & LAYER_FLAG_TRANSC) != 0;
}

// The shared body of MaxOut, HardTanh and Clip over the last three axes. `op` maps the input
// element(s) of (channel c, position p) to the output element c * P + p.
//   full:        every position; incremental: the positions of column (calls - 1) mod W.
// Answers false when the walk would leave a tensor.
template <typename Op>
bool walk_positions(Layer_V2P1* layer, i64 out_channels, i64 in_channels_needed, Op op) {
  Tensor_V2P1* x = layer->input;
  Tensor_V2P1* y = layer->output;
  if (!nn_elem::exact_shape(x) || !nn_elem::exact_shape(y)) return false;
  const nn_elem::Planes pl = nn_elem::planes_of(x);
  if (pl.C < 0 || pl.H < 0 || pl.W < 0) return false;
  if (in_channels_needed > pl.C) return false;
  // C x P against what the tensors hold, by division: an empty tensor (a leading dim of 0) may
  // still have huge last axes, whose product would overflow. No positions, or no channels:
  // nothing to write (a channel loop over empty planes would still spin through every channel
  // of a huge, empty shape).
  if (floats(x) < 0 || floats(y) < 0) return false;
  if (pl.P == 0) return true;
  if (pl.C > floats(x) / pl.P) return false;
  if (out_channels <= 0) return true;
  if (out_channels > floats(y) / pl.P) return false;
  const bool pos_major = nn_elem::position_major_input(layer);
  const float* in = fdata(x);
  float* out = fdata(y);
  auto at = [&](i64 c, i64 p) { return pos_major ? in[p * pl.C + c] : in[c * pl.P + p]; };
  const bool incremental = IS_INCREMENTAL(layer) && layer->calls != 0;
  if (!incremental) {
    for (i64 c = 0; c < out_channels; ++c)
      for (i64 p = 0; p < pl.P; ++p) out[c * pl.P + p] = op(at, c, p);
    return true;
  }
  if (pl.W == 0) return false;
  const i64 w = static_cast<i64>((static_cast<u32>(layer->calls) - 1u) % static_cast<u64>(pl.W));
  for (i64 c = 0; c < out_channels; ++c)
    for (i64 h = 0; h < pl.H; ++h) {
      const i64 p = h * pl.W + w;
      out[c * pl.P + p] = op(at, c, p);
    }
  return true;
}

}  // namespace nn_elem
