// BinaryConcat layer: byte-aligned slices of every input copied in turn along the axis.
#include "nn/layers/binary_concat.h"

#include <cstring>

#include "nn/engine/layer_checks.h"
#include "nn/engine/nn_log.h"
#include "nn/layers/binary_bits.h"

namespace {

using nn_bin::as_bin;
using nn_bin::as_tensor;
using nn_bin::bits_of;
using nn_bin::held;
using nn_layer::add_span;
using nn_layer::dims_product;

// Joins 1-bit or 2-bit tensors by copying whole bytes, one slice per position along the axis. Init
// sums the axis dims, shapes a scratch output and tests the result with concat_walk; forward
// repeats that test with running true and then copies. Strides count bits, and a 2-bit tensor
// keeps its two bit planes one after the other, so its dims[0] is twice the count per plane. The
// output is written front to back without gaps, while each input is addressed through its own
// strides.
BinaryConcat_V2P1* as_concat(Layer_V2P1* l) { return reinterpret_cast<BinaryConcat_V2P1*>(l); }

// Null for a missing or non-binary input. Forward uses the result unchecked because concat_walk
// has already refused such inputs.
BinaryTensor_V2P1* concat_input(Layer_V2P1* layer, i32 i) {
  Tensor_V2P1* t = tensor_info_p_get_v2p1(layer->inputs, i);
  return t && nn_is_binary(t) ? as_bin(t) : nullptr;
}

// Slices of the walk: output dims up to the axis (dims[0] per plane), each one output
// strides[axis] / 8 bytes long.
struct ConcatWalk {
  // For a 1-bit 2 x 3 x 64 output joined on axis 1 with strides[1] = 64, count is {2, 3} and slice
  // is 8 bytes, so the walk makes 6 copies. Entries of count past the axis stay unset.
  i32 axis, b, nd;
  i32 count[MAX_NDIM];
  i64 slice;
};

bool concat_walk(Layer_V2P1* layer, ConcatWalk* w, bool running) {
  BinaryTensor_V2P1* out = layer->output && nn_is_binary(layer->output) ? as_bin(layer->output) : nullptr;
  const i32 n = layer->inputs ? layer->inputs->count : 0;
  if (!out || n < 1) return false;
  w->axis = as_concat(layer)->axis;
  w->b = bits_of(layer->output);
  w->nd = out->ndim;
  if (w->b < 1 || w->nd < 1 || w->nd > MAX_NDIM || w->axis < 0 || w->axis >= w->nd) return false;
  // Slices are moved with memcpy, so one step along the axis has to be a whole number of bytes.
  if (out->strides[w->axis] % 8 != 0 || out->strides[w->axis] < 0) return false;
  w->slice = out->strides[w->axis] / 8;
  i64 out_at = 0, total = 0;
  for (i32 d = 0; d <= w->axis; ++d) {
    w->count[d] = d == 0 ? out->dims[0] / w->b : out->dims[d];
    if (w->count[d] < 0) return false;
  }
  i64 slices;
  if (!dims_product(w->count, 0, w->axis + 1, &slices) || !add_span(&out_at, slices, w->slice)) return false;
  // Distance in bytes from the first bit plane to the second; it stays 0 for 1-bit tensors. The
  // last write ends at this distance plus all slices of one plane.
  i64 plane = 0;
  if (w->b == 2 && !add_span(&plane, out->dims[0] / 2, out->strides[0] / 8)) return false;
  if (slices > 0 && held(out, running) < out_at + plane) return false;
  // Every input: same bit count and rank, a byte-aligned axis stride, each slice inside it.
  for (i32 i = 0; i < n; ++i) {
    const BinaryTensor_V2P1* t = concat_input(layer, i);
    if (!t || bits_of(as_tensor(t)) != w->b || t->ndim != w->nd || t->strides[w->axis] % 8 != 0) return false;
    i64 ext = w->axis == 0 ? t->dims[0] / w->b : t->dims[w->axis];
    if (ext < 0) return false;
    total += ext;
    // Bit offset of the last slice that will be read from this input, built from the highest index
    // in each dim up to the axis.
    i64 last = 0;
    for (i32 d = 0; d <= w->axis; ++d) {
      const i64 cnt = d == w->axis ? ext : w->count[d];
      if (t->strides[d] < 0) return false;
      if (cnt > 0 && !add_span(&last, cnt - 1, t->strides[d])) return false;
    }
    i64 tplane = 0;
    if (w->b == 2 && !add_span(&tplane, t->dims[0] / 2, t->strides[0] / 8)) return false;
    if (ext > 0 && slices > 0 && held(t, running) < last / 8 + w->slice + tplane) return false;
    // An input step shorter than the output slice would make the copy run into the next position.
    // A longer one is accepted, and only its first slice bytes are used.
    if (ext > 0 && t->strides[w->axis] / 8 < w->slice) return false;
  }
  // The extents have to add up to the output's axis count, or forward would reach a position that
  // no input holds.
  return total == w->count[w->axis];
}

}  // namespace

extern "C" {

void* binaryconcat_new_v2p1(void* buffer, u64* size, u32 flags, i32 axis) {
  void* r = nn_layer::new_record(buffer, size, flags, LAYER_TYPE_BINARY_CONCAT, 0, sizeof(BinaryConcat_V2P1));
  if (r) static_cast<BinaryConcat_V2P1*>(r)->axis = axis;
  return r;
}

i32 binaryconcat_init_v2p1(Layer_V2P1* layer) {
  if (!layer) return LAYER_FAILED;
  layer_init_v2p1(layer);
  const i32 n = layer->inputs ? layer->inputs->count : 0;
  const BinaryTensor_V2P1* first = n > 0 ? concat_input(layer, 0) : nullptr;
  const i32 axis = as_concat(layer)->axis;
  if (!first || !layer->output || !nn_is_binary(layer->output) || first->ndim < 1 || first->ndim > MAX_NDIM ||
      axis < 0 || axis >= first->ndim)
    return LAYER_FAILED;
  i32 dims[MAX_NDIM], aligns[MAX_NDIM];
  for (i32 d = 0; d < first->ndim; ++d) {
    // The axis dim starts at 0 and gathers every input, the first included; the other dims must
    // equal the first input's.
    dims[d] = d == axis ? 0 : first->dims[d];
    aligns[d] = first->aligns[d];
  }
  for (i32 i = 0; i < n; ++i) {
    Tensor_V2P1* raw = tensor_info_p_get_v2p1(layer->inputs, i);
    if (!raw) return LAYER_FAILED;
    nn_note(nn_is_binary(raw), "tensor->flags & TENSOR_FLAG_BINARY_TENSOR");
    const BinaryTensor_V2P1* t = concat_input(layer, i);
    if (!t || t->ndim != first->ndim) return LAYER_FAILED;
    for (i32 d = 0; d < first->ndim; ++d) {
      if (d == axis) {
        if (t->strides[axis] % 8 != 0) {
          nn_log("The axis to do concat should be byte-aligned!\n");
          return LAYER_FAILED;
        }
        // Added as unsigned so that an overflow wraps instead of being undefined. concat_walk sums
        // in 64 bits, so a wrapped dim no longer matches and is refused.
        dims[d] = static_cast<i32>(static_cast<u32>(dims[d]) + static_cast<u32>(t->dims[d]));
      } else if (t->dims[d] != first->dims[d]) {
        nn_log("Dim mismatch %d <=> %d\n", t->dims[d], first->dims[d]);
        return LAYER_FAILED;
      }
      // The output's strides are computed from the first input's aligns, so every input has to
      // share them, on the concat axis too.
      if (t->aligns[d] != first->aligns[d]) {
        nn_log("Align mismatch %d <=> %d\n", t->aligns[d], first->aligns[d]);
        return LAYER_FAILED;
      }
    }
  }
  BinaryTensor_V2P1* out = as_bin(layer->output);
  // Only a scratch output is shaped here. Any other keeps its own dims and strides, which
  // concat_walk then has to accept.
  if (layer->output->flags & TENSOR_FLAG_SCRATCH) {
    i32 strides[MAX_NDIM];
    if (binarytensor_calculate_strides_v2p1(dims, aligns, static_cast<u32>(first->ndim), strides) != 0)
      return LAYER_FAILED;
    binarytensor_set_dimension_v2p1(out, first->ndim, dims, strides);
    for (i32 d = 0; d < first->ndim; ++d) out->aligns[d] = aligns[d];
  }
  ConcatWalk w;
  return concat_walk(layer, &w, false) ? LAYER_DONE : LAYER_FAILED;
}

i32 binaryconcat_forward_v2p1(Layer_V2P1* layer) {
  ConcatWalk w;
  if (!layer || !concat_walk(layer, &w, true)) return LAYER_FAILED;
  BinaryTensor_V2P1* out = as_bin(layer->output);
  u8* dst = static_cast<u8*>(out->data);
  const i64 out_plane = w.b == 2 ? i64{out->dims[0] / 2} * (out->strides[0] / 8) : 0;
  const i32 n = layer->inputs->count;
  i32 idx[MAX_NDIM] = {0, 0, 0, 0, 0};
  i64 slices = 0;
  if (!dims_product(w.count, 0, w.axis + 1, &slices)) return LAYER_FAILED;
  for (i64 k = 0; k < slices; ++k) {
    // The input holding this axis position, and the position inside it.
    i64 pos = idx[w.axis];
    const BinaryTensor_V2P1* src = nullptr;
    // Each input passed over takes its extent off pos. With extents 1 and 2, axis position 2
    // becomes position 1 of the second input; an input of extent 0 is skipped.
    for (i32 i = 0; i < n && !src; ++i) {
      const BinaryTensor_V2P1* t = concat_input(layer, i);
      const i64 ext = w.axis == 0 ? t->dims[0] / w.b : t->dims[w.axis];
      if (pos < ext)
        src = t;
      else
        pos -= ext;
    }
    if (!src || !src->data) return LAYER_FAILED;
    i64 bit = 0;
    for (i32 d = 0; d <= w.axis; ++d) bit += (d == w.axis ? pos : i64{idx[d]}) * src->strides[d];
    const u8* from = static_cast<const u8*>(src->data) + bit / 8;
    std::memcpy(dst + k * w.slice, from, static_cast<size_t>(w.slice));
    // The second plane repeats the copy at the same place, shifted by each tensor's own plane
    // distance.
    if (w.b == 2) {
      const i64 in_plane = i64{src->dims[0] / 2} * (src->strides[0] / 8);
      std::memcpy(dst + out_plane + k * w.slice, from + in_plane, static_cast<size_t>(w.slice));
    }
    // Counts idx up like an odometer with the axis fastest, which keeps it in step with k, the
    // slice number in the output.
    for (i32 d = w.axis; d >= 0; --d) {
      if (++idx[d] < w.count[d]) break;
      idx[d] = 0;
    }
  }
  nn_layer::count_call(layer);
  return LAYER_DONE;
}

Layer_V2P1* binaryconcat_load_v2p1(u8** cursor, LayerInfo_V2P1* info) {
  if (!nn_layer::record_fits(cursor, sizeof(BinaryConcat_V2P1))) return nullptr;
  return layer_load_base_v2p1(cursor, nullptr, info, binaryconcat_init_v2p1, binaryconcat_forward_v2p1, nullptr);
}

}  // extern "C"
