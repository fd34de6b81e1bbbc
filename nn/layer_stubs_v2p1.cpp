// Loaders of the layer types not built yet: each fails the load of an image that uses it.
// A family's group goes when its layers are built.
#include "nn/nn_v2p1.h"

extern "C" {

// Gemm, InnerProduct
Layer_V2P1* gemm_load_v2p1(u8** cursor, LayerInfo_V2P1*) { return nn_load_unbuilt_layer(cursor); }
Layer_V2P1* ip_load_v2p1(u8** cursor, LayerInfo_V2P1*) { return nn_load_unbuilt_layer(cursor); }

// Conv
Layer_V2P1* conv_load_v2p1(u8** cursor, LayerInfo_V2P1*) { return nn_load_unbuilt_layer(cursor); }

// Conv1d
Layer_V2P1* conv1d_load_v2p1(u8** cursor, LayerInfo_V2P1*) { return nn_load_unbuilt_layer(cursor); }

// MaxPool
Layer_V2P1* maxpool_load_v2p1(u8** cursor, LayerInfo_V2P1*) { return nn_load_unbuilt_layer(cursor); }

// LSTM
Layer_V2P1* lstm_load_v2p1(u8** cursor, LayerInfo_V2P1*) { return nn_load_unbuilt_layer(cursor); }

// GRU
Layer_V2P1* gru_load_v2p1(u8** cursor, LayerInfo_V2P1*) { return nn_load_unbuilt_layer(cursor); }

// RNN, SVDRNN
Layer_V2P1* rnn_load_v2p1(u8** cursor, LayerInfo_V2P1*) { return nn_load_unbuilt_layer(cursor); }
Layer_V2P1* svdrnn_load_v2p1(u8** cursor, LayerInfo_V2P1*) { return nn_load_unbuilt_layer(cursor); }

// Feature, CLP, PCEN
Layer_V2P1* feature_load_v2p1(u8** cursor, LayerInfo_V2P1*) { return nn_load_unbuilt_layer(cursor); }
Layer_V2P1* clp_load_v2p1(u8** cursor, LayerInfo_V2P1*) { return nn_load_unbuilt_layer(cursor); }
Layer_V2P1* pcen_load_v2p1(u8** cursor, LayerInfo_V2P1*) { return nn_load_unbuilt_layer(cursor); }

// FeatureNorm
Layer_V2P1* normalizer_load_v2p1(u8** cursor, LayerInfo_V2P1*) { return nn_load_unbuilt_layer(cursor); }

// FstOP
Layer_V2P1* fst_op_load_v2p1(u8** cursor, LayerInfo_V2P1*) { return nn_load_unbuilt_layer(cursor); }

}  // extern "C"
