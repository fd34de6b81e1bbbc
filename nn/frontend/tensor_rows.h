// Row views of tensors for the front-end and normalisation layers.
#pragma once

#include "nn/engine/layer_checks.h"
#include "nn/engine/nn_v2p1.h"

namespace nn_fe {

// The last two axes of a tensor as rows (1 for rank 1) of cols elements; steps in elements.
struct Rows {
  i64 rows, cols, row_step, col_step;
};

// A dense tensor of `elem`-byte elements whose strides and data are aligned to the element (and
// whose memory exists when `running`). Every element (r < rows, c < cols) lies inside its extent.
inline bool rows_view(const Tensor_V2P1* t, i32 elem, bool running, Rows* v) {
  if (!nn_layer::covers(t, 0, running) || t->elem_size != elem) return false;
  const i32 n = t->ndim;
  for (i32 d = 0; d < n; ++d)
    if (t->strides[d] % elem != 0) return false;
  if (running && reinterpret_cast<uintptr_t>(t->data) % static_cast<uintptr_t>(elem) != 0) return false;
  v->cols = t->dims[n - 1];
  v->col_step = t->strides[n - 1] / elem;
  v->rows = n >= 2 ? t->dims[n - 2] : 1;
  v->row_step = n >= 2 ? t->strides[n - 2] / elem : 0;
  return true;
}

// A float tensor's first n elements as one flat array.
inline bool holds_floats(const Tensor_V2P1* t, i64 n, bool running) {
  return n >= 0 && nn_layer::float_covers(t, 4 * n, running);
}

}  // namespace nn_fe
