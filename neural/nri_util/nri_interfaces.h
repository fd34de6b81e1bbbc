// The external inference engine as the library sees it: its seven entry points, the property ids
// and records it is driven with, and the loader that opens one of its two builds by path.
#pragma once

#include <stddef.h>

#include "kenvar/kenvar_export.h"
#include "kenvar/kenvar_types.h"

extern "C" {

// Engine property ids.
#define NRI_PROP_SCRATCH_MEM 0u      // get: required work size; set: install the work area
#define NRI_PROP_MLA_USAGE 2u        // set: MLA usage value
#define NRI_PROP_RESET 3u            // set: network reset, record {0, 1, 0}
#define NRI_PROP_TENSOR_INFO 4u      // get: one input or output
#define NRI_PROP_PORT_NUM 5u         // get: number of inputs or outputs
#define NRI_PROP_TENSOR_SIZE 6u      // get: byte size of one input or output
#define NRI_PROP_VERSION 7u          // get (null handle): major, minor, flags
#define NRI_PROP_MEM_DETAILS 10u     // get: memory details of an instance
#define NRI_PROP_REGISTER_BUFFER 12u // set: register or deregister tensor buffers

#define NRI_KIND_INPUT 0u
#define NRI_KIND_OUTPUT 1u

#define NRI_VERSION_FLAG_FIXED_POINT 0x1u
#define NRI_VERSION_FLAG_32BIT 0x2u

#define NRI_BUFFER_REGISTER 0u
#define NRI_BUFFER_DEREGISTER 1u

// Property 0.
typedef struct NriScratchMem {
  void* data;
  u32 size;
  u32 reserved;  // 0
} NriScratchMem;

// Property 4: index and kind filled by the caller, the rest by the engine.
typedef struct NriTensorInfo {
  u32 index;
  u32 kind;  // NRI_KIND_*
  void* data;
  u32 descriptor;
  u8 engine[44];  // the engine's own
  u32 byte_size;
  u32 reserved;
} NriTensorInfo;

// Property 5.
typedef struct NriPortNum {
  u32 kind;   // in
  u32 count;  // out
} NriPortNum;

// Property 6.
typedef struct NriTensorSize {
  u32 index;
  u32 kind;
  u64 byte_size;  // out
} NriTensorSize;

// Property 7.
typedef struct NriVersion {
  u32 major;
  u32 minor;
  u32 flags;  // NRI_VERSION_FLAG_*
} NriVersion;

// Property 10, zeroed by the caller.
typedef struct NriMemDetails {
  u32 reserved0[2];
  u32 model_buf_size;
  u32 scratch_total;
  u32 persistent_total;
  u32 reserved1;
  u32 current_lpi;
  u32 current_non_lpi;
  u32 peak_lpi;
  u32 peak_non_lpi;
} NriMemDetails;

// Property 12 and its entries.
typedef struct NriBufferEntry {
  void* data;
  u32 size;
  u32 flag;  // NRI_BUFFER_REGISTER or NRI_BUFFER_DEREGISTER
} NriBufferEntry;

typedef struct NriBufferList {
  u32 count;
  u32 reserved;
  NriBufferEntry* entries;
} NriBufferList;

// One input or output of an execute step.
typedef struct NriExecEntry {
  u32 index;
  u32 kind;
  void* data;
  u32 size;
  u32 descriptor;
} NriExecEntry;

typedef struct NriExecRecord {
  NriExecEntry* inputs;
  u32 input_count;
  u32 reserved0;
  NriExecEntry* outputs;
  u32 output_count;
  u32 reserved1;
} NriExecRecord;

// Entry points (every result 0 for success).
typedef u32 (*NriInitFn)(void** handle, void* image, u32 size, u32 flags);
typedef u32 (*NriHandleFn)(void* handle);
typedef u32 (*NriExecuteFn)(void* handle, void* record, u32 n);
typedef u32 (*NriPropertyFn)(void* handle, u32 property, void* record);

// Filled by get_nri_interfaces.
typedef struct NriInterfaceTable {
  void* library;
  NriInitFn nri_init;
  NriHandleFn nri_deinit;
  NriHandleFn nri_preapply;
  NriHandleFn nri_apply;
  NriExecuteFn nri_execute;
  NriPropertyFn nri_set_property;
  NriPropertyFn nri_get_property;
} NriInterfaceTable;

// Build 0 opens "vendor/lib64/libnri_fixed.so", build 1 "vendor/lib64/libnri_float.so" (paths
// relative to the working directory) with immediate binding; 0 when all seven entry points were
// found, else 1 (a missing entry point unloads the library and clears the handle).
KENVAR_EXPORT u32 get_nri_interfaces(NriInterfaceTable* table, u32 build);
// Unloads the library and clears the handle; 0.
KENVAR_EXPORT u32 release_nri_interfaces(NriInterfaceTable* table);

}  // extern "C"

static_assert(sizeof(void*) == 8, "pointer slots are 8 bytes");
static_assert(sizeof(NriScratchMem) == 16 && offsetof(NriScratchMem, size) == 8, "NriScratchMem layout");
static_assert(sizeof(NriTensorInfo) == 72, "NriTensorInfo size");
static_assert(offsetof(NriTensorInfo, kind) == 4 && offsetof(NriTensorInfo, data) == 8 &&
                  offsetof(NriTensorInfo, descriptor) == 16 && offsetof(NriTensorInfo, byte_size) == 64,
              "NriTensorInfo layout");
static_assert(sizeof(NriPortNum) == 8 && offsetof(NriPortNum, count) == 4, "NriPortNum layout");
static_assert(sizeof(NriTensorSize) == 16 && offsetof(NriTensorSize, byte_size) == 8, "NriTensorSize layout");
static_assert(sizeof(NriVersion) == 12 && offsetof(NriVersion, flags) == 8, "NriVersion layout");
static_assert(sizeof(NriMemDetails) == 40, "NriMemDetails size");
static_assert(offsetof(NriMemDetails, model_buf_size) == 8 && offsetof(NriMemDetails, scratch_total) == 12 &&
                  offsetof(NriMemDetails, persistent_total) == 16 && offsetof(NriMemDetails, current_lpi) == 24 &&
                  offsetof(NriMemDetails, current_non_lpi) == 28 && offsetof(NriMemDetails, peak_lpi) == 32 &&
                  offsetof(NriMemDetails, peak_non_lpi) == 36,
              "NriMemDetails layout");
static_assert(sizeof(NriBufferEntry) == 16 && offsetof(NriBufferEntry, size) == 8 &&
                  offsetof(NriBufferEntry, flag) == 12,
              "NriBufferEntry layout");
static_assert(sizeof(NriBufferList) == 16 && offsetof(NriBufferList, entries) == 8, "NriBufferList layout");
static_assert(sizeof(NriExecEntry) == 24 && offsetof(NriExecEntry, data) == 8 && offsetof(NriExecEntry, size) == 16 &&
                  offsetof(NriExecEntry, descriptor) == 20,
              "NriExecEntry layout");
static_assert(sizeof(NriExecRecord) == 32 && offsetof(NriExecRecord, input_count) == 8 &&
                  offsetof(NriExecRecord, outputs) == 16 && offsetof(NriExecRecord, output_count) == 24,
              "NriExecRecord layout");
static_assert(sizeof(NriInterfaceTable) == 64 && offsetof(NriInterfaceTable, nri_set_property) == 48 &&
                  offsetof(NriInterfaceTable, nri_get_property) == 56,
              "NriInterfaceTable layout");
