// Quantize layer.
#include "nn/layers/quantize.h"

#include "nn/engine/layer_checks.h"
#include "nn/engine/nn_log.h"
#include "nn/layers/elementwise_util.h"
#include "nn/layers/tensor_copy.h"

extern "C" {

void* quantize_new_v2p1(void* buffer, u64* size, u32 flags, i32 zero_point, i32 scale, i32 parameter, i32 step,
                        i32 clamp_min, i32 clamp_max) {
  auto* r = static_cast<Quantize_V2P1*>(
      nn_layer::new_record(buffer, size, flags, LAYER_TYPE_QUANTIZE, 0, sizeof(Quantize_V2P1)));
  // When new_record gives no record, nothing is written and the null goes back to the caller.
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
  // Checked against the full record, because the forward reads fields that lie behind the common
  // header.
  if (!nn_layer::record_fits(cursor, sizeof(Quantize_V2P1))) return nullptr;
  return layer_load_base_v2p1(cursor, nullptr, info, layer_init_with_same_output_type_v2p1, quantize_forward_v2p1,
                              nullptr);
}

// Streaming (incremental, after the first call): `step` columns of every row from column
// ((calls - 1) * step) mod W, the float clamped before truncation. Otherwise the whole tensor,
// truncated and then clamped. Element loops stay inside both tensors.
i32 quantize_forward_v2p1(Layer_V2P1* layer) {
  if (!layer || !layer->input || !layer->output) return LAYER_FAILED;
  const auto* q = reinterpret_cast<const Quantize_V2P1*>(layer);
  Tensor_V2P1* x = layer->input;
  Tensor_V2P1* y = layer->output;
  const i32 es = y->elem_size;
  const float scale = static_cast<float>(q->scale);
  const float zero = static_cast<float>(q->zero_point);
  const i64 n_in = nn_elem::floats(x);
  const float* in = nn_elem::fdata(x);
  // The first call (calls 0) takes the whole-tensor branch, so the ring is filled before single
  // columns are replaced.
  if (IS_INCREMENTAL(layer) && layer->calls != 0) {
    if (!nn_elem::exact_shape(x)) return LAYER_FAILED;
    const nn_elem::Planes pl = nn_elem::planes_of(x);
    const i64 n_out = nn_elem::elements(y, es == 2 ? 2 : 1);
    if (pl.W < 1 || pl.C < 0 || pl.H < 0) return LAYER_FAILED;
    const i64 total = nn_elem::plane_total(pl);
    // These bounds cover every index the loops form: row stays below C * H and the wrapped column
    // below W. A negative step must fail here, since the cast to u64 below would turn it into a
    // huge one.
    if (total < 0 || total > n_in || total > n_out || q->step < 0) return LAYER_FAILED;
    const float lo = static_cast<float>(q->clamp_min);
    const float hi = static_cast<float>(q->clamp_max);
    // Computed in 64 bits so the product cannot overflow. With W 5, step 2 and calls 4, (4 - 1) *
    // 2 = 6, and 6 mod 5 starts at column 1.
    const i64 start = static_cast<i64>((static_cast<u64>(static_cast<u32>(layer->calls) - 1u) *
                                        static_cast<u64>(q->step)) % static_cast<u64>(pl.W));
    // Past W columns the ring repeats itself with the same values: convert each column once.
    const i64 columns = std::min<i64>(q->step, pl.W);
    for (i64 row = 0; row < pl.C * pl.H; ++row)
      for (i64 j = 0; j < columns; ++j) {
        // The column wraps inside its own row: with W 5, start 4 and two columns, j 0 writes
        // column 4 and j 1 writes column 0.
        const i64 i = row * pl.W + (start + j) % pl.W;
        float v = in[i] * scale - zero;
        // A NaN fails both comparisons and reaches the conversion unchanged.
        if (v < lo)
          v = lo;
        else if (v > hi)
          v = hi;
        nn_quant::store_int(y->data, es == 2 ? 2 : 1, i, nn_float_to_i32_sat(v));
      }
  } else if (es == 1 || es == 2) {
    const i64 n = std::min(n_in, nn_elem::elements(y, es));
    for (i64 i = 0; i < n; ++i) {
      // The zero point is subtracted after scaling: 1.25 with scale 10 and zero point 3 gives 9.5,
      // truncated to 9, and a clamp_max of 8 then stores 8.
      const i32 v = nn_float_to_i32_sat(in[i] * scale - zero);
      nn_quant::store_int(y->data, es, i, nn_quant::clamp_int(v, q->clamp_min, q->clamp_max));
    }
  } else {
    // Other element sizes leave the output untouched, yet the call is still counted and answers
    // done.
    nn_note(false, "0");
  }
  // Counted last, because the start column above uses the number of earlier calls; a failed call
  // returns sooner and does not move the position.
  nn_layer::count_call(layer);
  return LAYER_DONE;
}

}  // extern "C"
