// RNN (concat and vanilla layouts) and SVDRNN layers: one time step per call on batch 1, h in
// the output tensor.
#include "nn/layers/recurrent_util.h"

namespace {

using nn_elem::fdata;
using nn_rec::dim_c;
using nn_rec::dim_h;
using nn_rec::dim_w;
using nn_rec::holds;
using nn_rec::in;

// Inputs of the concat layout.
enum : i32 { kWeight = 1, kConcat = 2, kBias = 3, kInitH = 4 };
// Inputs of the vanilla layout.
enum : i32 { kW = 1, kR = 2, kBiasX = 3, kBiasH = 4, kVInitH = 5, kGW = 6, kGR = 7, kVAux = 8 };

Rnn_V2P1* rec(Layer_V2P1* l) { return reinterpret_cast<Rnn_V2P1*>(l); }
SvdRnn_V2P1* svd(Layer_V2P1* l) { return reinterpret_cast<SvdRnn_V2P1*>(l); }

bool sizes_ok(i32 h, i32 i) { return h >= 1 && i >= 0 && h <= (1 << 24) && i <= (1 << 24); }

bool sane(const Tensor_V2P1* t) { return t && t->ndim >= 1 && t->ndim <= MAX_NDIM; }

// The operands of do_gemm hold what the product touches (C at least `min_out` floats).
bool gemm_fits(const Tensor_V2P1* A, const Tensor_V2P1* B, const Tensor_V2P1* C, i64 min_out, bool running) {
  if (!sane(A)) return false;
  const i64 M = dim_h(A), K = dim_w(A);
  return M >= 0 && K >= 0 && holds(A, M * K, running) && holds(B, K, running) &&
         nn_rec::product_holds(C, std::max(M, min_out), running);
}

// 1 ReLU over every output element, else tanh over the first H.
void activate(Tensor_V2P1* out, i64 H, i32 activation) {
  float* y = fdata(out);
  if (activation == RNN_ACTIVATION_RELU) {
    const i64 n = nn_elem::floats(out);
    for (i64 j = 0; j < n; ++j)
      if (y[j] < 0.0f) y[j] = 0.0f;
  } else {
    const i64 n = std::min(H, nn_elem::floats(out));
    for (i64 j = 0; j < n; ++j) y[j] = std::tanh(y[j]);
  }
}

void check_bias(const Tensor_V2P1* b, i32 n, const char* text) {
  nn_check(nn_rec::empty_bias(b) || (sane(b) && dim_w(b) == n), text);
}

// ---------------------------------------------------------------------------------------------
// Concat layout

bool concat_count_ok(const Layer_V2P1* layer) {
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
  nn_check(nn_rec::input_count(layer) == 9, "layer->inputs->count == 9");
  nn_check(layer->outputs && layer->outputs->count == 1, "layer->outputs->count == 1");
}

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

// ---------------------------------------------------------------------------------------------
// SVDRNN

bool svd_sizes_ok(const SvdRnn_V2P1* r) {
  return sizes_ok(r->num_nodes, r->num_inputs) && r->svd_rank >= 0 && r->svd_rank <= (1 << 24);
}

bool svd_fits(Layer_V2P1* layer, bool running) {
  SvdRnn_V2P1* r = svd(layer);
  if (!svd_sizes_ok(r) || !layer->output) return false;
  const i64 H = r->num_nodes;
  return gemm_fits(r->weight_h_p, r->hidden, r->buf_h_p, 0, running) &&
         gemm_fits(r->weight_h_z, r->buf_h_p, r->buf_h_z, H, running) &&
         gemm_fits(r->weight_i_p, layer->input, r->buf_i_p, 0, running) &&
         gemm_fits(r->weight_i_z, r->buf_i_p, r->buf_i_z, H, running) && holds(layer->output, H, running);
}

bool non_empty(const Tensor_V2P1* t) { return t && t->ndim >= 1 && t->dims[0] != 0; }

// The load-time shape checks; the ones on the weights and on `hidden` decide the load.
bool svd_shapes_ok(const SvdRnn_V2P1* r) {
  const i32 H = r->num_nodes, I = r->num_inputs, S = r->svd_rank;
  auto d0 = [](const Tensor_V2P1* t) { return t->ndim >= 1 ? t->dims[0] : 0; };
  auto d1 = [](const Tensor_V2P1* t) { return t->ndim >= 2 ? t->dims[1] : 0; };
  auto opt = [&](const Tensor_V2P1* t, i32 n) { return !t || d0(t) == 0 || d0(t) == n; };
  bool ok = nn_check(sane(r->hidden) && dim_w(r->hidden) == H, "DIM_W(rnn->hidden) == rnn->num_nodes");
  nn_check(!r->output32 || d0(r->output32) == 0 || (sane(r->output32) && dim_w(r->output32) == H),
           "!rnn->output32 || rnn->output32->dims[0] == 0 || DIM_W(rnn->output32) == rnn->num_nodes");
  ok &= nn_check(d0(r->weight_h_p) == S && d1(r->weight_h_p) == H,
                 "rnn->weight_h_p->dims[0] == rnn->svd_rank && rnn->weight_h_p->dims[1] == rnn->num_nodes");
  nn_check(d0(r->buf_h_p) == S, "rnn->buf_h_p->dims[0] == rnn->svd_rank");
  nn_check(opt(r->buf_h_p_32, S),
           "!rnn->buf_h_p_32 || rnn->buf_h_p_32->dims[0] == 0 || rnn->buf_h_p_32->dims[0] == rnn->svd_rank");
  nn_check(opt(r->bias_h_p, S),
           "!rnn->bias_h_p || rnn->bias_h_p->dims[0] == 0 || rnn->bias_h_p->dims[0] == rnn->svd_rank");
  ok &= nn_check(d0(r->weight_h_z) == H && d1(r->weight_h_z) == S,
                 "rnn->weight_h_z->dims[0] == rnn->num_nodes && rnn->weight_h_z->dims[1] == rnn->svd_rank");
  nn_check(d0(r->buf_h_z) == H, "rnn->buf_h_z->dims[0] == rnn->num_nodes");
  nn_check(opt(r->bias_h_z, H),
           "!rnn->bias_h_z || rnn->bias_h_z->dims[0] == 0 || rnn->bias_h_z->dims[0] == rnn->num_nodes");
  ok &= nn_check(d0(r->weight_i_p) == S && d1(r->weight_i_p) == I,
                 "rnn->weight_i_p->dims[0] == rnn->svd_rank && rnn->weight_i_p->dims[1] == rnn->num_inputs");
  nn_check(d0(r->buf_i_p) == S, "rnn->buf_i_p->dims[0] == rnn->svd_rank");
  nn_check(opt(r->buf_i_p_32, S),
           "!rnn->buf_i_p_32 || rnn->buf_i_p_32->dims[0] == 0 || rnn->buf_i_p_32->dims[0] == rnn->svd_rank");
  nn_check(opt(r->bias_i_p, S),
           "!rnn->bias_i_p || rnn->bias_i_p->dims[0] == 0 || rnn->bias_i_p->dims[0] == rnn->svd_rank");
  ok &= nn_check(d0(r->weight_i_z) == H && d1(r->weight_i_z) == S,
                 "rnn->weight_i_z->dims[0] == rnn->num_nodes && rnn->weight_i_z->dims[1] == rnn->svd_rank");
  nn_check(d0(r->buf_i_z) == H, "rnn->buf_i_z->dims[0] == rnn->num_nodes");
  nn_check(opt(r->bias_i_z, H),
           "!rnn->bias_i_z || rnn->bias_i_z->dims[0] == 0 || rnn->bias_i_z->dims[0] == rnn->num_nodes");
  return ok;
}

Layer_V2P1* load_one_layout(u8** cursor, LayerInfo_V2P1* info, i32 layout) {
  if (!nn_layer::record_fits(cursor, sizeof(Rnn_V2P1))) return nullptr;
  const bool vanilla = layout == RNN_LAYOUT_VANILLA;
  Layer_V2P1* layer =
      layer_load_base_v2p1(cursor, nullptr, info, vanilla ? rnn_init_vanilla_v2p1 : rnn_init_concat_v2p1,
                           vanilla ? rnn_forward_vanilla_v2p1 : rnn_forward_concat_v2p1, nullptr);
  if (layer)
    nn_check(rec(layer)->layout_type == layout,
             vanilla ? "rnn->layout_type == RNN_LAYOUT_VANILLA" : "rnn->layout_type == RNN_LAYOUT_CONCAT");
  return layer;
}

}  // namespace

extern "C" {

void rnn_do_gemm_v2p1(i32 transa, i32 transb, i32 transc, Tensor_V2P1* A, Tensor_V2P1* B, Tensor_V2P1* bias,
                      Tensor_V2P1* C) {
  if (C) nn_check(C->elem_size == 4, "C->elem_size == 4");
  nn_rec::do_gemm(transa & 1, transb & 1, transc & 1, A, B, bias, C);
}

void* rnn_new_v2p1(void* buffer, u64* size, u32 flags, i32 num_nodes, i32 num_inputs, i32 activation,
                   i32 layout_type) {
  auto* r = static_cast<Rnn_V2P1*>(nn_layer::new_record(buffer, size, flags, LAYER_TYPE_RNN, 0, sizeof(Rnn_V2P1)));
  if (r) {
    r->num_nodes = num_nodes;
    r->num_inputs = num_inputs;
    r->activation = activation;
    r->layout_type = layout_type;
  }
  return r;
}

void* svdrnn_new_v2p1(void* buffer, u64* size, u32 flags, i32 num_nodes, i32 num_inputs, i32 activation,
                      i32 svd_rank) {
  auto* r = static_cast<SvdRnn_V2P1*>(
      nn_layer::new_record(buffer, size, flags, LAYER_TYPE_SVDRNN, 0, sizeof(SvdRnn_V2P1)));
  if (r) {
    r->num_nodes = num_nodes;
    r->num_inputs = num_inputs;
    r->activation = activation;
    r->svd_rank = svd_rank;
  }
  return r;
}

Layer_V2P1* rnn_load_v2p1(u8** cursor, LayerInfo_V2P1* info) {
  if (!nn_layer::record_fits(cursor, sizeof(Rnn_V2P1))) return nullptr;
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
  if (!layer || !concat_count_ok(layer)) return 1;
  Tensor_V2P1* w = in(layer, kWeight);
  Tensor_V2P1* b = in(layer, kConcat);
  if (!sane(w) || !sane(b)) return 1;
  Rnn_V2P1* r = rec(layer);
  const i32 H = r->num_nodes, HI = static_cast<i32>(static_cast<u32>(H) + static_cast<u32>(r->num_inputs));
  if (w->ndim > 2) nn_check(dim_c(w) == 1, "DIM_C(weight) == 1");
  nn_check(dim_h(w) == H && dim_w(w) == HI,
           "DIM_H(weight) == rnn->num_nodes && DIM_W(weight) == rnn->num_nodes+rnn->num_inputs");
  nn_check(dim_w(b) == HI, "DIM_W(B) == rnn->num_nodes+rnn->num_inputs");
  check_bias(in(layer, kBias), H, "!bias || bias->dims[0] == 0 || (DIM_W(bias) == rnn->num_nodes)");
  if (!sizes_ok(H, r->num_inputs)) return 1;
  const i32 n = nn_rec::input_count(layer);
  Tensor_V2P1* aux = in(layer, n == 5 ? 4 : 5);
  nn_rec::shape_scratch(layer->output, {1, 1, 1, H});
  if (non_empty(aux)) nn_rec::shape_scratch(aux, {1, 1, H});
  nn_rec::shape_scratch(b, {HI});
  if (!concat_fits(layer, false)) return 1;
  nn_rec::set_state(b, n >= 6 ? in(layer, kInitH) : nullptr);
  return layer_init_v2p1(layer);
}

i32 rnn_forward_concat_v2p1(Layer_V2P1* layer) {
  if (!layer || !concat_count_ok(layer) || !concat_fits(layer, true)) return 1;
  Rnn_V2P1* r = rec(layer);
  Tensor_V2P1* b = in(layer, kConcat);
  if (layer->calls != 0) copy_tensor_v2p1(b, layer->output, 0);
  copy_tensor_v2p1(b, layer->input, r->num_nodes);
  Tensor_V2P1* bias = in(layer, kBias);
  if (!nn_rec::do_gemm(nn_rec::trans_a(layer), nn_rec::trans_b(layer), nn_rec::trans_c(layer), in(layer, kWeight), b,
                       bias, layer->output))
    return 1;
  activate(layer->output, r->num_nodes, r->activation);
  nn_layer::count_call(layer);
  return 0;
}

i32 rnn_init_vanilla_v2p1(Layer_V2P1* layer) {
  if (!layer) return 1;
  log_vanilla_counts(layer);
  Tensor_V2P1* w = in(layer, kW);
  Tensor_V2P1* rr = in(layer, kR);
  if (nn_rec::input_count(layer) < 3 || !sane(w) || !sane(rr)) return 1;
  Rnn_V2P1* r = rec(layer);
  const i32 H = r->num_nodes;
  if (w->ndim > 2) nn_check(dim_c(w) == 1, "DIM_C(W) == 1");
  nn_check(dim_h(w) == H && dim_w(w) == r->num_inputs,
           "DIM_H(W) == rnn->num_nodes && DIM_W(W) == rnn->num_inputs");
  if (rr->ndim > 2) nn_check(dim_c(rr) == 1, "DIM_C(R) == 1");
  nn_check(dim_h(rr) == H && dim_w(rr) == H, "DIM_H(R) == rnn->num_nodes && DIM_W(R) == rnn->num_nodes");
  check_bias(in(layer, kBiasX), H, "!bias_x || bias_x->dims[0] == 0 || (DIM_W(bias_x) == rnn->num_nodes)");
  check_bias(in(layer, kBiasH), H, "!bias_h || bias_h->dims[0] == 0 || (DIM_W(bias_h) == rnn->num_nodes)");
  if (!sizes_ok(H, r->num_inputs) || !layer->input) return 1;
  const Tensor_V2P1* x = layer->input;
  nn_rec::shape_scratch(layer->output, {x->dims[0], w->dims[0], nn_rec::dim_or_one(x, 1), H});
  for (i32 i : {kGW, kGR, kVAux}) nn_rec::shape_scratch(in(layer, i), {H});
  if (!vanilla_fits(layer, false)) return 1;
  return layer_init_v2p1(layer);
}

i32 rnn_forward_vanilla_v2p1(Layer_V2P1* layer) {
  if (!layer) return 1;
  log_vanilla_counts(layer);
  if (!vanilla_fits(layer, true)) return 1;
  Rnn_V2P1* r = rec(layer);
  const int ta = nn_rec::trans_a(layer), tb = nn_rec::trans_b(layer), tc = nn_rec::trans_c(layer);
  Tensor_V2P1* out = layer->output;
  Tensor_V2P1* gw = in(layer, kGW);
  Tensor_V2P1* gr = in(layer, kGR);
  Tensor_V2P1* h0 = nn_rec::input_count(layer) > kVInitH ? in(layer, kVInitH) : nullptr;
  if (layer->calls == 0 && h0) nn_rec::set_state(out, h0);
  if (layer->calls == 0 && !h0) {
    tensor_set_zero_v2p1(gr);
  } else {
    if (!nn_rec::do_gemm(ta, tb, tc, in(layer, kR), out, in(layer, kBiasH), gr)) return 1;
    rescale(gr, out);
  }
  if (!nn_rec::do_gemm(ta, tb, tc, in(layer, kW), layer->input, in(layer, kBiasX), gw)) return 1;
  rescale(gw, out);
  const float* W = fdata(gw);
  const float* R = fdata(gr);
  float* y = fdata(out);
  for (i64 j = 0; j < r->num_nodes; ++j) y[j] = W[j] + R[j];
  activate(out, r->num_nodes, r->activation);
  nn_layer::count_call(layer);
  return 0;
}

Layer_V2P1* svdrnn_load_v2p1(u8** cursor, LayerInfo_V2P1* info) {
  if (!nn_layer::record_fits(cursor, sizeof(SvdRnn_V2P1))) return nullptr;
  Layer_V2P1* layer = layer_load_base_v2p1(cursor, nullptr, info, svdrnn_init_v2p1, svdrnn_forward_v2p1, nullptr);
  if (!layer) return nullptr;
  const i32 n = nn_rec::input_count(layer);
  nn_check(n == 17, "info->inputs->count == 17");
  if (n < 2) return nullptr;
  SvdRnn_V2P1* r = svd(layer);
  Tensor_V2P1** slots = &r->hidden;
  for (i32 i = 0; i < 16; ++i) slots[i] = nullptr;
  for (i32 i = 0; i < 16; ++i) {
    slots[i] = in(layer, i + 1);
    if (!slots[i]) return nullptr;
  }
  return svd_shapes_ok(r) ? layer : nullptr;
}

i32 svdrnn_init_v2p1(Layer_V2P1* layer) {
  if (!layer) return 1;
  SvdRnn_V2P1* r = svd(layer);
  if (!svd_sizes_ok(r) || !layer->input) return 1;
  const i64 H = r->num_nodes, S = r->svd_rank;
  const Tensor_V2P1* x = layer->input;
  i64 L;
  if (!nn_rec::leading_rows(x, &L)) return 1;
  nn_rec::shape_scratch(layer->output, {1, L, H});
  if (non_empty(r->output32)) nn_rec::shape_scratch(r->output32, {H});
  nn_rec::shape_scratch(r->buf_h_z, {H});
  nn_rec::shape_scratch(r->buf_i_z, {H});
  if (non_empty(r->buf_h_p_32)) nn_rec::shape_scratch(r->buf_h_p_32, {S});
  nn_rec::shape_scratch(r->buf_h_p, {S});
  if (non_empty(r->buf_i_p_32)) nn_rec::shape_scratch(r->buf_i_p_32, {S});
  nn_rec::shape_scratch(r->buf_i_p, {S});
  if (!svd_fits(layer, false)) return 1;
  tensor_set_zero_v2p1(r->buf_h_z);
  return layer_init_v2p1(layer);
}

// h = act(Z_h (P_h h + b_hp) + b_hz + Z_i (P_i x + b_ip) + b_iz); the recurrent part is zero on the
// first call (buf_h_z as init left it).
i32 svdrnn_forward_v2p1(Layer_V2P1* layer) {
  if (!layer || !svd_fits(layer, true)) return 1;
  SvdRnn_V2P1* r = svd(layer);
  const int ta = nn_rec::trans_a(layer), tb = nn_rec::trans_b(layer), tc = nn_rec::trans_c(layer);
  if (layer->calls != 0) {
    copy_tensor_v2p1(r->hidden, layer->output, 0);
    if (!nn_rec::do_gemm(ta, tb, tc, r->weight_h_p, r->hidden, r->bias_h_p, r->buf_h_p) ||
        !nn_rec::do_gemm(ta, tb, tc, r->weight_h_z, r->buf_h_p, r->bias_h_z, r->buf_h_z))
      return 1;
  }
  if (!nn_rec::do_gemm(ta, tb, tc, r->weight_i_p, layer->input, r->bias_i_p, r->buf_i_p) ||
      !nn_rec::do_gemm(ta, tb, tc, r->weight_i_z, r->buf_i_p, r->bias_i_z, r->buf_i_z))
    return 1;
  const float* hz = fdata(r->buf_h_z);
  const float* iz = fdata(r->buf_i_z);
  float* y = fdata(layer->output);
  for (i64 j = 0; j < r->num_nodes; ++j) y[j] = hz[j] + iz[j];
  activate(layer->output, r->num_nodes, r->activation);
  nn_layer::count_call(layer);
  return 0;
}

}  // extern "C"
