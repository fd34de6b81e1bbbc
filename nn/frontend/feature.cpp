// Feature layer: the speech front end over the rows of a PCM tensor.
#include "nn/frontend/feature.h"

#include "nn/engine/layer_checks.h"
#include "nn/engine/nn_log.h"
#include "nn/frontend/tensor_rows.h"

namespace {

using nn_fe::Rows;

// The PCM input: int16 rows of FRAME_SHIFT contiguous samples.
bool pcm_rows(const Tensor_V2P1* t, bool running, Rows* v) {
  // mfcc_process_v2p1 reads FRAME_SHIFT samples straight from a pointer, so rows with gaps between
  // columns or another width cannot be used.
  return t && t->data_type == DATATYPE_INT16 && nn_fe::rows_view(t, 2, running, v) && v->cols == FRAME_SHIFT &&
         v->col_step == 1;
}

// Looks at rank, type and last dimension but not at steps or data; forward makes the stricter
// check through pcm_rows.
bool pcm_shape_ok(const Tensor_V2P1* t) {
  return t && t->ndim >= 1 && t->ndim <= MAX_NDIM && t->data_type == DATATYPE_INT16 &&
         t->dims[t->ndim - 1] == FRAME_SHIFT;
}

// The feature output: float rows of at least `dim` contiguous values.
bool feature_rows(const Tensor_V2P1* t, i32 dim, bool running, Rows* v) {
  return nn_fe::rows_view(t, 4, running, v) && v->cols >= dim && v->col_step == 1;
}

}  // namespace

extern "C" {

void* feature_new_v2p1(void* buffer, u64* size, u32 flags, i32 mode, u32 frames_per_call, i32 energy_threshold) {
  auto* f = static_cast<Feature_V2P1*>(
      nn_layer::new_record(buffer, size, flags, LAYER_TYPE_FEATURE, 0, sizeof(Feature_V2P1)));
  if (!f) return nullptr;
  // Passing the exact record size makes mfcc_new_v2p1 clear and fill the embedded record instead
  // of answering a size query.
  u64 mfcc_size = sizeof(Mfcc_V2P1);
  mfcc_new_v2p1(&f->mfcc, &mfcc_size, mode, energy_threshold);
  f->frames_per_call = frames_per_call;
  return f;
}

void* feature_pcen_new_v2p1(void* buffer, u64* size, u32 flags, const Tensor_V2P1* p, u32 frames_per_call,
                            i32 energy_threshold) {
  if (!nn_check(size != nullptr, "size")) return nullptr;
  // The size query is answered before p is looked at, so it works without a parameter tensor.
  if (!buffer || *size < sizeof(Feature_V2P1)) {
    *size = sizeof(Feature_V2P1);
    return nullptr;
  }
  Rows v;
  if (!nn_check(p && p->ndim == 2 && p->dims[0] == 4 && p->dims[1] == N_CHANS_MEL,
                "pcen_params->ndim==2 && pcen_params->dims[0]==4 && pcen_params->dims[1]==N_CHANS_MEL") ||
      !nn_fe::rows_view(p, 4, true, &v)) {
    *size = sizeof(Feature_V2P1);
    return nullptr;
  }
  auto* f = static_cast<Feature_V2P1*>(feature_new_v2p1(buffer, size, flags, 2, frames_per_call, energy_threshold));
  float* rows[4] = {f->mfcc.pcen_alpha, f->mfcc.pcen.delta, f->mfcc.pcen.r, f->mfcc.pcen.offset};
  const float* src = static_cast<const float*>(p->data);
  // Both steps count floats, so a tensor with gaps is packed into plain arrays. With row_step 40
  // and col_step 1, element (2, 5) is src[85] and becomes r[5].
  for (i64 r = 0; r < 4; ++r)
    for (i64 c = 0; c < N_CHANS_MEL; ++c) rows[r][c] = src[r * v.row_step + c * v.col_step];
  return f;
}

Layer_V2P1* feature_load_v2p1(u8** cursor, LayerInfo_V2P1* info) {
  if (!nn_layer::record_fits(cursor, sizeof(Feature_V2P1))) return nullptr;
  const Feature_V2P1* f = reinterpret_cast<const Feature_V2P1*>(*cursor);
  // A mode outside 0..4 has feature width 0, so such a record is refused before the layer is set
  // up.
  if (!nn_check(nn_fe::feature_dim(f->mfcc.mode) > 0, "0")) return nullptr;
  const Tensor_V2P1* input = nn_layer::input_tensor(info, 0);
  if (input && !nn_check(pcm_shape_ok(input), "input->data_type == DATATYPE_INT16 && DIM_W(input) == FRAME_SHIFT"))
    return nullptr;
  const Tensor_V2P1* output = info && info->outputs ? tensor_info_p_get_v2p1(info->outputs, 0) : nullptr;
  // A differing element size is only noted; loading goes on.
  if (output) nn_note(output->elem_size == sizeof(feat_type_v2p1), "output->elem_size == sizeof(feat_type_v2p1)");
  return layer_load_base_v2p1(cursor, nullptr, info, feature_init_v2p1, feature_forward_v2p1, nullptr);
}

i32 feature_init_v2p1(Layer_V2P1* layer) {
  if (!layer) return LAYER_FAILED;
  Feature_V2P1* f = reinterpret_cast<Feature_V2P1*>(layer);
  const i32 dim = nn_fe::feature_dim(f->mfcc.mode);
  if (dim == 0) nn_log_assert_failed("0");
  // Failures are kept in result rather than returned at once, so the front end and the base layer
  // are still initialised.
  i32 result = dim > 0 ? LAYER_DONE : LAYER_FAILED;
  Tensor_V2P1* out = layer->output;
  // A scratch output gets its shape here, with strides in bytes: 3 frames of 40 four-byte values
  // give dims {3, 40} and strides {160, 4}. Products are formed in 64 bits and checked before
  // narrowing.
  if (out && (out->flags & TENSOR_FLAG_SCRATCH) && dim > 0) {
    const i64 es = out->elem_size;
    const i64 rows = f->frames_per_call;
    const i64 count = rows * dim;
    if (rows > INT32_MAX || es < 0 || count > INT32_MAX || es * dim > INT32_MAX) {
      result = LAYER_FAILED;
    } else {
      const i32 dims[2] = {static_cast<i32>(rows), dim};
      const i32 strides[2] = {static_cast<i32>(es * dim), static_cast<i32>(es)};
      if (tensor_set_dimension_v2p1(out, 2, dims, strides) != 0) result = LAYER_FAILED;
    }
  }
  if (layer->input && !pcm_shape_ok(layer->input)) result = LAYER_FAILED;
  // Restarts the stream with the gate armed and the frame counter at -3, so the first two accepted
  // blocks yield no features.
  if (mfcc_init_v2p1(&f->mfcc) != 0) result = LAYER_FAILED;
  layer_init_v2p1(layer);
  return result;
}

i32 feature_forward_v2p1(Layer_V2P1* layer) {
  if (!layer) return LAYER_FAILED;
  Feature_V2P1* f = reinterpret_cast<Feature_V2P1*>(layer);
  const i32 dim = nn_fe::feature_dim(f->mfcc.mode);
  Rows in, out;
  if (dim == 0 || !pcm_rows(layer->input, true, &in) || !feature_rows(layer->output, dim, true, &out))
    return LAYER_FAILED;
  if (in.rows < 1) return LAYER_FAILED;
  const i16* pcm = static_cast<const i16*>(layer->input->data);
  float* rows = static_cast<float*>(layer->output->data);
  float spare[514];  // takes a row the output has no room for, so that it can be refused
  i64 produced = 0;
  i32 answer = LAYER_NEEDS_INPUT;
  for (i64 r = 0; r < in.rows; ++r) {
    // dst moves on only after a finished row, so a row that answers 2 leaves no gap. Right after
    // init in mode 2, with the gate open from the first row, three input rows fill one output row.
    float* dst = produced < out.rows ? rows + produced * out.row_step : spare;
    answer = mfcc_process_v2p1(&f->mfcc, pcm + r * in.row_step, dst);
    if (answer == LAYER_DONE) {
      // The count is raised before the test: with two output rows, the third finished frame gives
      // 3 <= 2 and fails the call.
      if (!nn_check(++produced <= out.rows, "outframe <= DIM_H(output)")) return LAYER_FAILED;
    } else if (answer != LAYER_NEEDS_INPUT) {
      return answer;
    }
  }
  if (answer == LAYER_DONE) nn_layer::count_call(layer);
  return answer;
}

}  // extern "C"
