// Helpers shared by the arithmetic, normalisation and shape layers: record builders with the size
// query, and the checks that keep a forward inside its tensors. A layer validates the shapes its
// forward will walk at init (when a scratch tensor may still lack memory) and again at every
// forward (an earlier layer may have reshaped a tensor since), failing instead of reading or
// writing outside a tensor.
#pragma once

#include "nn/engine/nn_v2p1.h"

namespace nn_layer {

// Record builder body: with a null size logs "size" and answers null; with a null buffer or
// *size below `required` stores `required` and answers null; otherwise stores `required`, zeroes
// the record, writes the header {type, required, reserved, flags} and answers the buffer.
void* new_record(void* buffer, u64* size, u32 flags, u32 type, u32 reserved, u64 required);

// The record at the cursor has a plausible size of at least `fixed` bytes (logged otherwise).
bool record_fits(u8* const* cursor, i64 fixed);

// The tensor of input entry i, or null (no list, index past the count, empty entry).
Tensor_V2P1* input_tensor(const LayerInfo_V2P1* info, i32 i);

// The same for a loaded layer's inputs and outputs, and their counts (0 without a list).
inline Tensor_V2P1* input_at(const Layer_V2P1* l, i32 i) { return tensor_info_p_get_v2p1(l->inputs, i); }
inline Tensor_V2P1* output_at(const Layer_V2P1* l, i32 i) { return tensor_info_p_get_v2p1(l->outputs, i); }
inline i32 input_count(const Layer_V2P1* l) { return l->inputs ? l->inputs->count : 0; }
inline i32 output_count(const Layer_V2P1* l) { return l->outputs ? l->outputs->count : 0; }

// All of the first `count` inputs are present.
inline bool has_inputs(const Layer_V2P1* l, i32 count) {
  for (i32 i = 0; i < count; ++i)
    if (!input_at(l, i)) return false;
  return true;
}

// A dense tensor of 4-byte elements whose description covers `bytes` bytes from its data
// pointer, and its own num_elems elements (strides and data on 4-byte boundaries). With
// `running` (a forward) its memory must also exist.
bool float_covers(const Tensor_V2P1* t, i64 bytes, bool running);

// The same for any dense tensor, whatever its element size.
bool covers(const Tensor_V2P1* t, i64 bytes, bool running);

// Bytes that a tensor's description spans; -1 when it addresses nothing sane.
inline i64 extent(const Tensor_V2P1* t) { return t ? nn_tensor_extent(t) : -1; }

// calls + 1, wrapping at 32 bits.
inline void count_call(Layer_V2P1* layer) {
  layer->calls = static_cast<i32>(static_cast<u32>(layer->calls) + 1u);
}

// Dims of t right-aligned to `rank` levels: missing leading levels count as 1. False when t has
// more levels than `rank` whose dims are not 1.
bool aligned_dims(const Tensor_V2P1* t, i32 rank, i32* dims);

}  // namespace nn_layer

namespace nn_layer {

// acc += n * step, false on 64-bit overflow (n, step >= 0).
inline bool add_span(i64* acc, i64 n, i64 step) {
  i64 t;
  return !__builtin_mul_overflow(n, step, &t) && !__builtin_add_overflow(*acc, t, acc);
}

// Product of dims[from .. to - 1] into *out (1 for an empty range), false on overflow or a
// negative dim.
inline bool dims_product(const i32* dims, i32 from, i32 to, i64* out) {
  i64 p = 1;
  for (i32 d = from; d < to; ++d)
    if (dims[d] < 0 || __builtin_mul_overflow(p, i64{dims[d]}, &p)) return false;
  *out = p;
  return true;
}

}  // namespace nn_layer
