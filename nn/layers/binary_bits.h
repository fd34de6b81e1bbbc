// Internal helpers of the binary layers: the two record views and the bytes and bits a binary
// tensor holds.
#pragma once

#include "nn/engine/nn_v2p1.h"

namespace nn_bin {

inline BinaryTensor_V2P1* as_bin(Tensor_V2P1* t) { return reinterpret_cast<BinaryTensor_V2P1*>(t); }

inline const Tensor_V2P1* as_tensor(const BinaryTensor_V2P1* t) { return reinterpret_cast<const Tensor_V2P1*>(t); }

// Bits per element of a binary tensor (1 or 2), 0 for anything else.
inline i32 bits_of(const Tensor_V2P1* t) {
  if (!t || !nn_is_binary(t)) return 0;
  return t->data_type == DATATYPE_2BIT ? 2 : t->data_type == DATATYPE_1BIT ? 1 : 0;
}

// Bytes a binary tensor holds from its data pointer (-1 without data when `running`).
inline i64 held(const BinaryTensor_V2P1* t, bool running) {
  if (!t || (running && !t->data)) return -1;
  return nn_tensor_extent(as_tensor(t));
}

// k rounded up to a multiple of 64.
inline i64 round64(i64 k) { return (k + 63) / 64 * 64; }

}  // namespace nn_bin
