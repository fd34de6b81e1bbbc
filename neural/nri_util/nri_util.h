// The utility over the fixed-point engine build: many engine instances under 32-bit instance
// ids, one scratch area shared by all of them (or a private one each), tensor buffers registered
// with the engine, and a table of five operations for the neural keyword detector.
#pragma once

#include <stddef.h>

#include "kenvar/kenvar_export.h"
#include "kenvar/kenvar_types.h"
#include "neural/nri_util/nri_interfaces.h"

extern "C" {

// Utility properties (handled by the utility, never forwarded).
#define NRI_UTIL_PROP_REUSE_SCRATCH 0x10000001u     // low byte of the u32 value
#define NRI_UTIL_PROP_INIT_FLAGS 0x10000002u        // flag word for nri_init
#define NRI_UTIL_PROP_SCRATCH_MEM 0x10000003u       // get: largest size; set: NriUtilScratchMem
#define NRI_UTIL_PROP_DEFAULT_MLA 0x10000004u       // low byte of the value
#define NRI_UTIL_PROP_REGISTER_BUFFERS 0x10000005u  // value != 0
#define NRI_UTIL_PROP_INSTANCE_VALUE 0x10000006u    // recorded with the named instance
#define NRI_UTIL_PROP_INSTANCE_MLA 0x10000007u      // the named instance's MLA usage (signed byte)

// Results besides 0 and 1 (engine results pass through).
#define NRI_UTIL_NULL_ARGUMENT 4u
#define NRI_UTIL_UNKNOWN_INSTANCE 6u

// The shared scratch area of NRI_UTIL_PROP_SCRATCH_MEM.
typedef struct NriUtilScratchMem {
  u32 size;
  u32 reserved;
  void* data;
} NriUtilScratchMem;

// One property of a creation or instance property list.
typedef struct NriProperty {
  u32 id;
  void* value;
} NriProperty;

typedef struct NriPropertyList {
  u32 count;
  u32 reserved;
  NriProperty entries[];
} NriPropertyList;

typedef struct NriUtilInstance NriUtilInstance;
struct NriUtilInstance {
  u32 id;
  void* handle;
  u32 scratch_size;  // what the engine asked for
  void* scratch;     // private area, or the shared one once installed
  u8 has_value;
  u32 value;  // NRI_UTIL_PROP_INSTANCE_VALUE
  u8 has_mla;
  i8 mla;
  u8 registered;
  NriUtilInstance* next;
};

typedef struct NriUtility {
  u32 count;
  u32 scratch_size;  // shared area last installed
  void* scratch;
  u8 reuse_scratch;
  u32 init_flags;
  u8 default_mla;
  u8 register_buffers;
  NriInterfaceTable intf;  // the fixed-point build
  NriUtilInstance* head;   // new instances appended at the end
} NriUtility;

typedef u32 (*NriUtilInitFn)(NriUtility* utility, u32 id, void* image, u32 size, const NriPropertyList* properties);
typedef u32 (*NriUtilDeinitFn)(NriUtility* utility, u32 id);
typedef u32 (*NriUtilExecuteFn)(NriUtility* utility, u32 id, void* record, u32 n);
typedef u32 (*NriUtilPropertyFn)(NriUtility* utility, u32 id, u32 property, void* record);

typedef struct NriUtilityTable {
  NriUtility* utility;
  NriUtilInitFn init;
  NriUtilDeinitFn deinit;
  NriUtilExecuteFn execute;
  NriUtilPropertyFn get_property;
  NriUtilPropertyFn set_property;
} NriUtilityTable;

// Loads the fixed-point build and applies the list (instance id 0); null on failure.
KENVAR_EXPORT NriUtilityTable* nri_util_create(const NriPropertyList* properties);
// Deinitialises every instance, unloads the engine and frees the utility; *table becomes null.
KENVAR_EXPORT void nri_util_destroy(NriUtilityTable** table);

// Results: 0, 1, 4 (null utility or record), 6 (unknown instance id) or the engine's own.
KENVAR_EXPORT u32 nri_util_intf_init(NriUtility* utility, u32 id, void* image, u32 size,
                                     const NriPropertyList* properties);
KENVAR_EXPORT u32 nri_util_intf_deinit(NriUtility* utility, u32 id);
KENVAR_EXPORT u32 nri_util_intf_execute(NriUtility* utility, u32 id, void* record, u32 n);
KENVAR_EXPORT u32 nri_util_intf_get_property(NriUtility* utility, u32 id, u32 property, void* record);
KENVAR_EXPORT u32 nri_util_intf_set_property(NriUtility* utility, u32 id, u32 property, void* record);
KENVAR_EXPORT void nri_util_intf_deregister_bufs(NriUtility* utility, u32 id);

}  // extern "C"

static_assert(sizeof(NriUtilScratchMem) == 16 && offsetof(NriUtilScratchMem, data) == 8, "NriUtilScratchMem layout");
static_assert(sizeof(NriProperty) == 16 && offsetof(NriProperty, value) == 8, "NriProperty layout");
static_assert(sizeof(NriPropertyList) == 8 && offsetof(NriPropertyList, entries) == 8, "NriPropertyList layout");
static_assert(sizeof(NriUtilInstance) == 56, "NriUtilInstance size");
static_assert(offsetof(NriUtilInstance, handle) == 8 && offsetof(NriUtilInstance, scratch_size) == 16 &&
                  offsetof(NriUtilInstance, scratch) == 24 && offsetof(NriUtilInstance, has_value) == 32 &&
                  offsetof(NriUtilInstance, value) == 36 && offsetof(NriUtilInstance, has_mla) == 40 &&
                  offsetof(NriUtilInstance, mla) == 41 && offsetof(NriUtilInstance, registered) == 42 &&
                  offsetof(NriUtilInstance, next) == 48,
              "NriUtilInstance layout");
static_assert(sizeof(NriUtility) == 104, "NriUtility size");
static_assert(offsetof(NriUtility, scratch_size) == 4 && offsetof(NriUtility, scratch) == 8 &&
                  offsetof(NriUtility, reuse_scratch) == 16 && offsetof(NriUtility, init_flags) == 20 &&
                  offsetof(NriUtility, default_mla) == 24 && offsetof(NriUtility, register_buffers) == 25 &&
                  offsetof(NriUtility, intf) == 32 && offsetof(NriUtility, head) == 96,
              "NriUtility layout");
static_assert(sizeof(NriUtilityTable) == 48 && offsetof(NriUtilityTable, set_property) == 40, "NriUtilityTable layout");
