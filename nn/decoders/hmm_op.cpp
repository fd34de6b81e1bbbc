// HmmOP and SmmOP layers: one body over either decoder image.
#include "nn/decoders/hmm_op.h"

#include <type_traits>

#include "nn/decoders/hmm.h"
#include "nn/engine/layer_checks.h"
#include "nn/engine/nn_log.h"

namespace {

// Runs a keyword decoder as a network layer. Loading maps the decoder image held in the second
// input's data and keeps a pointer to it in the layer record; init resets that decoder, and
// forward feeds it every row of the score input and writes two scores. The image is not copied, so
// the tensor data must stay in place while the layer is used. Decoding progress carries over from
// one forward to the next until init runs.
template <class Img>
constexpr bool kIsHmm = std::is_same_v<Img, Hmm_V2P1>;

void reset(Hmm_V2P1* h) { hmm_init_v2p1(h); }
void reset(Smm_V2P1* h) { smm_init_v2p1(h); }
i32 decode(Hmm_V2P1* h, const Tensor_V2P1* x) { return hmm_forward_v2p1(h, x); }
i32 decode(Smm_V2P1* h, const Tensor_V2P1* x) { return smm_forward_v2p1(h, x); }

// The record stores the image untyped, so a layer's init and forward must use the same Img as its
// loader.
template <class Img>
Img* image_of(Layer_V2P1* layer) {
  return static_cast<Img*>(reinterpret_cast<HmmOp_V2P1*>(layer)->image);
}

template <class Img>
i32 op_init(Layer_V2P1* layer) {
  layer_init_v2p1(layer);
  if (Img* h = image_of<Img>(layer)) reset(h);
  return LAYER_DONE;
}

template <class Img>
i32 op_forward(Layer_V2P1* layer) {
  Tensor_V2P1* x = layer->input;
  Tensor_V2P1* y = layer->output;
  // Checked before decoding, because a failure afterwards would leave the decoder advanced without
  // its scores delivered.
  if (!x || !nn_check(nn_layer::float_covers(y, 8, true), "output holds two floats")) return LAYER_FAILED;
  x->new_rows = x->dims[0];
  Img* h = image_of<Img>(layer);
  if (decode(h, x) != 0) return LAYER_FAILED;
  float* out = static_cast<float*>(y->data);
  // best_score is the highest since the reset, while end_score belongs to the last decoded row
  // alone and is -1e10 when no path ended there.
  out[0] = h->best_score;
  out[1] = h->end_score;
  nn_layer::count_call(layer);
  return LAYER_DONE;
}

template <class Img>
Layer_V2P1* op_load(u8** cursor, LayerInfo_V2P1* info, LayerFunc_V2P1 init, LayerFunc_V2P1 forward) {
  if (!nn_layer::record_fits(cursor, sizeof(HmmOp_V2P1))) return nullptr;
  Tensor_V2P1* x = nn_layer::input_tensor(info, 0);
  Tensor_V2P1* img = nn_layer::input_tensor(info, 1);
  const Tensor_V2P1* y = info && info->outputs ? tensor_info_p_get_v2p1(info->outputs, 0) : nullptr;
  if (!nn_check(x != nullptr && y != nullptr && nn_layer::float_covers(y, 8, false), "scores in, two floats out"))
    return nullptr;
  if (!nn_check(img != nullptr && !(img->flags & TENSOR_FLAG_SCRATCH) && nn_tensor_data(img) != nullptr,
                "decoder image is the data of input 1"))
    return nullptr;
  const i64 bytes = nn_tensor_extent(img);
  if (bytes < 0) return nullptr;
  // Mapping moves this local cursor, leaving the caller's position in the layer data alone.
  u8* at = static_cast<u8*>(nn_tensor_data(img));
  Img* h;
  if constexpr (kIsHmm<Img>)
    h = nn_hmm::map_hmm(&at, at + bytes, x->dims[1]);
  else
    h = nn_hmm::map_smm(&at, at + bytes, x->dims[1]);
  if (!h) return nullptr;
  Layer_V2P1* layer = layer_load_base_v2p1(cursor, nullptr, info, init, forward, nullptr);
  reinterpret_cast<HmmOp_V2P1*>(layer)->image = h;
  return layer;
}

}  // namespace

extern "C" {

void* hmm_op_new_v2p1(void* buffer, u64* size, u32 flags) {
  return nn_layer::new_record(buffer, size, flags, LAYER_TYPE_HMM_OP, 0, sizeof(HmmOp_V2P1));
}
// Both layers share one record struct; only the type differs.
void* smm_op_new_v2p1(void* buffer, u64* size, u32 flags) {
  return nn_layer::new_record(buffer, size, flags, LAYER_TYPE_SMM_OP, 0, sizeof(HmmOp_V2P1));
}

i32 hmm_op_init_v2p1(Layer_V2P1* layer) { return op_init<Hmm_V2P1>(layer); }
i32 smm_op_init_v2p1(Layer_V2P1* layer) { return op_init<Smm_V2P1>(layer); }
i32 hmm_op_forward_v2p1(Layer_V2P1* layer) { return op_forward<Hmm_V2P1>(layer); }
i32 smm_op_forward_v2p1(Layer_V2P1* layer) { return op_forward<Smm_V2P1>(layer); }

Layer_V2P1* hmm_op_load_v2p1(u8** cursor, LayerInfo_V2P1* info) {
  return op_load<Hmm_V2P1>(cursor, info, hmm_op_init_v2p1, hmm_op_forward_v2p1);
}
Layer_V2P1* smm_op_load_v2p1(u8** cursor, LayerInfo_V2P1* info) {
  return op_load<Smm_V2P1>(cursor, info, smm_op_init_v2p1, smm_op_forward_v2p1);
}

}  // extern "C"
