// Transpose layer and its permuting copy.
#include "nn/layers/transpose.h"

#include <algorithm>
#include <cstring>

#include "nn/engine/layer_checks.h"
#include "nn/layers/elementwise_util.h"

namespace {

using nn_elem::room;
using nn_elem::shape_output;

// Output axis of every input axis; false when the permutation is not one of 0..ndim-1.
bool inverse_of(const Transpose_V2P1* t, i32 ndim, i32* inv) {
  // The value -1 marks an output axis not yet taken, which is how a repeated axis is caught below.
  for (i32 d = 0; d < MAX_NDIM; ++d) inv[d] = -1;
  if (t->perm && t->perm->count > 0) {
    if (t->perm->count != ndim) return false;
    for (i32 i = 0; i < ndim; ++i) {
      const i32 p = t->perm->values[i];
      if (p < 0 || p >= ndim || inv[p] != -1) return false;
      // Output axis i takes input axis perm[i]. For perm 2, 0, 1 the inverse is 1, 2, 0, and an
      // input of [2, 3, 4] becomes [4, 2, 3].
      inv[p] = i;
    }
  } else {
    // A null or empty list reverses the axes.
    for (i32 i = 0; i < ndim; ++i) inv[ndim - 1 - i] = i;
  }
  return true;
}

// Largest byte offset + element that a copy over `dims` reaches with the given strides.
i64 span(i32 ndim, const i32* dims, const i32* strides, const i32* axis_of, i64 elem) {
  // For dims [2, 3], strides 12 and 4 and 4-byte elements: 4 + 12 + 8 = 24 bytes.
  i64 end = elem;
  for (i32 d = 0; d < ndim; ++d) {
    if (dims[d] < 1) return 0;
    // axis_of translates an input axis to the output's, so the same input-ordered dims can measure
    // either tensor.
    const i64 st = strides[axis_of ? axis_of[d] : d];
    if (st < 0) return -1;
    end += static_cast<i64>(dims[d] - 1) * st;
  }
  return end;
}

}  // namespace

extern "C" {

void* transpose_new_v2p1(void* buffer, u64* size, u32 flags, i32 step_rows, const int32_t* perm) {
  // perm is itself a list record: the count is in perm[0] and the values start at perm[2].
  const i32 n = perm ? std::max(0, perm[0]) : 0;
  // The list follows the 112 bytes of the struct with an 8-byte head, rounded up to a multiple of
  // 8: three axes need 132 bytes and take 136.
  const u64 need = static_cast<u64>((112 + 8 + 4 * static_cast<i64>(n) + 7) & ~i64{7});
  auto* r = static_cast<Transpose_V2P1*>(nn_layer::new_record(buffer, size, flags, LAYER_TYPE_TRANSPOSE, 0, need));
  if (!r) return nullptr;
  r->step_rows = step_rows;
  u8* list = reinterpret_cast<u8*>(r) + 112;
  std::memcpy(list, &n, 4);
  if (n > 0) std::memcpy(list + 8, perm + 2, 4 * static_cast<size_t>(n));
  return r;
}

Layer_V2P1* transpose_load_v2p1(u8** cursor, LayerInfo_V2P1* info) {
  if (!nn_layer::record_fits(cursor, sizeof(Transpose_V2P1) + 8)) return nullptr;
  // Kept because the base loader below is handed the cursor itself; the list is read from this
  // start and bounded by the record's own size.
  u8* base = *cursor;
  u8* p = base + 112;
  Int32List_V2P1* perm = nn_read_int32_list(&p, base + reinterpret_cast<const Layer_V2P1*>(base)->size);
  if (!perm) return nullptr;
  Layer_V2P1* layer =
      layer_load_base_v2p1(cursor, nullptr, info, transpose_init_v2p1, transpose_forward_v2p1, nullptr);
  if (!layer) return nullptr;
  auto* t = reinterpret_cast<Transpose_V2P1*>(layer);
  // When the output has more axes than the input the list is set aside, and inverse_of then falls
  // back to reversing the axes.
  t->perm = layer->input && layer->output && layer->input->ndim >= layer->output->ndim ? perm : nullptr;
  return layer;
}

i32 transpose_init_v2p1(Layer_V2P1* layer) {
  if (!layer || !layer->input) return LAYER_FAILED;
  const auto* t = reinterpret_cast<const Transpose_V2P1*>(layer);
  const Tensor_V2P1* x = layer->input;
  if (x->ndim < 1 || x->ndim > MAX_NDIM) return LAYER_FAILED;
  i32 inv[MAX_NDIM];
  if (!inverse_of(t, x->ndim, inv)) return LAYER_FAILED;
  i32 dims[MAX_NDIM] = {};
  for (i32 d = 0; d < x->ndim; ++d) dims[inv[d]] = x->dims[d];
  return shape_output(layer, x->ndim, dims);
}

i32 transpose_forward_v2p1(Layer_V2P1* layer) {
  if (!layer) return LAYER_FAILED;
  const auto* t = reinterpret_cast<const Transpose_V2P1*>(layer);
  const Tensor_V2P1* x = layer->input;
  const Tensor_V2P1* y = layer->output;
  if (!nn_elem::exact_shape(x) || !nn_elem::exact_shape(y) || !x->data || !y->data || y->ndim != x->ndim)
    return LAYER_FAILED;
  const i32 r = x->ndim;
  i32 inv[MAX_NDIM];
  if (!inverse_of(t, r, inv)) return LAYER_FAILED;
  if (x->elem_size != y->elem_size) return LAYER_FAILED;
  i32 dims[MAX_NDIM] = {};
  for (i32 d = 0; d < r; ++d) dims[d] = x->dims[d];
  const u8* src = static_cast<const u8*>(x->data);
  u8* dst = static_cast<u8*>(y->data);
  const i64 es = x->elem_size;
  // The first call, and any call of a layer that is not incremental, copies the whole tensor;
  // later incremental calls copy only step_rows rows.
  if (!IS_INCREMENTAL(layer) || layer->calls == 0) {
    for (i32 d = 0; d < r; ++d)
      if (y->dims[inv[d]] != x->dims[d]) return LAYER_FAILED;
    if (span(r, dims, x->strides, nullptr, es) > room(x) || span(r, dims, y->strides, inv, es) > room(y))
      return LAYER_FAILED;
    transpose_impl(inv, dims, x, src, y, dst);
  } else {
    if (r < 2) return LAYER_FAILED;
    const i64 rows = x->dims[r - 2];
    const i64 s = t->step_rows;
    if (s > rows || rows < 1) return LAYER_FAILED;
    if (s > 0) {
      // One row per transpose_impl call, so that a block that wraps round the end can be copied in
      // pieces.
      dims[r - 2] = 1;
      const i64 n = static_cast<u32>(layer->calls);
      // Rows form a ring on the second-last input axis. With 8 rows, a step of 2 and 3 calls made,
      // row is 6 + 6 = 12, brought back to 4, so rows 4 and 5 are copied. With 5 rows the same
      // call copies row 4 and then row 0.
      i64 row = (n * s) % rows + rows - s;
      if (row >= rows) row -= rows;
      const i64 xs = span(r, dims, x->strides, nullptr, es);
      const i64 ys = span(r, dims, y->strides, inv, es);
      for (i64 k = 0; k < s; ++k, row = (row + 1) % rows) {
        const i64 src_off = row * x->strides[r - 2];
        const i64 dst_off = row * y->strides[y->ndim - 1];
        if (src_off < 0 || dst_off < 0 || src_off + xs > room(x) || dst_off + ys > room(y)) return LAYER_FAILED;
        transpose_impl(inv, dims, x, src + src_off, y, dst + dst_off);
      }
    }
  }
  // The ring position is derived from this count, so only a completed copy may advance it.
  nn_layer::count_call(layer);
  return LAYER_DONE;
}

// Does no bounds check on either buffer; the caller must have measured both with span. dims is
// passed apart from X so that a caller can copy less than the full tensor, and dst must not
// overlap src.
void transpose_impl(const i32* inv, const i32* dims, const Tensor_V2P1* X, const u8* src, const Tensor_V2P1* Y,
                    u8* dst) {
  if (!inv || !dims || !X || !Y || !src || !dst) return;
  const i32 r = X->ndim;
  const i32 es = X->elem_size;
  if (r < 1 || r > MAX_NDIM || (es != 1 && es != 2 && es != 4 && es != 8)) return;
  // An empty axis has to leave here, because the loop copies an element before it tests for the
  // end.
  for (i32 d = 0; d < r; ++d)
    if (dims[d] < 1) return;
  i32 idx[MAX_NDIM] = {};
  for (;;) {
    i64 s = 0, t = 0;
    for (i32 d = 0; d < r; ++d) {
      s += static_cast<i64>(idx[d]) * X->strides[d];
      t += static_cast<i64>(idx[d]) * Y->strides[inv[d]];
    }
    std::memcpy(dst + t, src + s, static_cast<size_t>(es));
    // Counts like an odometer with the last input axis fastest: dims [2, 3] visit (0,0), (0,1),
    // (0,2), (1,0) and so on. When every axis has wrapped to 0, d falls below 0 and the copy is
    // complete.
    i32 d = r - 1;
    for (; d >= 0; --d) {
      if (++idx[d] < dims[d]) break;
      idx[d] = 0;
    }
    if (d < 0) return;
  }
}

}  // extern "C"
