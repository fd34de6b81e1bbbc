// The tensor copy that converts between number formats (float to float with a multiplier, float to
// 8- or 16-bit integers), and the integer helpers it shares with the Quantize layer.
#pragma once

#include "kenvar/kenvar_export.h"
#include "nn/engine/nn_v2p1.h"

extern "C" {

// Copies src's num_elems elements into dst from element dst_offset, converting as the two
// formats require. The count is bounded by what dst holds past the offset (and by what src
// holds); a negative offset copies nothing.
KENVAR_EXPORT void copy_tensor_v2p1(Tensor_V2P1* dst, Tensor_V2P1* src, i32 dst_offset);

}  // extern "C"

// Float to 32-bit integer, truncating toward zero and saturating (NaN gives 0).
inline i32 nn_float_to_i32_sat(float v) {
  if (!(v == v)) return 0;
  if (v >= 2147483648.0f) return 2147483647;
  if (v <= -2147483648.0f) return static_cast<i32>(-2147483647 - 1);
  return static_cast<i32>(v);
}

namespace nn_quant {

// Stores q as a signed 8-bit (es 1) or 16-bit (es 2) integer at element i.
inline void store_int(void* base, i32 es, i64 i, i32 q) {
  if (es == 1)
    static_cast<i8*>(base)[i] = static_cast<i8>(q);
  else
    static_cast<i16*>(base)[i] = static_cast<i16>(q);
}

inline i32 clamp_int(i32 q, i32 lo, i32 hi) {
  if (q < lo) return lo;
  if (q > hi) return hi;
  return q;
}

}  // namespace nn_quant
