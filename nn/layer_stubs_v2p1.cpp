// Loaders of the layer types not built yet: each fails the load of an image that uses it.
// A family's group goes when its layers are built.
#include "nn/nn_v2p1.h"

extern "C" {

// LSTM
Layer_V2P1* lstm_load_v2p1(u8** cursor, LayerInfo_V2P1*) { return nn_load_unbuilt_layer(cursor); }

// GRU
Layer_V2P1* gru_load_v2p1(u8** cursor, LayerInfo_V2P1*) { return nn_load_unbuilt_layer(cursor); }

// RNN, SVDRNN
Layer_V2P1* rnn_load_v2p1(u8** cursor, LayerInfo_V2P1*) { return nn_load_unbuilt_layer(cursor); }
Layer_V2P1* svdrnn_load_v2p1(u8** cursor, LayerInfo_V2P1*) { return nn_load_unbuilt_layer(cursor); }

}  // extern "C"
