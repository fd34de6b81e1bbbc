// BinaryQuantize layer: float activations packed into bit planes.
#include "nn/layers/binary_quantize.h"

#include <cstring>

#include "nn/engine/layer_checks.h"
#include "nn/engine/nn_log.h"
#include "nn/layers/binary_bits.h"

namespace {

using nn_bin::as_bin;
using nn_bin::held;
using nn_layer::add_span;
using nn_layer::dims_product;

// Packs float activations into one or two bit planes by comparing them with thresholds. Init sizes
// a scratch output, picks how many leading dimensions the output strides address, and stores that
// with the row count and row length in the record. Forward checks the stored values against the
// tensors again, then reads the input front to back while placing each output row by its strides.
// Init must have succeeded first, because the walk is driven by those stored values.
BinaryQuantize_V2P1* as_quantize(Layer_V2P1* l) { return reinterpret_cast<BinaryQuantize_V2P1*>(l); }

// The row walk of the forward stays inside both tensors.
bool quantize_fits(Layer_V2P1* layer, bool running) {
  const BinaryQuantize_V2P1* q = as_quantize(layer);
  const Tensor_V2P1* in = layer->input;
  BinaryTensor_V2P1* out = layer->output ? as_bin(layer->output) : nullptr;
  if (!in || !out || nn_is_binary(in) || !nn_is_binary(layer->output)) return false;
  const i32 L = q->lead, nd = in->ndim;
  if (!nn_check(L >= 1, "binaryquantize->lead >= 1")) return false;
  // L must stay below the input rank so that at least one dimension is left to form a packed row.
  if (q->bitsize < 1 || q->bitsize > MAX_BITSIZE || L >= nd || out->ndim < L || in->dims[0] < 0) return false;
  i64 rows, row;
  // The products are recomputed and compared with the stored values, so an input reshaped since
  // init is refused. An input of {1, 3, 4, 10} with L = 2 has 3 rows of 40 elements.
  if (!dims_product(in->dims, 0, L, &rows) || !dims_product(in->dims, L, nd, &row) || rows != q->rows ||
      row != q->row_elems)
    return false;
  i64 in_bytes = 0;
  if (!add_span(&in_bytes, rows * row, 4) || !nn_layer::float_covers(in, in_bytes, running)) return false;
  // Output rows: byte offsets from the leading strides, each row zeroed over its padded stride.
  i64 last = 0;
  for (i32 d = 0; d < L; ++d) {
    // Strides count bits, while rows are addressed in bytes, so each leading stride must be a
    // multiple of 8.
    if (out->strides[d] % 8 != 0 || out->strides[d] < 0) return false;
    // Adds up the byte offset of the last row. Leading dimensions {1, 3} with strides {384, 128}
    // give 0 * 48 + 2 * 16 = 32.
    if (in->dims[d] > 0 && !add_span(&last, in->dims[d] - 1, out->strides[d] / 8)) return false;
  }
  // Forward clears a whole stride but the packers write (row + 7) / 8 bytes, so the larger of the
  // two bounds the last row. With a 16-byte stride and 40 elements (5 bytes), the span is 32 + 16
  // = 48.
  const i64 zero = out->strides[L - 1] / 8, packed = (row + 7) / 8;
  const i64 span = last + (zero > packed ? zero : packed);
  i64 plane = 0;
  // The second plane starts dims[0] outer strides after the first; in the same example it adds 48
  // bytes, 96 in all.
  if (q->bitsize == 2 && !add_span(&plane, in->dims[0], out->strides[0] / 8)) return false;
  return rows == 0 || (held(out, running) >= 0 && span + plane <= held(out, running));
}

}  // namespace

extern "C" {

void quantize_1bit(const float* x, i32 n, u8* out, float t) {
  if (!x || !out || n <= 0) return;
  const i32 full = n / 8;
  for (i32 g = 0; g < full; ++g) {
    u8 byte = 0;
    for (i32 j = 0; j < 8; ++j) {
      const float v = x[g * 8 + j];
      u32 u;
      std::memcpy(&u, &v, 4);
      // With a zero threshold the sign bit decides instead of a comparison, so -0.0f packs as 0
      // and a NaN with a clear sign bit packs as 1.
      const bool on = t == 0.0f ? (u >> 31) == 0 : v >= t;
      byte = static_cast<u8>(byte | (on ? 1u << j : 0u));
    }
    out[g] = byte;
  }
  if (n % 8) {
    u8 byte = 0;
    // The leftover elements use the plain comparison for every threshold. For n = 10 they fill
    // bits 0 and 1 of out[1], and the upper six bits stay 0.
    for (i32 j = 0; j < n % 8; ++j) byte = static_cast<u8>(byte | (x[full * 8 + j] >= t ? 1u << j : 0u));
    out[full] = byte;
  }
}

void quantize_2bit(const float* x, const void*, i32 n, const float t[3], u8* high, u8* low) {
  if (!x || !t || !high || !low || n <= 0) return;
  for (i32 g = 0; g * 8 < n; ++g) {
    u8 h = 0, l = 0;
    for (i32 j = 0; j < 8 && g * 8 + j < n; ++j) {
      const float v = x[g * 8 + j];
      const u32 bit = 1u << j;
      // Testing from the highest threshold down gives levels 0 to 3 as high and low bits, which
      // relies on ascending thresholds. With t = {0.5, 1.5, 2.5}, 1.7 sets only the high bit. NaN
      // fails each test and packs as level 0.
      if (v >= t[2]) {
        h = static_cast<u8>(h | bit);
        l = static_cast<u8>(l | bit);
      } else if (v >= t[1]) {
        h = static_cast<u8>(h | bit);
      } else if (v >= t[0]) {
        l = static_cast<u8>(l | bit);
      }
    }
    high[g] = h;
    low[g] = l;
  }
}

void* binaryquantize_new(void* buffer, u64* size, u32 flags, i32 bitsize) {
  void* r = nn_layer::new_record(buffer, size, flags, LAYER_TYPE_BINARY_QUANTIZE, 0, sizeof(BinaryQuantize_V2P1));
  // The bit width is stored unchecked; init refuses values outside 1 to MAX_BITSIZE.
  if (r) static_cast<BinaryQuantize_V2P1*>(r)->bitsize = bitsize;
  return r;
}

i32 binaryquantize_init(Layer_V2P1* layer) {
  if (!layer) return LAYER_FAILED;
  BinaryQuantize_V2P1* q = as_quantize(layer);
  Tensor_V2P1* in = layer->input;
  Tensor_V2P1* outt = layer->output;
  layer_init_v2p1(layer);
  const bool bits_ok = nn_check(q->bitsize > 0 && q->bitsize <= MAX_BITSIZE,
                                "binaryquantize->bitsize > 0 && binaryquantize->bitsize <= MAX_BITSIZE");
  if (!in || !outt) return LAYER_FAILED;
  const bool in_ok = nn_check(!(in->flags & TENSOR_FLAG_BINARY_TENSOR), "!(in->flags & TENSOR_FLAG_BINARY_TENSOR)");
  const bool out_ok = nn_check((outt->flags & TENSOR_FLAG_BINARY_TENSOR) != 0, "out->flags & TENSOR_FLAG_BINARY_TENSOR");
  const bool kinds_ok = in_ok && out_ok;
  // The bit width and both tensor kinds are evaluated before this return, so one failed check does
  // not hide the others.
  if (!bits_ok || !kinds_ok || in->ndim < 1 || in->ndim > MAX_NDIM) return LAYER_FAILED;
  BinaryTensor_V2P1* out = as_bin(outt);
  if (outt->flags & TENSOR_FLAG_SCRATCH) {
    i32 dims[MAX_NDIM];
    for (i32 d = 0; d < in->ndim; ++d) dims[d] = in->dims[d];
    // Planes are stacked along the first dimension: one image at 2 bits gives dims[0] = 2. The
    // unsigned product avoids signed overflow.
    dims[0] = static_cast<i32>(static_cast<u32>(in->dims[0]) * static_cast<u32>(q->bitsize));
    binarytensor_set_dimension_v2p1(out, in->ndim, dims, out->strides);
  }
  // The results of these notes are ignored, so a mismatch does not by itself make init fail.
  nn_note(out->elem_size == 1, "out->elem_size == 1");
  nn_note(in->ndim == out->ndim, "in->ndim == out->ndim");
  nn_note(i64{in->dims[0]} * q->bitsize == out->dims[0], "in->dims[0] * binaryquantize->bitsize == out->dims[0]");
  nn_note(in->zero == 0, "in->zero == 0");
  for (i32 d = 1; d < in->ndim && d < out->ndim; ++d) nn_note(in->dims[d] == out->dims[d], "in->dims[d] == out->dims[d]");
  i32 L = 0;
  // Counts the leading dimensions whose rows can start on a byte boundary. Alignments {8, 8, 8, 1}
  // give L = 2, so the last two dimensions are packed together as one row. L = 0 is refused by
  // quantize_fits.
  if (out->ndim >= 2 && out->aligns[0] % 8 == 0 && out->aligns[1] % 8 == 0) {
    L = 1;
    for (i32 d = 2; d < out->ndim && d <= 4 && out->aligns[d] % 8 == 0; ++d) ++L;
  }
  q->lead = L;
  i64 rows = 0, row = 0;
  if (L >= 1 && L < in->ndim && dims_product(in->dims, 0, L, &rows) && dims_product(in->dims, L, in->ndim, &row) &&
      rows <= INT32_MAX && row <= INT32_MAX) {
    q->rows = static_cast<i32>(rows);
    q->row_elems = static_cast<i32>(row);
  } else {
    // Zeros replace values left from an earlier init, and quantize_fits then refuses the layer.
    q->rows = q->row_elems = 0;
  }
  return quantize_fits(layer, false) ? LAYER_DONE : LAYER_FAILED;
}

i32 binaryquantize_forward(Layer_V2P1* layer) {
  if (!layer) return LAYER_FAILED;
  nn_note(!IS_INCREMENTAL(layer), "!IS_INCREMENTAL(layer)");
  if (!quantize_fits(layer, true)) return LAYER_FAILED;
  const BinaryQuantize_V2P1* q = as_quantize(layer);
  const Tensor_V2P1* in = layer->input;
  BinaryTensor_V2P1* out = as_bin(layer->output);
  const i32 L = q->lead;
  const float* x = static_cast<const float*>(in->data);
  u8* base = static_cast<u8*>(out->data);
  const i64 zero = out->strides[L - 1] / 8, row = q->row_elems;
  const i64 plane = i64{in->dims[0]} * (out->strides[0] / 8);
  i32 idx[MAX_NDIM] = {0, 0, 0, 0, 0};
  for (i64 r = 0; r < q->rows; ++r) {
    i64 o = 0;
    for (i32 d = 0; d < L; ++d) o += i64{idx[d]} * (out->strides[d] / 8);
    // Clearing the full stride leaves the padding behind the packed bits at 0: 40 elements in a
    // 16-byte stride leave bytes 5 to 15 zero.
    std::memset(base + o, 0, static_cast<size_t>(zero));
    if (q->bitsize == 1) {
      quantize_1bit(x, q->row_elems, base + o, out->thresholds[0]);
    } else {
      std::memset(base + o + plane, 0, static_cast<size_t>(zero));
      // The low bits go to the first plane and the high bits to the second.
      quantize_2bit(x, nullptr, q->row_elems, out->thresholds, base + o + plane, base + o);
    }
    x += row;
    // Advances the index like an odometer, last leading dimension fastest, which matches the
    // contiguous order in which x moves through the input.
    for (i32 d = L - 1; d >= 0; --d) {
      if (++idx[d] < in->dims[d]) break;
      idx[d] = 0;
    }
  }
  nn_layer::count_call(layer);
  return LAYER_DONE;
}

Layer_V2P1* binaryquantize_load_v2p1(u8** cursor, LayerInfo_V2P1* info) {
  if (!nn_layer::record_fits(cursor, sizeof(BinaryQuantize_V2P1))) return nullptr;
  return layer_load_base_v2p1(cursor, nullptr, info, binaryquantize_init, binaryquantize_forward, nullptr);
}

}  // extern "C"
