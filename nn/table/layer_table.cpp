// The built-in loader table: one entry per layer type id 100..155, and the image loader over it.
#include "nn/table/layer_table.h"

#include "nn/decoders/fst_op.h"
#include "nn/decoders/hmm_op.h"
#include "nn/frontend/clp.h"
#include "nn/frontend/feature.h"
#include "nn/frontend/feature_norm.h"
#include "nn/frontend/pcen.h"
#include "nn/layers/accumulate.h"
#include "nn/layers/arithmetic.h"
#include "nn/layers/batch_normalization.h"
#include "nn/layers/binary_concat.h"
#include "nn/layers/binary_conv2d.h"
#include "nn/layers/binary_ip.h"
#include "nn/layers/binary_quantize.h"
#include "nn/layers/clamp.h"
#include "nn/layers/concat.h"
#include "nn/layers/constant_fill.h"
#include "nn/layers/conv.h"
#include "nn/layers/conv1d.h"
#include "nn/layers/framer.h"
#include "nn/layers/gather.h"
#include "nn/layers/gemm.h"
#include "nn/layers/gru.h"
#include "nn/layers/inner_product.h"
#include "nn/layers/input_norm.h"
#include "nn/layers/lstm.h"
#include "nn/layers/matmul.h"
#include "nn/layers/max.h"
#include "nn/layers/max_out.h"
#include "nn/layers/max_pool.h"
#include "nn/layers/no_op.h"
#include "nn/layers/quantize.h"
#include "nn/layers/reduce.h"
#include "nn/layers/relu.h"
#include "nn/layers/reshape.h"
#include "nn/layers/rnn.h"
#include "nn/layers/shape.h"
#include "nn/layers/slice.h"
#include "nn/layers/softmax.h"
#include "nn/layers/squeeze.h"
#include "nn/layers/svd_rnn.h"
#include "nn/layers/transpose.h"
#include "nn/layers/unary_math.h"

extern "C" {

const LayerLoader_V2P1 layer_loaders_v2p1[LAYER_TYPE_COUNT_V2P1] = {
    {100, 0, conv_load_v2p1},
    {101, 0, ip_load_v2p1},
    {102, 0, relu_load_v2p1},
    {103, 0, logsoftmax_load_v2p1},
    {104, 0, maxout_load_v2p1},
    {105, 0, maxpool_load_v2p1},
    {106, 0, inputnormalize_load_v2p1},
    {107, 0, reshape_load_v2p1},
    {108, 0, lstm_load_v2p1},
    {109, 0, normalizer_load_v2p1},
    {110, 0, gru_load_v2p1},
    {111, 0, rnn_load_v2p1},
    {112, 0, transpose_load_v2p1},
    {113, 0, hardtanh_load_v2p1},
    {114, 0, batchnormalize_load_v2p1},
    {115, 0, quantize_load_v2p1},
    {116, 0, add_load_v2p1},
    {117, 0, matmul_load_v2p1},
    {118, 0, div_load_v2p1},
    {119, 0, no_op_load_v2p1},
    {120, 0, no_op_load_v2p1},
    {121, 0, reducemean_load_v2p1},
    {122, 0, feature_load_v2p1},
    {123, 0, framer_load_v2p1},
    {124, 0, slice_load_v2p1},
    {125, 0, shape_load_v2p1},
    {126, 0, squeeze_load_v2p1},
    {127, 0, unsqueeze_load_v2p1},
    {128, 0, mul_load_v2p1},
    {129, 0, max_load_v2p1},
    {130, 0, concat_load_v2p1},
    {131, 0, accumulate_load_v2p1},
    {132, 0, softmax_load_v2p1},
    {133, 0, tanh_load_v2p1},
    {134, 0, reduce_load_v2p1},
    {135, 0, conv1d_load_v2p1},
    {136, 0, sub_load_v2p1},
    {137, 0, pow_load_v2p1},
    {138, 0, clip_load_v2p1},
    {139, 0, sigmoid_load_v2p1},
    {140, 0, svdrnn_load_v2p1},
    {141, 0, gather_load_v2p1},
    {142, 0, log_load_v2p1},
    {143, 0, sqrt_load_v2p1},
    {144, 0, constantfill_load_v2p1},
    {145, 0, smm_op_load_v2p1},
    {146, 0, fst_op_load_v2p1},
    {147, 0, binaryquantize_load_v2p1},
    {148, 0, binaryconv2d_load_v2p1},
    {149, 0, binaryip_load_v2p1},
    {150, 0, exp_load_v2p1},
    {151, 0, hmm_op_load_v2p1},
    {152, 0, clp_load_v2p1},
    {153, 0, gemm_load_v2p1},
    {154, 0, pcen_load_v2p1},
    {155, 0, binaryconcat_load_v2p1},
};

Network_V2P1* network_load_v2p1(u8** cursor, i32 length) {
  return network_load_by_loaders_v2p1(cursor, length, layer_loaders_v2p1, LAYER_TYPE_COUNT_V2P1);
}

i32 layer_get_all_loaders_v2p1(const LayerLoader_V2P1** out) {
  if (out) *out = layer_loaders_v2p1;
  return LAYER_TYPE_COUNT_V2P1;
}

}  // extern "C"
