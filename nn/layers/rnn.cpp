// RNN layer (concat and vanilla layouts): one time step per call on batch 1, h in the output tensor.
#include "nn/layers/rnn.h"

#include "nn/kernels/weight_panels.h"
#include "nn/layers/recurrent_util.h"

namespace {

using nn_elem::fdata;
using nn_rec::activate;
using nn_rec::dim_c;
using nn_rec::dim_h;
using nn_rec::dim_w;
using nn_rec::gemm_fits;
using nn_rec::holds;
using nn_rec::in;
using nn_rec::non_empty;
using nn_rec::sane;
using nn_rec::sizes_ok;

// Inputs of the concat layout.
enum : i32 { kWeight = 1, kConcat = 2, kBias = 3, kInitH = 4 };
// Inputs of the vanilla layout.
enum : i32 { kW = 1, kR = 2, kBiasX = 3, kBiasH = 4, kVInitH = 5, kGW = 6, kGR = 7, kVAux = 8 };

Rnn_V2P1* rec(Layer_V2P1* l) { return reinterpret_cast<Rnn_V2P1*>(l); }
// A mismatch is noted and nothing more: no caller gets a result to act on. A missing or empty bias
// passes, and one with values must have n in its last dim.
void check_bias(const Tensor_V2P1* b, i32 n, const char* text) {
  nn_note(nn_rec::empty_bias(b) || (sane(b) && dim_w(b) == n), text);
}

// ---------------------------------------------------------------------------------------------
// Concat layout

bool concat_count_ok(const Layer_V2P1* layer) {
  // Five inputs cover slots 0 to 4. With exactly five, slot 4 is the auxiliary tensor; from six
  // on, slot 4 is the initial state and the auxiliary tensor moves to slot 5.
  return nn_check(nn_rec::input_count(layer) >= 5, "0 && \"unexpect number of input tensors\"");
}

bool concat_fits(Layer_V2P1* layer, bool running) {
  Rnn_V2P1* r = rec(layer);
  if (!sizes_ok(r->num_nodes, r->num_inputs) || !layer->input) return false;
  const i64 H = r->num_nodes, HI = H + r->num_inputs;
  const Tensor_V2P1* w = in(layer, kWeight);
  const Tensor_V2P1* b = in(layer, kConcat);
  return sane(w) && dim_h(w) == H && dim_w(w) == HI && sane(b) && dim_w(b) == HI &&
         gemm_fits(w, b, layer->output, H, running);
}

// ---------------------------------------------------------------------------------------------
// Vanilla layout

void log_vanilla_counts(const Layer_V2P1* layer) {
  nn_note(nn_rec::input_count(layer) == 9, "layer->inputs->count == 9");
  nn_note(layer->outputs && layer->outputs->count == 1, "layer->outputs->count == 1");
}

// Checks both products of a step: W (H x I) times the input into GW, and R (H x H) times the
// output tensor, which still holds the previous h, into GR. The output must also hold H values
// itself, because the sum of the two is written there.
bool vanilla_fits(Layer_V2P1* layer, bool running) {
  Rnn_V2P1* r = rec(layer);
  if (!sizes_ok(r->num_nodes, r->num_inputs)) return false;
  const i64 H = r->num_nodes, I = r->num_inputs;
  const Tensor_V2P1* w = in(layer, kW);
  const Tensor_V2P1* rr = in(layer, kR);
  return sane(w) && dim_h(w) == H && dim_w(w) == I && sane(rr) && dim_h(rr) == H && dim_w(rr) == H &&
         gemm_fits(w, layer->input, in(layer, kGW), H, running) &&
         gemm_fits(rr, layer->output, in(layer, kGR), H, running) && holds(layer->output, H, running);
}

// GR or GW times its own multiplier when that differs from the output's.
void rescale(Tensor_V2P1* t, const Tensor_V2P1* out) {
  if (t->dequant_mult != out->dequant_mult) nn_rec::scale(t, t->dequant_mult);
}

// The layout argument, not the record's own field, picks the init and forward pair. A record that
// names the other layout is noted and still loaded with the callbacks chosen here.
Layer_V2P1* load_one_layout(u8** cursor, LayerInfo_V2P1* info, i32 layout) {
  if (!nn_layer::record_fits(cursor, sizeof(Rnn_V2P1))) return nullptr;
  const bool vanilla = layout == RNN_LAYOUT_VANILLA;
  Layer_V2P1* layer =
      layer_load_base_v2p1(cursor, nullptr, info, vanilla ? rnn_init_vanilla_v2p1 : rnn_init_concat_v2p1,
                           vanilla ? rnn_forward_vanilla_v2p1 : rnn_forward_concat_v2p1, nullptr);
  if (layer) nn_rec::drop_weight_panels(layer);
  if (layer)
    nn_note(rec(layer)->layout_type == layout,
            vanilla ? "rnn->layout_type == RNN_LAYOUT_VANILLA" : "rnn->layout_type == RNN_LAYOUT_CONCAT");
  return layer;
}

}  // namespace

extern "C" {

void rnn_do_gemm_v2p1(i32 transa, i32 transb, i32 transc, Tensor_V2P1* A, Tensor_V2P1* B, Tensor_V2P1* bias,
                      Tensor_V2P1* C) {
  if (C) nn_note(C->elem_size == 4, "C->elem_size == 4");
  // Only the lowest bit of each flag counts: 1 and 3 transpose, 0 and 2 do not. The result of the
  // product is not passed on, so a caller cannot tell from this function whether anything was
  // computed.
  nn_rec::do_gemm(transa & 1, transb & 1, transc & 1, A, B, bias, C);
}

void* rnn_new_v2p1(void* buffer, u64* size, u32 flags, i32 num_nodes, i32 num_inputs, i32 activation,
                   i32 layout_type) {
  auto* r = static_cast<Rnn_V2P1*>(nn_layer::new_record(buffer, size, flags, LAYER_TYPE_RNN, 0, sizeof(Rnn_V2P1)));
  if (r) {
    nn_rec::drop_weight_panels(r);
    // The sizes and the layout are stored unchecked; the init functions refuse unusable sizes and
    // the loader an unknown layout.
    r->num_nodes = num_nodes;
    r->num_inputs = num_inputs;
    r->activation = activation;
    r->layout_type = layout_type;
  }
  return r;
}

Layer_V2P1* rnn_load_v2p1(u8** cursor, LayerInfo_V2P1* info) {
  if (!nn_layer::record_fits(cursor, sizeof(Rnn_V2P1))) return nullptr;
  // The layout field lies behind the base layer, at offset 108, so it may be read only after the
  // size check above. It is read through the cursor before the base loader is given that cursor.
  const i32 layout = reinterpret_cast<const Rnn_V2P1*>(*cursor)->layout_type;
  if (layout != RNN_LAYOUT_CONCAT && layout != RNN_LAYOUT_VANILLA) {
    nn_log_assert_failed("0 && \"unexpect RNN layout type\"");
    return nullptr;
  }
  return load_one_layout(cursor, info, layout);
}

Layer_V2P1* rnn_load_concat_v2p1(u8** cursor, LayerInfo_V2P1* info) {
  return load_one_layout(cursor, info, RNN_LAYOUT_CONCAT);
}

Layer_V2P1* rnn_load_vanilla_v2p1(u8** cursor, LayerInfo_V2P1* info) {
  return load_one_layout(cursor, info, RNN_LAYOUT_VANILLA);
}

i32 rnn_init_concat_v2p1(Layer_V2P1* layer) {
  if (!layer || !concat_count_ok(layer)) return LAYER_FAILED;
  Tensor_V2P1* w = in(layer, kWeight);
  Tensor_V2P1* b = in(layer, kConcat);
  if (!sane(w) || !sane(b)) return LAYER_FAILED;
  Rnn_V2P1* r = rec(layer);
  const i32 H = r->num_nodes, HI = static_cast<i32>(static_cast<u32>(H) + static_cast<u32>(r->num_inputs));
  if (w->ndim > 2) nn_note(dim_c(w) == 1, "DIM_C(weight) == 1");
  nn_note(dim_h(w) == H && dim_w(w) == HI,
          "DIM_H(weight) == rnn->num_nodes && DIM_W(weight) == rnn->num_nodes+rnn->num_inputs");
  nn_note(dim_w(b) == HI, "DIM_W(B) == rnn->num_nodes+rnn->num_inputs");
  check_bias(in(layer, kBias), H, "!bias || bias->dims[0] == 0 || (DIM_W(bias) == rnn->num_nodes)");
  if (!sizes_ok(H, r->num_inputs)) return LAYER_FAILED;
  const i32 n = nn_rec::input_count(layer);
  Tensor_V2P1* aux = in(layer, n == 5 ? 4 : 5);
  // The scratch tensors get their shapes before concat_fits, which tests the dims set here. With H
  // = 4 and I = 3 the output becomes [1, 1, 1, 4] and the concat vector [7].
  nn_rec::shape_scratch(layer->output, {1, 1, 1, H});
  if (non_empty(aux)) nn_rec::shape_scratch(aux, {1, 1, H});
  nn_rec::shape_scratch(b, {HI});
  if (!concat_fits(layer, false)) return LAYER_FAILED;
  nn_rec::set_state(b, n >= 6 ? in(layer, kInitH) : nullptr);
  // View 0 belongs to the weight; the forward passes the same number to do_gemm, so the two must
  // be changed together.
  nn_rec::prepare_view(layer, 0, nn_rec::trans_a(layer), w);
  return layer_init_v2p1(layer);
}

i32 rnn_forward_concat_v2p1(Layer_V2P1* layer) {
  if (!layer || !concat_count_ok(layer) || !concat_fits(layer, true)) return LAYER_FAILED;
  Rnn_V2P1* r = rec(layer);
  Tensor_V2P1* b = in(layer, kConcat);
  // The concat vector is h followed by the input. After the first call, h is the previous output,
  // and it must be copied before the product below overwrites that tensor.
  if (layer->calls != 0) {
    copy_tensor_v2p1(b, layer->output, 0);
  } else if (nn_rec::input_count(layer) >= 6) {
    // The initial state again: at the init that planned the scratch area, B had no memory yet.
    nn_rec::set_state(b, in(layer, kInitH));
  }
  // The input goes in behind the H state values: with H = 4 and I = 3, slots 0 to 3 hold h and 4
  // to 6 the input.
  copy_tensor_v2p1(b, layer->input, r->num_nodes);
  Tensor_V2P1* bias = in(layer, kBias);
  if (!nn_rec::do_gemm(layer, 0, nn_rec::trans_a(layer), nn_rec::trans_b(layer), nn_rec::trans_c(layer),
                       in(layer, kWeight), b, bias, layer->output))
    return LAYER_FAILED;
  // The activation works in place, so the output tensor now holds the h that the next call copies.
  // Counting the call comes last: a failed step leaves the counter alone, and a failed first step
  // is still treated as the first.
  activate(layer->output, r->num_nodes, r->activation == RNN_ACTIVATION_RELU);
  nn_layer::count_call(layer);
  return LAYER_DONE;
}

i32 rnn_init_vanilla_v2p1(Layer_V2P1* layer) {
  if (!layer) return LAYER_FAILED;
  log_vanilla_counts(layer);
  Tensor_V2P1* w = in(layer, kW);
  Tensor_V2P1* rr = in(layer, kR);
  // The counts logged above do not refuse anything. W and R sit in slots 1 and 2, so fewer than
  // three inputs cannot work, while the bias and state slots are not required here.
  if (nn_rec::input_count(layer) < 3 || !sane(w) || !sane(rr)) return LAYER_FAILED;
  Rnn_V2P1* r = rec(layer);
  const i32 H = r->num_nodes;
  if (w->ndim > 2) nn_note(dim_c(w) == 1, "DIM_C(W) == 1");
  nn_note(dim_h(w) == H && dim_w(w) == r->num_inputs,
          "DIM_H(W) == rnn->num_nodes && DIM_W(W) == rnn->num_inputs");
  if (rr->ndim > 2) nn_note(dim_c(rr) == 1, "DIM_C(R) == 1");
  nn_note(dim_h(rr) == H && dim_w(rr) == H, "DIM_H(R) == rnn->num_nodes && DIM_W(R) == rnn->num_nodes");
  check_bias(in(layer, kBiasX), H, "!bias_x || bias_x->dims[0] == 0 || (DIM_W(bias_x) == rnn->num_nodes)");
  check_bias(in(layer, kBiasH), H, "!bias_h || bias_h->dims[0] == 0 || (DIM_W(bias_h) == rnn->num_nodes)");
  if (!sizes_ok(H, r->num_inputs) || !layer->input) return LAYER_FAILED;
  const Tensor_V2P1* x = layer->input;
  // The output shape mixes the input's first two dims with W's first dim and H. An input of [1, 1,
  // 3] and a W of [1, 4, 3] with H = 4 give [1, 1, 1, 4].
  nn_rec::shape_scratch(layer->output, {x->dims[0], w->dims[0], nn_rec::dim_or_one(x, 1), H});
  for (i32 i : {kGW, kGR, kVAux}) nn_rec::shape_scratch(in(layer, i), {H});
  if (!vanilla_fits(layer, false)) return LAYER_FAILED;
  // View 0 is R and view 1 is W, the reverse of their input slots. The forward uses the same
  // numbers in its do_gemm calls.
  nn_rec::prepare_view(layer, 0, nn_rec::trans_a(layer), rr);
  nn_rec::prepare_view(layer, 1, nn_rec::trans_a(layer), w);
  return layer_init_v2p1(layer);
}

i32 rnn_forward_vanilla_v2p1(Layer_V2P1* layer) {
  if (!layer) return LAYER_FAILED;
  log_vanilla_counts(layer);
  if (!vanilla_fits(layer, true)) return LAYER_FAILED;
  Rnn_V2P1* r = rec(layer);
  const int ta = nn_rec::trans_a(layer), tb = nn_rec::trans_b(layer), tc = nn_rec::trans_c(layer);
  Tensor_V2P1* out = layer->output;
  Tensor_V2P1* gw = in(layer, kGW);
  Tensor_V2P1* gr = in(layer, kGR);
  Tensor_V2P1* h0 = nn_rec::input_count(layer) > kVInitH ? in(layer, kVInitH) : nullptr;
  // On the first call a given initial state is put into the output tensor, where the recurrent
  // product reads the previous h. From then on the output already holds it.
  if (layer->calls == 0 && h0) nn_rec::set_state(out, h0);
  if (layer->calls == 0 && !h0) {
    // With no initial state the recurrent part of the first step is zero. The product with R is
    // skipped, and its bias with it, so this step is the activation of W times the input plus
    // bias_x.
    tensor_set_zero_v2p1(gr);
  } else {
    // This must come before the sum below: out still holds the previous h here and is overwritten
    // there.
    if (!nn_rec::do_gemm(layer, 0, ta, tb, tc, in(layer, kR), out, in(layer, kBiasH), gr)) return LAYER_FAILED;
    rescale(gr, out);
  }
  if (!nn_rec::do_gemm(layer, 1, ta, tb, tc, in(layer, kW), layer->input, in(layer, kBiasX), gw)) return LAYER_FAILED;
  rescale(gw, out);
  const float* W = fdata(gw);
  const float* R = fdata(gr);
  float* y = fdata(out);
  // The unactivated sum replaces h in the output tensor, and the activation then turns it into the
  // h of this step, which is both the result and the next call's state.
  for (i64 j = 0; j < r->num_nodes; ++j) y[j] = W[j] + R[j];
  activate(out, r->num_nodes, r->activation == RNN_ACTIVATION_RELU);
  nn_layer::count_call(layer);
  return LAYER_DONE;
}

}  // extern "C"
