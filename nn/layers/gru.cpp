// GRU layer: one time step per call on batch 1; h lives in the output and starts at zero.
#include "nn/layers/gru.h"

#include <cstring>

#include "nn/kernels/weight_panels.h"
#include "nn/layers/recurrent_util.h"

namespace {

using nn_elem::fdata;
using nn_rec::holds;

Gru_V2P1* rec(Layer_V2P1* l) { return reinterpret_cast<Gru_V2P1*>(l); }

// Everything the forward touches, checked against H and I; every input is required.
bool fits(Layer_V2P1* layer, bool running) {
  const Gru_V2P1* r = rec(layer);
  if (!nn_rec::sizes_ok(r->num_nodes, r->num_inputs)) return false;
  if (!layer->input || !layer->output || !r->gate_bias || !r->cand_bias) return false;
  const i64 H = r->num_nodes, HI = H + r->num_inputs;
  return holds(r->concat_buf, HI, running) && holds(r->gate_weight, 2 * H * HI, running) &&
         nn_rec::product_holds(r->gate_buf, 2 * H, running) && holds(r->cand_weight, H * HI, running) &&
         nn_rec::product_holds(r->cand_buf, H, running) && holds(layer->output, H, running);
}

// A tensor flagged in place gets memory only as the first output of a layer (mode 1 planning, or
// the layer's own forward); one without memory that no earlier layer writes never gets any, so
// the forward would read nothing where X or a buffer should be.
bool never_placed(const Layer_V2P1* layer, const Tensor_V2P1* t) {
  if (!t || !(t->flags & TENSOR_FLAG_IN_PLACE) || nn_tensor_data(t)) return false;
  for (const Layer_V2P1* p = layer->prev; p; p = p->prev)
    if (p->output == t) return false;
  return true;
}

bool inputs_placeable(const Layer_V2P1* layer) {
  for (i32 i = 0; i < nn_rec::input_count(layer); ++i)
    if (never_placed(layer, nn_rec::in(layer, i))) return false;
  return true;
}

// Bytes of a tensor's memory that its description spans, at most `cap`.
i64 bytes_at_most(const Tensor_V2P1* t, i64 cap) {
  const i64 e = t->data ? nn_layer::extent(t) : -1;
  return e < 0 ? 0 : std::min(e, cap);
}

}  // namespace

extern "C" {

void* gru_new_v2p1(void* buffer, u64* size, u32 flags, i32 num_nodes, i32 num_inputs) {
  auto* r = static_cast<Gru_V2P1*>(nn_layer::new_record(buffer, size, flags, LAYER_TYPE_GRU, 0, sizeof(Gru_V2P1)));
  if (r) {
    nn_rec::drop_weight_panels(r);
    r->num_nodes = num_nodes;
    r->num_inputs = num_inputs;
  }
  return r;
}

Layer_V2P1* gru_load_v2p1(u8** cursor, LayerInfo_V2P1* info) {
  if (!nn_layer::record_fits(cursor, sizeof(Gru_V2P1))) return nullptr;
  Layer_V2P1* layer = layer_load_base_v2p1(cursor, nullptr, info, gru_init_v2p1, gru_forward_v2p1, nullptr);
  if (!layer) return nullptr;
  nn_rec::drop_weight_panels(layer);
  nn_note(nn_rec::input_count(layer) == 8, "info->inputs->count == 8");
  Gru_V2P1* r = rec(layer);
  Tensor_V2P1** slots[7] = {&r->gate_weight, &r->gate_bias, &r->cand_weight, &r->cand_bias,
                            &r->cand_buf,    &r->gate_buf,  &r->concat_buf};
  for (i32 i = 0; i < 7; ++i) *slots[i] = nn_rec::in(layer, i + 1);
  return layer;
}

i32 gru_init_v2p1(Layer_V2P1* layer) {
  if (!layer) return LAYER_FAILED;
  const Gru_V2P1* r = rec(layer);
  if (layer->input && r->num_nodes >= 1) {
    const Tensor_V2P1* x = layer->input;
    i64 L;
    if (!nn_rec::leading_rows(x, &L)) return LAYER_FAILED;
    nn_rec::shape_scratch(layer->output, {1, L, r->num_nodes});
  }
  if (!fits(layer, false) || !inputs_placeable(layer)) {
    nn_rec::drop_weight_panels(layer);
    return LAYER_FAILED;
  }
  const i64 H = r->num_nodes, HI = H + r->num_inputs;
  nn_rec::prepare_weight_panels(layer, 0, 2 * H, HI, r->gate_weight);
  nn_rec::prepare_weight_panels(layer, 1, H, HI, r->cand_weight);
  tensor_set_zero_v2p1(layer->output);
  return layer_init_v2p1(layer);
}

i32 gru_forward_v2p1(Layer_V2P1* layer) {
  if (!layer || !fits(layer, true)) return LAYER_FAILED;
  Gru_V2P1* r = rec(layer);
  const i64 H = r->num_nodes, HI = H + r->num_inputs;
  Tensor_V2P1* zt = r->concat_buf;
  Tensor_V2P1* out = layer->output;
  Tensor_V2P1* x = layer->input;
  // X without memory (an in-place tensor its producer has not shared yet) has no step to read.
  if (!nn_tensor_data(x)) return LAYER_FAILED;
  // Z = [h, x] as raw bytes, each part bounded by what Z and its source hold.
  u8* zb = static_cast<u8*>(zt->data);
  const i64 z_bytes = bytes_at_most(zt, tensor_size_v2p1(zt));
  const i64 h_bytes = std::min(z_bytes, bytes_at_most(out, static_cast<i64>(out->num_elems) * out->elem_size));
  if (h_bytes > 0) std::memmove(zb, out->data, static_cast<size_t>(h_bytes));
  const i64 x_at = H * zt->elem_size;
  if (z_bytes > x_at) {
    const i64 x_bytes = std::min(z_bytes - x_at, bytes_at_most(x, static_cast<i64>(x->num_elems) * x->elem_size));
    if (x_bytes > 0) std::memmove(zb + x_at, x->data, static_cast<size_t>(x_bytes));
  }
  float* Z = fdata(zt);
  float* gate = fdata(r->gate_buf);
  float* cand = fdata(r->cand_buf);
  float* h = fdata(out);
  nn_rec::matvec_rows(layer, 0, 2 * H, HI, r->gate_weight, zt, r->gate_buf);
  nn_rec::add_bias(gate, nn_elem::floats(r->gate_buf), r->gate_bias);
  for (i64 j = 0; j < H; ++j) {
    Z[j] *= nn_rec::sigmoid(gate[j]);  // r * h
    gate[H + j] = nn_rec::sigmoid(gate[H + j]);
  }
  nn_rec::matvec_rows(layer, 1, H, HI, r->cand_weight, zt, r->cand_buf);
  nn_rec::add_bias(cand, nn_elem::floats(r->cand_buf), r->cand_bias);
  for (i64 j = 0; j < H; ++j) {
    const float z = gate[H + j];
    h[j] = z * h[j] + (1.0f - z) * std::tanh(cand[j]);
  }
  nn_layer::count_call(layer);
  return LAYER_DONE;
}

}  // extern "C"
