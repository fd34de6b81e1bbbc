// The layer type names, indexed by type id - 100.
#include "nn/engine/nn_v2p1.h"

extern "C" {

// The position is the contract: type 102 finds "Relu" at index 2. Inserting or reordering entries
// would rename every type after that point, so a new type goes at the end, together with a higher
// LAYER_TYPE_COUNT_V2P1.
const char* const layer_names_v2p1[LAYER_TYPE_COUNT_V2P1] = {
    "Conv",
    "InnerProduct",
    "Relu",
    "LogSoftmax",
    "MaxOut",
    "MaxPool",
    "InputNorm",
    "Reshape",
    "LSTM",
    "FeatureNorm",
    "GRU",
    "RNN",
    "Transpose",
    "HardTanh",
    "BatchNormalization",
    "Quantize",
    "Add",
    "MatMul",
    "Div",
    "Constant",
    "NoOp",
    "ReduceMean",
    "Feature",
    "Framer",
    "Slice",
    "Shape",
    "Squeeze",
    "Unsqueeze",
    "Mul",
    "Max",
    "Concat",
    "Accumulate",
    "Softmax",
    "Tanh",
    "Reduce",
    "Conv1d",
    "Sub",
    "Pow",
    "Clip",
    "Sigmoid",
    "SVDRNN",
    "Gather",
    "Log",
    "Sqrt",
    "ConstantFill",
    "SmmOP",
    "FstOP",
    "BinaryQuantize",
    "BinaryConv2d",
    "BinaryIp",
    "Exp",
    "HmmOP",
    "CLP",
    "Gemm",
    "PCEN",
    "BinaryConcat",
};

// Out-of-range types get a printable name, because the network loader logs this result for types
// taken straight from an image.
const char* layer_name(i32 type) {
  if (type < LAYER_TYPE_FIRST_V2P1 || type >= LAYER_TYPE_FIRST_V2P1 + LAYER_TYPE_COUNT_V2P1) return "Unknown";
  return layer_names_v2p1[type - LAYER_TYPE_FIRST_V2P1];
}

}  // extern "C"
