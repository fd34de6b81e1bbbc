// Softmax (132) and LogSoftmax (103) over rows from a given axis to the last.
#pragma once

#include "kenvar/kenvar_export.h"
#include "nn/engine/nn_v2p1.h"

extern "C" {

typedef struct Softmax_V2P1 {
  Layer_V2P1 layer;
  i32 axis;         // first axis of a row
  i32 output_rows;  // 1: output shaped like the input; else the output's dims[0]
} Softmax_V2P1;

static_assert(sizeof(Softmax_V2P1) == 104, "Softmax_V2P1 size");
static_assert(offsetof(Softmax_V2P1, axis) == 96, "Softmax_V2P1 layout");
static_assert(offsetof(Softmax_V2P1, output_rows) == 100, "Softmax_V2P1 layout");

KENVAR_EXPORT void* softmax_new_v2p1(void* buffer, u64* size, u32 flags, i32 axis, i32 output_rows);
KENVAR_EXPORT void* logsoftmax_new_v2p1(void* buffer, u64* size, u32 flags, i32 axis, i32 output_rows);
KENVAR_EXPORT i32 softmax_init_v2p1(Layer_V2P1* layer);
KENVAR_EXPORT i32 logsoftmax_init_v2p1(Layer_V2P1* layer);
KENVAR_EXPORT i32 softmax_forward_v2p1(Layer_V2P1* layer);
KENVAR_EXPORT i32 logsoftmax_forward_v2p1(Layer_V2P1* layer);
// One pass over the input's rows into the output at its current write row; log 1 for LogSoftmax.
// Input values are rescaled in place by their dequant_mult first (see the definition).
KENVAR_EXPORT void softmax_forward_base_v2p1(Tensor_V2P1* output, Tensor_V2P1* input, i32 axis, i32 output_rows,
                                             i32 log);
// Normalise n consecutive floats; the two middle parameters are not read.
KENVAR_EXPORT void softmax_v2p1(float* out, const float* in, i32 unused1, i32 unused2, i32 n);
KENVAR_EXPORT void logsoftmax_v2p1(float* out, const float* in, i32 unused1, i32 unused2, i32 n);

// Loaders: the loader table's entries for types 103, 132.
KENVAR_EXPORT Layer_V2P1* logsoftmax_load_v2p1(u8** cursor, LayerInfo_V2P1* info);
KENVAR_EXPORT Layer_V2P1* softmax_load_v2p1(u8** cursor, LayerInfo_V2P1* info);

}  // extern "C"
