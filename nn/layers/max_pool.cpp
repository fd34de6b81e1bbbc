// MaxPool layer: builder, loader, init, the 2-D and 3-D forwards and the window maximum.
#include "nn/layers/max_pool.h"

#include <limits>

#include "nn/engine/layer_checks.h"
#include "nn/engine/nn_log.h"
#include "nn/layers/conv_util.h"

namespace {

const MaxPool_V2P1* pool_of(const Layer_V2P1* layer) { return reinterpret_cast<const MaxPool_V2P1*>(layer); }

bool pool_ndim_ok(const MaxPool_V2P1* mp) {
  return nn_check(mp->pool_ndim >= 1 && mp->pool_ndim <= 3, "maxpool->pool_ndim >= 1 && maxpool->pool_ndim <= 3");
}

// `count` windows `stride` apart, each reaching (kernel - 1) * dilation further (its first
// element when the kernel is 0), end before `len`.
bool windows_fit(i64 count, u64 kernel, u64 stride, u64 dilation, i64 len) {
  if (count <= 0) return true;
  const __int128 last = static_cast<__int128>(count - 1) * stride +
                        (kernel ? static_cast<__int128>(kernel - 1) * dilation : 0);
  return last < len;
}

// The columns of a window: `count` taps `step` apart (step < W), wrapping at W.
struct Columns {
  i64 W, step, count;
};

// Taps past the first W columns (or past the first row or depth when the dilation is 0) revisit
// elements already seen, and a revisited element never replaces the maximum: they are skipped.
Columns columns_of(u64 kernel_w, u64 dilation_w, i64 W) {
  const u64 w = static_cast<u64>(W);
  return {W, static_cast<i64>(dilation_w % w), static_cast<i64>(kernel_w < w ? kernel_w : w)};
}
i64 taps(u64 kernel, u64 dilation) { return static_cast<i64>(dilation == 0 && kernel > 1 ? 1 : kernel); }

// Maximum over kd depths and kh rows (byte steps between them) of the columns from `start`; the
// first element is the start value, a tap replaces it only when strictly greater.
float window_max(const u8* base, i64 depth_step, i64 kd, i64 row_step, i64 kh, i64 start, const Columns& cols) {
  float m = reinterpret_cast<const float*>(base)[start];
  for (i64 d = 0; d < kd; ++d)
    for (i64 i = 0; i < kh; ++i) {
      const float* row = reinterpret_cast<const float*>(base + d * depth_step + i * row_step);
      i64 col = start;
      for (i64 j = 0; j < cols.count; ++j) {
        const float v = row[col];
        if (v > m) m = v;
        col += cols.step;
        if (col >= cols.W) col -= cols.W;
      }
    }
  return m;
}

// The start column of the newest window after n calls: ((n mod W) + stride_w * (Wo - 1)) mod W.
// The input ring is taken to advance one column per call (Conv's ring advances stride_w).
i64 ring_start(u32 n, u64 stride_w, i64 w_out, i64 W) {
  const u64 w = static_cast<u64>(W);
  return static_cast<i64>((n % w + stride_w * static_cast<u64>(w_out - 1)) % w);
}

// Output column of the call with counter n >= 1.
i64 ring_column(u32 n, i64 w_out) { return static_cast<i64>((n - 1u) % static_cast<u64>(w_out)); }

// The 3-D walk of a layer: batch, depth, row strides of X (bytes) and the output extents.
struct Cube {
  i64 D, H, W;
  i64 sb, sd, sh;
};
bool cube_of(const Tensor_V2P1* x, Cube* c) {
  const i32 n = x->ndim;
  if (n < 3 || n > MAX_NDIM) return false;
  c->D = x->dims[n - 3];
  c->H = x->dims[n - 2];
  c->W = x->dims[n - 1];
  c->sb = x->strides[n >= 4 ? n - 4 : 0];
  c->sd = x->strides[n - 3];
  c->sh = x->strides[n - 2];
  return true;
}

// `batches` windows' bases b * sb + depth * sd + row * sh with every column below W stay in X.
bool cube_fits(const Tensor_V2P1* x, const Cube& c, i64 batches, i64 last_depth, i64 last_row) {
  nn_conv::Shape s{{batches, last_depth + 1, last_row + 1, c.W}, {c.sb, c.sd, c.sh, 4}};
  return nn_conv::walk_fits(x, s, 4, s.dims, 4, true);
}

// The last index a window starting at `first` touches; only for windows known to fit.
i64 last_tap(i64 first, u64 kernel, u64 dilation) {
  return first + (kernel ? static_cast<i64>((kernel - 1) * dilation) : 0);
}

// Product of three non-negative extents, false on a negative one or overflow.
bool product3(const i64* d, i64* out) {
  if (d[0] < 0 || d[1] < 0 || d[2] < 0) return false;
  return !__builtin_mul_overflow(d[0], d[1], out) && !__builtin_mul_overflow(*out, d[2], out);
}

}  // namespace

extern "C" {

void* maxpool_new_v2p1(void* buffer, u64* size, u32 flags, int pool_ndim, const u32 kernel[3], const u32 stride[3],
                       const u32 dilation[3]) {
  auto* mp = static_cast<MaxPool_V2P1*>(
      nn_layer::new_record(buffer, size, flags, LAYER_TYPE_MAX_POOL, 0, sizeof(MaxPool_V2P1)));
  if (!mp) return nullptr;
  mp->pool_ndim = pool_ndim;
  if (kernel) {
    mp->kernel_d = kernel[0];
    mp->kernel_h = kernel[1];
    mp->kernel_w = kernel[2];
  }
  if (stride) {
    mp->stride_d = stride[0];
    mp->stride_h = stride[1];
    mp->stride_w = stride[2];
  }
  if (dilation) {
    mp->dilation_d = dilation[0];
    mp->dilation_h = dilation[1];
    mp->dilation_w = dilation[2];
  }
  return mp;
}

Layer_V2P1* maxpool_load_v2p1(u8** cursor, LayerInfo_V2P1* info) {
  if (!nn_layer::record_fits(cursor, sizeof(MaxPool_V2P1))) return nullptr;
  const MaxPool_V2P1* mp = reinterpret_cast<const MaxPool_V2P1*>(*cursor);
  return layer_load_base_v2p1(cursor, nullptr, info, maxpool_init_v2p1,
                              mp->pool_ndim >= 3 ? maxpool_forward_v2p1 : maxpool_2d_forward_v2p1, nullptr);
}

i32 maxpool_init_v2p1(Layer_V2P1* layer) {
  if (!layer) return LAYER_FAILED;
  layer_init_v2p1(layer);
  const MaxPool_V2P1* mp = pool_of(layer);
  nn_note(mp->dilation_h > 0, "maxpool->dilation_h > 0");
  nn_note(mp->dilation_w > 0, "maxpool->dilation_w > 0");
  if (!pool_ndim_ok(mp)) return LAYER_FAILED;
  Tensor_V2P1* x = layer->input;
  Tensor_V2P1* y = layer->output;
  if (!x || !y || !(y->flags & TENSOR_FLAG_SCRATCH)) return LAYER_DONE;
  const i32 S = mp->pool_ndim, n = x->ndim;
  if (n < 2 || n < S || n > MAX_NDIM) return LAYER_FAILED;
  const u32 kernel[3] = {mp->kernel_d, mp->kernel_h, mp->kernel_w};
  const u32 stride[3] = {mp->stride_d, mp->stride_h, mp->stride_w};
  const u32 dilation[3] = {mp->dilation_d, mp->dilation_h, mp->dilation_w};
  i64 dims[MAX_NDIM] = {x->dims[0], x->dims[1]};
  for (i32 i = 0; i < S; ++i) {
    const i32 k = 3 - S + i;  // d, h, w of the last S axes
    i32 out;
    if (!nn_conv::output_size(x->dims[n - S + i], kernel[k], stride[k], 0, dilation[k], &out)) return LAYER_FAILED;
    dims[2 + i] = out;
  }
  return nn_conv::shape_scratch(y, S + 2, dims) ? LAYER_DONE : LAYER_FAILED;
}

i32 maxpool_2d_forward_v2p1(Layer_V2P1* layer) {
  if (!layer || !layer->input || !layer->output) return LAYER_FAILED;
  const MaxPool_V2P1* mp = pool_of(layer);
  const Tensor_V2P1* x = layer->input;
  Tensor_V2P1* y = layer->output;
  if (!pool_ndim_ok(mp) || x->ndim < 3 || x->ndim > MAX_NDIM || y->ndim < 2 || y->ndim > MAX_NDIM) return LAYER_FAILED;
  const i64 C = x->dims[x->ndim - 3], H = x->dims[x->ndim - 2], W = x->dims[x->ndim - 1];
  const i64 Ho = y->dims[y->ndim - 2], Wo = y->dims[y->ndim - 1];
  const i64 in_dims[3] = {C, H, W}, out_dims[3] = {C, Ho, Wo};
  i64 in_count, out_count;
  if (!product3(in_dims, &in_count) || !product3(out_dims, &out_count)) return LAYER_FAILED;
  if (!nn_conv::holds_floats(x, in_count) || !nn_conv::holds_floats(y, out_count)) return LAYER_FAILED;
  if (out_count > 0) {
    if (W < 1 || !windows_fit(Ho, mp->kernel_h, mp->stride_h, mp->dilation_h, H)) return LAYER_FAILED;
    const u8* xd = static_cast<const u8*>(x->data);
    float* out = nn_conv::fdata(y);
    const Columns cols = columns_of(mp->kernel_w, mp->dilation_w, W);
    const i64 row_bytes = W * 4;
    const i64 row_step = static_cast<i64>(mp->dilation_h) * row_bytes;
    auto window = [&](i64 c, i64 oh, i64 start) {
      const u8* base = xd + (c * H + oh * static_cast<i64>(mp->stride_h)) * row_bytes;
      return window_max(base, 0, 1, row_step, taps(mp->kernel_h, mp->dilation_h), start, cols);
    };
    if (!IS_INCREMENTAL(layer) || layer->calls == 0) {
      for (i64 c = 0; c < C; ++c)
        for (i64 oh = 0; oh < Ho; ++oh)
          for (i64 ow = 0; ow < Wo; ++ow)
            *out++ = window(c, oh, static_cast<i64>(static_cast<u64>(ow) * mp->stride_w % static_cast<u64>(W)));
    } else {
      const u32 n = static_cast<u32>(layer->calls);
      const i64 start = ring_start(n, mp->stride_w, Wo, W), j = ring_column(n, Wo);
      for (i64 c = 0; c < C; ++c)
        for (i64 oh = 0; oh < Ho; ++oh) out[(c * Ho + oh) * Wo + j] = window(c, oh, start);
    }
  }
  nn_layer::count_call(layer);
  return LAYER_DONE;
}

i32 maxpool_forward_v2p1(Layer_V2P1* layer) {
  if (!layer || !layer->input || !layer->output) return LAYER_FAILED;
  const MaxPool_V2P1* mp = pool_of(layer);
  const Tensor_V2P1* x = layer->input;
  Tensor_V2P1* y = layer->output;
  Cube cube;
  if (!pool_ndim_ok(mp) || !cube_of(x, &cube) || y->ndim < 3 || y->ndim > MAX_NDIM) return LAYER_FAILED;
  const i32 ny = y->ndim;
  const i64 Do = y->dims[ny - 3], Ho = y->dims[ny - 2], Wo = y->dims[ny - 1];
  i64 B = 1, total = 0;
  if (!nn_layer::dims_product(y->dims, 0, ny - 3, &B) || !nn_layer::dims_product(y->dims, 0, ny, &total))
    return LAYER_FAILED;
  if (!nn_conv::float_output(y) || !nn_conv::holds_floats(y, total)) return LAYER_FAILED;
  if (total > 0) {
    if (cube.W < 1 || !windows_fit(Do, mp->kernel_d, mp->stride_d, mp->dilation_d, cube.D) ||
        !windows_fit(Ho, mp->kernel_h, mp->stride_h, mp->dilation_h, cube.H) ||
        !nn_layer::float_covers(x, 0, true) ||
        !cube_fits(x, cube, B, last_tap((Do - 1) * static_cast<i64>(mp->stride_d), mp->kernel_d, mp->dilation_d),
                   last_tap((Ho - 1) * static_cast<i64>(mp->stride_h), mp->kernel_h, mp->dilation_h)))
      return LAYER_FAILED;
    const u8* xd = static_cast<const u8*>(x->data);
    float* out = nn_conv::fdata(y);
    const Columns cols = columns_of(mp->kernel_w, mp->dilation_w, cube.W);
    const i64 depth_step = static_cast<i64>(mp->dilation_d) * cube.sd, row_step = static_cast<i64>(mp->dilation_h) * cube.sh;
    auto window = [&](i64 b, i64 od, i64 oh, i64 start) {
      const u8* base = xd + b * cube.sb + od * static_cast<i64>(mp->stride_d) * cube.sd +
                       oh * static_cast<i64>(mp->stride_h) * cube.sh;
      return window_max(base, depth_step, taps(mp->kernel_d, mp->dilation_d), row_step,
                        taps(mp->kernel_h, mp->dilation_h), start, cols);
    };
    const u64 W = static_cast<u64>(cube.W);
    if (!IS_INCREMENTAL(layer) || layer->calls == 0) {
      for (i64 b = 0; b < B; ++b)
        for (i64 od = 0; od < Do; ++od)
          for (i64 oh = 0; oh < Ho; ++oh)
            for (i64 ow = 0; ow < Wo; ++ow)
              *out++ = window(b, od, oh, static_cast<i64>(static_cast<u64>(ow) * mp->stride_w % W));
    } else {
      const u32 n = static_cast<u32>(layer->calls);
      const i64 start = ring_start(n, mp->stride_w, Wo, cube.W), j = ring_column(n, Wo);
      for (i64 b = 0; b < B; ++b)
        for (i64 od = 0; od < Do; ++od)
          for (i64 oh = 0; oh < Ho; ++oh) out[((b * Do + od) * Ho + oh) * Wo + j] = window(b, od, oh, start);
    }
  }
  nn_layer::count_call(layer);
  return LAYER_DONE;
}

float get_max_from_cube(const Tensor_V2P1* X, int b, int d0, int h0, int w0, const Layer_V2P1* pool) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  Cube cube;
  if (!X || !pool || !cube_of(X, &cube) || b < 0 || d0 < 0 || h0 < 0 || cube.W < 1) return nan;
  if (!nn_layer::float_covers(X, 0, true)) return nan;
  const MaxPool_V2P1* mp = pool_of(pool);
  if (!windows_fit(1, mp->kernel_d, 0, mp->dilation_d, cube.D - d0) ||
      !windows_fit(1, mp->kernel_h, 0, mp->dilation_h, cube.H - h0))
    return nan;
  const i64 last_d = last_tap(d0, mp->kernel_d, mp->dilation_d), last_h = last_tap(h0, mp->kernel_h, mp->dilation_h);
  // The walk from batch 0 covers b + 1 batch entries.
  if (!cube_fits(X, cube, i64{b} + 1, last_d, last_h)) return nan;
  const Columns cols = columns_of(mp->kernel_w, mp->dilation_w, cube.W);
  const u8* base = static_cast<const u8*>(X->data) + b * cube.sb + d0 * cube.sd + h0 * cube.sh;
  const i64 start = ((i64{w0} % cube.W) + cube.W) % cube.W;
  return window_max(base, static_cast<i64>(mp->dilation_d) * cube.sd, taps(mp->kernel_d, mp->dilation_d),
                    static_cast<i64>(mp->dilation_h) * cube.sh, taps(mp->kernel_h, mp->dilation_h), start, cols);
}

}  // extern "C"
