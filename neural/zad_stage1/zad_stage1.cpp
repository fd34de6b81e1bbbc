// The stage-1 instance: defaults, memory hand-over, the parameter ids and the tensor batches.
#include "neural/zad_stage1/zad_stage1.h"

#include <cstdio>
#include <cstring>

#include "neural/zad_stage1/zad_stage1_internal.h"
#include "neural/zad_stage1/zad_xs_module.h"

using namespace zad_stage1;

namespace {

// Copies bytes instead of dereferencing, so the record needs no alignment. The caller must have
// checked that 4 bytes exist at this offset.
u32 read_u32(const void* record, size_t at = 0) {
  u32 v;
  std::memcpy(&v, static_cast<const u8*>(record) + at, 4);
  return v;
}
void write_u32(void* record, size_t at, u32 v) { std::memcpy(static_cast<u8*>(record) + at, &v, 4); }

// Null until PARAM_ID_ZAD_STAGE1_NRI_UTIL has supplied a table, because init zeroes the instance.
// Handlers that need the utility test this first.
NriUtility* utility(const ZadStage1Instance* s) { return s->nri ? s->nri->utility : nullptr; }

bool any_initialised(const ZadStage1Instance* s) {
  for (int i = 0; i < static_cast<int>(ZAD_STAGE1_MAX_MODELS); ++i)
    if (initialised(s, i)) return true;
  return false;
}

// A checked id with a record of exactly `want` bytes: the slot, or -1 with *result set (0 for a
// loaded model that is not initialised).
int model_of(const ZadStage1Instance* s, const void* record, u32 size, u32 want, u32* result) {
  *result = kBad;
  // The size must be checked before the id is read from the record.
  if (!record || size != want) return -1;
  const int slot = checked_slot(s, read_u32(record));
  if (slot < 0) return -1;
  *result = kOk;
  return initialised(s, slot) ? slot : -1;
}

// Keeps a pointer into the caller's record, which therefore has to outlive its use by the
// instance. The entries follow the header in the same block.
u32 set_result_memory(ZadStage1Instance* s, void* record, u32 size) {
  if (!record || size < sizeof(ZadStage1ResultType)) return kBad;
  auto* r = static_cast<ZadStage1ResultType*>(record);
  const uintptr_t base = reinterpret_cast<uintptr_t>(record);
  // Rounds up to a multiple of 8, for example 20 to 24, so the entries are aligned whatever the
  // record's address.
  const uintptr_t entries = (base + sizeof(ZadStage1ResultType) + 7) & ~uintptr_t{7};
  // The padding can use up a small record, and the comparison stops the unsigned subtraction from
  // wrapping to a huge room.
  const u64 room = size > entries - base ? size - (entries - base) : 0;
  r->count = 0;
  r->reserved = 0;
  r->entries = reinterpret_cast<ZadStage1ResultEntry*>(entries);
  s->result_memory = r;
  s->result_capacity = static_cast<u32>(room / sizeof(ZadStage1ResultEntry));
  // With 3 models and room for 2 entries only 2 are filled. Entries past the model count are left
  // as the caller had them.
  const u32 fill = s->num_models < s->result_capacity ? s->num_models : s->result_capacity;
  for (u32 i = 0; i < fill; ++i)
    r->entries[i] = ZadStage1ResultEntry{ZAD_STAGE1_FREE_ID, ZAD_STAGE1_FREE_ID, ZAD_STAGE1_FREE_ID,
                                         ZAD_XS_SCORE_FLOOR, ZAD_STAGE1_FREE_ID, ZAD_STAGE1_FREE_ID,
                                         ZAD_STAGE1_FREE_ID, ZAD_STAGE1_FREE_ID};
  return kOk;
}

// The utility table has to be set before this call. The buffer stays the caller's and only its
// address is stored.
u32 set_scratch(ZadStage1Instance* s, void* record, u32 size) {
  if (!record || size != sizeof(ZadStage1MemParam)) return kBad;
  const auto* r = static_cast<const ZadStage1MemParam*>(record);
  if (r->size < ZAD_STAGE1_MIN_SCRATCH || !r->data || !utility(s)) return kBad;
  s->scratch_size = r->size;
  s->scratch = r->data;
  // The feature work area and the utility's scratch are the same bytes, so neither can expect its
  // contents to survive the other's use.
  s->feature_work = r->data;
  NriUtilScratchMem m{r->size, 0, r->data};
  // A failure here returns with the new scratch pointers already stored in the instance.
  if (s->nri->set_property(utility(s), 0, NRI_UTIL_PROP_SCRATCH_MEM, &m) != 0) return kFail;
  return rebuild_tensor_batches(s);
}

u32 get_scratch(ZadStage1Instance* s, void* record, u32 size, u32* written) {
  if (!record || size != sizeof(ZadStage1MemParam) || !utility(s)) return kBad;
  u32 need = 0;
  if (s->nri->get_property(utility(s), 0, NRI_UTIL_PROP_SCRATCH_MEM, &need) != 0) return kFail;
  // Reports at least the minimum that set_scratch insists on, so a buffer of the returned size
  // passes its size check. Only the first word of the record is written, although the full record
  // size is reported.
  write_u32(record, 0, need > ZAD_STAGE1_MIN_SCRATCH ? need : ZAD_STAGE1_MIN_SCRATCH);
  *written = size;
  return kOk;
}

// A query that also changes state: it stores the channel count that set_channel_memory depends on,
// so it has to come first. A count of 0 is refused.
u32 get_channel_memory(ZadStage1Instance* s, void* record, u32 size, u32* written) {
  if (!record || size != sizeof(ZadStage1DataMemQuery)) return kBad;
  auto* q = static_cast<ZadStage1DataMemQuery*>(record);
  if (q->sample_rate != 16000 || q->channels == 0 || q->channels > ZAD_STAGE1_MAX_CHANNELS) return kBad;
  // The models' runtime memory is laid out for the channel count they were initialised with.
  if (q->channels != s->num_channels && any_initialised(s)) return kBad;
  s->num_channels = q->channels;
  q->size = ZAD_STAGE1_CHANNEL_BYTES * q->channels;
  *written = size;
  return kOk;
}

// Carves the caller's block into an array of channel pointers followed by the channel records, and
// keeps using that block afterwards.
u32 set_channel_memory(ZadStage1Instance* s, void* record, u32 size) {
  if (!record || size != sizeof(ZadStage1MemParam)) return kBad;
  const auto* r = static_cast<const ZadStage1MemParam*>(record);
  if (r->size == 0 || !r->data || s->num_channels == 0 || r->size < ZAD_STAGE1_CHANNEL_BYTES * s->num_channels)
    return kBad;
  auto** channels = static_cast<Zad_feature**>(r->data);
  // The records start right behind the pointers: with 2 channels and 8-byte pointers, at byte 16.
  u8* records = static_cast<u8*>(r->data) + sizeof(Zad_feature*) * s->num_channels;
  for (u32 c = 0; c < s->num_channels; ++c) {
    channels[c] = reinterpret_cast<Zad_feature*>(records + sizeof(Zad_feature) * c);
    zad_feature_reinit(channels[c]);
  }
  // Stored only after every channel is initialised, so a rejected call leaves the previous channel
  // memory in place.
  s->channels = channels;
  s->channel_memory_size = r->size;
  return kOk;
}

// Takes no record, hence the size of 0. Utility, channel memory and scratch must all have been set
// before.
u32 reset_all(ZadStage1Instance* s, u32 size) {
  if (size != 0 || !utility(s) || !s->channels || !s->scratch) return kBad;
  for (u32 c = 0; c < s->num_channels; ++c) zad_feature_reinit(s->channels[c]);
  // Stops at the first model that fails. The channels and the models before it have been reset by
  // then.
  for (int i = 0; i < static_cast<int>(ZAD_STAGE1_MAX_MODELS); ++i)
    if (initialised(s, i) && reset_model(s, i) != kOk) return kFail;
  return kOk;
}

u32 set_gain(ZadStage1Instance* s, const void* record, u32 size) {
  if (!record || size < sizeof(ZadGainRecordHead)) return kBad;
  // The head is copied out first because the expected record size depends on its count.
  ZadGainRecordHead head;
  std::memcpy(&head, record, sizeof head);
  // The range is tested before the size is computed, so zad_gain_record_size gets only counts from
  // 0 to the channel maximum here.
  if (head.count < 0 || head.count > static_cast<i16>(ZAD_STAGE1_MAX_CHANNELS) ||
      size != zad_gain_record_size(head.count))
    return kBad;
  return zad_gain_update_init(&s->gain, record) == 0 ? kOk : kBad;
}

u32 get_gain(const ZadStage1Instance* s, void* record, u32 size, u32* written) {
  // The size follows the count now held, so a caller has to match the last gain setting, not a
  // fixed size.
  const u32 want = zad_gain_record_size(s->gain.count);
  if (!record || size != want) return kBad;
  zad_gain_write_record(&s->gain, record);
  *written = want;
  return kOk;
}

u32 set_hpf(ZadStage1Instance* s, const void* record, u32 size) {
  if (!record || size < sizeof(ZadHpfRecordHead)) return kBad;
  ZadHpfRecordHead head;
  std::memcpy(&head, record, sizeof head);
  // Same order as for the gain record: the stage count is bounded first, then used to work out the
  // exact size.
  if (head.num_stages < 0 || head.num_stages > static_cast<i16>(ZAD_HPF_MAX_STAGES) ||
      size != zad_hpf_record_size(head.num_stages))
    return kBad;
  return zad_hpf_update_init(&s->hpf, record) == 0 ? kOk : kBad;
}

u32 get_hpf(const ZadStage1Instance* s, void* record, u32 size, u32* written) {
  const u32 want = zad_hpf_record_size(s->hpf.num_stages);
  if (!record || size != want) {
    // A mismatch prints the given size and the wanted one to standard output, and a null record
    // takes this path too.
    std::printf("%d, %d\n", static_cast<int>(size), static_cast<int>(want));
    return kBad;
  }
  zad_hpf_write_record(&s->hpf, record);
  *written = want;
  return kOk;
}

u32 get_load(const ZadStage1Instance* s, void* record, u32 size, u32* written) {
  if (!record || size != 4) return kBad;
  // The base is charged per channel, and each initialised model adds its own rate per channel. Two
  // channels and one model with a rate of 100 give 3000 + 200 = 3200.
  u32 load = s->num_channels * 1500;
  for (int i = 0; i < static_cast<int>(ZAD_STAGE1_MAX_MODELS); ++i) {
    if (!initialised(s, i)) continue;
    const ZadModelSizedParserTable* t = zad_model_sized_twin(&s->data[i].parser);
    // Read through the sized accessor so the lookup stays inside the detector image. A model whose
    // table has no sized twin adds nothing.
    if (t) load += t->kpps(s->data[i].init.detector_image, s->data[i].init.detector_size) * s->num_channels;
  }
  write_u32(record, 0, load);
  *written = 4;
  return kOk;
}

// A module query of a checked model.
u32 module_get(ZadStage1Instance* s, void* record, u32 size, u32 want, u32 id, u32* written) {
  u32 result;
  const int slot = model_of(s, record, size, want, &result);
  // A negative slot is not always an error: for a loaded but uninitialised model the result is
  // success, with nothing written.
  if (slot < 0) return result;
  ZadStage1ModelSlot& m = s->slot[slot];
  // Both generations answer the same ids, so the model's generation only picks the entry point.
  return generation6(s, slot) ? zad6xs_get(nullptr, m.params, id, record, size, written)
                              : zad5xs_get(nullptr, m.params, id, record, size, written);
}

// With pass_record false the record serves only to find the model, and the module gets a null
// record of size 0. Suspend works this way.
u32 module_set_checked(ZadStage1Instance* s, void* record, u32 size, u32 want, u32 id, bool pass_record) {
  u32 result;
  const int slot = model_of(s, record, size, want, &result);
  if (slot < 0) return result;
  return module_set(s, slot, 0, id, pass_record ? record : nullptr, pass_record ? size : 0);
}

}  // namespace

extern "C" {

u32 zad_stage1_get_req(u32 id, u32* size, u32 record_size) {
  if (id != PARAM_ID_ZAD_STAGE1_STATIC_MEM || record_size != 12 || !size) return kBad;
  *size = ZAD_STAGE1_INSTANCE_SIZE;
  return kOk;
}

// Builds the instance inside the caller's memory and allocates nothing. The slots point into the
// same block, so it must not be copied or moved afterwards.
u32 zad_stage1_init(void** instance, void*, void*, void* memory, u32 size) {
  if (!instance || !memory || size < ZAD_STAGE1_INSTANCE_SIZE) return kBad;
  auto* s = static_cast<ZadStage1Instance*>(memory);
  // The later checks rely on this zeroing: no utility, no channels and no scratch count as set
  // until their parameters arrive.
  std::memset(s, 0, sizeof *s);
  zad_gain_default_init(&s->gain);
  zad_hpf_default_init(&s->hpf);
  s->slots = s->slot;
  for (u32 i = 0; i < ZAD_STAGE1_MAX_MODELS; ++i) {
    // Marks the slot as empty with the one id that zad_model_id_validation refuses to look up.
    s->data[i].load.model_id = ZAD_STAGE1_FREE_ID;
    s->data[i].init.model_id = ZAD_STAGE1_FREE_ID;
    s->slot[i].load = &s->data[i].load;
    s->slot[i].parser = &s->data[i].parser;
    s->slot[i].init = &s->data[i].init;
  }
  *instance = s;
  return kOk;
}

// Hands each id to its handler, which checks the record itself. Order matters: the utility table
// before the scratch, the channel query before the channel memory, and all of these before a full
// reset.
u32 zad_stage1_set(void* instance, u32 id, void* record, u32 size) {
  if (!instance) return kBad;
  auto* s = static_cast<ZadStage1Instance*>(instance);
  switch (id) {
    case PARAM_ID_ZAD_STAGE1_SCRATCH_PARAM: return set_scratch(s, record, size);
    case PARAM_ID_ZAD_STAGE1_SUSPEND_MODEL: return module_set_checked(s, record, size, 4, ZAD_XS_ID_SUSPEND, false);
    case PARAM_ID_ZAD_STAGE1_THRESHOLD:
      return module_set_checked(s, record, size, sizeof(ZadStage1ThresholdParamType), ZAD_XS_ID_THRESHOLD, true);
    case PARAM_ID_ZAD_STAGE1_RESET: return reset_all(s, size);
    case PARAM_ID_ZAD_STAGE1_CREATE_INSTANCES: {
      u32 result;
      const int slot = model_of(s, record, size, 4, &result);
      return slot < 0 ? result : create_instances(s, slot);
    }
    case PARAM_ID_ZAD_STAGE1_NRI_UTIL:
      if (!record || size != sizeof(NriUtilityTable)) return kBad;
      // The pointer is kept, not the table's contents, so the table must stay valid while the
      // instance is in use.
      s->nri = static_cast<NriUtilityTable*>(record);
      return kOk;
    case PARAM_ID_ZAD_STAGE1_MIN_DETECT_FRAMES:
      return module_set_checked(s, record, size, 8, ZAD_XS_ID_MIN_DETECT_FRAMES, true);
    case PARAM_ID_ZAD_STAGE1_RESULT_MEM: return set_result_memory(s, record, size);
    case PARAM_ID_ZAD_STAGE1_DATA_MEM: return set_channel_memory(s, record, size);
    case PARAM_ID_ZAD_STAGE1_LOAD_MODEL: return load_model(s, record, size);
    case PARAM_ID_ZAD_STAGE1_UNLOAD_MODEL: return unload_model(s, record);
    case PARAM_ID_ZAD_STAGE1_INIT_MODEL: return init_model(s, record, size);
    case PARAM_ID_ZAD_STAGE1_RESET_MODEL: {
      u32 result;
      const int slot = model_of(s, record, size, 4, &result);
      return slot < 0 ? result : reset_model(s, slot);
    }
    case PARAM_ID_ZAD_STAGE1_GAIN: return set_gain(s, record, size);
    case PARAM_ID_ZAD_STAGE1_HPF: return set_hpf(s, record, size);
    // Unknown ids succeed without any effect, so kOk does not prove that a parameter was applied.
    default: return kOk;
  }
}

u32 zad_stage1_get(void* instance, u32 id, void* record, u32 size, u32* written) {
  u32 ignored = 0;
  // Lets the handlers write through the pointer without testing it. It is cleared next, so
  // handlers that reject a request leave 0.
  if (!written) written = &ignored;
  *written = 0;
  if (!instance) return kBad;
  auto* s = static_cast<ZadStage1Instance*>(instance);
  switch (id) {
    case PARAM_ID_ZAD_STAGE1_VERSION: return module_get(s, record, size, 16, ZAD_XS_ID_VERSION, written);
    case PARAM_ID_ZAD_STAGE1_FEATURE_MACS: {
      if (!record || size != 8) return kBad;
      write_u32(record, 0, zad_feature_estimate_macs());
      write_u32(record, 4, 0);
      *written = 8;
      return kOk;
    }
    case PARAM_ID_ZAD_STAGE1_LOAD: return get_load(s, record, size, written);
    case PARAM_ID_ZAD_STAGE1_NUM_KEYWORDS: return module_get(s, record, size, 8, ZAD_XS_ID_NUM_KEYWORDS, written);
    case PARAM_ID_ZAD_STAGE1_SCRATCH_PARAM: return get_scratch(s, record, size, written);
    case PARAM_ID_ZAD_STAGE1_THRESHOLD:
      return module_get(s, record, size, sizeof(ZadStage1ThresholdParamType), ZAD_XS_ID_THRESHOLD, written);
    case PARAM_ID_ZAD_STAGE1_RESULT_MEM:
      if (!record || size != 12) return kBad;
      // Only the first of the three words is filled, and 4 is reported as written. The size
      // follows the number of models at the time of the call.
      write_u32(record, 0, static_cast<u32>(sizeof(ZadStage1ResultType) + sizeof(ZadStage1ResultEntry) * s->num_models));
      *written = 4;
      return kOk;
    case PARAM_ID_ZAD_STAGE1_MEM_INFO_MODEL: {
      const u32 r = mem_info_model(s, record, size);
      // This helper does not receive the written pointer, so the size is reported here, and only
      // on success.
      if (r == kOk) *written = size;
      return r;
    }
    case PARAM_ID_ZAD_STAGE1_DATA_MEM_REQ_MODEL: {
      const u32 r = data_mem_req_model(s, record, size);
      if (r == kOk) *written = size;
      return r;
    }
    case PARAM_ID_ZAD_STAGE1_DATA_MEM: return get_channel_memory(s, record, size, written);
    case PARAM_ID_ZAD_STAGE1_RESULT: {
      const u32 r = collect_results(s, record, size);
      if (r == kOk) *written = size;
      return r;
    }
    case PARAM_ID_ZAD_STAGE1_GAIN: return get_gain(s, record, size, written);
    case PARAM_ID_ZAD_STAGE1_HPF: return get_hpf(s, record, size, written);
    // An unknown id also returns kOk, but the written count stays 0, which is how a caller can
    // tell.
    default: return kOk;
  }
}

// Returns the id itself when a slot holds it, not the slot's index, and ZAD_STAGE1_FREE_ID
// otherwise. Slots without a load record are skipped.
u32 zad_model_id_validation(u32 id, const ZadStage1ModelSlot* slots) {
  if (!slots || id == ZAD_STAGE1_FREE_ID) return ZAD_STAGE1_FREE_ID;
  for (u32 i = 0; i < ZAD_STAGE1_MAX_MODELS; ++i)
    if (slots[i].load && slots[i].load->model_id == id) return id;
  return ZAD_STAGE1_FREE_ID;
}

}  // extern "C"
