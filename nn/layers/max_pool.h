// Max pooling of the network engine over the last one, two or three axes of a float tensor:
// dilated windows without padding, the column index of a window wrapping around the last axis.
// With the incremental flag the last axis of X and Y is a ring and every call after the first
// computes only the newest output column.
//
// Every forward checks that its windows fit the tensors' memory (rows and depths do not wrap); a
// walk that would leave a tensor answers 1.
#pragma once

#include "kenvar/kenvar_export.h"
#include "nn/engine/nn_v2p1.h"

extern "C" {

typedef struct MaxPool_V2P1 {
  Layer_V2P1 layer;  // flags: bit 0 incremental
  i32 pool_ndim;     // pooled axes, 1 to 3 (the last ones)
  u32 kernel_d;
  u32 kernel_h;
  u32 kernel_w;
  u32 stride_d;
  u32 stride_h;
  u32 stride_w;
  u32 dilation_d;
  u32 dilation_h;
  u32 dilation_w;
} MaxPool_V2P1;

static_assert(sizeof(MaxPool_V2P1) == 136, "MaxPool_V2P1 size");
static_assert(offsetof(MaxPool_V2P1, pool_ndim) == 96, "MaxPool_V2P1 layout");
static_assert(offsetof(MaxPool_V2P1, kernel_d) == 100, "MaxPool_V2P1 layout");
static_assert(offsetof(MaxPool_V2P1, kernel_h) == 104, "MaxPool_V2P1 layout");
static_assert(offsetof(MaxPool_V2P1, kernel_w) == 108, "MaxPool_V2P1 layout");
static_assert(offsetof(MaxPool_V2P1, stride_d) == 112, "MaxPool_V2P1 layout");
static_assert(offsetof(MaxPool_V2P1, stride_h) == 116, "MaxPool_V2P1 layout");
static_assert(offsetof(MaxPool_V2P1, stride_w) == 120, "MaxPool_V2P1 layout");
static_assert(offsetof(MaxPool_V2P1, dilation_d) == 124, "MaxPool_V2P1 layout");
static_assert(offsetof(MaxPool_V2P1, dilation_h) == 128, "MaxPool_V2P1 layout");
static_assert(offsetof(MaxPool_V2P1, dilation_w) == 132, "MaxPool_V2P1 layout");

// Arrays in the order d, h, w; a null array writes zeros.
KENVAR_EXPORT void* maxpool_new_v2p1(void* buffer, u64* size, u32 flags, int pool_ndim, const u32 kernel[3],
                                     const u32 stride[3], const u32 dilation[3]);
KENVAR_EXPORT i32 maxpool_init_v2p1(Layer_V2P1* layer);
KENVAR_EXPORT i32 maxpool_2d_forward_v2p1(Layer_V2P1* layer);
KENVAR_EXPORT i32 maxpool_forward_v2p1(Layer_V2P1* layer);

// Maximum of the 3-D window of batch entry b starting at depth d0, row h0, column w0 (columns
// modulo the last axis); the first element is the start value and only a strictly greater tap
// replaces it. NaN when the window does not lie inside X's memory.
KENVAR_EXPORT float get_max_from_cube(const Tensor_V2P1* X, int b, int d0, int h0, int w0, const Layer_V2P1* pool);

// Loader: the loader table's entry for type 105.
KENVAR_EXPORT Layer_V2P1* maxpool_load_v2p1(u8** cursor, LayerInfo_V2P1* info);

}  // extern "C"
