// Tensor copy with requantisation, and the Quantize layer.
#include <cstring>

#include "nn/engine/layer_checks.h"
#include "nn/engine/nn_log.h"
#include "nn/layers/clamp.h"
#include "nn/layers/elementwise_util.h"

namespace {

// Stores q as a signed 8-bit (es 1) or 16-bit (es 2) integer at element i.
inline void store_int(void* base, i32 es, i64 i, i32 q) {
  if (es == 1)
    static_cast<i8*>(base)[i] = static_cast<i8>(q);
  else
    static_cast<i16*>(base)[i] = static_cast<i16>(q);
}

inline i32 clamp_int(i32 q, i32 lo, i32 hi) {
  if (q < lo) return lo;
  if (q > hi) return hi;
  return q;
}

}  // namespace

extern "C" {

void copy_tensor_v2p1(Tensor_V2P1* dst, Tensor_V2P1* src, i32 dst_offset) {
  if (!dst || !src) return;
  const i32 es_d = dst->elem_size;
  const i32 es_s = src->elem_size;
  const i64 n_wanted = src->num_elems;
  nn_check(static_cast<i64>(dst->num_elems) >= static_cast<i64>(dst_offset) + n_wanted,
           "dst->num_elems >= dst_offset + src->num_elems");
  if (dst_offset < 0 || es_d < 1 || es_s < 1) return;
  // Never past what either tensor holds.
  const i64 dst_room = nn_elem::elements(dst, es_d) - dst_offset;
  const i64 n = std::min({n_wanted, dst_room, nn_elem::elements(src, es_s)});
  if (es_d > es_s) {
    nn_check(false, "dst->elem_size <= src->elem_size");
    return;
  }
  if (n <= 0) return;
  if (es_d == es_s) {
    if (es_s == 4 && (dst->dequant_mult != src->dequant_mult || dst->step_size_q != src->step_size_q)) {
      const float m = static_cast<float>(src->dequant_mult);
      const float* in = nn_elem::fdata(src);
      float* out = nn_elem::fdata(dst) + dst_offset;
      for (i64 i = 0; i < n; ++i) out[i] = in[i] * m;
    } else {
      std::memmove(static_cast<u8*>(dst->data) + static_cast<i64>(dst_offset) * es_s, src->data,
                   static_cast<size_t>(n * es_s));
    }
    return;
  }
  // Requantisation into 8- or 16-bit integers.
  if (!nn_check(es_s == 4, "src->elem_size == 4")) return;
  if (es_d != 1 && es_d != 2) {
    nn_check(false, "0");
    return;
  }
  const i64 mult = static_cast<i64>(dst->quant_mult) * static_cast<i64>(src->dequant_mult);
  const float m = static_cast<float>(mult);
  const float zero = static_cast<float>(dst->zero);
  const float* in = nn_elem::fdata(src);
  for (i64 i = 0; i < n; ++i) {
    const i32 q = nn_float_to_i32_sat(in[i] * m - zero);
    store_int(dst->data, es_d, dst_offset + i, clamp_int(q, dst->clamp_min, dst->clamp_max));
  }
}

void* quantize_new_v2p1(void* buffer, u64* size, u32 flags, i32 zero_point, i32 scale, i32 parameter, i32 step,
                        i32 clamp_min, i32 clamp_max) {
  auto* r = static_cast<Quantize_V2P1*>(
      nn_layer::new_record(buffer, size, flags, LAYER_TYPE_QUANTIZE, 0, sizeof(Quantize_V2P1)));
  if (r) {
    r->zero_point = zero_point;
    r->scale = scale;
    r->parameter = parameter;
    r->step = step;
    r->clamp_min = clamp_min;
    r->clamp_max = clamp_max;
  }
  return r;
}

Layer_V2P1* quantize_load_v2p1(u8** cursor, LayerInfo_V2P1* info) {
  if (!nn_layer::record_fits(cursor, sizeof(Quantize_V2P1))) return nullptr;
  return layer_load_base_v2p1(cursor, nullptr, info, layer_init_with_same_output_type_v2p1, quantize_forward_v2p1,
                              nullptr);
}

// Streaming (incremental, after the first call): `step` columns of every row from column
// ((calls - 1) * step) mod W, the float clamped before truncation. Otherwise the whole tensor,
// truncated and then clamped. Element loops stay inside both tensors.
i32 quantize_forward_v2p1(Layer_V2P1* layer) {
  if (!layer || !layer->input || !layer->output) return 1;
  const auto* q = reinterpret_cast<const Quantize_V2P1*>(layer);
  Tensor_V2P1* x = layer->input;
  Tensor_V2P1* y = layer->output;
  const i32 es = y->elem_size;
  const float scale = static_cast<float>(q->scale);
  const float zero = static_cast<float>(q->zero_point);
  const i64 n_in = nn_elem::floats(x);
  const float* in = nn_elem::fdata(x);
  if (IS_INCREMENTAL(layer) && layer->calls != 0) {
    if (!nn_elem::exact_shape(x)) return 1;
    const nn_elem::Planes pl = nn_elem::planes_of(x);
    const i64 n_out = nn_elem::elements(y, es == 2 ? 2 : 1);
    const i64 total = pl.C * pl.P;
    if (pl.W < 1 || pl.C < 0 || pl.H < 0 || total > n_in || total > n_out || q->step < 0) return 1;
    const float lo = static_cast<float>(q->clamp_min);
    const float hi = static_cast<float>(q->clamp_max);
    const i64 start = static_cast<i64>((static_cast<u64>(static_cast<u32>(layer->calls) - 1u) *
                                        static_cast<u64>(q->step)) % static_cast<u64>(pl.W));
    // Past W columns the ring repeats itself with the same values: convert each column once.
    const i64 columns = std::min<i64>(q->step, pl.W);
    for (i64 row = 0; row < pl.C * pl.H; ++row)
      for (i64 j = 0; j < columns; ++j) {
        const i64 i = row * pl.W + (start + j) % pl.W;
        float v = in[i] * scale - zero;
        if (v < lo)
          v = lo;
        else if (v > hi)
          v = hi;
        store_int(y->data, es == 2 ? 2 : 1, i, nn_float_to_i32_sat(v));
      }
  } else if (es == 1 || es == 2) {
    const i64 n = std::min(n_in, nn_elem::elements(y, es));
    for (i64 i = 0; i < n; ++i) {
      const i32 v = nn_float_to_i32_sat(in[i] * scale - zero);
      store_int(y->data, es, i, clamp_int(v, q->clamp_min, q->clamp_max));
    }
  } else {
    nn_check(false, "0");
  }
  nn_layer::count_call(layer);
  return 0;
}

}  // extern "C"
