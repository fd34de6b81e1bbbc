// BinaryIp layer: the XNOR GEMM of the weights with the packed input.
#include "nn/layers/binary_ip.h"

#include "nn/engine/layer_checks.h"
#include "nn/engine/nn_log.h"
#include "nn/kernels/xnor_gemm.h"
#include "nn/layers/binary_bits.h"

namespace {

using nn_bin::as_bin;
using nn_bin::as_tensor;
using nn_bin::bits_of;
using nn_bin::round64;
using nn_layer::add_span;

// Multiplies packed 2-bit activations by 1-bit weights through XNOR and popcount, then adds an
// optional float bias. The loader takes the weight from input 1 and the bias from input 2 and
// stores both in the record. Init may size a scratch output; init and forward then both go through
// ip_fits, which checks the tensors and yields M outputs per row, N rows and K weight bits per
// output. The kernel runs only after that check passes.
BinaryIp_V2P1* as_ip(Layer_V2P1* l) { return reinterpret_cast<BinaryIp_V2P1*>(l); }

bool ip_fits(Layer_V2P1* layer, i32* M, i32* N, i32* K, bool running) {
  const BinaryIp_V2P1* ip = as_ip(layer);
  const Tensor_V2P1* in = layer->input;
  const BinaryTensor_V2P1* w = ip->weight;
  if (!in || !w || !layer->output) return nn_check(false, "input && weight && output");
  if (!nn_check(bits_of(in) == 2 && in->ndim >= 2, "input->data_type == DATATYPE_2BIT")) return false;
  if (!nn_check(bits_of(as_tensor(w)) == 1 && w->ndim == 2, "weight->ndim == 2")) return false;
  *M = w->dims[0];
  *N = in->dims[1];
  *K = w->dims[1];
  if (*M < 0 || *N < 0 || *K < 0) return false;
  i64 out_bytes = 0;
  // The product is taken in 64 bits so that M * N cannot wrap before it is checked: M = 10 and N =
  // 4 need 160 bytes.
  if (!add_span(&out_bytes, i64{*M} * *N, 4) ||
      !nn_check(nn_layer::float_covers(layer->output, out_bytes, running), "output holds N x M floats"))
    return false;
  // A bias without elements counts as no bias, the same test forward makes before adding it.
  return !ip->bias || ip->bias->num_elems < 1 ||
         nn_check(nn_layer::float_covers(ip->bias, i64{*M} * 4, running), "bias holds M floats");
}

}  // namespace

extern "C" {

void* binaryip_new_v2p1(void* buffer, u64* size, u32 flags) {
  return nn_layer::new_record(buffer, size, flags, LAYER_TYPE_BINARY_IP, 0, sizeof(BinaryIp_V2P1));
}

i32 binaryip_init_v2p1(Layer_V2P1* layer) {
  if (!layer) return LAYER_FAILED;
  layer_init_v2p1(layer);
  const Tensor_V2P1* in = layer->input;
  const BinaryTensor_V2P1* w = as_ip(layer)->weight;
  if (!in || !w || !layer->output || in->ndim < 2 || in->ndim > MAX_NDIM || w->ndim < 1) return LAYER_FAILED;
  if (layer->output->flags & TENSOR_FLAG_SCRATCH) {
    i32 dims[MAX_NDIM];
    for (i32 d = 0; d < in->ndim; ++d) dims[d] = in->dims[d];
    const i32 b = bits_of(in);
    // The first dimension of a packed input counts bit planes, so it is divided by the bit width
    // to get back the image count. A 2-bit input of {2, 4, 64} with weights {10, 64} gives an
    // output of {1, 4, 10}.
    dims[0] = b > 0 ? in->dims[0] / b : in->dims[0];
    dims[in->ndim - 1] = w->dims[0];
    tensor_set_dimension_v2p1(layer->output, in->ndim, dims, nullptr);
  }
  i32 M, N, K;
  return ip_fits(layer, &M, &N, &K, false) ? LAYER_DONE : LAYER_FAILED;
}

i32 binaryip_forward_v2p1(Layer_V2P1* layer) {
  i32 M, N, K;
  if (!layer || !ip_fits(layer, &M, &N, &K, true)) return LAYER_FAILED;
  const BinaryIp_V2P1* ip = as_ip(layer);
  do_gemm_xnor_and_popcount_v2p1((layer->flags & LAYER_FLAG_TRANSA) ? 1 : 0, 1, 1, M, N, static_cast<i32>(round64(K)), K,
                                 bits_of(layer->input), ip->weight, as_bin(layer->input), layer->output);
  // The bias is added in place, so this has to follow the product. The output is N rows of M
  // floats, and b[m] goes to column m of each row.
  if (ip->bias && ip->bias->num_elems >= 1) {
    const float* b = static_cast<const float*>(ip->bias->data);
    float* out = static_cast<float*>(layer->output->data);
    for (i64 n = 0; n < N; ++n)
      for (i64 m = 0; m < M; ++m) out[n * M + m] += b[m];
  }
  nn_layer::count_call(layer);
  return LAYER_DONE;
}

Layer_V2P1* binaryip_load_v2p1(u8** cursor, LayerInfo_V2P1* info) {
  if (!nn_layer::record_fits(cursor, sizeof(BinaryIp_V2P1))) return nullptr;
  const i32 ins = info && info->inputs ? info->inputs->count : 0;
  // A null info or input list counts as zero inputs and is refused here, before input_tensor is
  // asked for anything.
  if (!nn_check(ins == 2 || ins == 3, "info->inputs->count == 2 || info->inputs->count == 3")) return nullptr;
  Tensor_V2P1* weight = nn_layer::input_tensor(info, 1);
  Tensor_V2P1* bias = ins == 3 ? nn_layer::input_tensor(info, 2) : nullptr;
  // The weight must be a binary tensor and the bias must not be, since forward reads the bias as
  // plain floats.
  if (!weight || !nn_is_binary(weight) || (bias && nn_is_binary(bias))) return nullptr;
  Layer_V2P1* layer = layer_load_base_v2p1(cursor, nullptr, info, binaryip_init_v2p1, binaryip_forward_v2p1, nullptr);
  as_ip(layer)->weight = as_bin(weight);
  as_ip(layer)->bias = bias;
  return layer;
}

}  // extern "C"
