/*
 * Turns tensors into fixed-rank shapes, checks strided walks against a tensor's byte extent, and
 * runs the direct float convolution with its bias. A layer fills a DirectConv with shapes and
 * counts and hands it to run_direct, which checks X, W and Y, sets the three data pointers and
 * only then calls direct_conv, whose loops rely on those checks. tap_range does the clipping at
 * the padded edges, for kernel rows, kernel columns and output columns alike. The scratch helpers
 * size a layer's outputs beforehand.
 */
#include "nn/layers/conv_util.h"

#include <cstring>

#include "nn/engine/nn_log.h"

namespace nn_conv {

bool shape_of(const Tensor_V2P1* t, i32 rank, Shape* s) {
  if (!t || nn_is_binary(t) || t->ndim < 1 || t->ndim > MAX_NDIM || rank < 1 || rank > 4) return false;
  const i32 n = t->ndim;
  for (i32 d = 0; d < n; ++d)
    if (t->dims[d] < 0 || t->strides[d] < 0) return false;
  const i32 missing = rank > n ? rank - n : 0;
  // Stride 0 fits an added axis: its only index is 0. {3, 8} at rank 4 becomes {1, 1, 3, 8}.
  for (i32 i = 0; i < missing; ++i) {
    s->dims[i] = 1;
    s->strides[i] = 0;
  }
  for (i32 i = missing; i < rank; ++i) {
    const i32 d = n - rank + i;
    s->dims[i] = t->dims[d];
    s->strides[i] = t->strides[d];
  }
  // {2, 5, 3, 8} at rank 3 becomes {10, 3, 8}, and axis 0 keeps the stride of the axis of length
  // 5. Entry 5 therefore reaches the second outer block only if the outer axis is dense.
  if (n > rank) {  // fold the leading axes into axis 0
    i64 batch = 1;
    if (!nn_layer::dims_product(t->dims, 0, n - rank + 1, &batch)) return false;
    s->dims[0] = batch;
  }
  return true;
}

bool walk_fits(const Tensor_V2P1* t, const Shape& s, i32 rank, const i64* counts, i64 elem, bool running) {
  if (!t || elem < 1) return false;
  // span ends one past the last byte touched. Dense floats {2, 3, 8} with strides {96, 32, 4} give
  // 4 + 96 + 2 * 32 + 7 * 4 = 192 bytes. 128 bits hold the product of a 64-bit count and stride.
  __int128 span = elem;
  for (i32 d = 0; d < rank; ++d) {
    if (counts[d] < 0 || counts[d] > s.dims[d]) return false;
    // Returns before the extent and the data pointer are looked at, so an empty walk passes even
    // without memory.
    if (counts[d] == 0) return true;
    span += static_cast<__int128>(counts[d] - 1) * (d == rank - 1 ? elem : s.strides[d]);
  }
  const i64 extent = nn_tensor_extent(t);
  if (extent < 0 || span > extent) return false;
  return !running || nn_tensor_data(t) != nullptr;
}

bool holds_floats(const Tensor_V2P1* t, i64 count, bool running) {
  // The upper limit keeps count * 4 below from overflowing.
  if (count < 0 || count > INT64_MAX / 4) return false;
  return nn_layer::float_covers(t, count * 4, running);
}

bool float_output(const Tensor_V2P1* y) { return nn_check(y && y->elem_size == 4, "C->elem_size == 4"); }

// Example: start -3, step 2, count 5, len 4 puts the taps at -3, -1, 1, 3, 5. first = (3 + 1) / 2
// = 2 and last = (3 + 3) / 2 + 1 = 4, so [2, 4) keeps 1 and 3.
void tap_range(i64 start, i64 step, i64 count, i64 len, i64* lo, i64* hi) {
  *lo = 0;
  *hi = 0;
  if (count <= 0 || len <= 0) return;
  // Every tap lands on start, so all are inside or none; this also keeps the divisions below from
  // dividing by zero.
  if (step == 0) {
    if (start >= 0 && start < len) *hi = count;
    return;
  }
  // Must come before the division for last: it truncates toward zero, so start = len with step 2
  // would give -1 / 2 + 1 = 1, a tap outside.
  if (start >= len) return;
  const i64 first = start >= 0 ? 0 : (-start + step - 1) / step;
  const i64 last = (len - 1 - start) / step + 1;  // one past the last tap inside
  *lo = first < count ? first : count;
  *hi = last < count ? last : count;
  if (*hi < *lo) *hi = *lo;
}

bool output_size(i64 in, u64 kernel, u64 stride, u64 pad_total, u64 dilation, i32* out) {
  if (in < 0 || in > INT32_MAX || kernel > INT32_MAX || stride > INT32_MAX || pad_total > INT32_MAX ||
      dilation > INT32_MAX)
    return false;
  const i64 v = output_size64(in, static_cast<i64>(kernel), static_cast<i64>(stride), static_cast<i64>(pad_total),
                              static_cast<i64>(dilation));
  // Input 2 with kernel 5, stride 1 and no padding gives -3 + 1 = -2 and is refused.
  if (v < 0 || v > INT32_MAX) return false;
  *out = static_cast<i32>(v);
  return true;
}

bool shape_scratch(Tensor_V2P1* t, i32 ndim, const i64* dims, const i32* strides) {
  // True here means nothing had to be done, so callers can chain these calls over optional
  // tensors.
  if (!t || !(t->flags & TENSOR_FLAG_SCRATCH)) return true;
  if (nn_is_binary(t) || ndim < 1 || ndim > MAX_NDIM) return false;
  i32 d32[MAX_NDIM];
  for (i32 d = 0; d < ndim; ++d) {
    if (dims[d] < 0 || dims[d] > INT32_MAX) return false;
    d32[d] = static_cast<i32>(dims[d]);
  }
  return tensor_set_dimension_v2p1(t, ndim, d32, strides) == 0;
}

bool shape_column_buffer(Tensor_V2P1* t, i64 channels, i64 rows) {
  if (!t || !(t->flags & TENSOR_FLAG_SCRATCH)) return true;
  const i64 e = t->elem_size;
  // rows * e becomes a 32-bit stride below.
  if (e < 0 || rows < 0 || rows * e > INT32_MAX) return false;
  // Each channel's rows lie together: 64 channels of 3 float rows give {64, 3, 1} with strides
  // {12, 4, 4}.
  const i64 dims[3] = {channels, rows, 1};
  const i32 strides[3] = {static_cast<i32>(rows * e), static_cast<i32>(e), static_cast<i32>(e)};
  return shape_scratch(t, 3, dims, strides);
}

bool shape_conv_outputs(Layer_V2P1* layer, const Tensor_V2P1* w, i32 y_rank, const i64* y_dims, i64 batch,
                        i64 rows, i64 cols) {
  i64 kc = 1, positions;
  // W {64, 3, 5, 5} gives kc = 75; batch 2 with 10 x 10 outputs gives 200 positions. Only the
  // multiplication by batch is checked, so rows * cols must already fit 64 bits.
  if (!nn_layer::dims_product(w->dims, 1, w->ndim, &kc) || __builtin_mul_overflow(batch, rows * cols, &positions))
    return false;
  const i64 col_dims[2] = {kc, positions};
  return shape_scratch(layer->output, y_rank, y_dims) && shape_scratch(col_tensor(layer), 2, col_dims) &&
         shape_column_buffer(tmp_tensor(layer), w->dims[0], rows);
}

Shape with_unit_rows(const Shape& s3) {
  Shape s;
  s.dims[0] = s3.dims[0];
  s.dims[1] = s3.dims[1];
  s.dims[2] = 1;
  s.dims[3] = s3.dims[2];
  s.strides[0] = s3.strides[0];
  s.strides[1] = s3.strides[1];
  s.strides[2] = 0;
  s.strides[3] = s3.strides[2];
  return s;
}

bool bias_floats(const Tensor_V2P1* b, i64 channels, const float** out) {
  *out = nullptr;
  if (!b || b->num_elems == 0) return true;
  // *out is null here as it is for no bias; only the return value tells the two apart.
  if (!holds_floats(b, channels)) return false;
  *out = fdata(b);
  return true;
}

// y is dense. With m = 3 and n = 4, channel 2 at position 1 is y[5] when position-major and y[9]
// otherwise.
void add_bias_product(float* y, const float* b, i64 m, i64 n, bool position_major) {
  if (position_major) {
    for (i64 p = 0; p < n; ++p)
      for (i64 c = 0; c < m; ++c) y[p * m + c] = b[c] + y[p * m + c];
  } else {
    for (i64 c = 0; c < m; ++c) {
      const float bc = b[c];
      float* row = y + c * n;
      for (i64 p = 0; p < n; ++p) row[p] = bc + row[p];
    }
  }
}

bool add_bias_checked(Tensor_V2P1* y, const Tensor_V2P1* b) {
  if (!y || !b || y->ndim < 2 || y->ndim > MAX_NDIM) return false;
  // A mismatch does not stop the addition; the holds_floats test below is what requires d1 bias
  // values.
  nn_note(y->dims[1] == b->num_elems, "y->dims[1] == b->num_elems");
  i64 plane = 1;
  if (!nn_layer::dims_product(y->dims, 2, y->ndim, &plane) || !nn_layer::float_covers(y, 0, true)) return false;
  const i64 d0 = y->dims[0], d1 = y->dims[1];
  if (d0 < 0 || d1 < 0) return false;
  // Leaves before the span, where d0 - 1 or d1 - 1 would be negative.
  if (d0 == 0 || d1 == 0 || plane == 0) return true;
  // Axes from 2 on count as one run of consecutive floats. Dense {2, 3, 4, 5} gives 240 + 2 * 80 +
  // 20 * 4 = 480 bytes.
  const __int128 span =
      static_cast<__int128>(d0 - 1) * y->strides[0] + static_cast<__int128>(d1 - 1) * y->strides[1] +
      static_cast<__int128>(plane) * 4;
  if (span > nn_tensor_extent(y) || !holds_floats(b, d1)) return false;
  const float* bias = fdata(b);
  u8* base = static_cast<u8*>(y->data);
  for (i64 n = 0; n < d0; ++n)
    for (i64 c = 0; c < d1; ++c) {
      float* v = reinterpret_cast<float*>(base + n * y->strides[0] + c * y->strides[1]);
      const float bc = bias[c];
      for (i64 i = 0; i < plane; ++i) v[i] = v[i] + bc;
    }
  return true;
}

namespace {

typedef float v4f __attribute__((vector_size(16)));

// memcpy lets p sit on any float, with no need for 16-byte alignment.
inline v4f load4(const float* p) {
  v4f v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline v4f gather4(const float* p, i64 step) { return v4f{p[0], p[step], p[2 * step], p[3 * step]}; }
inline void store4(float* p, v4f v) { std::memcpy(p, &v, sizeof v); }

// The rows of one output row: input rows from ih0, the kernel rows [kh_lo, kh_hi) inside X.
struct RowTaps {
  const u8* x;  // X at batch entry n
  const u8* w;  // W at output channel co
  // ih0 is negative for rows that start in the top padding; kh_lo then skips the kernel rows above
  // X.
  i64 ih0, kh_lo, kh_hi;
};

// f(x_row, w_row) for every channel ci and kernel row kh inside X, in that order: x_row is input
// row ih0 + kh * dilation_h, w_row kernel row kh.
template <typename F>
inline void for_tap_rows(const DirectConv& p, const RowTaps& r, F f) {
  for (i64 ci = 0; ci < p.channels; ++ci) {
    const u8* x_c = r.x + ci * p.xs.strides[1];
    const u8* w_c = r.w + ci * p.ws.strides[1];
    for (i64 kh = r.kh_lo; kh < r.kh_hi; ++kh)
      f(reinterpret_cast<const float*>(x_c + (r.ih0 + kh * p.dilation_h) * p.xs.strides[2]),
        reinterpret_cast<const float*>(w_c + kh * p.ws.strides[2]));
  }
}

// One output at input column iw0: the taps inside X, summed from 0.0 in (ci, kh, kw) order.
float one_output(const DirectConv& p, const RowTaps& r, i64 iw0) {
  i64 kw_lo, kw_hi;
  // With iw0 = -1, dilation 1 and 3 kernel columns the range is [1, 3): xr[0] * wr[1] + xr[1] *
  // wr[2].
  tap_range(iw0, p.dilation_w, p.kw_count, p.xs.dims[3], &kw_lo, &kw_hi);
  float s = 0.0f;
  for_tap_rows(p, r, [&](const float* xr, const float* wr) {
    for (i64 kw = kw_lo; kw < kw_hi; ++kw) s += xr[iw0 + kw * p.dilation_w] * wr[kw];
  });
  return s;
}

// 4 * V outputs side by side whose kernel columns all lie inside X (input column iw0 + i *
// stride_w for output i): the same sums as one_output, lane by lane.
template <int V>
void outputs_side_by_side(const DirectConv& p, const RowTaps& r, i64 iw0, float* y) {
  const i64 step = p.stride_w;
  v4f a[V];
  for (int v = 0; v < V; ++v) a[v] = v4f{0.0f, 0.0f, 0.0f, 0.0f};
  for_tap_rows(p, r, [&](const float* xr, const float* wr) {
    // No clipping here: the caller must pass inner columns only. Each lane adds its taps in
    // one_output's order, because float sums depend on order.
    for (i64 kw = 0; kw < p.kw_count; ++kw) {
      const float* xp = xr + iw0 + kw * p.dilation_w;
      const v4f wv = {wr[kw], wr[kw], wr[kw], wr[kw]};
      // Vector v holds outputs 4v to 4v + 3; with step 2, v = 1 reads xp[8], xp[10], xp[12],
      // xp[14].
      for (int v = 0; v < V; ++v)
        a[v] = a[v] + (step == 1 ? load4(xp + 4 * v) : gather4(xp + 4 * v * step, step)) * wv;
    }
  });
  for (int v = 0; v < V; ++v) store4(y + 4 * v, a[v]);
}

}  // namespace

void direct_conv(const DirectConv& p) {
  const i64 H = p.xs.dims[2], W = p.xs.dims[3];
  const i64* yc = p.y_counts;
  // The output columns [inner_lo, inner_hi) have every kernel column inside the input.
  const i64 span = p.kw_count > 0 ? p.dilation_w * (p.kw_count - 1) : 0;
  i64 inner_lo, inner_hi;
  // Here the taps are output columns and the length is the count of valid start columns. W = 10, 3
  // kernel columns, padding 1, stride 1 and 10 outputs give [1, 9). A kernel wider than X gives an
  // empty range, and one_output computes the whole row.
  tap_range(-p.pad_left, p.stride_w, yc[3], W - span, &inner_lo, &inner_hi);
  for (i64 n = 0; n < yc[0]; ++n)
    for (i64 co = 0; co < yc[1]; ++co)
      for (i64 oh = 0; oh < yc[2]; ++oh) {
        RowTaps r{p.x + n * p.xs.strides[0], p.w + co * p.ws.strides[0], oh * p.stride_h - p.pad_top, 0, 0};
        tap_range(r.ih0, p.dilation_h, p.kh_count, H, &r.kh_lo, &r.kh_hi);
        float* y = reinterpret_cast<float*>(p.y + n * p.ys.strides[0] + co * p.ys.strides[1] + oh * p.ys.strides[2]);
        i64 ow = 0;
        for (; ow < inner_lo; ++ow) y[ow] = one_output(p, r, ow * p.stride_w - p.pad_left);
        for (; ow + 16 <= inner_hi; ow += 16) outputs_side_by_side<4>(p, r, ow * p.stride_w - p.pad_left, y + ow);
        for (; ow + 8 <= inner_hi; ow += 8) outputs_side_by_side<2>(p, r, ow * p.stride_w - p.pad_left, y + ow);
        // For [1, 12) one block covers 1 to 8, then this one restarts at 4 and covers 4 to 11. The
        // width test keeps the restart from going below inner_lo, and outputs are stored, not
        // accumulated, so writing some twice does no harm.
        if (ow < inner_hi && inner_hi - inner_lo >= 8) {  // the last eight again: same sums, same bits
          ow = inner_hi - 8;
          outputs_side_by_side<2>(p, r, ow * p.stride_w - p.pad_left, y + ow);
          ow = inner_hi;
        }
        // Takes the right edge, and also the inner columns when there are fewer than eight.
        for (; ow < yc[3]; ++ow) y[ow] = one_output(p, r, ow * p.stride_w - p.pad_left);
      }
}

bool run_direct(Tensor_V2P1* x, Tensor_V2P1* w, Tensor_V2P1* y, const Tensor_V2P1* bias, DirectConv& p) {
  if (!nn_layer::float_covers(x, 0, true) || !nn_layer::float_covers(w, 0, true) ||
      !nn_layer::float_covers(y, 0, true))
    return false;
  if (p.channels > p.xs.dims[1] || p.channels > p.ws.dims[1]) return false;
  const i64* yc = p.y_counts;
  // X is checked over its full height and width, since tap_range clips to exactly those.
  const i64 x_walk[4] = {yc[0], p.channels, p.xs.dims[2], p.xs.dims[3]};
  const i64 w_walk[4] = {yc[1], p.channels, p.kh_count, p.kw_count};
  if (!walk_fits(x, p.xs, 4, x_walk, 4, true) || !walk_fits(w, p.ws, 4, w_walk, 4, true) ||
      !walk_fits(y, p.ys, 4, yc, 4, true))
    return false;
  p.x = static_cast<const u8*>(x->data);
  p.w = static_cast<const u8*>(w->data);
  p.y = static_cast<u8*>(y->data);
  direct_conv(p);
  // When the bias is refused, Y already holds the sums without it.
  return !bias || bias->num_elems == 0 || add_bias_checked(y, bias);
}

}  // namespace nn_conv
