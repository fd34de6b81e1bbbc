// Tensor copy with requantisation.
#include "nn/layers/tensor_copy.h"

#include <algorithm>
#include <cstring>

#include "nn/engine/nn_log.h"
#include "nn/layers/elementwise_util.h"

extern "C" {

void copy_tensor_v2p1(Tensor_V2P1* dst, Tensor_V2P1* src, i32 dst_offset) {
  if (!dst || !src) return;
  const i32 es_d = dst->elem_size;
  const i32 es_s = src->elem_size;
  const i64 n_wanted = src->num_elems;
  // Only logged; the minimum taken below is what bounds the copy.
  nn_note(static_cast<i64>(dst->num_elems) >= static_cast<i64>(dst_offset) + n_wanted,
          "dst->num_elems >= dst_offset + src->num_elems");
  if (dst_offset < 0 || es_d < 1 || es_s < 1) return;
  // Never past what either tensor holds.
  const i64 dst_room = nn_elem::elements(dst, es_d) - dst_offset;
  // A source of 10 elements copied to offset 5 of a tensor that holds 12 is cut to 7.
  const i64 n = std::min({n_wanted, dst_room, nn_elem::elements(src, es_s)});
  if (es_d > es_s) {
    nn_note(false, "dst->elem_size <= src->elem_size");
    return;
  }
  if (n <= 0) return;
  if (es_d == es_s) {
    // Floats are scaled by the source's dequant_mult alone when the two formats differ; otherwise
    // the bytes move unchanged.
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
    nn_note(false, "0");
    return;
  }
  // Multiplied in 64 bits so that the product does not overflow 32.
  const i64 mult = static_cast<i64>(dst->quant_mult) * static_cast<i64>(src->dequant_mult);
  const float m = static_cast<float>(mult);
  const float zero = static_cast<float>(dst->zero);
  const float* in = nn_elem::fdata(src);
  for (i64 i = 0; i < n; ++i) {
    // With m 127 and zero 10, 0.5 gives 53.5 and is stored as 53. Clamping comes before the
    // narrowing store, so clamp_min and clamp_max must fit the element width or the value is cut.
    const i32 q = nn_float_to_i32_sat(in[i] * m - zero);
    nn_quant::store_int(dst->data, es_d, dst_offset + i, nn_quant::clamp_int(q, dst->clamp_min, dst->clamp_max));
  }
}

}  // extern "C"
