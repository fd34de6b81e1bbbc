// What the engine pair reads from the bytes given to nri_init, and its test-only control.
//
// Image: at an 8-aligned offset from the start of the bytes (after whatever header the caller's
// format carries) a port table, then at its end a network image of the network engine whose
// total size lies inside the bytes. The table has one entry per network input, then one per
// network output, in the order of the network's lists.
#pragma once

#include <stddef.h>

#include "kenvar/kenvar_types.h"

#define NRI_PORT_MAGIC 0x6e726970u  // "pirn" little-endian
#define NRI_PORT_SCAN_LIMIT 65536u  // the table must start within these bytes
#define NRI_PORT_MAX 256u

// Port kinds: the tensor itself (any data type), or (fixed build only) an int32 or int8 buffer
// converted to and from the float tensor: float = value * 2^-q, value = round(float * 2^q),
// saturated.
#define NRI_PORT_TENSOR 0u
#define NRI_PORT_I32 1u
#define NRI_PORT_I8 2u
#define NRI_PORT_Q_MAX 31

typedef struct NriPortTable {
  u32 magic;  // NRI_PORT_MAGIC
  u32 input_count;
  u32 output_count;
  u32 table_size;  // 16 + 8 * (input_count + output_count)
} NriPortTable;

typedef struct NriPortEntry {
  u32 kind;  // NRI_PORT_*
  i32 q;     // -31..31
} NriPortEntry;

static_assert(sizeof(NriPortTable) == 16, "NriPortTable size");
static_assert(sizeof(NriPortEntry) == 8, "NriPortEntry size");

// Descriptor word of a port (tensor information and execute entries): kind in bits 0-7, the Q
// shift in bits 8-15 (two's complement), the port's element bytes in bits 16-23.
#define NRI_DESCRIPTOR(kind, q, elem) ((u32)(kind) | (((u32)(q) & 0xffu) << 8) | ((u32)(elem) << 16))

// ---------------------------------------------------------------------------------------------
// Test-only control: property ids no caller uses; every record starts with NRI_TEST_KEY (other
// records are refused). The handle may be null.

#define NRI_TEST_KEY 0x74736574u  // "test"
#define NRI_TEST_PROP_FAULT 0x7e570001u  // set: arm one fault (NriTestFault)
#define NRI_TEST_PROP_CLEAR 0x7e570002u  // set: disarm every fault, zero the counters
#define NRI_TEST_PROP_PROBE 0x7e570003u  // get: NriTestProbe

// Entry points a fault can hit.
#define NRI_TEST_INIT 1u
#define NRI_TEST_DEINIT 2u
#define NRI_TEST_PREAPPLY 3u
#define NRI_TEST_APPLY 4u
#define NRI_TEST_EXECUTE 5u
#define NRI_TEST_GET 6u
#define NRI_TEST_SET 7u

#define NRI_TEST_ANY_PROPERTY 0xffffffffu
#define NRI_TEST_MAX_FAULTS 8u

// A fault answers `result` on the `nth` matching call after arming (0: on every matching call).
// With `perform` the call does its work first and then answers `result` (property 12 answering
// 5 while registering).
typedef struct NriTestFault {
  u32 key;
  u32 entry;     // NRI_TEST_*
  u32 property;  // for NRI_TEST_GET and NRI_TEST_SET: the id, or NRI_TEST_ANY_PROPERTY
  u32 nth;
  u32 result;
  u32 perform;
} NriTestFault;

typedef struct NriTestProbe {
  u32 key;
  u32 live_instances;
  u32 inits;     // successful nri_init calls since the last clear
  u32 deinits;   // successful nri_deinit calls
  u32 applies;   // successful nri_apply calls
  u32 executes;  // nri_execute calls that reached a live instance
  u32 registered_buffers;  // of the handle's instance, or of all instances with a null handle
  u32 instance_scratch;    // bytes of the planner scratch of the handle's instance (its own copy)
  u32 work_size;           // the property-0 size of the handle's instance
  u32 last_result;         // of the last execute
  void* last_record;       // the last execute record
  u32 last_input_count;
  u32 last_output_count;
  void* last_work_area;    // the property-0 area the last execute used
} NriTestProbe;

static_assert(sizeof(NriTestFault) == 24, "NriTestFault size");
static_assert(sizeof(NriTestProbe) == 64, "NriTestProbe size");
