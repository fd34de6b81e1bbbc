// FstOP layer: decodes every row of its class-score input with the FST image held by its second
// input, writes the best final score to output 0 and the result words to output 1.
#include "nn/decoders/fst_op.h"

#include <cstring>

#include "nn/decoders/fst.h"
#include "nn/engine/layer_checks.h"
#include "nn/engine/nn_log.h"

namespace {

Fst_V2P1* fst_of(const Layer_V2P1* layer) { return reinterpret_cast<const FstOp_V2P1*>(layer)->fst; }

// The class-score input has rows of at least the FST's class count.
bool holds_classes(const Tensor_V2P1* scores, i32 classes) {
  return scores && !nn_is_binary(scores) && scores->ndim == 2 && scores->dims[1] >= classes;
}

}  // namespace

extern "C" {

void* fst_op_new_v2p1(void* buffer, u64* size, u32 flags) {
  return nn_layer::new_record(buffer, size, flags, LAYER_TYPE_FST_OP, 0, sizeof(FstOp_V2P1));
}

// The image is mapped from input 1's data; output 1, which becomes the result buffer, must be a
// tensor with its own memory of at least the header's result buffer size.
Layer_V2P1* fst_op_load_v2p1(u8** cursor, LayerInfo_V2P1* info) {
  if (!nn_layer::record_fits(cursor, sizeof(FstOp_V2P1))) return nullptr;
  Tensor_V2P1* scores = nn_layer::input_tensor(info, 0);
  Tensor_V2P1* image = nn_layer::input_tensor(info, 1);
  Tensor_V2P1* text = info && info->outputs ? tensor_info_p_get_v2p1(info->outputs, 1) : nullptr;
  if (!scores || !nn_layer::covers(image, FST_HEADER_SIZE_V2P1, true) || !text) return nullptr;
  if (!nn_check(IS_ALIGNED(image->data, 8), "IS_ALIGNED(buffer, 8)")) return nullptr;
  const i64 image_bytes = nn_layer::extent(image);
  const auto* header = static_cast<const Fst_V2P1*>(image->data);
  const i32 text_bytes = header->result_buffer_size;
  if ((text->flags & TENSOR_FLAG_SCRATCH) || !nn_layer::covers(text, text_bytes, true)) return nullptr;
  if (!(scores->flags & TENSOR_FLAG_SCRATCH) && !holds_classes(scores, header->num_classes)) return nullptr;
  u8* p = static_cast<u8*>(image->data);
  Fst_V2P1* fst = fst_load_v2p1(&p, static_cast<u64>(image_bytes));
  if (!fst) return nullptr;
  Layer_V2P1* layer = layer_load_base_v2p1(cursor, nullptr, info, fst_op_init_v2p1, fst_op_forward_v2p1, nullptr);
  if (!layer) return nullptr;
  reinterpret_cast<FstOp_V2P1*>(layer)->fst = fst;
  fst->result_buffer = static_cast<char*>(text->data);
  fst_init_v2p1(fst);
  return layer;
}

i32 fst_op_init_v2p1(Layer_V2P1* layer) {
  if (!layer || !fst_of(layer)) return LAYER_FAILED;
  Fst_V2P1* fst = fst_of(layer);
  if (layer->output) layer->output->new_rows = 0;
  layer->calls = 0;
  fst_init_v2p1(fst);
  return holds_classes(layer->input, fst->num_classes) ? LAYER_DONE : LAYER_FAILED;
}

i32 fst_op_forward_v2p1(Layer_V2P1* layer) {
  if (!layer || !fst_of(layer)) return LAYER_FAILED;
  Fst_V2P1* fst = fst_of(layer);
  Tensor_V2P1* scores = layer->input;
  Tensor_V2P1* best = layer->output;
  if (!scores || !nn_layer::float_covers(best, sizeof(float), true)) return LAYER_FAILED;
  scores->new_rows = scores->dims[0];
  bool failed = false;  // a frame over its work budget
  if (fst->detection_state != FST_STATE_ENDED && fst->detection_state != FST_STATE_DETECTED) {
    nn_note(scores->ndim == 2, "input->ndim == 2");
    const i32 rows = scores->dims[0];
    if (!fst_rows_readable(fst, scores, rows)) return LAYER_FAILED;
    scores->new_rows = 0;
    failed = fst_decode_rows(fst, scores, rows) != 0;
  }
  fst_build_result_in_json_v2p1(fst);
  *static_cast<float*>(best->data) = fst->best_final_score;
  nn_layer::count_call(layer);
  return failed ? LAYER_FAILED : LAYER_DONE;
}

}  // extern "C"
