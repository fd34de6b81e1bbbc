// PCEN layer: per-channel energy normalisation of 40 mel energies.
#include "nn/frontend/pcen.h"

#include "nn/engine/layer_checks.h"
#include "nn/frontend/mfcc.h"
#include "nn/frontend/tensor_rows.h"

namespace {

using nn_layer::has_inputs;
using nn_layer::input_at;

constexpr i32 kPcenInputs = 7;

struct PcenTensors {
  float* t[kPcenInputs];  // E, alpha, delta, r, offset, M, T
  float* out;
};

// Gathers the data pointers for both init and forward. With running false only the shapes are
// checked, so the pointers stored then may not be usable yet, and init drops them. On false, p may
// be partly filled and must not be read.
bool pcen_tensors(const Layer_V2P1* layer, bool running, PcenTensors* p) {
  if (!has_inputs(layer, kPcenInputs)) return false;
  for (i32 i = 0; i < kPcenInputs; ++i) {
    Tensor_V2P1* t = input_at(layer, i);
    if (!nn_fe::holds_floats(t, N_CHANS_MEL, running)) return false;
    p->t[i] = static_cast<float*>(t->data);
  }
  if (!nn_fe::holds_floats(layer->output, N_CHANS_MEL, running)) return false;
  p->out = static_cast<float*>(layer->output->data);
  return true;
}

}  // namespace

extern "C" {

void* pcen_new_v2p1(void* buffer, u64* size, u32 flags) {
  return nn_layer::new_record(buffer, size, flags, LAYER_TYPE_PCEN, 0, sizeof(Pcen_V2P1));
}

Layer_V2P1* pcen_load_v2p1(u8** cursor, LayerInfo_V2P1* info) {
  if (!nn_layer::record_fits(cursor, sizeof(Pcen_V2P1))) return nullptr;
  return layer_load_base_v2p1(cursor, nullptr, info, pcen_init_v2p1, pcen_forward_v2p1, nullptr);
}

i32 pcen_init_v2p1(Layer_V2P1* layer) {
  if (!layer) return LAYER_FAILED;
  Tensor_V2P1* out = layer->output;
  const Tensor_V2P1* in = layer->input;
  // A scratch output takes the shape of E before the check below, so the check judges the shape it
  // will really have.
  if (out && (out->flags & TENSOR_FLAG_SCRATCH) && in) tensor_set_dimension_v2p1(out, in->ndim, in->dims, nullptr);
  PcenTensors p;
  const bool ok = pcen_tensors(layer, false, &p);
  // The base init runs even when the tensors failed the check; the verdict is kept in ok and
  // returned afterwards.
  layer_init_v2p1(layer);
  return ok ? LAYER_DONE : LAYER_FAILED;
}

i32 pcen_forward_v2p1(Layer_V2P1* layer) {
  if (!layer || !has_inputs(layer, kPcenInputs)) return LAYER_FAILED;
  PcenTensors p;
  if (!pcen_tensors(layer, true, &p)) return LAYER_FAILED;
  // M (t[5]) carries the smoother from one call to the next, and T (t[6]) is working space. On the
  // first call M is set from E, so its earlier contents don't matter. The call is counted only
  // after this, and a forward that fails its checks leaves the count alone, so the next one still
  // starts the smoother.
  nn_fe::pcen(p.t[0], p.t[1], p.t[2], p.t[3], p.t[4], p.t[5], p.t[6], p.out, layer->calls == 0);
  nn_layer::count_call(layer);
  return LAYER_DONE;
}

}  // extern "C"
