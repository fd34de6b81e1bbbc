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

// Maps each layer type id to the function that loads such a layer from a network image. The table
// is constant data, checked for order at compile time, and is handed out in two ways: to the
// network loader together with its row count, or directly to a caller that wants to read it.
// Position matters as much as content, because row i must hold type LAYER_TYPE_FIRST_V2P1 + i.
// Constant and no-op layers share one loader. Although constexpr alone would make the name local
// to this source, the extern declaration in the header keeps it visible to other sources.
constexpr LayerLoader_V2P1 layer_loaders_v2p1[LAYER_TYPE_COUNT_V2P1] = {
    {LAYER_TYPE_CONV, 0, conv_load_v2p1},
    {LAYER_TYPE_INNER_PRODUCT, 0, ip_load_v2p1},
    {LAYER_TYPE_RELU, 0, relu_load_v2p1},
    {LAYER_TYPE_LOG_SOFTMAX, 0, logsoftmax_load_v2p1},
    {LAYER_TYPE_MAX_OUT, 0, maxout_load_v2p1},
    {LAYER_TYPE_MAX_POOL, 0, maxpool_load_v2p1},
    {LAYER_TYPE_INPUT_NORM, 0, inputnormalize_load_v2p1},
    {LAYER_TYPE_RESHAPE, 0, reshape_load_v2p1},
    {LAYER_TYPE_LSTM, 0, lstm_load_v2p1},
    {LAYER_TYPE_FEATURE_NORM, 0, normalizer_load_v2p1},
    {LAYER_TYPE_GRU, 0, gru_load_v2p1},
    {LAYER_TYPE_RNN, 0, rnn_load_v2p1},
    {LAYER_TYPE_TRANSPOSE, 0, transpose_load_v2p1},
    {LAYER_TYPE_HARD_TANH, 0, hardtanh_load_v2p1},
    {LAYER_TYPE_BATCH_NORMALIZATION, 0, batchnormalize_load_v2p1},
    {LAYER_TYPE_QUANTIZE, 0, quantize_load_v2p1},
    {LAYER_TYPE_ADD, 0, add_load_v2p1},
    {LAYER_TYPE_MATMUL, 0, matmul_load_v2p1},
    {LAYER_TYPE_DIV, 0, div_load_v2p1},
    {LAYER_TYPE_CONSTANT, 0, no_op_load_v2p1},
    {LAYER_TYPE_NO_OP, 0, no_op_load_v2p1},
    {LAYER_TYPE_REDUCE_MEAN, 0, reducemean_load_v2p1},
    {LAYER_TYPE_FEATURE, 0, feature_load_v2p1},
    {LAYER_TYPE_FRAMER, 0, framer_load_v2p1},
    {LAYER_TYPE_SLICE, 0, slice_load_v2p1},
    {LAYER_TYPE_SHAPE, 0, shape_load_v2p1},
    {LAYER_TYPE_SQUEEZE, 0, squeeze_load_v2p1},
    {LAYER_TYPE_UNSQUEEZE, 0, unsqueeze_load_v2p1},
    {LAYER_TYPE_MUL, 0, mul_load_v2p1},
    {LAYER_TYPE_MAX, 0, max_load_v2p1},
    {LAYER_TYPE_CONCAT, 0, concat_load_v2p1},
    {LAYER_TYPE_ACCUMULATE, 0, accumulate_load_v2p1},
    {LAYER_TYPE_SOFTMAX, 0, softmax_load_v2p1},
    {LAYER_TYPE_TANH, 0, tanh_load_v2p1},
    {LAYER_TYPE_REDUCE, 0, reduce_load_v2p1},
    {LAYER_TYPE_CONV1D, 0, conv1d_load_v2p1},
    {LAYER_TYPE_SUB, 0, sub_load_v2p1},
    {LAYER_TYPE_POW, 0, pow_load_v2p1},
    {LAYER_TYPE_CLIP, 0, clip_load_v2p1},
    {LAYER_TYPE_SIGMOID, 0, sigmoid_load_v2p1},
    {LAYER_TYPE_SVDRNN, 0, svdrnn_load_v2p1},
    {LAYER_TYPE_GATHER, 0, gather_load_v2p1},
    {LAYER_TYPE_LOG, 0, log_load_v2p1},
    {LAYER_TYPE_SQRT, 0, sqrt_load_v2p1},
    {LAYER_TYPE_CONSTANT_FILL, 0, constantfill_load_v2p1},
    {LAYER_TYPE_SMM_OP, 0, smm_op_load_v2p1},
    {LAYER_TYPE_FST_OP, 0, fst_op_load_v2p1},
    {LAYER_TYPE_BINARY_QUANTIZE, 0, binaryquantize_load_v2p1},
    {LAYER_TYPE_BINARY_CONV2D, 0, binaryconv2d_load_v2p1},
    {LAYER_TYPE_BINARY_IP, 0, binaryip_load_v2p1},
    {LAYER_TYPE_EXP, 0, exp_load_v2p1},
    {LAYER_TYPE_HMM_OP, 0, hmm_op_load_v2p1},
    {LAYER_TYPE_CLP, 0, clp_load_v2p1},
    {LAYER_TYPE_GEMM, 0, gemm_load_v2p1},
    {LAYER_TYPE_PCEN, 0, pcen_load_v2p1},
    {LAYER_TYPE_BINARY_CONCAT, 0, binaryconcat_load_v2p1},
};

}  // extern "C"

namespace {

// One row per type id, in id order (row i holds type 100 + i, as the type names do). Whether
// every row has a loader is not a constant expression under the sanitizers (function addresses);
// the loader-table test checks it.
constexpr bool rows_follow_type_ids() {
  // Catches a swapped, missing or doubled row. Row 12 must hold 112 (Transpose); if an earlier row
  // were dropped, 113 would slide into its place and the comparison would fail. A row missing at
  // the very end leaves a zero-filled entry whose type 0 is not 155, so that fails too.
  for (i32 i = 0; i < LAYER_TYPE_COUNT_V2P1; ++i)
    if (layer_loaders_v2p1[i].type != static_cast<u32>(LAYER_TYPE_FIRST_V2P1 + i)) return false;
  return true;
}
// A new layer type therefore needs its id, the count and its row changed together, or the build
// stops here.
static_assert(rows_follow_type_ids(), "loader rows follow the type ids");

}  // namespace

extern "C" {

Network_V2P1* network_load_v2p1(u8** cursor, i32 length) {
  // The count travels with the pointer because the array's length is lost once it is passed on.
  // The cursor and the result go through unchanged.
  return network_load_by_loaders_v2p1(cursor, length, layer_loaders_v2p1, LAYER_TYPE_COUNT_V2P1);
}

i32 layer_get_all_loaders_v2p1(const LayerLoader_V2P1** out) {
  // The caller gets the table itself, not a copy: it lives as long as the program and must not be
  // freed. Passing null is a way to ask for the count alone.
  if (out) *out = layer_loaders_v2p1;
  return LAYER_TYPE_COUNT_V2P1;
}

}  // extern "C"
