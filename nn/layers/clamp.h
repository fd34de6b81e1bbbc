// Float element-wise layers of the network engine: Relu, MaxOut, HardTanh, Clip, Max; Softmax and
// LogSoftmax; the unary math layers Tanh, Sigmoid, Log, Sqrt, Exp; the Quantize layer and the
// tensor copy that converts between number formats.
//
// Every forward stays inside its tensors: element loops run over what both the input and the
// output hold, and a walk whose shapes do not fit answers 1.
#pragma once

#include "kenvar/kenvar_export.h"
#include "nn/engine/nn_v2p1.h"

extern "C" {

// ---------------------------------------------------------------------------------------------
// Records

typedef struct HardTanh_V2P1 {
  Layer_V2P1 layer;
  i32 min_val;
  i32 max_val;
} HardTanh_V2P1;

typedef struct Clip_V2P1 {
  Layer_V2P1 layer;
  float min_val;
  float max_val;
} Clip_V2P1;

// Max: two working lists follow the pointers, the strides list (5 i32 per input) and, on the next
// 8-byte boundary, the data list (5 pointer slots per input).
typedef struct MaxDataList_V2P1 {
  i32 count;
  i32 reserved;
  u8 entries[];  // count 8-byte slots, not necessarily 8-aligned in memory
} MaxDataList_V2P1;

typedef struct Max_V2P1 {
  Layer_V2P1 layer;
  MaxDataList_V2P1* data;
  Int32List_V2P1* strides;
} Max_V2P1;

typedef struct Softmax_V2P1 {
  Layer_V2P1 layer;
  i32 axis;         // first axis of a row
  i32 output_rows;  // 1: output shaped like the input; else the output's dims[0]
} Softmax_V2P1;

typedef struct Quantize_V2P1 {
  Layer_V2P1 layer;
  i32 zero_point;
  i32 scale;
  i32 parameter;  // written by the builder, read by nothing
  i32 step;       // new columns per streaming call
  i32 clamp_min;
  i32 clamp_max;
} Quantize_V2P1;

static_assert(sizeof(HardTanh_V2P1) == 104, "HardTanh_V2P1 size");
static_assert(offsetof(HardTanh_V2P1, min_val) == 96, "HardTanh_V2P1 layout");
static_assert(offsetof(HardTanh_V2P1, max_val) == 100, "HardTanh_V2P1 layout");
static_assert(sizeof(Clip_V2P1) == 104, "Clip_V2P1 size");
static_assert(offsetof(Clip_V2P1, min_val) == 96, "Clip_V2P1 layout");
static_assert(offsetof(Clip_V2P1, max_val) == 100, "Clip_V2P1 layout");
static_assert(sizeof(Max_V2P1) == 112, "Max_V2P1 size");
static_assert(offsetof(Max_V2P1, data) == 96, "Max_V2P1 layout");
static_assert(offsetof(Max_V2P1, strides) == 104, "Max_V2P1 layout");
static_assert(sizeof(MaxDataList_V2P1) == 8, "MaxDataList_V2P1 size");
static_assert(sizeof(Softmax_V2P1) == 104, "Softmax_V2P1 size");
static_assert(offsetof(Softmax_V2P1, axis) == 96, "Softmax_V2P1 layout");
static_assert(offsetof(Softmax_V2P1, output_rows) == 100, "Softmax_V2P1 layout");
static_assert(sizeof(Quantize_V2P1) == 120, "Quantize_V2P1 size");
static_assert(offsetof(Quantize_V2P1, zero_point) == 96, "Quantize_V2P1 layout");
static_assert(offsetof(Quantize_V2P1, scale) == 100, "Quantize_V2P1 layout");
static_assert(offsetof(Quantize_V2P1, parameter) == 104, "Quantize_V2P1 layout");
static_assert(offsetof(Quantize_V2P1, step) == 108, "Quantize_V2P1 layout");
static_assert(offsetof(Quantize_V2P1, clamp_min) == 112, "Quantize_V2P1 layout");
static_assert(offsetof(Quantize_V2P1, clamp_max) == 116, "Quantize_V2P1 layout");

// ---------------------------------------------------------------------------------------------
// Relu, MaxOut, HardTanh, Clip, Max

KENVAR_EXPORT void* relu_new_v2p1(void* buffer, u64* size, u32 flags);
KENVAR_EXPORT void* maxout_new_v2p1(void* buffer, u64* size, u32 flags);
KENVAR_EXPORT void* hardtanh_new_v2p1(void* buffer, u64* size, u32 flags, int min_val, int max_val);
KENVAR_EXPORT void* clip_new_v2p1(void* buffer, u64* size, u32 flags, float min_val, float max_val);
KENVAR_EXPORT void* max_new_v2p1(void* buffer, u64* size, u32 flags, int num_inputs);
KENVAR_EXPORT i32 maxout_init_v2p1(Layer_V2P1* layer);
KENVAR_EXPORT i32 relu_forward_v2p1(Layer_V2P1* layer);
KENVAR_EXPORT i32 maxout_forward_v2p1(Layer_V2P1* layer);
KENVAR_EXPORT i32 hardtanh_forward_v2p1(Layer_V2P1* layer);
KENVAR_EXPORT i32 clip_forward_v2p1(Layer_V2P1* layer);
KENVAR_EXPORT i32 max_forward_v2p1(Layer_V2P1* layer);

// ---------------------------------------------------------------------------------------------
// Softmax, LogSoftmax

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

// ---------------------------------------------------------------------------------------------
// Tanh, Sigmoid, Log, Sqrt, Exp

KENVAR_EXPORT void* tanh_new_v2p1(void* buffer, u64* size, u32 flags);
KENVAR_EXPORT void* sigmoid_new_v2p1(void* buffer, u64* size, u32 flags);
KENVAR_EXPORT void* log_new_v2p1(void* buffer, u64* size, u32 flags);
KENVAR_EXPORT void* sqrt_new_v2p1(void* buffer, u64* size, u32 flags);
KENVAR_EXPORT void* exp_new_v2p1(void* buffer, u64* size, u32 flags);
KENVAR_EXPORT i32 tanh_forward_v2p1(Layer_V2P1* layer);
KENVAR_EXPORT i32 sigmoid_forward_v2p1(Layer_V2P1* layer);
KENVAR_EXPORT i32 log_forward_v2p1(Layer_V2P1* layer);
KENVAR_EXPORT i32 sqrt_forward_v2p1(Layer_V2P1* layer);
KENVAR_EXPORT i32 exp_forward_v2p1(Layer_V2P1* layer);

// ---------------------------------------------------------------------------------------------
// Tensor copy and Quantize

// Copies src's num_elems elements into dst from element dst_offset, converting as the two
// formats require. The count is bounded by what dst holds past the offset (and by what src
// holds); a negative offset copies nothing.
KENVAR_EXPORT void copy_tensor_v2p1(Tensor_V2P1* dst, Tensor_V2P1* src, i32 dst_offset);
KENVAR_EXPORT void* quantize_new_v2p1(void* buffer, u64* size, u32 flags, i32 zero_point, i32 scale, i32 parameter,
                                      i32 step, i32 clamp_min, i32 clamp_max);
KENVAR_EXPORT i32 quantize_forward_v2p1(Layer_V2P1* layer);

}  // extern "C"

// Float to 32-bit integer, truncating toward zero and saturating (NaN gives 0).
inline i32 nn_float_to_i32_sat(float v) {
  if (!(v == v)) return 0;
  if (v >= 2147483648.0f) return 2147483647;
  if (v <= -2147483648.0f) return static_cast<i32>(-2147483647 - 1);
  return static_cast<i32>(v);
}
