// Layers that assemble, cut, reshape or reduce tensors: Framer, ConstantFill, Gather, Slice,
// NoOp/Constant; Squeeze, Unsqueeze, Transpose, Shape; Reduce and ReduceMean.
//
// Shapes and indices from the image are checked where they are used: an init whose output shape
// cannot be formed answers 1, and every copy stays inside both tensors.
#pragma once

#include "kenvar/kenvar_export.h"
#include "nn/engine/nn_v2p1.h"

extern "C" {

typedef struct Framer_V2P1 {
  Layer_V2P1 layer;
  u32 num_frames;
  u32 shift;
  u32 transposed;
  i32 fill;  // next frame slot
  i64 reserved;
} Framer_V2P1;

typedef struct ConstantFill_V2P1 {
  Layer_V2P1 layer;
  i32 dtype;
  float value;
  u32 shape_from_input;
  u32 reserved;
  Int32List_V2P1* shape;  // the list at +120, set by the loader
} ConstantFill_V2P1;

typedef struct Gather_V2P1 {
  Layer_V2P1 layer;
  i32 axis;
  i32 reserved;
} Gather_V2P1;

typedef struct Slice_V2P1 {
  Layer_V2P1 layer;
  i32 start_pos[MAX_NDIM];
  i32 end_pos[MAX_NDIM];
  Int32List_V2P1* axes;
  Int32List_V2P1* starts;
  Int32List_V2P1* ends;
} Slice_V2P1;

typedef struct AxesLayer_V2P1 {  // Squeeze and Unsqueeze
  Layer_V2P1 layer;
  u32 axes_flags;
  u32 reserved;
} AxesLayer_V2P1;

typedef struct Transpose_V2P1 {
  Layer_V2P1 layer;
  i32 step_rows;
  i32 reserved;
  Int32List_V2P1* perm;  // the list at +112 when the input has at least the output's rank
} Transpose_V2P1;

typedef struct ReduceMean_V2P1 {
  Layer_V2P1 layer;
  i32 keepdims;
  i32 axes_flags;
} ReduceMean_V2P1;

typedef struct Reduce_V2P1 {
  Layer_V2P1 layer;
  i32 reduce_op;  // 1 sum, 2 L2 norm, 3 sum, 4 sum of squares, else 0
  i32 reserved;
  i32 keepdims;
  i32 axes_flags;
} Reduce_V2P1;

static_assert(sizeof(Framer_V2P1) == 120, "Framer_V2P1 size");
static_assert(offsetof(Framer_V2P1, num_frames) == 96, "Framer_V2P1 layout");
static_assert(offsetof(Framer_V2P1, shift) == 100, "Framer_V2P1 layout");
static_assert(offsetof(Framer_V2P1, transposed) == 104, "Framer_V2P1 layout");
static_assert(offsetof(Framer_V2P1, fill) == 108, "Framer_V2P1 layout");
static_assert(sizeof(ConstantFill_V2P1) == 120, "ConstantFill_V2P1 size");
static_assert(offsetof(ConstantFill_V2P1, dtype) == 96, "ConstantFill_V2P1 layout");
static_assert(offsetof(ConstantFill_V2P1, value) == 100, "ConstantFill_V2P1 layout");
static_assert(offsetof(ConstantFill_V2P1, shape_from_input) == 104, "ConstantFill_V2P1 layout");
static_assert(offsetof(ConstantFill_V2P1, shape) == 112, "ConstantFill_V2P1 layout");
static_assert(sizeof(Gather_V2P1) == 104, "Gather_V2P1 size");
static_assert(offsetof(Gather_V2P1, axis) == 96, "Gather_V2P1 layout");
static_assert(sizeof(Slice_V2P1) == 160, "Slice_V2P1 size");
static_assert(offsetof(Slice_V2P1, start_pos) == 96, "Slice_V2P1 layout");
static_assert(offsetof(Slice_V2P1, end_pos) == 116, "Slice_V2P1 layout");
static_assert(offsetof(Slice_V2P1, axes) == 136, "Slice_V2P1 layout");
static_assert(offsetof(Slice_V2P1, starts) == 144, "Slice_V2P1 layout");
static_assert(offsetof(Slice_V2P1, ends) == 152, "Slice_V2P1 layout");
static_assert(sizeof(AxesLayer_V2P1) == 104, "AxesLayer_V2P1 size");
static_assert(offsetof(AxesLayer_V2P1, axes_flags) == 96, "AxesLayer_V2P1 layout");
static_assert(sizeof(Transpose_V2P1) == 112, "Transpose_V2P1 size");
static_assert(offsetof(Transpose_V2P1, step_rows) == 96, "Transpose_V2P1 layout");
static_assert(offsetof(Transpose_V2P1, perm) == 104, "Transpose_V2P1 layout");
static_assert(sizeof(ReduceMean_V2P1) == 104, "ReduceMean_V2P1 size");
static_assert(offsetof(ReduceMean_V2P1, keepdims) == 96, "ReduceMean_V2P1 layout");
static_assert(offsetof(ReduceMean_V2P1, axes_flags) == 100, "ReduceMean_V2P1 layout");
static_assert(sizeof(Reduce_V2P1) == 112, "Reduce_V2P1 size");
static_assert(offsetof(Reduce_V2P1, reduce_op) == 96, "Reduce_V2P1 layout");
static_assert(offsetof(Reduce_V2P1, keepdims) == 104, "Reduce_V2P1 layout");
static_assert(offsetof(Reduce_V2P1, axes_flags) == 108, "Reduce_V2P1 layout");

// Framer, ConstantFill, Gather, Slice, NoOp and Constant.
KENVAR_EXPORT void* framer_new_v2p1(void* buffer, u64* size, u32 flags, u32 num_frames, u32 shift, u32 transposed);
KENVAR_EXPORT void* constantfill_new_v2p1(void* buffer, u64* size, u32 flags, int dtype, uint32_t shape_from_input,
                                          const int32_t* shape_list, float value);
KENVAR_EXPORT void* gather_new_v2p1(void* buffer, u64* size, u32 flags, i32 axis);
KENVAR_EXPORT void* slice_new_v2p1(void* buffer, u64* size, u32 flags, const int32_t* axes, const int32_t* starts,
                                   const int32_t* ends);
KENVAR_EXPORT void* no_op_new_v2p1(void* buffer, u64* size, u32 flags);
KENVAR_EXPORT i32 framer_init_v2p1(Layer_V2P1* layer);
KENVAR_EXPORT i32 constantfill_init_v2p1(Layer_V2P1* layer);
KENVAR_EXPORT i32 gather_init_v2p1(Layer_V2P1* layer);
KENVAR_EXPORT i32 slice_init_v2p1(Layer_V2P1* layer);
KENVAR_EXPORT i32 framer_forward_v2p1(Layer_V2P1* layer);
KENVAR_EXPORT i32 framer_incremental_forward_v2p1(Layer_V2P1* layer);
KENVAR_EXPORT i32 constantfill_forward_v2p1(Layer_V2P1* layer);
KENVAR_EXPORT i32 gather_forward_v2p1(Layer_V2P1* layer);
KENVAR_EXPORT i32 slice_forward_v2p1(Layer_V2P1* layer);
KENVAR_EXPORT i32 no_op_forward_v2p1(Layer_V2P1* layer);

// Squeeze, Unsqueeze, Transpose, Shape.
KENVAR_EXPORT void* squeeze_new_v2p1(void* buffer, u64* size, u32 flags, u32 axes_flags);
KENVAR_EXPORT void* unsqueeze_new_v2p1(void* buffer, u64* size, u32 flags, u32 axes_flags);
KENVAR_EXPORT void* shape_new_v2p1(void* buffer, u64* size, u32 flags);
KENVAR_EXPORT void* transpose_new_v2p1(void* buffer, u64* size, u32 flags, i32 step_rows, const int32_t* perm);
KENVAR_EXPORT i32 squeeze_init_v2p1(Layer_V2P1* layer);
KENVAR_EXPORT i32 unsqueeze_init_v2p1(Layer_V2P1* layer);
KENVAR_EXPORT i32 transpose_init_v2p1(Layer_V2P1* layer);
KENVAR_EXPORT i32 shape_init_v2p1(Layer_V2P1* layer);
KENVAR_EXPORT i32 squeeze_forward_v2p1(Layer_V2P1* layer);
KENVAR_EXPORT i32 unsqueeze_forward_v2p1(Layer_V2P1* layer);
KENVAR_EXPORT i32 transpose_forward_v2p1(Layer_V2P1* layer);
KENVAR_EXPORT i32 shape_forward_v2p1(Layer_V2P1* layer);

// Reduce, ReduceMean.
KENVAR_EXPORT void* reducemean_new_v2p1(void* buffer, u64* size, u32 flags, i32 keepdims, i32 axes_flags);
KENVAR_EXPORT void* reduce_new_v2p1(void* buffer, u64* size, u32 flags, i32 reduce_op, i32 keepdims, i32 axes_flags);
KENVAR_EXPORT i32 reducemean_init_v2p1(Layer_V2P1* layer);
KENVAR_EXPORT i32 reduce_init_v2p1(Layer_V2P1* layer);
KENVAR_EXPORT i32 reducemean_forward_v2p1(Layer_V2P1* layer);
KENVAR_EXPORT i32 reduce_forward_v2p1(Layer_V2P1* layer);

// Helpers.
// The permuting copy: every element of X (dims, X's strides from `src`) goes to the element of Y
// whose index along output axis inv[d] is its index along input axis d (Y's strides from `dst`).
// Elements of 1, 2, 4 or 8 bytes; any other size copies nothing.
KENVAR_EXPORT void transpose_impl(const i32* inv, const i32* dims, const Tensor_V2P1* X, const u8* src,
                                  const Tensor_V2P1* Y, u8* dst);
// Output shape of a reduction: axes whose bit is set (all with 0) become 1 with keepdims and
// disappear without; a shape with every axis gone is [1]. 1 when the shape cannot be set.
KENVAR_EXPORT i32 reduce_dimension(Tensor_V2P1* output, const Tensor_V2P1* input, i32 axes_flags, i32 keepdims);

}  // extern "C"
