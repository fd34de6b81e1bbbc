// Accumulate: the running element-wise sum of every input since init, and optionally their mean.
#include "nn/layers/accumulate.h"

#include <cstring>

#include "nn/engine/layer_checks.h"
#include "nn/engine/nn_log.h"

namespace {

i32 elem_bytes(i32 data_type) {
  switch (data_type) {
    case DATATYPE_FLOAT32:
    case DATATYPE_INT32:
      return 4;
    case DATATYPE_INT8:
      return 1;
    default:
      return 0;
  }
}

template <class T>
T load(const u8* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <class T>
void store(u8* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

// Visits every element of src's dims (padded to five levels, outermost first) with the byte
// offsets of both tensors.
template <class Fn>
void walk(const Tensor_V2P1* dst, const Tensor_V2P1* src, Fn fn) {
  i64 dims[MAX_NDIM], ds[MAX_NDIM], ss[MAX_NDIM];
  const i32 pad = MAX_NDIM - src->ndim;
  for (i32 k = 0; k < MAX_NDIM; ++k) {
    const bool real = k >= pad;
    dims[k] = real ? src->dims[k - pad] : 1;
    ds[k] = real ? dst->strides[k - pad] : 0;
    ss[k] = real ? src->strides[k - pad] : 0;
  }
  // An empty axis anywhere: nothing to visit (the other axes may still be huge).
  for (i32 k = 0; k < MAX_NDIM; ++k)
    if (dims[k] <= 0) return;
  u8* d = static_cast<u8*>(dst->data);
  const u8* s = static_cast<const u8*>(src->data);
  for (i64 a = 0; a < dims[0]; ++a)
    for (i64 b = 0; b < dims[1]; ++b)
      for (i64 c = 0; c < dims[2]; ++c)
        for (i64 e = 0; e < dims[3]; ++e) {
          u8* dr = d + a * ds[0] + b * ds[1] + c * ds[2] + e * ds[3];
          const u8* sr = s + a * ss[0] + b * ss[1] + c * ss[2] + e * ss[3];
          for (i64 f = 0; f < dims[4]; ++f) fn(dr + f * ds[4], sr + f * ss[4]);
        }
}

i32 quotient(i64 v, i32 divisor) { return divisor == 0 ? 0 : static_cast<i32>(v / divisor); }

Tensor_V2P1* mean_of(Layer_V2P1* layer) { return reinterpret_cast<Accumulate_V2P1*>(layer)->mean; }

// A scratch tensor takes the input's shape; a tensor with memory is zeroed, one without is
// zeroed when it gets memory. A scratch tensor that grows past what its memory (placed for the
// old shape) spans loses that memory until the planner places it again.
void shape_and_zero(Tensor_V2P1* t, const Tensor_V2P1* in) {
  if (t->flags & TENSOR_FLAG_SCRATCH) {
    const i64 before = nn_tensor_extent(t);
    tensor_set_dimension_v2p1(t, in->ndim, in->dims, in->elem_size == t->elem_size ? in->strides : nullptr);
    if (nn_tensor_data(t) && nn_tensor_extent(t) > before) nn_set_tensor_data(t, nullptr);
  }
  tensor_set_zero_v2p1(t);
}

bool layer_fits(Layer_V2P1* layer, bool running) {
  Tensor_V2P1* mean = mean_of(layer);
  return nn_check(nn_acc::walk_fits(layer->output, layer->input, running) &&
                      (!mean || nn_acc::walk_fits(mean, layer->output, running)),
                  "outputs hold the input's elements");
}

}  // namespace

namespace nn_acc {

bool walk_fits(const Tensor_V2P1* dst, const Tensor_V2P1* src, bool running) {
  if (!dst || !src || nn_is_binary(dst) || nn_is_binary(src)) return false;
  const i32 nd = src->ndim;
  if (nd < 1 || nd > MAX_NDIM || dst->ndim != nd) return false;
  const i64 unit = elem_bytes(src->data_type);
  if (unit == 0) return true;  // nothing is written
  if (src->elem_size != unit || dst->elem_size != unit) return false;
  i64 ds = unit, ss = unit;
  for (i32 d = 0; d < nd; ++d) {
    if (src->dims[d] < 0 || dst->dims[d] < src->dims[d] || src->strides[d] < 0 || dst->strides[d] < 0) return false;
    if (src->dims[d] == 0) return true;  // nothing is walked
    if (!nn_layer::add_span(&ds, src->dims[d] - 1, dst->strides[d]) ||
        !nn_layer::add_span(&ss, src->dims[d] - 1, src->strides[d]))
      return false;
  }
  return nn_layer::covers(dst, ds, running) && nn_layer::covers(src, ss, running);
}

}  // namespace nn_acc

extern "C" {

void accumulate_v2p1(Tensor_V2P1* dst, const Tensor_V2P1* src) {
  if (!dst || !src) return;
  switch (src->data_type) {
    case DATATYPE_FLOAT32:
      walk(dst, src, [](u8* d, const u8* s) { store<float>(d, load<float>(d) + load<float>(s)); });
      break;
    case DATATYPE_INT8:
      walk(dst, src, [](u8* d, const u8* s) { *d = static_cast<u8>(*d + *s); });
      break;
    case DATATYPE_INT32:
      walk(dst, src, [](u8* d, const u8* s) { store<u32>(d, load<u32>(d) + load<u32>(s)); });
      break;
    default:
      break;
  }
}

Tensor_V2P1* divide_by_scalar_v2p1(Tensor_V2P1* dst, const Tensor_V2P1* src, i32 divisor) {
  if (!dst || !src) return dst;
  switch (src->data_type) {
    case DATATYPE_FLOAT32: {
      const float f = static_cast<float>(divisor);
      walk(dst, src, [f](u8* d, const u8* s) { store<float>(d, load<float>(s) / f); });
      break;
    }
    case DATATYPE_INT8:
      walk(dst, src, [divisor](u8* d, const u8* s) {
        *d = static_cast<u8>(quotient(static_cast<i8>(*s), divisor));
      });
      break;
    case DATATYPE_INT32:
      walk(dst, src, [divisor](u8* d, const u8* s) {
        store<u32>(d, static_cast<u32>(quotient(load<i32>(s), divisor)));
      });
      break;
    default:
      break;
  }
  return dst;
}

void* accumulate_new_v2p1(void* buffer, u64* size, u32 flags) {
  return nn_layer::new_record(buffer, size, flags, LAYER_TYPE_ACCUMULATE, 0, sizeof(Accumulate_V2P1));
}

i32 accumulate_init_v2p1(Layer_V2P1* layer) {
  if (!layer || !layer->input || !layer->output) return LAYER_FAILED;
  // Sums are dense: binary records (their data pointer sits elsewhere) are refused before any
  // shape or memory of theirs is touched.
  Tensor_V2P1* mean = mean_of(layer);
  if (!nn_check(!nn_is_binary(layer->input) && !nn_is_binary(layer->output) && !(mean && nn_is_binary(mean)),
                "accumulate tensors are dense"))
    return LAYER_FAILED;
  shape_and_zero(layer->output, layer->input);
  if (mean) shape_and_zero(mean, layer->input);
  layer_init_v2p1(layer);
  return layer_fits(layer, false) ? LAYER_DONE : LAYER_FAILED;
}

i32 accumulate_forward_v2p1(Layer_V2P1* layer) {
  if (!layer || !layer_fits(layer, true)) return LAYER_FAILED;
  accumulate_v2p1(layer->output, layer->input);
  if (Tensor_V2P1* mean = mean_of(layer))
    divide_by_scalar_v2p1(mean, layer->output, static_cast<i32>(static_cast<u32>(layer->calls) + 1u));
  nn_layer::count_call(layer);
  return LAYER_DONE;
}

Layer_V2P1* accumulate_load_v2p1(u8** cursor, LayerInfo_V2P1* info) {
  if (!nn_layer::record_fits(cursor, sizeof(Accumulate_V2P1))) return nullptr;
  Layer_V2P1* layer = layer_load_base_v2p1(cursor, nullptr, info, accumulate_init_v2p1, accumulate_forward_v2p1, nullptr);
  if (!layer) return nullptr;
  const TensorInfoP_V2P1* outs = layer->outputs;
  Tensor_V2P1* mean = outs && outs->count >= 2 ? tensor_info_p_get_v2p1(outs, 1) : nullptr;
  reinterpret_cast<Accumulate_V2P1*>(layer)->mean = mean;
  if (mean && layer->input && layer->output)
    nn_note(layer->input->num_elems == layer->output->num_elems, "layer->input->num_elems == layer->output->num_elems");
  return layer;
}

}  // extern "C"
