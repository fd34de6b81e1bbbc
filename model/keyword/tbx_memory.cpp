// The model allocation list: owner headers, each with the blocks recorded for that owner.
#include "model/keyword/tbx_memory.h"

#include <cstdlib>

namespace {

// Groups heap blocks by owner address so that a whole group can be freed at once. tbx_malloc finds
// or adds the owner's header, allocates the block and pushes a node for it; tbx_release_owner
// frees that chain and then drops the header. Headers and nodes are both singly linked with new
// entries at the front, and g_headers is the root of it all.
_TBX_AllocatedHeaderType* g_headers = nullptr;

_TBX_AllocatedHeaderType* find_header(const void* owner) {
  for (_TBX_AllocatedHeaderType* h = g_headers; h != nullptr; h = h->next) {
    if (h->owner == owner) return h;
  }
  return nullptr;
}

}  // namespace

extern "C" {

// The result points into the header itself, so a caller can push to or empty the chain through it
// until the header is freed. Null means no header; a header without blocks gives a non-null
// pointer to a null head.
_TBX_AllocatedMemoryType** findAllocatedList(const void* owner) {
  _TBX_AllocatedHeaderType* h = find_header(owner);
  return h == nullptr ? nullptr : &h->head;
}

_TBX_AllocatedHeaderType* createAllocatedHeader(const void* owner) {
  auto* h = static_cast<_TBX_AllocatedHeaderType*>(std::malloc(sizeof(_TBX_AllocatedHeaderType)));
  if (h == nullptr) return nullptr;
  h->owner = owner;
  h->head = nullptr;
  h->next = nullptr;
  h->bytes = 0;
  return h;
}

_TBX_AllocatedMemoryType** insertAllocatedHeader(const void* owner) {
  _TBX_AllocatedHeaderType* h = createAllocatedHeader(owner);
  if (h == nullptr) return nullptr;
  // No search for an existing header is made here, so callers look first: find_header stops at the
  // first match, and a second header for one owner would hide the older one's blocks.
  h->next = g_headers;
  g_headers = h;
  return &h->head;
}

_TBX_AllocatedMemoryType** findOrInsertAllocatedList(const void* owner) {
  _TBX_AllocatedMemoryType** head = findAllocatedList(owner);
  return head != nullptr ? head : insertAllocatedHeader(owner);
}

u32 insertAllocatedMemory(_TBX_AllocatedMemoryType** head, void* block) {
  if (head == nullptr) return TBX_FAILURE;
  auto* node = static_cast<_TBX_AllocatedMemoryType*>(std::malloc(sizeof(_TBX_AllocatedMemoryType)));
  if (node == nullptr) return TBX_FAILURE;
  node->block = block;
  node->next = *head;
  *head = node;
  return TBX_SUCCESS;
}

void destoryAllocatedMemoryHeader(const void* owner) {
  // link addresses the pointer that leads to the header, so the first header is unlinked like any
  // other.
  for (_TBX_AllocatedHeaderType** link = &g_headers; *link != nullptr; link = &(*link)->next) {
    if ((*link)->owner == owner) {
      _TBX_AllocatedHeaderType* h = *link;
      *link = h->next;
      std::free(h);
      return;
    }
  }
}

void destroyAllocatedMemory(_TBX_AllocatedMemoryType* node) {
  if (node == nullptr) return;
  std::free(node->block);
  std::free(node);
}

void destoryAllocatedMemoryAll(_TBX_AllocatedMemoryType* node) {
  while (node != nullptr) {
    _TBX_AllocatedMemoryType* next = node->next;
    destroyAllocatedMemory(node);
    node = next;
  }
}

void* tbx_malloc(const void* owner, u64 size) {
  // The header is created first and stays on the list even if a later step fails.
  _TBX_AllocatedHeaderType* h = find_header(owner);
  // The insert returns the address of head, not of the header, so the new header is taken from the
  // front of the list.
  if (h == nullptr && insertAllocatedHeader(owner) != nullptr) h = g_headers;
  if (size > SIZE_MAX) return nullptr;
  void* block = std::malloc(size == 0 ? 1 : static_cast<size_t>(size));
  if (block == nullptr) return nullptr;
  // A missing header gives a null head, which insertAllocatedMemory refuses; the unrecorded block
  // is then freed, and h is never null below.
  if (insertAllocatedMemory(h == nullptr ? nullptr : &h->head, block) != TBX_SUCCESS) {
    std::free(block);
    return nullptr;
  }
  h->bytes += size;
  return block;
}

_TBX_ModelType* tbx_model_create(u32 version) {
  auto* m = static_cast<_TBX_ModelType*>(std::calloc(1, sizeof(_TBX_ModelType)));
  if (m == nullptr) return nullptr;
  m->global_header_model_version = version;
  return m;
}

void tbx_model_destroy(_TBX_ModelType* model) {
  if (model == nullptr) return;
  // Blocks are released whatever the version says now: a model whose version field was
  // changed after an edit would otherwise leave its blocks recorded forever.
  tbx_release_owner(&model->v5);
  std::free(model);
}

void tbx_release_owner(const void* owner) {
  if (_TBX_AllocatedMemoryType** head = findAllocatedList(owner)) {
    // Blocks go first, as the header holds the only way to their chain.
    destoryAllocatedMemoryAll(*head);
    *head = nullptr;
    destoryAllocatedMemoryHeader(owner);
  }
}

u32 tbx_allocation_list_owner_count(void) {
  u32 n = 0;
  for (_TBX_AllocatedHeaderType* h = g_headers; h != nullptr; h = h->next) ++n;
  return n;
}

u64 tbx_allocation_list_byte_count(const void* owner) {
  const _TBX_AllocatedHeaderType* h = find_header(owner);
  return h == nullptr ? 0 : h->bytes;
}

u32 tbx_allocation_list_block_count(const void* owner) {
  u32 n = 0;
  if (_TBX_AllocatedMemoryType** head = findAllocatedList(owner)) {
    for (_TBX_AllocatedMemoryType* p = *head; p != nullptr; p = p->next) ++n;
  }
  return n;
}

}  // extern "C"
