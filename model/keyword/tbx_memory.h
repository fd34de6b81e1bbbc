// Creation and destruction of decoded keyword models, and the allocation list.
//
// Arrays that an edit puts into a model are blocks recorded on one process-wide list under the
// model's owner key (the address of its view, `&model->v5`); they are freed only when the owner
// is destroyed (`tbx_model_destroy` for a keyword model). Replacing a field's array leaves the
// old block recorded. The list has no lock: the library is used from one thread at a time.
//
//   _TBX_ModelType* m = tbx_model_create(5);
//   kv::le_u16* a = static_cast<kv::le_u16*>(tbx_malloc(&m->v5, 2 * n));   // lives as long as m
//   tbx_model_destroy(m);                                                 // frees m and a
#pragma once

#include "kenvar/kenvar_export.h"
#include "tbx/tbx_model.h"

extern "C" {

// A node of an owner's block list.
struct _TBX_AllocatedMemoryType {
  void* block;
  _TBX_AllocatedMemoryType* next;
};

// An owner's header on the list; new headers go to the front. `bytes` counts what tbx_malloc
// recorded for the owner.
struct _TBX_AllocatedHeaderType {
  const void* owner;
  _TBX_AllocatedMemoryType* head;
  _TBX_AllocatedHeaderType* next;
  u64 bytes;
};

// A zero-filled model with global_header_model_version set; null when memory is short.
KENVAR_EXPORT _TBX_ModelType* tbx_model_create(u32 version);
// Frees every block recorded under the model's view and the owner header, then the model.
// Null is ignored.
KENVAR_EXPORT void tbx_model_destroy(_TBX_ModelType* model);

// A block of `size` bytes recorded under `owner` (a zero size gives a distinct one-byte block);
// null when an allocation fails. Sizes are 64-bit so that no caller's size is truncated.
KENVAR_EXPORT void* tbx_malloc(const void* owner, u64 size);

// List primitives.
KENVAR_EXPORT _TBX_AllocatedMemoryType** findAllocatedList(const void* owner);       // owner's block-list head, or null
KENVAR_EXPORT _TBX_AllocatedHeaderType* createAllocatedHeader(const void* owner);     // unlinked header, or null
KENVAR_EXPORT _TBX_AllocatedMemoryType** insertAllocatedHeader(const void* owner);    // new header at the front
KENVAR_EXPORT _TBX_AllocatedMemoryType** findOrInsertAllocatedList(const void* owner);
KENVAR_EXPORT u32 insertAllocatedMemory(_TBX_AllocatedMemoryType** head, void* block);  // 1 on failure, else 0
KENVAR_EXPORT void destoryAllocatedMemoryHeader(const void* owner);  // unlinks and frees the header, not its blocks
KENVAR_EXPORT void destroyAllocatedMemory(_TBX_AllocatedMemoryType* node);  // frees the node's block and the node
KENVAR_EXPORT void destoryAllocatedMemoryAll(_TBX_AllocatedMemoryType* node);  // frees a whole chain and its blocks

// Frees every block recorded under `owner` and its header; an owner without a header is
// ignored. The model destroyers (tbx_model_destroy, xmo_model_destroy) release through this.
void tbx_release_owner(const void* owner);

// Inspection (tests and leak checks): owner headers on the list; blocks recorded for an owner.
u32 tbx_allocation_list_owner_count(void);
u32 tbx_allocation_list_block_count(const void* owner);
#pragma GCC visibility push(hidden)  // internal to the library
u64 tbx_allocation_list_byte_count(const void* owner);  // bytes of the blocks tbx_malloc recorded
#pragma GCC visibility pop

}  // extern "C"
