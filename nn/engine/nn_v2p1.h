// Network engine: tensor records, network image, loader, planner and executor.
//
// A network image is used in place inside the caller's writable buffer: the loader patches every
// pointer slot, scratch tensors get their memory from one scratch area, and the executor runs the
// layers in table order with a resumable stack. Nothing here allocates.
#pragma once

#include <stddef.h>

#include "kenvar/kenvar_export.h"
#include "kenvar/kenvar_types.h"

extern "C" {

// ---------------------------------------------------------------------------------------------
// Constants

#define MAX_NDIM 5

// Data types (ONNX numbering, plus the two binary types).
#define DATATYPE_FLOAT32 1
#define DATATYPE_ACCU_TYPE 1
#define DATATYPE_UINT8 2
#define DATATYPE_INT8 3
#define DATATYPE_UINT16 4
#define DATATYPE_INT16 5
#define DATATYPE_INT32 6
#define DATATYPE_INT64 7
#define DATATYPE_STRING 8
#define DATATYPE_BOOL 9
#define DATATYPE_FLOAT16 10
#define DATATYPE_DOUBLE 11
#define DATATYPE_UINT32 12
#define DATATYPE_UINT64 13
#define DATATYPE_1BIT (-1)
#define DATATYPE_2BIT (-2)

// The engine's accumulator type (DATATYPE_ACCU_TYPE).
typedef float accu_type_v2p1;

// Tensor flags (both record kinds).
#define TENSOR_FLAG_HAS_DATA 0x1u
#define TENSOR_FLAG_ALIGN_128 0x2u
#define TENSOR_FLAG_SCRATCH 0x4u
#define TENSOR_FLAG_BINARY_TENSOR 0x60u
#define TENSOR_FLAG_IN_PLACE 0x100u
#define TENSOR_FLAG_ZERO_PENDING 0x200000u

// Network header.
#define NETWORK_START_CODE 0x6e657430u
#define NETWORK_VERSION 0u
#define NETWORK_FLAG_PLAN_ARMED 0x1u
#define NETWORK_FLAG_HOST_SCRATCH 0x2u

// Layer header flags: bit 0 incremental, bits 1 to 3 the transpose flags of matrix products.
#define LAYER_FLAG_INCREMENTAL 0x1u
#define LAYER_FLAG_TRANSA 0x2u
#define LAYER_FLAG_TRANSB 0x4u
#define LAYER_FLAG_TRANSC 0x8u
#define IS_INCREMENTAL(layer) (((layer)->flags & LAYER_FLAG_INCREMENTAL) != 0)

#define IS_ALIGNED(x, n) ((((uintptr_t)(x)) & ((uintptr_t)(n) - 1)) == 0)

// Layer type ids: 100..155, one loader table entry each.
#define LAYER_TYPE_FIRST_V2P1 100
#define LAYER_TYPE_COUNT_V2P1 56
enum LayerType_V2P1 {
  LAYER_TYPE_CONV = 100,
  LAYER_TYPE_INNER_PRODUCT = 101,
  LAYER_TYPE_RELU = 102,
  LAYER_TYPE_LOG_SOFTMAX = 103,
  LAYER_TYPE_MAX_OUT = 104,
  LAYER_TYPE_MAX_POOL = 105,
  LAYER_TYPE_INPUT_NORM = 106,
  LAYER_TYPE_RESHAPE = 107,
  LAYER_TYPE_LSTM = 108,
  LAYER_TYPE_FEATURE_NORM = 109,
  LAYER_TYPE_GRU = 110,
  LAYER_TYPE_RNN = 111,
  LAYER_TYPE_TRANSPOSE = 112,
  LAYER_TYPE_HARD_TANH = 113,
  LAYER_TYPE_BATCH_NORMALIZATION = 114,
  LAYER_TYPE_QUANTIZE = 115,
  LAYER_TYPE_ADD = 116,
  LAYER_TYPE_MATMUL = 117,
  LAYER_TYPE_DIV = 118,
  LAYER_TYPE_CONSTANT = 119,
  LAYER_TYPE_NO_OP = 120,
  LAYER_TYPE_REDUCE_MEAN = 121,
  LAYER_TYPE_FEATURE = 122,
  LAYER_TYPE_FRAMER = 123,
  LAYER_TYPE_SLICE = 124,
  LAYER_TYPE_SHAPE = 125,
  LAYER_TYPE_SQUEEZE = 126,
  LAYER_TYPE_UNSQUEEZE = 127,
  LAYER_TYPE_MUL = 128,
  LAYER_TYPE_MAX = 129,
  LAYER_TYPE_CONCAT = 130,
  LAYER_TYPE_ACCUMULATE = 131,
  LAYER_TYPE_SOFTMAX = 132,
  LAYER_TYPE_TANH = 133,
  LAYER_TYPE_REDUCE = 134,
  LAYER_TYPE_CONV1D = 135,
  LAYER_TYPE_SUB = 136,
  LAYER_TYPE_POW = 137,
  LAYER_TYPE_CLIP = 138,
  LAYER_TYPE_SIGMOID = 139,
  LAYER_TYPE_SVDRNN = 140,
  LAYER_TYPE_GATHER = 141,
  LAYER_TYPE_LOG = 142,
  LAYER_TYPE_SQRT = 143,
  LAYER_TYPE_CONSTANT_FILL = 144,
  LAYER_TYPE_SMM_OP = 145,
  LAYER_TYPE_FST_OP = 146,
  LAYER_TYPE_BINARY_QUANTIZE = 147,
  LAYER_TYPE_BINARY_CONV2D = 148,
  LAYER_TYPE_BINARY_IP = 149,
  LAYER_TYPE_EXP = 150,
  LAYER_TYPE_HMM_OP = 151,
  LAYER_TYPE_CLP = 152,
  LAYER_TYPE_GEMM = 153,
  LAYER_TYPE_PCEN = 154,
  LAYER_TYPE_BINARY_CONCAT = 155,
};

// ---------------------------------------------------------------------------------------------
// Records (little-endian, 8-byte aligned, part of the image)

// Dense tensor: a 112-byte header, then padding_size bytes, then the data.
typedef struct Tensor_V2P1 {
  i32 size;          // bytes of the whole record
  u32 reserved;      // 0
  u32 flags;         // TENSOR_FLAG_*
  i32 ndim;          // 1..5
  i32 num_elems;     // product of the dims
  i32 elem_size;     // bytes per element
  i32 padding_size;  // 0, or 128 with TENSOR_FLAG_ALIGN_128
  i32 step_size_q;   // quantisation step of the stored values
  i32 dequant_mult;  // multiplier applied when an input is rescaled
  i32 data_type;     // DATATYPE_*
  i32 zero;          // zero point of integer stores
  i32 quant_mult;    // multiplier of integer stores
  i32 clamp_min;     // bounds of integer stores
  i32 clamp_max;
  i32 shift;     // bytes by which the loader moved the data below its stored position
  i32 new_rows;  // new-row counter of streaming layers
  i32 dims[MAX_NDIM];
  i32 strides[MAX_NDIM];  // bytes
  void* data;
} Tensor_V2P1;

// Binary tensor (1 or 2 bits per element): a 176-byte header, then byte_size bytes of bit data.
typedef struct BinaryTensor_V2P1 {
  i32 size;
  u32 reserved;
  u32 flags;
  i32 ndim;
  i32 num_elems;
  i32 elem_size;  // 1
  i32 padding_size;
  i32 step_size_q;
  i32 dequant_mult;
  i32 data_type;  // DATATYPE_1BIT or DATATYPE_2BIT
  i32 zero;
  i32 quant_mult;
  i32 clamp_min;
  i32 clamp_max;
  i32 shift;
  i32 new_rows;
  i32 dims[MAX_NDIM];
  i32 strides[MAX_NDIM];  // bits
  i32 aligns[MAX_NDIM];   // bits
  float thresholds[3];
  float levels[4];
  float scale;
  i32 reserved2;
  i32 byte_size;  // dims[0] * (strides[0] rounded up to 8) / 8
  i32 padding2;
  void* data;
} BinaryTensor_V2P1;

// Int32 list: count, 4 bytes of padding, count values, padded to a multiple of 8 bytes.
typedef struct Int32List_V2P1 {
  i32 count;
  i32 reserved;
  i32 values[];
} Int32List_V2P1;

// A named tensor; `tensor` is a Tensor_V2P1 or, by its flags, a BinaryTensor_V2P1.
typedef struct TensorInfo_V2P1 {
  char* name;
  Tensor_V2P1* tensor;
} TensorInfo_V2P1;

// A list of pointers to tensor entries, filled from the index list beside it.
typedef struct TensorInfoP_V2P1 {
  i32 count;
  i32 reserved;
  TensorInfo_V2P1* plist[];
} TensorInfoP_V2P1;

// The image's tensor-info list.
typedef struct TensorInfoList_V2P1 {
  i32 count;
  i32 reserved;
  TensorInfo_V2P1 entries[];
} TensorInfoList_V2P1;

// Results of a layer's init and forward, and of a network pass (Network_V2P1.status).
typedef enum LayerResult_V2P1 {
  LAYER_DONE = 0,         // finished: the next layer runs
  LAYER_FAILED = 1,       // refused: the pass stops
  LAYER_NEEDS_INPUT = 2,  // no output yet: control goes back to the nearest layer with output pending
  LAYER_MORE_OUTPUT = 3,  // output ready and more pending: runs again after the layers below it
} LayerResult_V2P1;

typedef struct Layer_V2P1 Layer_V2P1;
// Inits and forwards answer a LayerResult_V2P1.
typedef i32 (*LayerFunc_V2P1)(Layer_V2P1* layer);

// Header of every layer record.
struct Layer_V2P1 {
  u32 type;      // 100..155
  i32 size;      // bytes of the whole record
  u32 reserved;  // 0 from the builders
  u32 flags;     // LAYER_FLAG_*
  i32 index;     // position in the layer table
  i32 calls;     // 0 after init, +1 per forward
  Layer_V2P1* prev;
  Layer_V2P1* next;
  Tensor_V2P1* input;   // tensor of the first input, null without inputs
  Tensor_V2P1* output;  // tensor of the first output, null without outputs
  LayerFunc_V2P1 init;
  LayerFunc_V2P1 forward;
  LayerFunc_V2P1 extra;  // never called
  TensorInfoP_V2P1* inputs;
  TensorInfoP_V2P1* outputs;
};

// Entry of the image's layer table.
typedef struct LayerInfo_V2P1 {
  char* name;
  Int32List_V2P1* input_indices;
  TensorInfoP_V2P1* inputs;
  Int32List_V2P1* output_indices;
  TensorInfoP_V2P1* outputs;
  Layer_V2P1* layer;
} LayerInfo_V2P1;

typedef struct LayerTable_V2P1 {
  i32 count;
  i32 reserved;
  LayerInfo_V2P1 entries[];
} LayerTable_V2P1;

// Layer loader: the cursor points at the layer record; returns the record or null.
typedef Layer_V2P1* (*LayerLoadFunc_V2P1)(u8** cursor, LayerInfo_V2P1* info);

typedef struct LayerLoader_V2P1 {
  u32 type;
  u32 reserved;
  LayerLoadFunc_V2P1 load;
} LayerLoader_V2P1;

typedef struct Network_V2P1 Network_V2P1;
typedef i32 (*NetworkPlanner_V2P1)(Network_V2P1* net);

// Network image header.
struct Network_V2P1 {
  u32 startcode;  // NETWORK_START_CODE
  i32 total_size;
  u32 version;  // NETWORK_VERSION
  u32 flags;    // NETWORK_FLAG_*
  i32 trailing_size;
  i32 plan_mode;  // 0 tensor-list order, 1 alternating front/back per layer
  i32 scratch_size;
  i32 scratch_used;
  i32 status;
  i32 reserved;
  TensorInfoList_V2P1* tensor_infos;
  Int32List_V2P1* input_indices;
  TensorInfoP_V2P1* inputs;
  Int32List_V2P1* output_indices;
  TensorInfoP_V2P1* outputs;
  LayerTable_V2P1* layers;
  u8* scratch;
  u8* trailing;
  NetworkPlanner_V2P1 planner;
};

static_assert(sizeof(void*) == 8, "pointer slots are 8 bytes");

static_assert(sizeof(Tensor_V2P1) == 112, "Tensor_V2P1 size");
static_assert(offsetof(Tensor_V2P1, size) == 0, "Tensor_V2P1 layout");
static_assert(offsetof(Tensor_V2P1, reserved) == 4, "Tensor_V2P1 layout");
static_assert(offsetof(Tensor_V2P1, flags) == 8, "Tensor_V2P1 layout");
static_assert(offsetof(Tensor_V2P1, ndim) == 12, "Tensor_V2P1 layout");
static_assert(offsetof(Tensor_V2P1, num_elems) == 16, "Tensor_V2P1 layout");
static_assert(offsetof(Tensor_V2P1, elem_size) == 20, "Tensor_V2P1 layout");
static_assert(offsetof(Tensor_V2P1, padding_size) == 24, "Tensor_V2P1 layout");
static_assert(offsetof(Tensor_V2P1, step_size_q) == 28, "Tensor_V2P1 layout");
static_assert(offsetof(Tensor_V2P1, dequant_mult) == 32, "Tensor_V2P1 layout");
static_assert(offsetof(Tensor_V2P1, data_type) == 36, "Tensor_V2P1 layout");
static_assert(offsetof(Tensor_V2P1, zero) == 40, "Tensor_V2P1 layout");
static_assert(offsetof(Tensor_V2P1, quant_mult) == 44, "Tensor_V2P1 layout");
static_assert(offsetof(Tensor_V2P1, clamp_min) == 48, "Tensor_V2P1 layout");
static_assert(offsetof(Tensor_V2P1, clamp_max) == 52, "Tensor_V2P1 layout");
static_assert(offsetof(Tensor_V2P1, shift) == 56, "Tensor_V2P1 layout");
static_assert(offsetof(Tensor_V2P1, new_rows) == 60, "Tensor_V2P1 layout");
static_assert(offsetof(Tensor_V2P1, dims) == 64, "Tensor_V2P1 layout");
static_assert(offsetof(Tensor_V2P1, strides) == 84, "Tensor_V2P1 layout");
static_assert(offsetof(Tensor_V2P1, data) == 104, "Tensor_V2P1 layout");

static_assert(sizeof(BinaryTensor_V2P1) == 176, "BinaryTensor_V2P1 size");
static_assert(offsetof(BinaryTensor_V2P1, size) == 0, "BinaryTensor_V2P1 layout");
static_assert(offsetof(BinaryTensor_V2P1, flags) == 8, "BinaryTensor_V2P1 layout");
static_assert(offsetof(BinaryTensor_V2P1, ndim) == 12, "BinaryTensor_V2P1 layout");
static_assert(offsetof(BinaryTensor_V2P1, num_elems) == 16, "BinaryTensor_V2P1 layout");
static_assert(offsetof(BinaryTensor_V2P1, elem_size) == 20, "BinaryTensor_V2P1 layout");
static_assert(offsetof(BinaryTensor_V2P1, padding_size) == 24, "BinaryTensor_V2P1 layout");
static_assert(offsetof(BinaryTensor_V2P1, step_size_q) == 28, "BinaryTensor_V2P1 layout");
static_assert(offsetof(BinaryTensor_V2P1, dequant_mult) == 32, "BinaryTensor_V2P1 layout");
static_assert(offsetof(BinaryTensor_V2P1, data_type) == 36, "BinaryTensor_V2P1 layout");
static_assert(offsetof(BinaryTensor_V2P1, zero) == 40, "BinaryTensor_V2P1 layout");
static_assert(offsetof(BinaryTensor_V2P1, quant_mult) == 44, "BinaryTensor_V2P1 layout");
static_assert(offsetof(BinaryTensor_V2P1, clamp_min) == 48, "BinaryTensor_V2P1 layout");
static_assert(offsetof(BinaryTensor_V2P1, clamp_max) == 52, "BinaryTensor_V2P1 layout");
static_assert(offsetof(BinaryTensor_V2P1, shift) == 56, "BinaryTensor_V2P1 layout");
static_assert(offsetof(BinaryTensor_V2P1, new_rows) == 60, "BinaryTensor_V2P1 layout");
static_assert(offsetof(BinaryTensor_V2P1, dims) == 64, "BinaryTensor_V2P1 layout");
static_assert(offsetof(BinaryTensor_V2P1, strides) == 84, "BinaryTensor_V2P1 layout");
static_assert(offsetof(BinaryTensor_V2P1, aligns) == 104, "BinaryTensor_V2P1 layout");
static_assert(offsetof(BinaryTensor_V2P1, thresholds) == 124, "BinaryTensor_V2P1 layout");
static_assert(offsetof(BinaryTensor_V2P1, levels) == 136, "BinaryTensor_V2P1 layout");
static_assert(offsetof(BinaryTensor_V2P1, scale) == 152, "BinaryTensor_V2P1 layout");
static_assert(offsetof(BinaryTensor_V2P1, reserved2) == 156, "BinaryTensor_V2P1 layout");
static_assert(offsetof(BinaryTensor_V2P1, byte_size) == 160, "BinaryTensor_V2P1 layout");
static_assert(offsetof(BinaryTensor_V2P1, data) == 168, "BinaryTensor_V2P1 layout");

static_assert(sizeof(Int32List_V2P1) == 8, "Int32List_V2P1 size");
static_assert(offsetof(Int32List_V2P1, count) == 0, "Int32List_V2P1 layout");
static_assert(offsetof(Int32List_V2P1, values) == 8, "Int32List_V2P1 layout");

static_assert(sizeof(TensorInfo_V2P1) == 16, "TensorInfo_V2P1 size");
static_assert(offsetof(TensorInfo_V2P1, name) == 0, "TensorInfo_V2P1 layout");
static_assert(offsetof(TensorInfo_V2P1, tensor) == 8, "TensorInfo_V2P1 layout");

static_assert(sizeof(TensorInfoP_V2P1) == 8, "TensorInfoP_V2P1 size");
static_assert(offsetof(TensorInfoP_V2P1, count) == 0, "TensorInfoP_V2P1 layout");
static_assert(offsetof(TensorInfoP_V2P1, plist) == 8, "TensorInfoP_V2P1 layout");

static_assert(sizeof(TensorInfoList_V2P1) == 8, "TensorInfoList_V2P1 size");
static_assert(offsetof(TensorInfoList_V2P1, entries) == 8, "TensorInfoList_V2P1 layout");

static_assert(sizeof(Layer_V2P1) == 96, "Layer_V2P1 size");
static_assert(offsetof(Layer_V2P1, type) == 0, "Layer_V2P1 layout");
static_assert(offsetof(Layer_V2P1, size) == 4, "Layer_V2P1 layout");
static_assert(offsetof(Layer_V2P1, reserved) == 8, "Layer_V2P1 layout");
static_assert(offsetof(Layer_V2P1, flags) == 12, "Layer_V2P1 layout");
static_assert(offsetof(Layer_V2P1, index) == 16, "Layer_V2P1 layout");
static_assert(offsetof(Layer_V2P1, calls) == 20, "Layer_V2P1 layout");
static_assert(offsetof(Layer_V2P1, prev) == 24, "Layer_V2P1 layout");
static_assert(offsetof(Layer_V2P1, next) == 32, "Layer_V2P1 layout");
static_assert(offsetof(Layer_V2P1, input) == 40, "Layer_V2P1 layout");
static_assert(offsetof(Layer_V2P1, output) == 48, "Layer_V2P1 layout");
static_assert(offsetof(Layer_V2P1, init) == 56, "Layer_V2P1 layout");
static_assert(offsetof(Layer_V2P1, forward) == 64, "Layer_V2P1 layout");
static_assert(offsetof(Layer_V2P1, extra) == 72, "Layer_V2P1 layout");
static_assert(offsetof(Layer_V2P1, inputs) == 80, "Layer_V2P1 layout");
static_assert(offsetof(Layer_V2P1, outputs) == 88, "Layer_V2P1 layout");

static_assert(sizeof(LayerInfo_V2P1) == 48, "LayerInfo_V2P1 size");
static_assert(offsetof(LayerInfo_V2P1, name) == 0, "LayerInfo_V2P1 layout");
static_assert(offsetof(LayerInfo_V2P1, input_indices) == 8, "LayerInfo_V2P1 layout");
static_assert(offsetof(LayerInfo_V2P1, inputs) == 16, "LayerInfo_V2P1 layout");
static_assert(offsetof(LayerInfo_V2P1, output_indices) == 24, "LayerInfo_V2P1 layout");
static_assert(offsetof(LayerInfo_V2P1, outputs) == 32, "LayerInfo_V2P1 layout");
static_assert(offsetof(LayerInfo_V2P1, layer) == 40, "LayerInfo_V2P1 layout");

static_assert(sizeof(LayerTable_V2P1) == 8, "LayerTable_V2P1 size");
static_assert(offsetof(LayerTable_V2P1, entries) == 8, "LayerTable_V2P1 layout");

static_assert(sizeof(LayerLoader_V2P1) == 16, "LayerLoader_V2P1 size");
static_assert(offsetof(LayerLoader_V2P1, type) == 0, "LayerLoader_V2P1 layout");
static_assert(offsetof(LayerLoader_V2P1, load) == 8, "LayerLoader_V2P1 layout");

static_assert(sizeof(Network_V2P1) == 112, "Network_V2P1 size");
static_assert(offsetof(Network_V2P1, startcode) == 0, "Network_V2P1 layout");
static_assert(offsetof(Network_V2P1, total_size) == 4, "Network_V2P1 layout");
static_assert(offsetof(Network_V2P1, version) == 8, "Network_V2P1 layout");
static_assert(offsetof(Network_V2P1, flags) == 12, "Network_V2P1 layout");
static_assert(offsetof(Network_V2P1, trailing_size) == 16, "Network_V2P1 layout");
static_assert(offsetof(Network_V2P1, plan_mode) == 20, "Network_V2P1 layout");
static_assert(offsetof(Network_V2P1, scratch_size) == 24, "Network_V2P1 layout");
static_assert(offsetof(Network_V2P1, scratch_used) == 28, "Network_V2P1 layout");
static_assert(offsetof(Network_V2P1, status) == 32, "Network_V2P1 layout");
static_assert(offsetof(Network_V2P1, tensor_infos) == 40, "Network_V2P1 layout");
static_assert(offsetof(Network_V2P1, input_indices) == 48, "Network_V2P1 layout");
static_assert(offsetof(Network_V2P1, inputs) == 56, "Network_V2P1 layout");
static_assert(offsetof(Network_V2P1, output_indices) == 64, "Network_V2P1 layout");
static_assert(offsetof(Network_V2P1, outputs) == 72, "Network_V2P1 layout");
static_assert(offsetof(Network_V2P1, layers) == 80, "Network_V2P1 layout");
static_assert(offsetof(Network_V2P1, scratch) == 88, "Network_V2P1 layout");
static_assert(offsetof(Network_V2P1, trailing) == 96, "Network_V2P1 layout");
static_assert(offsetof(Network_V2P1, planner) == 104, "Network_V2P1 layout");

// ---------------------------------------------------------------------------------------------
// Dense tensor records

// Builds a record in `buffer` (null: size query); returns the required record size, 0 when the
// shape is refused (ndim outside 1..5, a negative dim, a record over 2^31 bytes).
KENVAR_EXPORT u32 tensor_new_v2p1(void* buffer, i32 buffer_len, u32 flags, i32 ndim, const i32* dims,
                                  const i32* src_strides, i32 data_type, const void* data);
// Reads the record at the cursor in place; the cursor advances by `size`.
KENVAR_EXPORT Tensor_V2P1* tensor_load_v2p1(u8** cursor);
// Copies `src`, laid out with `src_strides` (bytes), into `data` in the tensor's own layout.
KENVAR_EXPORT void tensor_copy_data_v2p1(Tensor_V2P1* tensor, const void* src, const i32* src_strides);
// Gives the tensor memory at the cursor (rounded up to 8, or 128 with TENSOR_FLAG_ALIGN_128);
// 1 when it does not fit in `available` bytes (the rounding counts), else 0.
KENVAR_EXPORT i32 tensor_set_buffer_v2p1(Tensor_V2P1* tensor, u8** cursor, i32 available);
KENVAR_EXPORT void tensor_set_zero_v2p1(Tensor_V2P1* tensor);
// dims[0] * strides[0]: bytes of data.
KENVAR_EXPORT i64 tensor_size_v2p1(const Tensor_V2P1* tensor);
KENVAR_EXPORT void tensor_init_v2p1(Tensor_V2P1* tensor);

// Shape helpers (both record kinds). A shape change with ndim outside 1..5 is refused (1).
KENVAR_EXPORT i32 tensor_set_dimension_v2p1(Tensor_V2P1* tensor, i32 ndim, const i32* dims, const i32* strides);
KENVAR_EXPORT i32 binarytensor_set_dimension_v2p1(BinaryTensor_V2P1* tensor, i32 ndim, const i32* dims,
                                                  const i32* strides);
KENVAR_EXPORT void tensor_copy_dimension_v2p1(Tensor_V2P1* dst, const Tensor_V2P1* src);
KENVAR_EXPORT i32 is_same_dimension_v2p1(const Tensor_V2P1* a, const Tensor_V2P1* b);
KENVAR_EXPORT i64 dims_size_v2p1(i32 ndim, const i32* dims);
KENVAR_EXPORT void expand_tensor_strides_v2p1(const Tensor_V2P1* tensor, i32 n, i32* out);
KENVAR_EXPORT void expand_binarytensor_strides_v2p1(const BinaryTensor_V2P1* tensor, i32 n, i32* out);

// Tensor lists.
KENVAR_EXPORT Tensor_V2P1* tensor_info_p_find_v2p1(const TensorInfoP_V2P1* list, const char* name);
KENVAR_EXPORT Tensor_V2P1* tensor_info_p_get_v2p1(const TensorInfoP_V2P1* list, i32 i);
KENVAR_EXPORT Int32List_V2P1* load_int32_list_v2p1(u8** cursor);

// ---------------------------------------------------------------------------------------------
// Binary tensor records

KENVAR_EXPORT u32 binarytensor_new_v2p1(void* buffer, u32 buffer_len, u32 flags, u32 ndim, const i32* dims,
                                        const i32* aligns, i32 data_type, const void* data);
KENVAR_EXPORT i32 binarytensor_calculate_strides_v2p1(const i32* dims, const i32* aligns, u32 ndim, i32* strides);
KENVAR_EXPORT BinaryTensor_V2P1* binarytensor_load_v2p1(u8** cursor);
KENVAR_EXPORT i32 binarytensor_set_buffer_v2p1(BinaryTensor_V2P1* tensor, u8** cursor, i32 available);
KENVAR_EXPORT void binarytensor_set_zero_v2p1(BinaryTensor_V2P1* tensor);
KENVAR_EXPORT i64 binarytensor_size_v2p1(const BinaryTensor_V2P1* tensor);
KENVAR_EXPORT void binarytensor_copy_data_v2p1(BinaryTensor_V2P1* tensor, const void* src, const i32* src_strides);
KENVAR_EXPORT i32 binarytensor_calculate_byte_dims_v2p1(const i32* dims, const i32* aligns, u32 ndim, i32* byte_dims);
KENVAR_EXPORT void binarytensor_init_v2p1(BinaryTensor_V2P1* tensor);

// ---------------------------------------------------------------------------------------------
// Network image loading

// The image loader over a table of layer loaders (the built-in one: network_load_v2p1, in
// nn/table/layer_table.h).
KENVAR_EXPORT Network_V2P1* network_load_by_loaders_v2p1(u8** cursor, i32 length, const LayerLoader_V2P1* loaders,
                                                         i32 loader_count);
KENVAR_EXPORT TensorInfoList_V2P1* network_load_tensor_info_list_v2p1(u8** cursor);
KENVAR_EXPORT Layer_V2P1* layer_load_v2p1(u8** cursor, LayerInfo_V2P1* info, LayerLoadFunc_V2P1 load);

// The type names indexed by id - 100, and the name of a type id ("Unknown" outside 100..155).
KENVAR_EXPORT extern const char* const layer_names_v2p1[LAYER_TYPE_COUNT_V2P1];
KENVAR_EXPORT const char* layer_name(i32 type);

// ---------------------------------------------------------------------------------------------
// Record building and the default layer operations

KENVAR_EXPORT void* layer_new_v2p1(void* buffer, u64* size, u32 flags, u32 type, u32 reserved);
KENVAR_EXPORT Layer_V2P1* layer_load_base_v2p1(u8** cursor, void* unused, LayerInfo_V2P1* info, LayerFunc_V2P1 init,
                                               LayerFunc_V2P1 forward, LayerFunc_V2P1 extra);
KENVAR_EXPORT i32 layer_init_v2p1(Layer_V2P1* layer);
KENVAR_EXPORT i32 layer_init_with_same_output_type_v2p1(Layer_V2P1* layer);

// ---------------------------------------------------------------------------------------------
// Planning and scratch memory

KENVAR_EXPORT i32 network_init_v2p1(Network_V2P1* net);
KENVAR_EXPORT i32 network_get_scratch_buffer_v2p1(Network_V2P1* net, void** buffer, i32* size);
KENVAR_EXPORT i32 network_set_scratch_buffer_v2p1(Network_V2P1* net, void* buffer, i32 size);
KENVAR_EXPORT i32 network_set_scratch_buffer_init_v2p1(Network_V2P1* net, NetworkPlanner_V2P1 planner);
KENVAR_EXPORT i32 network_assign_tensor_buffer_in_order_v2p1(Tensor_V2P1* tensor, u8** cursor, i32 available);
KENVAR_EXPORT i32 network_assign_tensor_buffer_reverse_order_v2p1(Tensor_V2P1* tensor, u8** end, i32 used,
                                                                  i32 available);
KENVAR_EXPORT i32 network_reformat_tensors_v2p1(Network_V2P1* net);

// ---------------------------------------------------------------------------------------------
// Execution and queries

KENVAR_EXPORT Tensor_V2P1* network_forward_v2p1(Network_V2P1* net);
KENVAR_EXPORT Tensor_V2P1* network_forward_from_v2p1(Network_V2P1* net, i32 from);
KENVAR_EXPORT TensorInfoP_V2P1* network_get_inputs_v2p1(Network_V2P1* net);
KENVAR_EXPORT TensorInfoP_V2P1* network_get_outputs_v2p1(Network_V2P1* net);
KENVAR_EXPORT TensorInfo_V2P1* network_get_tensor_info_v2p1(Network_V2P1* net, i32 index);

}  // extern "C"

// ---------------------------------------------------------------------------------------------
// Internal helpers shared by the engine and its layers (not exported)

// Bytes that a tensor's description may touch from its data pointer, in 64 bits: for a dense
// tensor the larger of dims[0] * strides[0] and the span of its last element, for a binary one
// its byte size. -1 for a shape that addresses nothing sane (ndim outside 1..5, a negative dim or
// stride). Placement gives a scratch tensor this many bytes and the loader checks that image data
// covers it, so a tensor with data holds at least nn_tensor_extent bytes.
i64 nn_tensor_extent(const Tensor_V2P1* tensor);
// True when the tensor has memory and that memory holds at least `bytes` bytes.
bool nn_tensor_holds(const Tensor_V2P1* tensor, i64 bytes);
// True for a binary record (TENSOR_FLAG_BINARY_TENSOR in its flags).
inline bool nn_is_binary(const Tensor_V2P1* tensor) { return (tensor->flags & TENSOR_FLAG_BINARY_TENSOR) != 0; }
// The data pointer of either record kind (the slot lies at offset 104 in a dense record and at
// 168 in a binary one).
inline void* nn_tensor_data(const Tensor_V2P1* tensor) {
  return nn_is_binary(tensor) ? reinterpret_cast<const BinaryTensor_V2P1*>(tensor)->data : tensor->data;
}
inline void nn_set_tensor_data(Tensor_V2P1* tensor, void* data) {
  if (nn_is_binary(tensor))
    reinterpret_cast<BinaryTensor_V2P1*>(tensor)->data = data;
  else
    tensor->data = data;
}
// Byte size of a binary tensor from dims[0] and strides[0] (bits), in 64 bits.
i64 nn_binary_byte_size(const BinaryTensor_V2P1* tensor);
// Reads an int32 list at the cursor when it lies inside [*cursor, end); null otherwise (cursor
// unchanged). Layer loaders use it with end = record + size.
Int32List_V2P1* nn_read_int32_list(u8** cursor, const u8* end);
// Rounds up to a multiple of `align` (a power of two).
inline u8* nn_align_up(u8* p, uintptr_t align) {
  return reinterpret_cast<u8*>((reinterpret_cast<uintptr_t>(p) + (align - 1)) & ~(align - 1));
}
