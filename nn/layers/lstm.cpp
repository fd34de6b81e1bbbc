// LSTM layer: one time step per call on batch 1; h lives in the output, c in an input tensor.
#include "nn/layers/lstm.h"

#include "nn/kernels/weight_panels.h"
#include "nn/layers/recurrent_util.h"

namespace {

using nn_elem::fdata;
using nn_rec::holds;
using nn_rec::in;

// Inputs of the concat layout.
enum : i32 { kX = 0, kWeight = 1, kBias = 2, kCell = 3, kGates = 4, kConcat = 5, kInitH = 6, kInitC = 7, kAux = 8 };
// Inputs of the vanilla layout.
enum : i32 {
  // Slot 0 is layer->input, and slot 7 has no name because nothing here reads it. Slots 0 to 12
  // make up the 13 inputs that the loader expects.
  kW = 1,
  kR = 2,
  kBiasW = 3,
  kBiasR = 4,
  kVInitH = 5,
  kVInitC = 6,
  kVCell = 8,
  kGW = 9,
  kGR = 10,
  kVAux = 11,
  kTwelve = 12,
};

const Lstm_V2P1* rec(const Layer_V2P1* l) { return reinterpret_cast<const Lstm_V2P1*>(l); }

bool sizes_ok(const Lstm_V2P1* r) { return nn_rec::sizes_ok(r->num_nodes, r->num_inputs); }

// A first dimension of 12 makes the concat forward keep its raw gate sums in blocks 0 to 3 and put
// the activations in later blocks; otherwise it overwrites four blocks in place.
bool twelve_blocks(const Tensor_V2P1* g) { return g->ndim >= 1 && g->dims[0] == 12; }

// The optional twelve-block buffer of the vanilla layout; an empty tensor counts as absent.
Tensor_V2P1* twelve_buffer(const Layer_V2P1* layer) {
  Tensor_V2P1* s = in(layer, kTwelve);
  return s && s->num_elems != 0 ? s : nullptr;
}

// Everything the concat forward touches, checked against H and I.
bool concat_fits(Layer_V2P1* layer, bool running) {
  const Lstm_V2P1* r = rec(layer);
  if (!sizes_ok(r) || !layer->input || !layer->output) return false;
  const i64 H = r->num_nodes, HI = H + r->num_inputs;
  Tensor_V2P1* g = in(layer, kGates);
  if (!g) return false;
  // With H = 2 and I = 3 this asks for 40 weight floats, 5 in the concat buffer, 8 gate floats (24
  // in the twelve-block form) and 2 each in cell and output. The bias is not part of the check.
  return holds(in(layer, kWeight), 4 * H * HI, running) && holds(in(layer, kConcat), HI, running) &&
         nn_rec::product_holds(g, (twelve_blocks(g) ? 12 : 4) * H, running) && holds(in(layer, kCell), H, running) &&
         holds(layer->output, H, running);
}

// Everything the vanilla forward touches, checked against H and I.
bool vanilla_fits(Layer_V2P1* layer, bool running) {
  const Lstm_V2P1* r = rec(layer);
  if (!sizes_ok(r) || !layer->output) return false;
  const i64 H = r->num_nodes, I = r->num_inputs;
  Tensor_V2P1* s = twelve_buffer(layer);
  // With H = 2 and I = 3, W needs 24 floats and R 16, since they multiply x and h separately; both
  // product buffers need 8, and the optional twelve-block buffer 24.
  return holds(layer->input, I, running) && holds(in(layer, kW), 4 * H * I, running) &&
         holds(in(layer, kR), 4 * H * H, running) && holds(in(layer, kVCell), H, running) &&
         nn_rec::product_holds(in(layer, kGR), 4 * H, running) &&
         nn_rec::product_holds(in(layer, kGW), 4 * H, running) &&
         holds(layer->output, H, running) && (!s || holds(s, 12 * H, running));
}

// `concat` only selects which input count is noted, and an unexpected count does not stop the
// load. No tensor pointers are stored here: init and forward look their inputs up by slot.
Layer_V2P1* load(u8** cursor, LayerInfo_V2P1* info, LayerFunc_V2P1 init, LayerFunc_V2P1 forward, bool concat) {
  if (!nn_layer::record_fits(cursor, sizeof(Lstm_V2P1))) return nullptr;
  Layer_V2P1* layer = layer_load_base_v2p1(cursor, nullptr, info, init, forward, nullptr);
  // Panel state that came with the loaded record is dropped, so init has to prepare the panels
  // anew.
  if (layer) nn_rec::drop_weight_panels(layer);
  if (layer && layer->input) {
    nn_note(layer->input->dims[0] == 1, "layer->layer.input->dims[0] == 1");
    const i32 n = nn_rec::input_count(layer);
    if (concat)
      nn_note(n == 6 || n == 10, "(info->inputs->count == 6) || (info->inputs->count == 10)");
    else
      nn_note(n == 13, "info->inputs->count == 13");
  }
  return layer;
}

}  // namespace

extern "C" {

void* lstm_new_v2p1(void* buffer, u64* size, u32 flags, i32 num_nodes, i32 num_inputs, i32 layout_type) {
  auto* r = static_cast<Lstm_V2P1*>(nn_layer::new_record(buffer, size, flags, LAYER_TYPE_LSTM, 0, sizeof(Lstm_V2P1)));
  // A null record, as a size query gives, is passed straight back. The sizes are stored unchecked;
  // sizes_ok judges them at init and again in the forward.
  if (r) {
    nn_rec::drop_weight_panels(r);
    r->num_nodes = num_nodes;
    r->num_inputs = num_inputs;
    r->layout_type = layout_type;
  }
  return r;
}

Layer_V2P1* lstm_load_v2p1(u8** cursor, LayerInfo_V2P1* info) {
  // The layout is read from the record before anything is loaded, so the size check has to come
  // first. The two layout loaders are also exported on their own, which is why load() checks
  // again.
  if (!nn_layer::record_fits(cursor, sizeof(Lstm_V2P1))) return nullptr;
  switch (reinterpret_cast<const Lstm_V2P1*>(*cursor)->layout_type) {
    case LSTM_LAYOUT_VANILLA: return lstm_load_vanilla_v2p1(cursor, info);
    case LSTM_LAYOUT_CONCAT: return lstm_load_concat_v2p1(cursor, info);
    default: nn_log_assert_failed("0 && \"unexpect LSTM layout type\""); return nullptr;
  }
}

Layer_V2P1* lstm_load_concat_v2p1(u8** cursor, LayerInfo_V2P1* info) {
  return load(cursor, info, lstm_init_concat_v2p1, lstm_forward_concat_v2p1, true);
}

Layer_V2P1* lstm_load_vanilla_v2p1(u8** cursor, LayerInfo_V2P1* info) {
  return load(cursor, info, lstm_init_vanilla_v2p1, lstm_forward_vanilla_v2p1, false);
}

// The initial states are copied only from scratch tensors (a constant of the image is ignored).
i32 lstm_init_concat_v2p1(Layer_V2P1* layer) {
  // Slots up to kConcat (5) are required, hence six inputs; the initial states and kAux come after
  // them.
  if (!layer || nn_rec::input_count(layer) < 6) return LAYER_FAILED;
  Tensor_V2P1* c = in(layer, kCell);
  Tensor_V2P1* z = in(layer, kConcat);
  if (!c || !z) return LAYER_FAILED;
  const Lstm_V2P1* r = rec(layer);
  if (!sizes_ok(r) || !layer->input) return LAYER_FAILED;
  const i64 H = r->num_nodes, I = r->num_inputs;
  const Tensor_V2P1* x = layer->input;
  // Shaping comes before concat_fits, which judges the new shapes. With H = 2, I = 3 and x of {1,
  // 1, 3}, the output becomes {1, 1, 1, 2}, the concat buffer {1, 1, 5} and the gates {4, 1, 2}.
  // Gates shaped here have 4 as first dimension and so take the in-place path.
  nn_rec::shape_scratch(layer->output, {x->dims[0], 1, nn_rec::dim_or_one(x, 1), H});
  nn_rec::shape_scratch(in(layer, kAux), {H});
  nn_rec::shape_scratch(z, {1, 1, H + I});
  nn_rec::shape_scratch(in(layer, kGates), {4, 1, H});
  nn_rec::shape_scratch(c, {1, nn_rec::dim_or_one(x, 1), H});
  if (!concat_fits(layer, false)) {
    // Panels left from an earlier init would belong to weights that no longer passed the check.
    nn_rec::drop_weight_panels(layer);
    return LAYER_FAILED;
  }
  nn_rec::prepare_weight_panels(layer, 0, 4 * H, H + I, in(layer, kWeight));
  Tensor_V2P1* h0 = in(layer, kInitH);
  Tensor_V2P1* c0 = in(layer, kInitC);
  // The initial h goes into the concat buffer, not the output, because the first forward does not
  // copy the output there.
  nn_rec::set_state(z, h0 && (h0->flags & TENSOR_FLAG_SCRATCH) ? h0 : nullptr);
  nn_rec::set_state(c, c0 && (c0->flags & TENSOR_FLAG_SCRATCH) ? c0 : nullptr);
  return layer_init_v2p1(layer);
}

i32 lstm_forward_concat_v2p1(Layer_V2P1* layer) {
  if (!layer || nn_rec::input_count(layer) < 6 || !concat_fits(layer, true)) return LAYER_FAILED;
  const i64 H = rec(layer)->num_nodes, I = rec(layer)->num_inputs;
  Tensor_V2P1* z = in(layer, kConcat);
  Tensor_V2P1* g = in(layer, kGates);
  // z is [h, x]: with H = 2 and I = 3, h fills elements 0 and 1 and x elements 2 to 4. On the
  // first call the front still holds what init put there; afterwards h comes from the previous
  // output, so this copy must precede the write to `out`.
  if (layer->calls != 0) copy_tensor_v2p1(z, layer->output, 0);
  copy_tensor_v2p1(z, layer->input, static_cast<i32>(H));
  if (!nn_rec::matvec_rows(layer, 0, 4 * H, H + I, in(layer, kWeight), z, g)) return LAYER_FAILED;
  float* G = fdata(g);
  nn_rec::add_bias(G, nn_elem::floats(g), in(layer, kBias));
  // Scaling after the bias addition applies the multiplier to the bias as well as to the product.
  nn_rec::scale(g, g->dequant_mult);
  float* c = fdata(in(layer, kCell));
  float* out = fdata(layer->output);
  if (!twelve_blocks(g)) {
    // Blocks g, i, o, f, in place.
    float* gc = G;
    float* gi = G + H;
    float* go = G + 2 * H;
    float* gf = G + 3 * H;
    // The old c[j] must be used before it is replaced, and the output takes the new one. With
    // gates i = f = 0.5, tanh(g) = 0.4 and c = 1, c becomes 0.5 + 0.2 = 0.7 and out is o *
    // tanh(0.7). The gate blocks double as scratch: gf ends up holding tanh(c).
    for (i64 j = 0; j < H; ++j) {
      gi[j] = nn_rec::sigmoid(gi[j]);
      go[j] = nn_rec::sigmoid(go[j]);
      gf[j] = nn_rec::sigmoid(gf[j]);
      gc[j] = std::tanh(gc[j]);
      gf[j] = gf[j] * c[j];
      gi[j] = gc[j] * gi[j];
      c[j] = gf[j] + gi[j];
      gf[j] = std::tanh(c[j]);
      out[j] = go[j] * gf[j];
    }
  } else {
    for (i64 j = 0; j < H; ++j) {
      // Blocks 4 to 7 receive g, i, o, f after activation, the same order the vanilla forward
      // builds, so both can share twelve_block_tail. With H = 2, raw sums stay in G[0..7] and
      // activations fill G[8..15].
      G[4 * H + j] = std::tanh(G[j]);
      G[5 * H + j] = nn_rec::sigmoid(G[H + j]);
      G[6 * H + j] = nn_rec::sigmoid(G[2 * H + j]);
      G[7 * H + j] = nn_rec::sigmoid(G[3 * H + j]);
    }
    nn_rec::twelve_block_tail(G, c, out, H);
  }
  // Failures return before this point, so a first call that fails leaves the counter at 0 and the
  // next one still starts from the initial h.
  nn_layer::count_call(layer);
  return LAYER_DONE;
}

i32 lstm_init_vanilla_v2p1(Layer_V2P1* layer) {
  if (!layer || nn_rec::input_count(layer) < 2) return LAYER_FAILED;
  const Tensor_V2P1* w = in(layer, kW);
  const Lstm_V2P1* r = rec(layer);
  if (!w || !layer->input || !sizes_ok(r)) return LAYER_FAILED;
  const i64 H = r->num_nodes;
  const Tensor_V2P1* x = layer->input;
  const i64 batch = nn_rec::dim_or_one(x, 1);
  // The first dimension of W goes into the output and cell shapes, which is why W is required
  // before the full check. Both product buffers are flat, 4 * H floats.
  nn_rec::shape_scratch(layer->output, {x->dims[0], w->dims[0], batch, H});
  nn_rec::shape_scratch(in(layer, kVCell), {w->dims[0], batch, H});
  nn_rec::shape_scratch(in(layer, kGW), {4 * H});
  nn_rec::shape_scratch(in(layer, kGR), {4 * H});
  nn_rec::shape_scratch(in(layer, kVAux), {H});
  if (!vanilla_fits(layer, false)) {
    nn_rec::drop_weight_panels(layer);
    return LAYER_FAILED;
  }
  // Panels are made only from weights that are not flagged as transposed. Panel index 0 belongs to
  // R and 1 to W; the matvec calls in the forward must use the same indices.
  const bool rows = !nn_rec::trans_a(layer);
  nn_rec::prepare_weight_panels(layer, 0, 4 * H, H, rows ? in(layer, kR) : nullptr);
  nn_rec::prepare_weight_panels(layer, 1, 4 * H, r->num_inputs, rows ? in(layer, kW) : nullptr);
  return layer_init_v2p1(layer);
}

// Gate blocks i, o, f, g; the initial states are taken on the first call.
i32 lstm_forward_vanilla_v2p1(Layer_V2P1* layer) {
  if (!layer || !vanilla_fits(layer, true)) return LAYER_FAILED;
  const i64 H = rec(layer)->num_nodes, I = rec(layer)->num_inputs;
  Tensor_V2P1* cell = in(layer, kVCell);
  Tensor_V2P1* gw = in(layer, kGW);
  Tensor_V2P1* gr = in(layer, kGR);
  // Output and cell carry h and c from call to call, so loading the initial states again later
  // would wipe the running state.
  if (layer->calls == 0) {
    nn_rec::set_state(layer->output, in(layer, kVInitH));
    nn_rec::set_state(cell, in(layer, kVInitC));
  }
  const int ta = nn_rec::trans_a(layer), tb = nn_rec::trans_b(layer), tc = nn_rec::trans_c(layer);
  // This product reads the previous h from the output, so it has to run before the loops below
  // overwrite it. R and W products keep separate buffers, each with its own bias and multiplier,
  // and are summed only after scaling.
  if (!nn_rec::matvec(layer, 0, ta, tb, tc, 4 * H, H, in(layer, kR), layer->output, gr)) return LAYER_FAILED;
  nn_rec::add_bias(fdata(gr), nn_elem::floats(gr), in(layer, kBiasR));
  nn_rec::scale(gr, gr->dequant_mult);
  if (!nn_rec::matvec(layer, 1, ta, tb, tc, 4 * H, I, in(layer, kW), layer->input, gw)) return LAYER_FAILED;
  nn_rec::add_bias(fdata(gw), nn_elem::floats(gw), in(layer, kBiasW));
  nn_rec::scale(gw, gw->dequant_mult);
  // The sum stops at the shorter of the two buffers; vanilla_fits has already asked both for the 4
  // * H products.
  const i64 n = std::min({static_cast<i64>(gr->num_elems), nn_elem::floats(gr), nn_elem::floats(gw)});
  const float* R = fdata(gr);
  float* c = fdata(cell);
  float* out = fdata(layer->output);
  if (Tensor_V2P1* s = twelve_buffer(layer)) {
    float* S = fdata(s);
    const float* W = fdata(gw);
    // The twelve-block buffer may be shorter than the products, so it bounds the sum too. Here the
    // sums go to S and leave both product buffers intact.
    const i64 m = std::min(n, nn_elem::floats(s));
    for (i64 j = 0; j < m; ++j) S[j] = W[j] + R[j];
    for (i64 j = 0; j < H; ++j) {
      S[5 * H + j] = nn_rec::sigmoid(S[j]);
      S[6 * H + j] = nn_rec::sigmoid(S[H + j]);
      S[7 * H + j] = nn_rec::sigmoid(S[2 * H + j]);
      // The tanh block g is last among the raw sums but goes to block 4, ahead of i, o and f, as
      // the shared tail expects.
      S[4 * H + j] = std::tanh(S[3 * H + j]);
    }
    nn_rec::twelve_block_tail(S, c, out, H);
  } else {
    float* W = fdata(gw);
    // Without the extra buffer the sums and activations overwrite the W product, which the next
    // call computes afresh.
    for (i64 j = 0; j < n; ++j) W[j] += R[j];
    float* gi = W;
    float* go = W + H;
    float* gf = W + 2 * H;
    float* gg = W + 3 * H;
    for (i64 j = 0; j < H; ++j) {
      gi[j] = nn_rec::sigmoid(gi[j]);
      go[j] = nn_rec::sigmoid(go[j]);
      gf[j] = nn_rec::sigmoid(gf[j]);
      gg[j] = std::tanh(gg[j]);
      // The right side reads the previous c, and the line below needs the updated one, so these
      // two cannot swap.
      c[j] = gf[j] * c[j] + gi[j] * gg[j];
      out[j] = go[j] * std::tanh(c[j]);
    }
  }
  nn_layer::count_call(layer);
  return LAYER_DONE;
}

}  // extern "C"
