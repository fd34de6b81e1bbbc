// The engine utility: a list of engine instances by id over one loaded fixed-point build.
#include "neural/nri_util/nri_util.h"

#include <android/log.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Keeps engine instances in a linked list keyed by the caller's id and drives them through the
// loaded engine's function table. A new instance is appended, given its properties, then taken
// through nri_init, nri_preapply and a scratch size query. With private scratch it is applied at
// once; with shared scratch nri_apply waits until the caller sets NRI_UTIL_PROP_SCRATCH_MEM.
// Reading tensor info also registers the tensor's buffer, which is deregistered before new shared
// scratch is set or the instance is released. Nothing here takes a lock, so callers must serialise
// calls on one utility.
u32 read_u32(const void* record) {
  u32 v;
  std::memcpy(&v, record, sizeof v);
  return v;
}

// The first instance with this id that has an engine handle, else the first with this id.
NriUtilInstance* find(NriUtility* u, u32 id) {
  NriUtilInstance* any = nullptr;
  for (NriUtilInstance* i = u->head; i; i = i->next) {
    if (i->id != id) continue;
    if (i->handle) return i;
    if (!any) any = i;
  }
  return any;
}

// p points at the link leading to the current entry, so removing the head needs no special case.
// Only the entry itself is freed; its engine handle and private scratch must be dealt with first.
void unlink_and_free(NriUtility* u, NriUtilInstance* target) {
  for (NriUtilInstance** p = &u->head; *p; p = &(*p)->next) {
    if (*p != target) continue;
    *p = target->next;
    --u->count;
    std::free(target);
    return;
  }
}

// A shared area has to fit the largest request, not the sum: sizes 1024, 8192 and 4096 give 8192.
// An empty list gives 0.
u32 largest_scratch(const NriUtility* u) {
  u32 m = 0;
  for (const NriUtilInstance* i = u->head; i; i = i->next)
    if (i->scratch_size > m) m = i->scratch_size;
  return m;
}

// Areas are private only while scratch is not shared (and never the shared one).
bool owns_scratch(const NriUtility* u, const NriUtilInstance* i) {
  return !u->reuse_scratch && i->scratch && i->scratch != u->scratch;
}

// Wraps the buffer in a one-entry list on the stack; the flag decides whether the same property
// registers or deregisters it.
u32 register_one(NriUtility* u, void* handle, void* data, u32 size, u32 flag) {
  NriBufferEntry e{data, size, flag};
  NriBufferList list{1, 0, &e};
  return u->intf.nri_set_property(handle, NRI_PROP_REGISTER_BUFFER, &list);
}

// Gives the caller's area to each instance that has a handle, then applies that instance. The area
// stays the caller's: it is not freed here and must live as long as the engine may use it.
u32 set_shared_scratch(NriUtility* u, const NriUtilScratchMem* mem) {
  if (!u->reuse_scratch) {
    std::printf("NRI_UTIL_PROP_SCRATCH_MEM is not supported when reuse scratch is false");
    return 1;
  }
  // The size checks come first, so that a refused area changes nothing.
  const u32 required = largest_scratch(u);
  if (!u->head || required == 0) {
    std::printf("nri_util_get_scratch_mem(): failed to update scratch mem ");
    std::printf("Failed to get SCRATCH_MEM");
    return 1;
  }
  if (mem->size < required) {
    std::printf("Invalid scratch mem size is provided %ld, required %ld \n", static_cast<long>(mem->size),
                static_cast<long>(required));
    return 1;
  }
  // Deregistering asks the engine for the buffer addresses again, so it is done before the new
  // area is set. A buffer is registered again when its tensor info is next read through
  // nri_util_intf_get_property.
  if (u->register_buffers)
    for (NriUtilInstance* i = u->head; i; i = i->next) nri_util_intf_deregister_bufs(u, i->id);
  for (NriUtilInstance* i = u->head; i; i = i->next) {
    if (!i->handle) continue;
    // Each instance gets the same address but its own requested size: in an 8192-byte area, one
    // that asked for 1024 is told 1024. The instances overlap there, so none can rely on its
    // contents surviving another's run.
    NriScratchMem s{mem->data, i->scratch_size, 0};
    u32 r = u->intf.nri_set_property(i->handle, NRI_PROP_SCRATCH_MEM, &s);
    if (r != 0) {
      std::printf("Failed to allocate memory for instance id %lx, result %lx\n", static_cast<long>(i->id),
                  static_cast<long>(r));
      std::printf("Failed to set SCRATCH_MEM");
      return r;
    }
    r = u->intf.nri_apply(i->handle);
    if (r != 0) {
      std::printf("Failed to nri_apply for instance id %lx, result %lx\n", static_cast<long>(i->id),
                  static_cast<long>(r));
      std::printf("Failed to set SCRATCH_MEM");
      return r;
    }
    i->scratch = mem->data;
  }
  // Recorded only once each instance with a handle has accepted the area.
  u->scratch_size = mem->size;
  u->scratch = mem->data;
  return 0;
}

// Writes a single u32, the smallest size set_shared_scratch will accept, not a whole
// NriUtilScratchMem. With private scratch it reports 0 and succeeds. The id serves only the
// message.
u32 get_shared_scratch(NriUtility* u, u32 id, void* record) {
  if (!u->reuse_scratch) {
    std::printf("NRI_UTIL_PROP_SCRATCH_MEM is not supported when reuse scratch is false ");
    std::memset(record, 0, sizeof(u32));
    return 0;
  }
  const u32 required = largest_scratch(u);
  if (!u->head || required == 0) {
    std::printf("nri_util_get_scratch_mem(): failed to update scratch mem ");
    std::printf("Failed to get SCRATCH_MEM for nri_instance_id %lx \n", static_cast<long>(id));
    return 1;
  }
  std::memcpy(record, &required, sizeof required);
  return 0;
}

// Deregisters, deinitialises (an entry without a handle has no engine instance), frees a
// private area and unlinks the entry; the nri_deinit result.
u32 release_entry(NriUtility* u, NriUtilInstance* i) {
  u32 r = 0;
  if (i->handle) {
    // Has to precede nri_deinit, because it queries the engine through the handle.
    if (u->register_buffers && i->registered) nri_util_intf_deregister_bufs(u, i->id);
    r = u->intf.nri_deinit(i->handle);
  }
  // Freed after nri_deinit, since the engine was given this address. A failing nri_deinit does not
  // stop the clean-up.
  if (owns_scratch(u, i)) std::free(i->scratch);
  unlink_and_free(u, i);
  return r;
}

// The format must hold one conversion for a long, such as %lx, because the id is its only
// argument.
NriUtilInstance* instance_or_report(NriUtility* u, u32 id, const char* format) {
  NriUtilInstance* i = find(u, id);
  if (!i) std::printf(format, static_cast<long>(id));
  return i;
}

}  // namespace

extern "C" {

NriUtilityTable* nri_util_create(const NriPropertyList* properties) {
  NriUtilityTable* table = static_cast<NriUtilityTable*>(std::calloc(1, sizeof(NriUtilityTable)));
  NriUtility* u = static_cast<NriUtility*>(std::calloc(1, sizeof(NriUtility)));
  // Serves each stage of a partial creation: the utility starts zeroed, so while no engine is
  // loaded its library is null and nothing is unloaded.
  auto fail = [&]() -> NriUtilityTable* {
    if (u) release_nri_interfaces(&u->intf);
    std::free(u);
    std::free(table);
    return nullptr;
  };
  if (!table || !u) return fail();
  // Defaults are set before the property list is applied, so that the list can override them.
  u->reuse_scratch = 1;
  u->register_buffers = 1;
  if (get_nri_interfaces(&u->intf, 0) != 0) return fail();
  NriVersion v{};
  u32 r = u->intf.nri_get_property(nullptr, NRI_PROP_VERSION, &v);
  if (r != 0) {
    __android_log_print(ANDROID_LOG_ERROR, nullptr, "Failed to get nRI version nri_result %lx \n", static_cast<long>(r));
    return fail();
  }
  table->utility = u;
  table->init = nri_util_intf_init;
  table->deinit = nri_util_intf_deinit;
  table->execute = nri_util_intf_execute;
  table->get_property = nri_util_intf_get_property;
  table->set_property = nri_util_intf_set_property;
  // No instance exists yet, so only utility-wide settings can succeed here. An instance or engine
  // property returns NRI_UTIL_UNKNOWN_INSTANCE and makes the whole creation fail.
  for (u32 k = 0; properties && k < properties->count; ++k)
    if (nri_util_intf_set_property(u, 0, properties->entries[k].id, properties->entries[k].value) != 0) return fail();
  v = NriVersion{};
  r = u->intf.nri_get_property(nullptr, NRI_PROP_VERSION, &v);
  if (r != 0) {
    std::printf("Failed to get nRI version nri_result %lx", static_cast<long>(r));
    return fail();
  }
  std::printf("Creating nRI utility. NRI version major.minor =  %ld.%ld. is_fixed_point = %ld, is_32bit = %ld \n",
              static_cast<long>(v.major), static_cast<long>(v.minor), static_cast<long>(v.flags & 1u),
              static_cast<long>(v.flags & 2u));
  return table;
}

void nri_util_destroy(NriUtilityTable** table) {
  if (!table || !*table) return;
  NriUtility* u = (*table)->utility;
  if (u) {
    while (u->head) release_entry(u, u->head);
    // Unloading comes after the instances, because release_entry calls nri_deinit inside the
    // library.
    release_nri_interfaces(&u->intf);
    std::free(u);
  }
  std::free(*table);
  *table = nullptr;
}

// An existing instance with the same id is released first. Failures after that remove the new
// entry too, so a failed call leaves no instance under this id.
u32 nri_util_intf_init(NriUtility* u, u32 id, void* image, u32 size, const NriPropertyList* properties) {
  if (!u) return NRI_UTIL_NULL_ARGUMENT;
  if (find(u, id)) nri_util_intf_deinit(u, id);
  NriUtilInstance* inst = static_cast<NriUtilInstance*>(std::calloc(1, sizeof(NriUtilInstance)));
  if (!inst) {
    std::printf("Failed to allocate memory");
    return 1;
  }
  inst->id = id;
  // The entry is linked before the engine is called, because the property loop below reaches it by
  // id.
  NriUtilInstance** tail = &u->head;
  while (*tail) tail = &(*tail)->next;
  *tail = inst;
  ++u->count;

  // The handle is still null here. Instance settings are only stored, while utility-wide ones also
  // affect later instances; NRI_UTIL_PROP_INIT_FLAGS takes effect in the nri_init call below.
  for (u32 k = 0; properties && k < properties->count; ++k) {
    const u32 r = nri_util_intf_set_property(u, id, properties->entries[k].id, properties->entries[k].value);
    if (r != 0) {
      std::printf("Failed to set property %ld for instance %d \n", static_cast<long>(properties->entries[k].id),
                  static_cast<int>(id));
      nri_util_intf_deinit(u, id);
      return r;
    }
  }
  u32 r = u->intf.nri_init(&inst->handle, image, size, u->init_flags);
  if (r != 0) {
    // There is no engine instance to deinitialise, so the entry is unlinked directly.
    inst->handle = nullptr;
    unlink_and_free(u, inst);
    return r;
  }
  // An explicit instance value wins even when it is 0; otherwise the default byte is read as
  // signed. A default of 0xff becomes -1 and reaches the engine as 0xffffffff, while 0 sends
  // nothing.
  const i8 mla = inst->has_mla ? inst->mla : static_cast<i8>(u->default_mla);
  if (mla != 0) {
    u32 value = static_cast<u32>(static_cast<i32>(mla));
    r = u->intf.nri_set_property(inst->handle, NRI_PROP_MLA_USAGE, &value);
    if (r != 0) {
      std::printf("Failed to set MLA_USAGE for instance %d \n", static_cast<int>(id));
      nri_util_intf_deinit(u, id);
      return r;
    }
  }
  r = u->intf.nri_preapply(inst->handle);
  NriScratchMem s{};
  if (r == 0) r = u->intf.nri_get_property(inst->handle, NRI_PROP_SCRATCH_MEM, &s);
  if (r != 0) {
    nri_util_intf_deinit(u, id);
    return r;
  }
  inst->scratch_size = s.size;
  inst->scratch = nullptr;
  // nri_apply has not run at this point. The caller has to set NRI_UTIL_PROP_SCRATCH_MEM next, and
  // again after a later init, since setting it reaches only the instances already in the list.
  if (u->reuse_scratch) return 0;

  // malloc(0) may return null, which would look like a failed allocation, so at least one byte is
  // requested.
  inst->scratch = std::malloc(s.size == 0 ? 1 : s.size);
  if (!inst->scratch) {
    std::printf("Failed to allocate scratch for instance %d of size %ld \n", static_cast<int>(id),
                static_cast<long>(s.size));
    nri_util_intf_deinit(u, id);
    return 1;
  }
  NriScratchMem area{inst->scratch, s.size, 0};
  r = u->intf.nri_set_property(inst->handle, NRI_PROP_SCRATCH_MEM, &area);
  if (r != 0) {
    std::printf("Failed to allocate memory for instance id %lx, result %lx\n", static_cast<long>(id),
                static_cast<long>(r));
    // The entry already holds the private area, so this call frees it as well.
    nri_util_intf_deinit(u, id);
    return r;
  }
  r = u->intf.nri_apply(inst->handle);
  if (r != 0) {
    std::printf("Failed to nri_apply for instance id %lx, result %lx\n", static_cast<long>(id), static_cast<long>(r));
    nri_util_intf_deinit(u, id);
    return r;
  }
  return 0;
}

// The entry is gone even when nri_deinit fails, and its result is passed on. An entry without a
// handle gives 0.
u32 nri_util_intf_deinit(NriUtility* u, u32 id) {
  if (!u) return NRI_UTIL_NULL_ARGUMENT;
  NriUtilInstance* i = instance_or_report(u, id, "Failed to get an instance for nri_instance_id %lx \n");
  if (!i) return NRI_UTIL_UNKNOWN_INSTANCE;
  return release_entry(u, i);
}

// With shared scratch, the area must have been set since this instance's init, because that is
// when nri_apply runs.
u32 nri_util_intf_execute(NriUtility* u, u32 id, void* record, u32 n) {
  if (!u || !record) return NRI_UTIL_NULL_ARGUMENT;
  NriUtilInstance* i = instance_or_report(u, id, "Failed to get an instance for nri_instance_id %lx");
  if (!i) return NRI_UTIL_UNKNOWN_INSTANCE;
  return u->intf.nri_execute(i->handle, record, n);
}

u32 nri_util_intf_get_property(NriUtility* u, u32 id, u32 property, void* record) {
  if (!u || !record) return NRI_UTIL_NULL_ARGUMENT;
  switch (property) {
    case NRI_UTIL_PROP_SCRATCH_MEM:
      return get_shared_scratch(u, id, record);
    // These ignore the id and copy out four bytes whatever the width of the field.
    case NRI_UTIL_PROP_REUSE_SCRATCH:
    case NRI_UTIL_PROP_INIT_FLAGS:
    case NRI_UTIL_PROP_DEFAULT_MLA:
    case NRI_UTIL_PROP_REGISTER_BUFFERS: {
      const u32 v = property == NRI_UTIL_PROP_REUSE_SCRATCH ? u->reuse_scratch
                    : property == NRI_UTIL_PROP_INIT_FLAGS  ? u->init_flags
                    : property == NRI_UTIL_PROP_DEFAULT_MLA ? u->default_mla
                                                            : u->register_buffers;
      std::memcpy(record, &v, sizeof v);
      return 0;
    }
    case NRI_UTIL_PROP_INSTANCE_VALUE:
    case NRI_UTIL_PROP_INSTANCE_MLA: {
      NriUtilInstance* i = instance_or_report(u, id, "Failed to get an instance for nri_instance_id %lx");
      if (!i) return NRI_UTIL_UNKNOWN_INSTANCE;
      // The MLA byte is sign-extended, so -1 reads as 0xffffffff. A setting never made reads as 0.
      const u32 v = property == NRI_UTIL_PROP_INSTANCE_VALUE ? i->value : static_cast<u32>(static_cast<i32>(i->mla));
      std::memcpy(record, &v, sizeof v);
      return 0;
    }
    case NRI_PROP_TENSOR_INFO: {
      NriUtilInstance* i = instance_or_report(u, id, "Failed to get an instance for nri_instance_id %lx \n");
      if (!i) return NRI_UTIL_UNKNOWN_INSTANCE;
      const u32 r = u->intf.nri_get_property(i->handle, NRI_PROP_TENSOR_INFO, record);
      if (r != 0 || !u->register_buffers) return r;
      // Set before the attempt, so that a later deregistration walks the tensors even if this
      // registration fails.
      i->registered = 1;
      const NriTensorInfo* info = static_cast<const NriTensorInfo*>(record);
      const u32 g = register_one(u, i->handle, info->data, info->byte_size, NRI_BUFFER_REGISTER);
      // Result 5 counts as success, as in the other registration paths.
      return g == 5 ? 0 : g;
    }
    default: {
      NriUtilInstance* i = instance_or_report(u, id, "Failed to get an instance for nri_instance_id %lx");
      if (!i) return NRI_UTIL_UNKNOWN_INSTANCE;
      return u->intf.nri_get_property(i->handle, property, record);
    }
  }
}

u32 nri_util_intf_set_property(NriUtility* u, u32 id, u32 property, void* record) {
  if (!u || !record) return NRI_UTIL_NULL_ARGUMENT;
  switch (property) {
    case NRI_UTIL_PROP_REUSE_SCRATCH:
      // Only the low byte counts, so 0x100 stores 0, whereas NRI_UTIL_PROP_REGISTER_BUFFERS turns
      // the same value into 1.
      u->reuse_scratch = static_cast<u8>(read_u32(record) & 0xffu);
      return 0;
    case NRI_UTIL_PROP_INIT_FLAGS:
      u->init_flags = read_u32(record);
      return 0;
    case NRI_UTIL_PROP_SCRATCH_MEM:
      return set_shared_scratch(u, static_cast<const NriUtilScratchMem*>(record));
    case NRI_UTIL_PROP_DEFAULT_MLA:
      u->default_mla = static_cast<u8>(read_u32(record) & 0xffu);
      return 0;
    case NRI_UTIL_PROP_REGISTER_BUFFERS:
      u->register_buffers = read_u32(record) != 0 ? 1 : 0;
      return 0;
    case NRI_UTIL_PROP_INSTANCE_VALUE:
    case NRI_UTIL_PROP_INSTANCE_MLA: {
      NriUtilInstance* i = instance_or_report(u, id, "Failed to get an instance for nri_instance_id %lx\n");
      if (!i) return NRI_UTIL_UNKNOWN_INSTANCE;
      if (property == NRI_UTIL_PROP_INSTANCE_VALUE) {
        i->has_value = 1;
        i->value = read_u32(record);
      } else {
        // The flag lets an explicit 0 override a nonzero default. The value is only stored here
        // and sent by nri_util_intf_init, so it belongs in that call's property list.
        i->has_mla = 1;
        i->mla = static_cast<i8>(read_u32(record) & 0xffu);
      }
      return 0;
    }
    // A caller's own registration leaves the registered flag alone, so by itself it does not lead
    // to a later deregistration.
    case NRI_PROP_REGISTER_BUFFER: {
      NriUtilInstance* i = instance_or_report(u, id, "Failed to get an instance for nri_instance_id %lx");
      if (!i) return NRI_UTIL_UNKNOWN_INSTANCE;
      const u32 r = u->intf.nri_set_property(i->handle, property, record);
      return r == 5 ? 0 : r;
    }
    default: {
      NriUtilInstance* i = instance_or_report(u, id, "Failed to get an instance for nri_instance_id %lx\n");
      if (!i) return NRI_UTIL_UNKNOWN_INSTANCE;
      return u->intf.nri_set_property(i->handle, property, record);
    }
  }
}

// Walks the ports of each kind and deregisters every tensor's buffer. Failures are only printed,
// as there is no result.
void nri_util_intf_deregister_bufs(NriUtility* u, u32 id) {
  std::printf("nri_util_intf_deregister_bufs(): deregistering the buffers ");
  if (!u) return;
  NriUtilInstance* i = find(u, id);
  if (!i || !i->registered) return;
  if (!u->register_buffers) {
    std::printf("nri_util_intf_deregister_bufs(): failed to update scratch mem ");
    return;
  }
  for (u32 kind = NRI_KIND_INPUT; kind <= NRI_KIND_OUTPUT; ++kind) {
    NriPortNum ports{kind, 0};
    u32 r = u->intf.nri_get_property(i->handle, NRI_PROP_PORT_NUM, &ports);
    if (r != 0) {
      std::printf("Failed ret port num. result %lx", static_cast<long>(r));
      return;
    }
    for (u32 k = 0; k < ports.count; ++k) {
      NriTensorInfo info{};
      info.index = k;
      info.kind = kind;
      // Asks the engine directly, since nri_util_intf_get_property would register the buffer
      // again.
      r = u->intf.nri_get_property(i->handle, NRI_PROP_TENSOR_INFO, &info);
      if (r != 0) {
        std::printf("Failed get  NRI_PROP_TENSOR_INFO. result %lx", static_cast<long>(r));
        return;
      }
      r = register_one(u, i->handle, info.data, info.byte_size, NRI_BUFFER_DEREGISTER);
      if (r != 0 && r != 5) {
        std::printf("Failed to NRI_PROP_REGISTER_BUFFER. result %lx", static_cast<long>(r));
        return;
      }
    }
  }
  // Reached only when all tensors are done. An early return leaves the flag set, so a later call
  // starts again from the first port.
  i->registered = 0;
}

}  // extern "C"
