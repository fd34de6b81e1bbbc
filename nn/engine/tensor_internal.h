// Shared pieces of the two tensor record kinds (dense and binary).
#pragma once

#include "nn/engine/nn_log.h"
#include "nn/engine/nn_v2p1.h"

// Strided element copy over `dims` (last dimension innermost); strides in bytes.
void nn_copy_strided(u8* dst, const i32* dst_strides, const u8* src, const i32* src_strides, i32 ndim,
                     const i32* dims, i32 elem);
// Row-major strides from the element size; false when a stride would not fit in 32 bits.
bool nn_dense_strides(i32 ndim, const i32* dims, i32 elem_size, i32* strides);
// Reader checks shared by both kinds: the record's alignment and size (inside `end` when given),
// and its shape (ndim 1..5, non-negative dims and strides, element count = product of dims).
bool nn_check_record(const u8* p, const u8* end, i32 header);
bool nn_check_shape(const Tensor_V2P1* t);
// In-place readers bounded by `end` (null: by the record's own size only); null when refused.
Tensor_V2P1* nn_load_tensor(u8** cursor, const u8* end);
BinaryTensor_V2P1* nn_load_binary_tensor(u8** cursor, const u8* end);

// One body for both record kinds (dims, strides and elem_size sit at the same offsets).
template <class T>
i32 nn_set_dimension(T* t, i32 ndim, const i32* dims, const i32* strides) {
  if (!t || !nn_check(ndim <= MAX_NDIM, "ndim <= MAX_NDIM") || !nn_check(ndim > 0, "ndim > 0") || !dims) return 1;
  i32 s[MAX_NDIM] = {0, 0, 0, 0, 0};
  if (strides) {
    for (i32 d = 0; d < ndim; ++d) s[d] = strides[d];
  } else if (!nn_dense_strides(ndim, dims, t->elem_size, s)) {
    return 1;
  }
  t->ndim = ndim;
  for (i32 d = 0; d < ndim; ++d) {
    t->dims[d] = dims[d];
    t->strides[d] = s[d];
  }
  t->num_elems = static_cast<i32>(dims_size_v2p1(ndim, dims));
  return 0;
}

template <class T>
void nn_expand_strides(const T* t, i32 n, i32* out) {
  if (!t || !out) return;
  const i32 ndim = t->ndim < MAX_NDIM ? t->ndim : MAX_NDIM;
  for (i32 i = 1; i <= n; ++i) out[n - i] = (i > ndim || t->dims[ndim - i] == 1) ? 0 : t->strides[ndim - i];
}
