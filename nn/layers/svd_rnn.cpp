// SVDRNN layer: one time step per call on batch 1, h in the output tensor.
#include "nn/layers/svd_rnn.h"

#include "nn/kernels/weight_panels.h"
#include "nn/layers/recurrent_util.h"

namespace {

using nn_elem::fdata;
using nn_rec::activate;
using nn_rec::dim_w;
using nn_rec::gemm_fits;
using nn_rec::holds;
using nn_rec::in;
using nn_rec::non_empty;
using nn_rec::sane;
using nn_rec::sizes_ok;

SvdRnn_V2P1* svd(Layer_V2P1* l) { return reinterpret_cast<SvdRnn_V2P1*>(l); }

// A rank of 0 passes; the upper limit is 16777216.
bool svd_sizes_ok(const SvdRnn_V2P1* r) {
  return sizes_ok(r->num_nodes, r->num_inputs) && r->svd_rank >= 0 && r->svd_rank <= (1 << 24);
}

// Checks the four products and the output against the tensors they use; init passes running as
// false, forward as true. H is demanded of the two z buffers because forward reads H floats from
// both when it adds them, while the p buffers carry no such demand.
bool svd_fits(Layer_V2P1* layer, bool running) {
  SvdRnn_V2P1* r = svd(layer);
  if (!svd_sizes_ok(r) || !layer->output) return false;
  const i64 H = r->num_nodes;
  return gemm_fits(r->weight_h_p, r->hidden, r->buf_h_p, 0, running) &&
         gemm_fits(r->weight_h_z, r->buf_h_p, r->buf_h_z, H, running) &&
         gemm_fits(r->weight_i_p, layer->input, r->buf_i_p, 0, running) &&
         gemm_fits(r->weight_i_z, r->buf_i_p, r->buf_i_z, H, running) && holds(layer->output, H, running);
}

// The load-time shape checks, only logged: the products take their sizes from the weights' own
// dims and the init and forward check every tensor against what they read and write.
void log_shapes(const SvdRnn_V2P1* r) {
  const i32 H = r->num_nodes, I = r->num_inputs, S = r->svd_rank;
  // A dimension the tensor lacks reads as 0, so a short shape is logged as a mismatch rather than
  // read past its ndim.
  auto d0 = [](const Tensor_V2P1* t) { return t->ndim >= 1 ? t->dims[0] : 0; };
  auto d1 = [](const Tensor_V2P1* t) { return t->ndim >= 2 ? t->dims[1] : 0; };
  // Optional tensors pass when null, when their first dimension is 0, or when it equals n.
  auto opt = [&](const Tensor_V2P1* t, i32 n) { return !t || d0(t) == 0 || d0(t) == n; };
  // sane comes first so that dim_w runs only on a tensor that passed it.
  nn_note(sane(r->hidden) && dim_w(r->hidden) == H, "DIM_W(rnn->hidden) == rnn->num_nodes");
  nn_note(!r->output32 || d0(r->output32) == 0 || (sane(r->output32) && dim_w(r->output32) == H),
          "!rnn->output32 || rnn->output32->dims[0] == 0 || DIM_W(rnn->output32) == rnn->num_nodes");
  // The p weights map down to the rank (S x H) and the z weights map back up (H x S). With H 512
  // and S 64 the recurrent pair holds 65536 weights, where a full H x H matrix would hold 262144.
  nn_note(d0(r->weight_h_p) == S && d1(r->weight_h_p) == H,
          "rnn->weight_h_p->dims[0] == rnn->svd_rank && rnn->weight_h_p->dims[1] == rnn->num_nodes");
  nn_note(d0(r->buf_h_p) == S, "rnn->buf_h_p->dims[0] == rnn->svd_rank");
  nn_note(opt(r->buf_h_p_32, S),
          "!rnn->buf_h_p_32 || rnn->buf_h_p_32->dims[0] == 0 || rnn->buf_h_p_32->dims[0] == rnn->svd_rank");
  nn_note(opt(r->bias_h_p, S),
          "!rnn->bias_h_p || rnn->bias_h_p->dims[0] == 0 || rnn->bias_h_p->dims[0] == rnn->svd_rank");
  nn_note(d0(r->weight_h_z) == H && d1(r->weight_h_z) == S,
          "rnn->weight_h_z->dims[0] == rnn->num_nodes && rnn->weight_h_z->dims[1] == rnn->svd_rank");
  nn_note(d0(r->buf_h_z) == H, "rnn->buf_h_z->dims[0] == rnn->num_nodes");
  nn_note(opt(r->bias_h_z, H),
          "!rnn->bias_h_z || rnn->bias_h_z->dims[0] == 0 || rnn->bias_h_z->dims[0] == rnn->num_nodes");
  nn_note(d0(r->weight_i_p) == S && d1(r->weight_i_p) == I,
          "rnn->weight_i_p->dims[0] == rnn->svd_rank && rnn->weight_i_p->dims[1] == rnn->num_inputs");
  nn_note(d0(r->buf_i_p) == S, "rnn->buf_i_p->dims[0] == rnn->svd_rank");
  nn_note(opt(r->buf_i_p_32, S),
          "!rnn->buf_i_p_32 || rnn->buf_i_p_32->dims[0] == 0 || rnn->buf_i_p_32->dims[0] == rnn->svd_rank");
  nn_note(opt(r->bias_i_p, S),
          "!rnn->bias_i_p || rnn->bias_i_p->dims[0] == 0 || rnn->bias_i_p->dims[0] == rnn->svd_rank");
  nn_note(d0(r->weight_i_z) == H && d1(r->weight_i_z) == S,
          "rnn->weight_i_z->dims[0] == rnn->num_nodes && rnn->weight_i_z->dims[1] == rnn->svd_rank");
  nn_note(d0(r->buf_i_z) == H, "rnn->buf_i_z->dims[0] == rnn->num_nodes");
  nn_note(opt(r->bias_i_z, H),
          "!rnn->bias_i_z || rnn->bias_i_z->dims[0] == 0 || rnn->bias_i_z->dims[0] == rnn->num_nodes");
}

}  // namespace

extern "C" {

void* svdrnn_new_v2p1(void* buffer, u64* size, u32 flags, i32 num_nodes, i32 num_inputs, i32 activation,
                      i32 svd_rank) {
  auto* r = static_cast<SvdRnn_V2P1*>(
      nn_layer::new_record(buffer, size, flags, LAYER_TYPE_SVDRNN, 0, sizeof(SvdRnn_V2P1)));
  if (r) {
    nn_rec::drop_weight_panels(r);
    r->num_nodes = num_nodes;
    r->num_inputs = num_inputs;
    r->activation = activation;
    r->svd_rank = svd_rank;
  }
  return r;
}

Layer_V2P1* svdrnn_load_v2p1(u8** cursor, LayerInfo_V2P1* info) {
  if (!nn_layer::record_fits(cursor, sizeof(SvdRnn_V2P1))) return nullptr;
  Layer_V2P1* layer = layer_load_base_v2p1(cursor, nullptr, info, svdrnn_init_v2p1, svdrnn_forward_v2p1, nullptr);
  if (!layer) return nullptr;
  nn_rec::drop_weight_panels(layer);
  const i32 n = nn_rec::input_count(layer);
  // A count other than 17 is only logged; what rejects a short list is the loop below, which needs
  // inputs 1 to 16 to be present. Input 0 is the layer's x.
  nn_note(n == 17, "info->inputs->count == 17");
  if (n < 2) return nullptr;
  SvdRnn_V2P1* r = svd(layer);
  // The sixteen pointer fields from hidden to bias_i_z are filled as one array, so their order in
  // the struct must stay the order of the inputs. The layout asserts pin them 8 bytes apart, from
  // offset 112 to 232.
  Tensor_V2P1** slots = &r->hidden;
  // Cleared first, so that a load that stops midway leaves null slots and not whatever the
  // record's bytes held.
  for (i32 i = 0; i < 16; ++i) slots[i] = nullptr;
  for (i32 i = 0; i < 16; ++i) {
    slots[i] = in(layer, i + 1);
    if (!slots[i]) return nullptr;
  }
  // Must follow the loop, since log_shapes reads most of these tensors without a null test.
  log_shapes(r);
  return layer;
}

i32 svdrnn_init_v2p1(Layer_V2P1* layer) {
  if (!layer) return LAYER_FAILED;
  SvdRnn_V2P1* r = svd(layer);
  // Dropped before the weights are prepared again below, so that init can be repeated on the same
  // layer.
  nn_rec::drop_weight_panels(layer);
  if (!svd_sizes_ok(r) || !layer->input) return LAYER_FAILED;
  const i64 H = r->num_nodes, S = r->svd_rank;
  const Tensor_V2P1* x = layer->input;
  i64 L;
  if (!nn_rec::leading_rows(x, &L)) return LAYER_FAILED;
  nn_rec::shape_scratch(layer->output, {1, L, H});
  // The tensors with the 32 suffix are optional and are shaped only when they are not empty.
  if (non_empty(r->output32)) nn_rec::shape_scratch(r->output32, {H});
  nn_rec::shape_scratch(r->buf_h_z, {H});
  nn_rec::shape_scratch(r->buf_i_z, {H});
  if (non_empty(r->buf_h_p_32)) nn_rec::shape_scratch(r->buf_h_p_32, {S});
  nn_rec::shape_scratch(r->buf_h_p, {S});
  if (non_empty(r->buf_i_p_32)) nn_rec::shape_scratch(r->buf_i_p_32, {S});
  nn_rec::shape_scratch(r->buf_i_p, {S});
  // Runs after the shaping above, because it judges the buffers by the dims they have just been
  // given.
  if (!svd_fits(layer, false)) return LAYER_FAILED;
  const int ta = nn_rec::trans_a(layer);
  Tensor_V2P1* const weights[4] = {r->weight_h_p, r->weight_h_z, r->weight_i_p, r->weight_i_z};
  // The index is the slot that do_gemm is given in forward: 0 is weight_h_p, 1 weight_h_z, 2
  // weight_i_p, 3 weight_i_z. Both orders must change together.
  for (int i = 0; i < 4; ++i) nn_rec::prepare_view(layer, i, ta, weights[i]);
  tensor_set_zero_v2p1(r->buf_h_z);
  return layer_init_v2p1(layer);
}

// h = act(Z_h (P_h h + b_hp) + b_hz + Z_i (P_i x + b_ip) + b_iz); the recurrent part is zero on the
// first call (buf_h_z as init left it).
i32 svdrnn_forward_v2p1(Layer_V2P1* layer) {
  if (!layer || !svd_fits(layer, true)) return LAYER_FAILED;
  SvdRnn_V2P1* r = svd(layer);
  const int ta = nn_rec::trans_a(layer), tb = nn_rec::trans_b(layer), tc = nn_rec::trans_c(layer);
  if (layer->calls != 0) {
    // The output still holds the previous step's h, which must be saved before the sum below
    // overwrites it. The copy also converts it if hidden has a narrower integer format.
    copy_tensor_v2p1(r->hidden, layer->output, 0);
    // Product 0 writes buf_h_p, which product 1 reads, so the order is fixed and a failure of the
    // first skips the second.
    if (!nn_rec::do_gemm(layer, 0, ta, tb, tc, r->weight_h_p, r->hidden, r->bias_h_p, r->buf_h_p) ||
        !nn_rec::do_gemm(layer, 1, ta, tb, tc, r->weight_h_z, r->buf_h_p, r->bias_h_z, r->buf_h_z))
      return LAYER_FAILED;
  }
  // The same chain for the input: x goes down to the rank in buf_i_p, then up to H values in
  // buf_i_z.
  if (!nn_rec::do_gemm(layer, 2, ta, tb, tc, r->weight_i_p, layer->input, r->bias_i_p, r->buf_i_p) ||
      !nn_rec::do_gemm(layer, 3, ta, tb, tc, r->weight_i_z, r->buf_i_p, r->bias_i_z, r->buf_i_z))
    return LAYER_FAILED;
  const float* hz = fdata(r->buf_h_z);
  const float* iz = fdata(r->buf_i_z);
  float* y = fdata(layer->output);
  // The biases were handed to the products, so only the two parts remain to be added, and the
  // activation must see their sum: 0.5 and -0.8 give -0.3, which becomes 0 with ReLU and about
  // -0.291 with tanh.
  for (i64 j = 0; j < r->num_nodes; ++j) y[j] = hz[j] + iz[j];
  activate(layer->output, r->num_nodes, r->activation == RNN_ACTIVATION_RELU);
  // Counted last, so a failed step does not advance calls; the first success turns the recurrent
  // part on.
  nn_layer::count_call(layer);
  return LAYER_DONE;
}

}  // extern "C"
