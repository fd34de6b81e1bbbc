// Loaders of the layer types not built yet: each fails the load of an image that uses it.
// A family's group goes when its layers are built.
#include "nn/nn_v2p1.h"

extern "C" {

// HmmOP, SmmOP, Accumulate
Layer_V2P1* hmm_op_load_v2p1(u8** cursor, LayerInfo_V2P1*) { return nn_load_unbuilt_layer(cursor); }
Layer_V2P1* smm_op_load_v2p1(u8** cursor, LayerInfo_V2P1*) { return nn_load_unbuilt_layer(cursor); }
Layer_V2P1* accumulate_load_v2p1(u8** cursor, LayerInfo_V2P1*) { return nn_load_unbuilt_layer(cursor); }

// BinaryQuantize, BinaryConv2d, BinaryIp, BinaryConcat
Layer_V2P1* binaryquantize_load_v2p1(u8** cursor, LayerInfo_V2P1*) { return nn_load_unbuilt_layer(cursor); }
Layer_V2P1* binaryconv2d_load_v2p1(u8** cursor, LayerInfo_V2P1*) { return nn_load_unbuilt_layer(cursor); }
Layer_V2P1* binaryip_load_v2p1(u8** cursor, LayerInfo_V2P1*) { return nn_load_unbuilt_layer(cursor); }
Layer_V2P1* binaryconcat_load_v2p1(u8** cursor, LayerInfo_V2P1*) { return nn_load_unbuilt_layer(cursor); }

}  // extern "C"
