// Reduce and ReduceMean over the axes of a bit mask.
#include "nn/layers/reduce.h"

#include <cmath>
#include <cstring>

#include "nn/engine/layer_checks.h"
#include "nn/engine/nn_log.h"
#include "nn/layers/elementwise_util.h"

namespace {

// Codes 1 and 3 run the same sum. A code outside this list adds nothing, so the forward only
// clears the output.
enum ReduceOp : i32 { kSum = 1, kL2 = 2, kSumToo = 3, kSumSquares = 4 };

// Bit d stands for axis d counted from the first dim, and a mask of 0 means all axes: mask 5
// reduces axes 0 and 2.
bool reduced(i32 axes_flags, i32 d) { return axes_flags == 0 || ((static_cast<u32>(axes_flags) >> d) & 1u); }

// The shape reduce_dimension gives, without touching any tensor.
bool reduced_shape(const Tensor_V2P1* x, i32 axes_flags, i32 keepdims, i32* ndim, i32* dims) {
  // The rank limit also keeps the writes below inside the callers' arrays of MAX_NDIM entries.
  if (!x || x->ndim < 1 || x->ndim > MAX_NDIM) return false;
  i32 n = 0;
  // For a 2x3x4 input, mask 2 gives 2x4, or 2x1x4 with keepdims. Mask 0 skips the loop and gives a
  // single dim of 1, whatever keepdims says.
  if (axes_flags != 0) {
    for (i32 d = 0; d < x->ndim; ++d) {
      if (!reduced(axes_flags, d))
        dims[n++] = x->dims[d];
      else if (keepdims)
        dims[n++] = 1;
    }
  }
  if (n == 0) dims[n++] = 1;  // everything reduced: one element
  *ndim = n;
  return true;
}

// A scratch output is shaped; any other output must already have the reduced shape.
i32 init(Layer_V2P1* layer, i32 axes_flags, i32 keepdims) {
  if (!layer || !layer->input || !layer->output) return LAYER_FAILED;
  Tensor_V2P1* y = layer->output;
  if (y->flags & TENSOR_FLAG_SCRATCH) {
    if (reduce_dimension(y, layer->input, axes_flags, keepdims) != 0) return LAYER_FAILED;
  } else {
    i32 ndim = 0, dims[MAX_NDIM] = {};
    if (!reduced_shape(layer->input, axes_flags, keepdims, &ndim, dims)) return LAYER_FAILED;
    // Only element counts are compared, so an output of 2x1x4 passes where the reduced shape is
    // 2x4.
    if (y->num_elems != dims_size_v2p1(ndim, dims)) return LAYER_FAILED;
  }
  return layer_init_v2p1(layer);
}

// Sums (or sums of squares) of the input into the output, then the mean or the root.
i32 forward(Layer_V2P1* layer, i32 op, i32 axes_flags, bool mean) {
  if (!layer || !layer->input || !layer->output) return LAYER_FAILED;
  const Tensor_V2P1* a = layer->input;
  Tensor_V2P1* c = layer->output;
  if (nn_is_binary(a) || nn_is_binary(c)) return LAYER_FAILED;
  // True when the rows of the last axis follow each other without padding. The result is only
  // noted; the forward goes on either way.
  auto packed = [](const Tensor_V2P1* t) {
    return t->ndim == 1 || (t->ndim >= 2 && t->strides[t->ndim - 2] == i64{t->dims[t->ndim - 1]} * t->elem_size);
  };
  nn_note(packed(a), "a->ndim==1 || STRIDE_H(a) == DIM_W(a)*a->elem_size");
  nn_note(packed(c), "c->ndim==1 || STRIDE_H(c) == DIM_W(c)*c->elem_size");
  // Without memory nothing can be summed; the flag asks for a zero fill once memory is assigned.
  if (!c->data) {
    c->flags |= TENSOR_FLAG_ZERO_PENDING;
    return LAYER_FAILED;
  }
  if (a->elem_size != 4 || c->elem_size != 4 || !a->data || !nn_elem::exact_shape(a) || !nn_elem::exact_shape(c))
    return LAYER_FAILED;
  const i64 c_bytes = nn_tensor_extent(c);
  const i64 clear = static_cast<i64>(c->dims[0]) * c->strides[0];
  if (c_bytes < 0 || clear < 0) return LAYER_FAILED;
  // The loop below accumulates into the output, so it has to start from zero. The size is capped
  // by the tensor's extent.
  std::memset(c->data, 0, static_cast<size_t>(std::min(clear, c_bytes)));
  // Output step of every input axis, from the last to the first.
  i64 ostep[MAX_NDIM] = {};
  // Becomes the number of input elements that fall on one output element, the divisor of the mean.
  float count = 1.0f;
  i64 step = c->elem_size;
  i64 c_end = 4;
  // A reduced axis gets step 0, so all its elements land on the same output float; kept axes are
  // laid out densely. For a 2x3x4 input reduced over axis 1, the steps are 16, 0 and 4 bytes,
  // count is 3 and c_end is 4 + 12 + 16 = 32 bytes, or 8 floats.
  for (i32 d = a->ndim - 1; d >= 0; --d) {
    // The walk below handles an element before it tests any index, so every axis needs at least
    // one entry.
    if (a->dims[d] < 1) return LAYER_FAILED;
    if (reduced(axes_flags, d)) {
      count = count * static_cast<float>(a->dims[d]);
      ostep[d] = 0;
    } else {
      ostep[d] = a->dims[d] == 1 ? 0 : step;
      step *= a->dims[d];
    }
    c_end += (a->dims[d] - 1) * ostep[d];
  }
  // The end of the last float read, taken from the input's real strides, so padded rows are
  // counted too.
  i64 a_end = 4;
  for (i32 d = 0; d < a->ndim; ++d) a_end += static_cast<i64>(a->dims[d] - 1) * a->strides[d];
  // Both ends are checked before the first element is read; the walk itself has no bounds test.
  if (c_end > c_bytes || a_end > nn_tensor_extent(a)) return LAYER_FAILED;
  const bool squares = op == kL2 || op == kSumSquares;
  const bool adds = mean || op == kSum || op == kSumToo || squares;
  auto* out = static_cast<u8*>(c->data);
  const auto* in = static_cast<const u8*>(a->data);
  if (adds) {
    // One index per input axis, advanced like an odometer with the last axis fastest.
    i32 idx[MAX_NDIM] = {};
    for (;;) {
      i64 ai = 0, ci = 0;
      for (i32 d = 0; d < a->ndim; ++d) {
        ai += static_cast<i64>(idx[d]) * a->strides[d];
        ci += static_cast<i64>(idx[d]) * ostep[d];
      }
      float v, acc;
      // Offsets are in bytes, and memcpy reads the float without asking for alignment.
      std::memcpy(&v, in + ai, 4);
      std::memcpy(&acc, out + ci, 4);
      acc = acc + (squares ? v * v : v);
      std::memcpy(out + ci, &acc, 4);
      i32 d = a->ndim - 1;
      // An axis that reaches its end returns to 0 and carries into the one before it. A carry out
      // of axis 0 leaves d at -1, which ends the walk.
      for (; d >= 0; --d) {
        if (++idx[d] < a->dims[d]) break;
        idx[d] = 0;
      }
      if (d < 0) break;
    }
  }
  const i64 n_out = nn_elem::floats(c);
  float* o = nn_elem::fdata(c);
  // Inputs 2, 4 and 6 sum to 12 and give a mean of 4; for kL2, inputs 3 and 4 give 25 and then 5.
  if (mean) {
    for (i64 i = 0; i < n_out; ++i) o[i] = o[i] / count;
  } else if (op == kL2) {
    for (i64 i = 0; i < n_out; ++i) o[i] = std::sqrt(o[i]);
  }
  // Reached only after a complete pass, so failed forwards are not counted.
  nn_layer::count_call(layer);
  return LAYER_DONE;
}

}  // namespace

extern "C" {

void* reducemean_new_v2p1(void* buffer, u64* size, u32 flags, i32 keepdims, i32 axes_flags) {
  auto* r = static_cast<ReduceMean_V2P1*>(
      nn_layer::new_record(buffer, size, flags, LAYER_TYPE_REDUCE_MEAN, 0, sizeof(ReduceMean_V2P1)));
  if (r) {
    r->keepdims = keepdims;
    r->axes_flags = axes_flags;
  }
  return r;
}

void* reduce_new_v2p1(void* buffer, u64* size, u32 flags, i32 reduce_op, i32 keepdims, i32 axes_flags) {
  auto* r =
      static_cast<Reduce_V2P1*>(nn_layer::new_record(buffer, size, flags, LAYER_TYPE_REDUCE, 0, sizeof(Reduce_V2P1)));
  if (r) {
    r->reduce_op = reduce_op;
    r->keepdims = keepdims;
    r->axes_flags = axes_flags;
  }
  return r;
}

Layer_V2P1* reducemean_load_v2p1(u8** cursor, LayerInfo_V2P1* info) {
  // The size check comes first because the next line already reads the record's flags through the
  // cursor.
  if (!nn_layer::record_fits(cursor, sizeof(ReduceMean_V2P1))) return nullptr;
  // An incremental record is noted but still loaded; the forward has no streaming path and reduces
  // the whole input on each call.
  nn_note(!IS_INCREMENTAL(reinterpret_cast<const Layer_V2P1*>(*cursor)), "!IS_INCREMENTAL(reducemean)");
  return layer_load_base_v2p1(cursor, nullptr, info, reducemean_init_v2p1, reducemean_forward_v2p1, nullptr);
}

Layer_V2P1* reduce_load_v2p1(u8** cursor, LayerInfo_V2P1* info) {
  if (!nn_layer::record_fits(cursor, sizeof(Reduce_V2P1))) return nullptr;
  nn_note(!IS_INCREMENTAL(reinterpret_cast<const Layer_V2P1*>(*cursor)), "!IS_INCREMENTAL(reduce)");
  return layer_load_base_v2p1(cursor, nullptr, info, reduce_init_v2p1, reduce_forward_v2p1, nullptr);
}

i32 reducemean_init_v2p1(Layer_V2P1* layer) {
  // Needed before the cast record's fields are read; the null check inside init would come too
  // late.
  if (!layer) return LAYER_FAILED;
  const auto* r = reinterpret_cast<const ReduceMean_V2P1*>(layer);
  return init(layer, r->axes_flags, r->keepdims);
}

i32 reduce_init_v2p1(Layer_V2P1* layer) {
  if (!layer) return LAYER_FAILED;
  const auto* r = reinterpret_cast<const Reduce_V2P1*>(layer);
  return init(layer, r->axes_flags, r->keepdims);
}

i32 reducemean_forward_v2p1(Layer_V2P1* layer) {
  if (!layer) return LAYER_FAILED;
  const auto* r = reinterpret_cast<const ReduceMean_V2P1*>(layer);
  // The sum is requested with mean set, so the forward divides by the count afterwards.
  return forward(layer, kSum, r->axes_flags, true);
}

i32 reduce_forward_v2p1(Layer_V2P1* layer) {
  if (!layer) return LAYER_FAILED;
  const auto* r = reinterpret_cast<const Reduce_V2P1*>(layer);
  return forward(layer, r->reduce_op, r->axes_flags, false);
}

i32 reduce_dimension(Tensor_V2P1* output, const Tensor_V2P1* input, i32 axes_flags, i32 keepdims) {
  i32 ndim = 0, dims[MAX_NDIM] = {};
  // The shape is worked out in local arrays first, so a rejected input leaves the output as it
  // was.
  if (!output || !reduced_shape(input, axes_flags, keepdims, &ndim, dims)) return 1;
  // Any failure code is folded to 1, and 0 means the shape was set.
  return tensor_set_dimension_v2p1(output, ndim, dims, nullptr) != 0 ? 1 : 0;
}

}  // extern "C"
