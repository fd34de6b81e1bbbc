// Host wrapper of stage 1: static memory, the instance and the engine utility.
#include <cstdio>
#include <cstdlib>

#include "neural/zad_stage1/zad_stage1.h"

extern "C" {

// Builds a stage 1 instance in one zeroed block of the size the library asks for, then creates the
// engine utility and links it to the instance. The wrapper record receives the three pointers once
// every step has succeeded; until then a failure frees the block and leaves the record as it was.
// The set and get calls just forward to the instance, so they need a completed init.
u32 zad_xs_stage1_wrapper_init(ZadXsWrapperInstance* w) {
  if (!w) return ZAD_STAGE1_BAD_ARGUMENT;
  u32 size = 0;
  zad_stage1_get_req(PARAM_ID_ZAD_STAGE1_STATIC_MEM, &size, 12);
  std::printf("zad static memory (channel independent) = %ld \n", static_cast<long>(size));
  void* memory = std::calloc(1, size);
  if (!memory) return ZAD_STAGE1_FAILURE;
  void* instance = nullptr;
  if (zad_stage1_init(&instance, nullptr, nullptr, memory, size) != 0) {
    std::free(memory);
    return ZAD_STAGE1_FAILURE;
  }
  // The property entries carry addresses, so these values have to be live during the create call.
  u32 reuse = 1, flags = 0, mla = 0;
  struct {
    u32 count, reserved;
    NriProperty entries[3];
  } props = {3,
             0,
             {{NRI_UTIL_PROP_REUSE_SCRATCH, &reuse},
              {NRI_UTIL_PROP_INIT_FLAGS, &flags},
              {NRI_UTIL_PROP_DEFAULT_MLA, &mla}}};
  NriUtilityTable* nri = nri_util_create(reinterpret_cast<const NriPropertyList*>(&props));
  if (!nri) {
    std::free(memory);
    return ZAD_STAGE1_FAILURE;
  }
  w->nri = nri;
  w->zad_stage1_lib_ptr = instance;
  w->static_memory = memory;
  static_cast<ZadStage1Instance*>(instance)->nri = nri;
  return ZAD_STAGE1_SUCCESS;
}

u32 zad_xs_stage1_wrapper_set(ZadXsWrapperInstance* w, u32 id, void* record, u32 size) {
  if (!w) return ZAD_STAGE1_BAD_ARGUMENT;
  return zad_stage1_set(w->zad_stage1_lib_ptr, id, record, size);
}

u32 zad_xs_stage1_wrapper_get(ZadXsWrapperInstance* w, u32 id, void* record, u32 size, u32* written) {
  if (!w) return ZAD_STAGE1_BAD_ARGUMENT;
  return zad_stage1_get(w->zad_stage1_lib_ptr, id, record, size, written);
}

u32 zad_xs_stage1_wrapper_nri_deinit(NriUtilityTable** nri) {
  // Takes down the engine utility alone; the static memory and the instance in it stay allocated.
  if (nri && *nri) nri_util_destroy(nri);
  return ZAD_STAGE1_SUCCESS;
}

}  // extern "C"
