// Framer layer: a window of frames that shifts on, or (streaming) a ring of frame slots.
#include "nn/layers/framer.h"

#include <algorithm>
#include <cstring>

#include "nn/engine/layer_checks.h"
#include "nn/engine/nn_log.h"
#include "nn/layers/elementwise_util.h"

namespace {

using nn_elem::bytes_of;
using nn_elem::copy_inside;
using nn_elem::room;

// The two layouts use different fields; framer_shape zeroes those the current layout does not use.
struct FramerShape {
  i64 slots;      // R
  i64 row_bytes;  // bytes of one frame row (not transposed)
  i64 depth;      // D values per frame (transposed)
  i64 row_stride, col_stride;  // transposed: Y's strides of the value and slot axes
};
bool framer_shape(const Framer_V2P1* f, FramerShape* s) {
  const Tensor_V2P1* y = f->layer.output;
  if (!y || !y->data || nn_is_binary(y) || y->ndim < 1 || y->ndim > MAX_NDIM) return false;
  const i32 n = y->ndim;
  if (!f->transposed) {
    s->slots = n >= 2 ? y->dims[n - 2] : 1;
    // The slot axis' stride serves as the row size, so slots lie back to back: float Y {1, 4, 80}
    // has 4 slots of 320 bytes.
    s->row_bytes = n >= 2 ? y->strides[n - 2] : y->strides[0];
    s->depth = 0;
    s->row_stride = s->col_stride = 0;
    return s->slots >= 1 && s->row_bytes >= 0 && s->slots * s->row_bytes <= room(y);
  }
  if (n < 2) return false;
  s->slots = y->dims[n - 1];
  s->depth = y->dims[n - 2];
  s->row_stride = y->strides[n - 2];
  s->col_stride = y->strides[n - 1];
  s->row_bytes = 0;
  // framer_store copies transposed values 4 bytes at a time, hence the element size.
  if (s->slots < 1 || s->depth < 0 || y->elem_size != 4) return false;
  // End of the last value in the last slot: dense {1, 80, 4} has strides 16 and 4, so 79 * 16 + 3
  // * 4 + 4 = 1280 bytes.
  return s->depth == 0 || (s->depth - 1) * s->row_stride + (s->slots - 1) * s->col_stride + 4 <= room(y);
}

// Frame into slot `slot`: a row of Y, or (transposed) a column of `depth` values; only what X holds.
bool framer_store(Framer_V2P1* f, const FramerShape& s, i64 slot) {
  Tensor_V2P1* x = f->layer.input;
  Tensor_V2P1* y = f->layer.output;
  if (!x || !x->data) return false;
  if (!f->transposed) {
    // A longer frame is cut to the row; a shorter one leaves the rest of the slot as it was.
    const i64 n = std::min(s.row_bytes, room(x));
    return copy_inside(y, slot * s.row_bytes, x, 0, n);
  }
  const i64 values = std::min(s.depth, room(x) / 4);
  // With strides 16 and 4, value 2 of slot 1 goes to byte 2 * 16 + 4 = 36.
  for (i64 d = 0; d < values; ++d)
    std::memcpy(bytes_of(y) + d * s.row_stride + slot * s.col_stride, bytes_of(x) + 4 * d, 4);
  return true;
}

}  // namespace

extern "C" {

void* framer_new_v2p1(void* buffer, u64* size, u32 flags, u32 num_frames, u32 shift, u32 transposed) {
  auto* r = static_cast<Framer_V2P1*>(
      nn_layer::new_record(buffer, size, flags, LAYER_TYPE_FRAMER, 0, sizeof(Framer_V2P1)));
  // fill is not set here; framer_init_v2p1 zeroes it.
  if (r) {
    r->num_frames = num_frames;
    r->shift = shift;
    r->transposed = transposed;
  }
  return r;
}

Layer_V2P1* framer_load_v2p1(u8** cursor, LayerInfo_V2P1* info) {
  // Must come first: the next line reads the flags straight from the record's bytes to choose the
  // forward.
  if (!nn_layer::record_fits(cursor, sizeof(Framer_V2P1))) return nullptr;
  const bool incremental = IS_INCREMENTAL(reinterpret_cast<const Layer_V2P1*>(*cursor));
  Layer_V2P1* layer = layer_load_base_v2p1(cursor, nullptr, info, framer_init_v2p1,
                                           incremental ? framer_incremental_forward_v2p1 : framer_forward_v2p1,
                                           nullptr);
  // Each call stores one frame. An input with more rows is noted but still loads.
  if (layer && layer->input && layer->input->ndim >= 2)
    nn_note(layer->input->dims[layer->input->ndim - 2] == 1, "1 == DIM_H(framer->layer.input)");
  return layer;
}

i32 framer_init_v2p1(Layer_V2P1* layer) {
  if (!layer) return LAYER_FAILED;
  auto* f = reinterpret_cast<Framer_V2P1*>(layer);
  f->fill = 0;
  Tensor_V2P1* x = layer->input;
  Tensor_V2P1* y = layer->output;
  if (x && y && (y->flags & TENSOR_FLAG_SCRATCH)) {
    // The upper bound keeps the cast of num_frames from turning negative.
    if (x->ndim < 1 || x->ndim > MAX_NDIM || f->num_frames < 1 || f->num_frames > 0x7fffffffu) return LAYER_FAILED;
    const i32 d = x->dims[x->ndim - 1];
    const i32 frames = static_cast<i32>(f->num_frames);
    // Input {1, 1, 80} with 4 frames gives {1, 4, 80}, or {1, 80, 4} when transposed.
    const i32 dims[3] = {1, f->transposed ? d : frames, f->transposed ? frames : d};
    if (tensor_set_dimension_v2p1(y, 3, dims, nullptr) != 0) return LAYER_FAILED;
  }
  // The shift must move a full window by at least one frame and at most all of it.
  if (y && y->ndim >= 1 && y->ndim <= MAX_NDIM) {
    // Counted from Y rather than num_frames, because a Y that is not scratch keeps its own shape.
    const i64 slots = f->transposed ? y->dims[y->ndim - 1] : (y->ndim >= 2 ? y->dims[y->ndim - 2] : 1);
    if (f->shift < 1 || static_cast<i64>(f->shift) > slots) return LAYER_FAILED;
  }
  return layer_init_v2p1(layer);
}

// With 4 slots and shift 2, calls 1 to 3 ask for input and call 4 is done. Call 5 moves slots 2
// and 3 to the front and fills slot 2; call 6 fills slot 3 and is done again.
i32 framer_forward_v2p1(Layer_V2P1* layer) {
  if (!layer) return LAYER_FAILED;
  auto* f = reinterpret_cast<Framer_V2P1*>(layer);
  FramerShape s;
  if (!framer_shape(f, &s)) return LAYER_FAILED;
  const i64 shift = f->shift;
  if (shift < 1 || shift > s.slots || f->fill < 0 || f->fill > s.slots) return LAYER_FAILED;
  Tensor_V2P1* y = layer->output;
  // The move waits for the next frame, so a full window stays readable in Y between calls.
  if (f->fill == s.slots) {
    if (!f->transposed) {
      std::memmove(bytes_of(y), bytes_of(y) + shift * s.row_bytes, static_cast<size_t>((s.slots - shift) * s.row_bytes));
    } else {
      // k must ascend: each source slot is read before a later step overwrites it.
      for (i64 d = 0; d < s.depth; ++d)
        for (i64 k = 0; k + shift < s.slots; ++k)
          std::memmove(bytes_of(y) + d * s.row_stride + k * s.col_stride,
                       bytes_of(y) + d * s.row_stride + (k + shift) * s.col_stride, 4);
    }
    f->fill = static_cast<i32>(f->fill - shift);
  }
  if (!framer_store(f, s, f->fill)) return LAYER_FAILED;
  f->fill += 1;
  if (f->fill < s.slots) return LAYER_NEEDS_INPUT;
  // Only full windows are counted here, whereas the incremental forward counts every stored frame.
  nn_layer::count_call(layer);
  return LAYER_DONE;
}

i32 framer_incremental_forward_v2p1(Layer_V2P1* layer) {
  if (!layer) return LAYER_FAILED;
  auto* f = reinterpret_cast<Framer_V2P1*>(layer);
  FramerShape s;
  if (!framer_shape(f, &s)) return LAYER_FAILED;
  // fill is the slot to write next, so it must stay below slots; the window forward also accepts
  // fill == slots.
  if (f->shift < 1 || f->fill < 0 || f->fill >= s.slots) return LAYER_FAILED;
  if (!framer_store(f, s, f->fill)) return LAYER_FAILED;
  f->fill += 1;
  // The oldest frame is overwritten next and nothing moves, so after a wrap the slots are no
  // longer in time order.
  if (f->fill == s.slots) f->fill = 0;
  nn_layer::count_call(layer);
  // Read as unsigned, so a count past the signed 32-bit range stays positive.
  const i64 n = static_cast<u32>(layer->calls);
  // With 4 slots and shift 2 this is done at calls 4, 6, 8 and so on.
  return n >= s.slots && (n - s.slots) % f->shift == 0 ? LAYER_DONE : LAYER_NEEDS_INPUT;
}

}  // extern "C"
