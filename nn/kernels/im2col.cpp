// Column builder of the Conv layer: receptive fields copied into a column matrix, the last axis
// of X read as a ring.
#include "nn/kernels/im2col.h"

#include <cstring>

#include "nn/engine/layer_checks.h"

namespace {

// Channels, rows and columns of X's last three axes (1 for a missing axis).
struct Planes {
  i64 C, H, W;
};
Planes planes_of(const Tensor_V2P1* x) {
  const i32 n = x->ndim;
  return {n >= 3 ? x->dims[n - 3] : 1, n >= 2 ? x->dims[n - 2] : 1, x->dims[n - 1]};
}

// Value (c, i, j) of the field goes to dst + ((c * kh + i) * L + j) * elem_step.
template <typename T>
void copy_sized(void* dst, const Tensor_V2P1* x, i64 h0, i64 w0, i64 kh, i64 kw, i64 dh, i64 dw, i64 elem_step,
                i64 L) {
  const Planes p = planes_of(x);
  const T* plane = static_cast<const T*>(x->data);
  u8* d = static_cast<u8*>(dst);
  const bool packed = elem_step == static_cast<i64>(sizeof(T)) && dw == 1;
  const i64 row_step = L * elem_step;
  if (!packed && kw >= 1 && kw <= 4) {
    // Short strided rows (the usual small kernels): the row's values unrolled.
    for (i64 c = 0; c < p.C; ++c, plane += p.H * p.W) {
      const T* src = plane + h0 * p.W + w0;
      u8* row = d + c * kh * row_step;
      for (i64 i = 0; i < kh; ++i, src += dh * p.W, row += row_step) {
        std::memcpy(row, src, sizeof(T));
        if (kw > 1) std::memcpy(row + elem_step, src + dw, sizeof(T));
        if (kw > 2) std::memcpy(row + 2 * elem_step, src + 2 * dw, sizeof(T));
        if (kw > 3) std::memcpy(row + 3 * elem_step, src + 3 * dw, sizeof(T));
      }
    }
    return;
  }
  for (i64 c = 0; c < p.C; ++c, plane += p.H * p.W)
    for (i64 i = 0; i < kh; ++i) {
      const T* src = plane + (h0 + i * dh) * p.W + w0;
      u8* row = d + (c * kh + i) * row_step;
      if (packed) {
        std::memcpy(row, src, static_cast<size_t>(kw) * sizeof(T));
      } else {
        for (i64 j = 0; j < kw; ++j) std::memcpy(row + j * elem_step, src + j * dw, sizeof(T));
      }
    }
}

// The ring column of output column 0 on this call: the streaming layer moves it by stride_w
// per call.
i64 ring_start_of(const Layer_V2P1* conv, i64 W) {
  const auto* cv = reinterpret_cast<const Conv_V2P1*>(conv);
  return IS_INCREMENTAL(conv) ? static_cast<i64>(static_cast<u64>(static_cast<u32>(conv->calls)) * cv->stride_w % W)
                              : 0;
}

// Any element size; rows modulo H and columns modulo W.
void copy_wrapping(void* dst, const Tensor_V2P1* x, i64 h0, i64 w0, i64 kh, i64 kw, i64 dh, i64 dw, i64 elem_step,
                   i64 L) {
  const Planes p = planes_of(x);
  if (p.H < 1 || p.W < 1) return;
  const i64 e = x->elem_size;
  const u8* plane = static_cast<const u8*>(x->data);
  u8* d = static_cast<u8*>(dst);
  const i64 r0 = ((h0 % p.H) + p.H) % p.H, c0 = ((w0 % p.W) + p.W) % p.W;
  const i64 rstep = dh % p.H, cstep = dw % p.W;
  for (i64 c = 0; c < p.C; ++c, plane += p.H * p.W * e) {
    i64 r = r0;
    for (i64 i = 0; i < kh; ++i) {
      u8* row = d + (c * kh + i) * L * elem_step;
      i64 col = c0;
      for (i64 j = 0; j < kw; ++j) {
        std::memcpy(row + j * elem_step, plane + (r * p.W + col) * e, static_cast<size_t>(e));
        col += cstep;
        if (col >= p.W) col -= p.W;
      }
      r += rstep;
      if (r >= p.H) r -= p.H;
    }
  }
}

// The generic copier in the table honours L, so that a kernel split at the ring end lands in the
// same layout as with the sized copiers.
void copy_generic_rows(void* dst, const Tensor_V2P1* x, int h0, int w0, int kh, int kw, int dh, int dw, int elem_step,
                       int L) {
  copy_wrapping(dst, x, h0, w0, kh, kw, dh, dw, elem_step, L);
}

// Copiers by element size - 1.
const KernelCopier_V2P1 kCopiers[4] = {copy_a_kernel_byte_v2p1, copy_a_kernel_short_v2p1, copy_generic_rows,
                                       copy_a_kernel_word_v2p1};

}  // namespace

extern "C" {

void copy_a_kernel_byte_v2p1(void* dst, const Tensor_V2P1* X, int h0, int w0, int kh_count, int kw_count,
                             int dilation_h, int dilation_w, int elem_step, int L) {
  copy_sized<u8>(dst, X, h0, w0, kh_count, kw_count, dilation_h, dilation_w, elem_step, L);
}

void copy_a_kernel_short_v2p1(void* dst, const Tensor_V2P1* X, int h0, int w0, int kh_count, int kw_count,
                              int dilation_h, int dilation_w, int elem_step, int L) {
  copy_sized<u16>(dst, X, h0, w0, kh_count, kw_count, dilation_h, dilation_w, elem_step, L);
}

void copy_a_kernel_word_v2p1(void* dst, const Tensor_V2P1* X, int h0, int w0, int kh_count, int kw_count,
                             int dilation_h, int dilation_w, int elem_step, int L) {
  copy_sized<u32>(dst, X, h0, w0, kh_count, kw_count, dilation_h, dilation_w, elem_step, L);
}

void copy_a_kernel_v2p1(void* dst, const Tensor_V2P1* X, int h0, int w0, int kh_count, int kw_count, int dilation_h,
                        int dilation_w, int elem_step) {
  copy_wrapping(dst, X, h0, w0, kh_count, kw_count, dilation_h, dilation_w, elem_step, kw_count);
}

void im2col_helper_v2p1(const Tensor_V2P1* X, void* dst, int ring_start, const Layer_V2P1* conv, int elem_step,
                        int pos_step, int W, int rows, int ow_begin, int ow_end, KernelCopier_V2P1 copier) {
  const auto* cv = reinterpret_cast<const Conv_V2P1*>(conv);
  if (W < 1) return;
  const i64 H = planes_of(X).H;
  const i64 kh = cv->kernel_h, kw = cv->kernel_w, dh = cv->dilation_h, dw = cv->dilation_w;
  const i64 sh = cv->stride_h, sw = cv->stride_w;
  u8* d = static_cast<u8*>(dst);
  for (i64 oh = 0; oh < rows; ++oh) {
    const i64 h0 = oh * sh;
    const bool rows_wrap = h0 + dh * (kh - 1) >= H;
    for (i64 ow = ow_begin; ow < ow_end; ++ow, d += pos_step) {
      const i64 w0 = ((ring_start + ow * sw) % W + W) % W;
      if (rows_wrap) {
        copy_wrapping(d, X, h0, w0, kh, kw, dh, dw, elem_step, kw);
        continue;
      }
      const i64 D = W - w0;  // columns left up to the ring end
      if (dw * (kw - 1) < D) {
        copier(d, X, static_cast<int>(h0), static_cast<int>(w0), static_cast<int>(kh), static_cast<int>(kw),
               static_cast<int>(dh), static_cast<int>(dw), elem_step, static_cast<int>(kw));
        continue;
      }
      // The kernel crosses the ring end: k1 columns before it, the rest from w1 on.
      const i64 k1 = (D + dw - 1) / dw;
      const i64 w1 = D % dw ? dw - D % dw : 0;
      if (w1 + dw * (kw - k1 - 1) >= W) {  // it spans more than the whole ring
        copy_wrapping(d, X, h0, w0, kh, kw, dh, dw, elem_step, kw);
        continue;
      }
      copier(d, X, static_cast<int>(h0), static_cast<int>(w0), static_cast<int>(kh), static_cast<int>(k1),
             static_cast<int>(dh), static_cast<int>(dw), elem_step, static_cast<int>(kw));
      copier(d + k1 * elem_step, X, static_cast<int>(h0), static_cast<int>(w1), static_cast<int>(kh),
             static_cast<int>(kw - k1), static_cast<int>(dh), static_cast<int>(dw), elem_step, static_cast<int>(kw));
    }
  }
}

i32 im2col_v2p1(const Tensor_V2P1* X, Tensor_V2P1* col, const Layer_V2P1* conv, int trans, int R, int rows,
                int ow_begin, int ow_end) {
  if (!conv) return 1;
  const auto* cv = reinterpret_cast<const Conv_V2P1*>(conv);
  if (!X || !col || nn_is_binary(X) || nn_is_binary(col) || X->ndim < 1 || X->ndim > MAX_NDIM) return 1;
  if (R < 0 || rows < 0 || ow_begin < 0) return 1;
  const i64 limit = INT32_MAX;
  if (cv->kernel_h > limit || cv->kernel_w > limit || cv->stride_h > limit || cv->stride_w > limit ||
      cv->dilation_h > limit || cv->dilation_w > limit)
    return 1;
  const Planes p = planes_of(X);
  if (p.C < 0 || p.H < 0 || p.W < 0) return 1;
  const i64 positions = ow_end > ow_begin ? static_cast<i64>(rows) * (ow_end - ow_begin) : 0;
  const __int128 values = static_cast<__int128>(p.C) * cv->kernel_h * cv->kernel_w;
  if (positions == 0 || values == 0) return 0;
  const i64 e = X->elem_size;
  if (p.H < 1 || p.W < 1 || e < 1 || col->elem_size < 1) return 1;
  const __int128 plane_bytes = static_cast<__int128>(p.C) * p.H * p.W * e;
  if (plane_bytes > INT64_MAX || !nn_layer::covers(X, static_cast<i64>(plane_bytes), true)) return 1;
  const i64 elem_step = trans ? e : e * R;
  const i64 pos_step = trans ? e * R : col->elem_size;
  if (elem_step > limit || pos_step > limit) return 1;
  // The last byte written: the last value of the last position.
  const __int128 span = static_cast<__int128>(positions - 1) * pos_step + (values - 1) * elem_step + e;
  if (!col->data || span > nn_tensor_extent(col)) return 1;
  const i64 ring_start = ring_start_of(conv, p.W);
  const KernelCopier_V2P1 copier = e <= 4 ? kCopiers[e - 1] : copy_generic_rows;
  im2col_helper_v2p1(X, col->data, static_cast<int>(ring_start), conv, static_cast<int>(elem_step),
                     static_cast<int>(pos_step), static_cast<int>(p.W), rows, ow_begin, ow_end, copier);
  return 0;
}

}  // extern "C"

namespace nn_conv {

bool field_offsets(const Tensor_V2P1* X, const Layer_V2P1* conv, int rows, int ow, i64* koff, i64 cap,
                   FieldOffsets* f) {
  if (!conv || !X || X->ndim < 1 || X->ndim > MAX_NDIM || rows < 1 || ow < 0) return false;
  const auto* cv = reinterpret_cast<const Conv_V2P1*>(conv);
  const Planes p = planes_of(X);
  const i64 kh = cv->kernel_h, kw = cv->kernel_w, dh = cv->dilation_h, dw = cv->dilation_w;
  const i64 sh = cv->stride_h, sw = cv->stride_w;
  const i64 limit = INT32_MAX;
  if (p.C < 1 || p.H < 1 || p.W < 1 || p.C > limit || p.H > limit || p.W > limit || kh < 1 || kw < 1 ||
      kh > limit || kw > limit || sh > limit || sw > limit || dh > limit || dw > limit)
    return false;
  const __int128 values = static_cast<__int128>(p.C) * kh * kw;
  if (values > cap || static_cast<__int128>(p.C) * p.H * p.W > INT64_MAX / 4 ||
      static_cast<__int128>(rows - 1) * sh + static_cast<__int128>(kh - 1) * dh >= p.H)
    return false;
  const i64 w0 = (ring_start_of(conv, p.W) + ow * sw % p.W) % p.W;
  // The kernel's columns first (they are also the offsets of channel 0, row 0), then every row
  // from the last on, so that those are read before the first row is reached.
  for (i64 j = 0; j < kw; ++j) koff[j] = (w0 + j * dw % p.W) % p.W;
  for (i64 c = p.C - 1; c >= 0; --c)
    for (i64 i = kh - 1; i >= 0; --i) {
      const i64 row = (c * p.H + i * dh) * p.W;
      i64* k = koff + (c * kh + i) * kw;
      for (i64 j = 0; j < kw; ++j) k[j] = row + koff[j];
    }
  f->values = static_cast<i64>(values);
  f->row_step = sh * p.W;
  f->extent = p.C * p.H * p.W;
  return true;
}

}  // namespace nn_conv
