// The inference engine pair on the network engine: one source, built as the fixed-point engine
// (NRI_FIXED_POINT 1: ports may be int32 or int8 buffers) and as the float engine (ports are the
// tensors themselves). An instance owns a copy of the network (instances of one caller image do
// not share the patched records), its planner scratch and its port buffers; the work area set
// through property 0 is used only inside one execute.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <memory>
#include <vector>

#include "neural/nri_util/nri_interfaces.h"
#include "nn/engine/nn_v2p1.h"
#include "nn/table/layer_table.h"
#include "nri/nri_engine_image.h"

#ifndef NRI_FIXED_POINT
#error "NRI_FIXED_POINT selects the build (1 fixed point, 0 float)"
#endif

// Runs a network image behind a small C interface of handles, properties and execute calls.
// Creation finds a port table in the caller's image, copies the network that follows it, loads and
// initialises the copy, and ties each port to a tensor. A caller then goes through preapply, sets
// a work area through a property, and calls apply before it can execute. Execute copies inputs in,
// converts integer ports to floats, runs the pass, and converts and copies outputs back. Entry
// points run inside a wrapper that can inject test faults; handles, faults and probe counters are
// shared by the whole process.
#define NRI_ENTRY extern "C" __attribute__((visibility("default")))

namespace {

// In the float build port_ok refuses integer ports, so the conversion routines below are never
// reached there.
constexpr bool kFixed = NRI_FIXED_POINT != 0;
constexpr u32 kMajor = 1;
constexpr u32 kMinor = 0;
constexpr u32 kVersionFlags = (kFixed ? NRI_VERSION_FLAG_FIXED_POINT : 0u) | NRI_VERSION_FLAG_32BIT;
// Upper bound (16 MiB) on the scratch size an image may ask the host to allocate.
constexpr i64 kMaxHostScratch = 16 << 20;
constexpr u8 kWorkPattern = 0xA5;

// Ties one table entry to its tensor. The tensor belongs to the network copy; the buffer, null for
// tensor ports, belongs to the instance.
struct Port {
  Tensor_V2P1* tensor = nullptr;
  u32 kind = NRI_PORT_TENSOR;
  i32 q = 0;
  void* buffer = nullptr;  // int32 or int8 ports
  // Exact size an execute entry for this port must give.
  u32 bytes = 0;
  u32 elem = 0;
};

// Everything behind one handle. Its destructor releases the image copy, the planner scratch and
// the port buffers, so a half-built instance can simply be deleted.
struct Instance {
  u8* image = nullptr;  // the network copy
  u32 image_bytes = 0;
  Network_V2P1* net = nullptr;
  u8* scratch = nullptr;  // host scratch of the planner, when the image asks for it
  u32 scratch_bytes = 0;
  std::vector<Port> ports;  // inputs, then outputs
  u32 inputs = 0, outputs = 0;
  // Once set, prepared stays set; applied is cleared whenever a new work area is given.
  bool prepared = false, applied = false;
  // The caller's memory: it must outlive the executes that use it and is never freed here.
  void* work = nullptr;
  u32 work_size = 0;
  u32 mla = 0;
  std::vector<std::pair<void*, u32>> registered;
  u32 port_buffer_bytes = 0;

  ~Instance() {
    for (Port& p : ports) std::free(p.buffer);
    std::free(scratch);
    std::free(image);
  }
  // Null for an unknown kind or an index past the end. Outputs sit after inputs: with 2 inputs,
  // output 0 is ports[2].
  Port* port(u32 kind, u32 index) {
    if (kind == NRI_KIND_INPUT && index < inputs) return &ports[index];
    if (kind == NRI_KIND_OUTPUT && index < outputs) return &ports[inputs + index];
    return nullptr;
  }
  // A kind other than input counts as output, so callers must check the kind themselves.
  u32 count(u32 kind) const { return kind == NRI_KIND_INPUT ? inputs : outputs; }
};

// Live handles: slot index + 1 in the low word, the slot's generation in the high word, so a
// freed handle never names a later instance.
struct Slot {
  Instance* instance = nullptr;
  u32 generation = 1;
};
// Slots are emptied and reused but never removed, which keeps the indices inside live handles
// valid.
std::vector<Slot>& slots() {
  static std::vector<Slot> s;
  return s;
}
u32 g_live = 0;

// One injected failure: what to match, how many matching calls it has seen, and whether it can
// still fire.
struct Fault {
  NriTestFault f{};
  u32 seen = 0;
  bool armed = false;
};
Fault g_faults[NRI_TEST_MAX_FAULTS];
NriTestProbe g_probe{};

// Handle 0x0000000300000002 means slot 1, generation 3. A null handle has index 0 and is refused,
// as is one whose generation has moved on.
Instance* lookup(void* handle) {
  const u64 h = reinterpret_cast<uintptr_t>(handle);
  const u64 index = (h & 0xffffffffu);
  const u32 generation = static_cast<u32>(h >> 32);
  if (index == 0 || index > slots().size()) return nullptr;
  const Slot& s = slots()[index - 1];
  return s.instance && s.generation == generation ? s.instance : nullptr;
}

void* add_handle(Instance* instance) {
  std::vector<Slot>& all = slots();
  size_t i = 0;
  while (i < all.size() && all[i].instance) ++i;
  // The only step that can throw, and it comes before the instance is stored or counted.
  if (i == all.size()) all.push_back(Slot{});
  all[i].instance = instance;
  ++g_live;
  // The slot index is stored plus one, so a valid handle never has a zero low word.
  return reinterpret_cast<void*>(static_cast<uintptr_t>((static_cast<u64>(all[i].generation) << 32) | (i + 1)));
}

// The handle must have passed lookup first: the slot is indexed here without a range check.
void drop_handle(void* handle) {
  Slot& s = slots()[(reinterpret_cast<uintptr_t>(handle) & 0xffffffffu) - 1];
  s.instance = nullptr;
  // Makes old copies of the handle fail in lookup even after the slot is filled again.
  ++s.generation;
  --g_live;
}

// An armed fault for this call, if any.
const Fault* take_fault(u32 entry, u32 property) {
  for (Fault& f : g_faults) {
    if (!f.armed || f.f.entry != entry) continue;
    if ((entry == NRI_TEST_GET || entry == NRI_TEST_SET) && f.f.property != NRI_TEST_ANY_PROPERTY &&
        f.f.property != property)
      continue;
    // A fault with nth 3 lets two matching calls pass, fires on the third and disarms; with nth 0
    // it fires on every match and stays armed. The first slot to fire ends the search, so later
    // slots do not count that call.
    ++f.seen;
    if (f.f.nth == 0) return &f;
    if (f.seen == f.f.nth) {
      f.armed = false;
      return &f;
    }
  }
  return nullptr;
}

// Wraps an entry point's body. A fault without perform skips the body and answers its own result.
// With perform the body runs, and the fault's result replaces only a success: for a result of 2, a
// body answering 0 gives 2, while one answering 1 still gives 1.
template <class Body>
u32 guarded(u32 entry, u32 property, Body body) {
  const Fault* f = take_fault(entry, property);
  if (f && !f->f.perform) return f->f.result;
  const u32 result = f ? f->f.result : 0;
  u32 r = 1;
  try {
    r = body();
  } catch (const std::bad_alloc&) {  // no exception leaves an entry point
    r = 1;
  }
  return f && r == 0 ? result : r;
}

// Copies the value out bytewise, since the image bytes need not be aligned for T.
template <class T>
T read_at(const u8* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// For 100 elements an int32 port takes 400 bytes and an int8 port 100; a tensor port takes the
// tensor's own extent. The casts rely on the limits port_ok has already checked.
u32 port_bytes(const Tensor_V2P1* t, u32 kind) {
  if (kind == NRI_PORT_I32) return static_cast<u32>(t->num_elems) * 4u;
  if (kind == NRI_PORT_I8) return static_cast<u32>(t->num_elems);
  return static_cast<u32>(nn_tensor_extent(t));
}

bool port_ok(const Tensor_V2P1* t, const NriPortEntry& e) {
  if (!t || e.q < -NRI_PORT_Q_MAX || e.q > NRI_PORT_Q_MAX) return false;
  const i64 extent = nn_tensor_extent(t);
  // Port sizes are kept in 32 bits, so a larger extent cannot be represented.
  if (extent < 0 || extent > static_cast<i64>(UINT32_MAX)) return false;
  // A tensor sharing another's memory gets it only in a pass: its entries are refused until then.
  if (e.kind == NRI_PORT_TENSOR) return true;
  if (!nn_tensor_data(t)) return false;
  // The element cap further down, 2^28, keeps four bytes per element at 2^30 at most, well within
  // 32 bits.
  if (!kFixed || (e.kind != NRI_PORT_I32 && e.kind != NRI_PORT_I8)) return false;
  // Converted ports read num_elems contiguous floats.
  return !nn_is_binary(t) && t->data_type == DATATYPE_FLOAT32 && t->elem_size == 4 && t->num_elems >= 0 &&
         t->num_elems <= (1 << 28) && nn_tensor_holds(t, static_cast<i64>(t->num_elems) * 4);
}

// Finds the port table and the network behind it; false when none is complete.
bool find_image(const u8* bytes, u32 size, const u8** table, const u8** network, u32* network_bytes) {
  const u64 limit = size < NRI_PORT_SCAN_LIMIT ? size : NRI_PORT_SCAN_LIMIT;
  // A table is looked for only at multiples of 8 from the start of the image. A candidate that
  // fails a check is skipped and the scan goes on, so a chance match of the magic does not end it.
  for (u64 off = 0; off + sizeof(NriPortTable) <= limit; off += 8) {
    const NriPortTable t = read_at<NriPortTable>(bytes + off);
    if (t.magic != NRI_PORT_MAGIC) continue;
    // Added in 64 bits so that two large counts cannot wrap.
    const u64 ports = static_cast<u64>(t.input_count) + t.output_count;
    if (t.input_count > NRI_PORT_MAX || t.output_count > NRI_PORT_MAX) continue;
    if (t.table_size != sizeof(NriPortTable) + ports * sizeof(NriPortEntry)) continue;
    const u64 net_off = off + t.table_size;
    // Once this holds, size - net_off below cannot go under zero, and the header fields can be
    // read. The total is compared with the header size before its cast, which rules out negative
    // values.
    if (net_off + sizeof(Network_V2P1) > size) continue;
    const u32 start = read_at<u32>(bytes + net_off + offsetof(Network_V2P1, startcode));
    const i32 total = read_at<i32>(bytes + net_off + offsetof(Network_V2P1, total_size));
    if (start != NETWORK_START_CODE || total < static_cast<i32>(sizeof(Network_V2P1)) ||
        static_cast<u64>(total) > size - net_off)
      continue;
    *table = bytes + off;
    *network = bytes + net_off;
    *network_bytes = static_cast<u32>(total);
    return true;
  }
  return false;
}

void* aligned_block(u64 bytes) {
  // aligned_alloc wants a size that is a multiple of the alignment: 1 becomes 128, 129 becomes
  // 256, and 0 is raised to 128 so a block is still returned.
  const u64 rounded = (bytes + 127) / 128 * 128;
  return std::aligned_alloc(128, rounded == 0 ? 128 : rounded);
}

// Builds a complete instance or answers null with everything released. The caller's image is only
// read; loading and initialising work on the copy.
Instance* create(const u8* bytes, u32 size) {
  const u8* table = nullptr;
  const u8* network = nullptr;
  u32 network_bytes = 0;
  if (!find_image(bytes, size, &table, &network, &network_bytes)) return nullptr;
  const NriPortTable header = read_at<NriPortTable>(table);

  Instance* in = new (std::nothrow) Instance;
  if (!in) return nullptr;
  auto fail = [in]() -> Instance* {
    delete in;
    return nullptr;
  };
  in->image = static_cast<u8*>(aligned_block(network_bytes));
  if (!in->image) return fail();
  std::memcpy(in->image, network, network_bytes);
  in->image_bytes = network_bytes;
  u8* cursor = in->image;
  in->net = network_load_by_loaders_v2p1(&cursor, static_cast<i32>(network_bytes), layer_loaders_v2p1,
                                         LAYER_TYPE_COUNT_V2P1);
  // The first init precedes the scratch step, which reads scratch_size; init then runs again
  // below, after the buffer has been set.
  if (!in->net || network_init_v2p1(in->net) != 0) return fail();
  if (in->net->flags & NETWORK_FLAG_HOST_SCRATCH) {
    const i64 need = in->net->scratch_size;
    if (need < 0 || need > kMaxHostScratch) return fail();
    in->scratch = static_cast<u8*>(aligned_block(static_cast<u64>(need)));
    if (!in->scratch || network_set_scratch_buffer_v2p1(in->net, in->scratch, static_cast<i32>(need)) != 0)
      return fail();
    in->scratch_bytes = static_cast<u32>(need);
  }
  if (network_init_v2p1(in->net) != 0) return fail();

  const TensorInfoP_V2P1* lists[2] = {in->net->inputs, in->net->outputs};
  const u32 counts[2] = {header.input_count, header.output_count};
  // The port table and the network must agree on the number of inputs and outputs, or the entries
  // would be matched to the wrong tensors.
  for (int l = 0; l < 2; ++l)
    if (!lists[l] || lists[l]->count != static_cast<i32>(counts[l])) return fail();
  in->inputs = header.input_count;
  in->outputs = header.output_count;
  try {
    in->ports.resize(static_cast<size_t>(in->inputs) + in->outputs);
  } catch (const std::bad_alloc&) {
    return fail();
  }
  for (u32 i = 0; i < in->ports.size(); ++i) {
    // Entries follow the table header directly, inputs first, in the same order as the ports.
    const NriPortEntry e = read_at<NriPortEntry>(table + sizeof(NriPortTable) + i * sizeof(NriPortEntry));
    const TensorInfoP_V2P1* list = i < in->inputs ? lists[0] : lists[1];
    const TensorInfo_V2P1* info = list->plist[i < in->inputs ? i : i - in->inputs];
    Tensor_V2P1* t = info ? info->tensor : nullptr;
    if (!port_ok(t, e)) return fail();
    Port& p = in->ports[i];
    p.tensor = t;
    p.kind = e.kind;
    p.q = e.q;
    p.bytes = port_bytes(t, e.kind);
    p.elem = e.kind == NRI_PORT_I32 ? 4 : e.kind == NRI_PORT_I8 ? 1 : static_cast<u32>(t->elem_size);
    if (e.kind != NRI_PORT_TENSOR) {
      // Zero-filled, so an input the caller has never supplied reads as zeros. At least one byte
      // is requested, so null can only mean that the allocation failed.
      p.buffer = std::calloc(p.bytes == 0 ? 1 : p.bytes, 1);
      if (!p.buffer) return fail();
      in->port_buffer_bytes += p.bytes;
    }
  }
  // Three ports give 1024 + 192 = 1216 bytes.
  in->work_size = 1024 + 64 * static_cast<u32>(in->ports.size());
  return in;
}

// Asks the tensor each time instead of keeping a pointer, because a tensor that shares memory may
// have none before a pass.
void* port_data(const Port& p) { return p.kind == NRI_PORT_TENSOR ? nn_tensor_data(p.tensor) : p.buffer; }

// Divides by 2^q: with q = 8, a stored 384 becomes 1.5. A double holds each int32 exactly, so
// rounding happens only in the final cast to float.
void to_tensor(const Port& p) {
  float* dst = static_cast<float*>(p.tensor->data);
  const i32 n = p.tensor->num_elems;
  if (p.kind == NRI_PORT_I32) {
    const i32* src = static_cast<const i32*>(p.buffer);
    for (i32 i = 0; i < n; ++i) dst[i] = static_cast<float>(std::ldexp(static_cast<double>(src[i]), -p.q));
  } else {
    const i8* src = static_cast<const i8*>(p.buffer);
    for (i32 i = 0; i < n; ++i) dst[i] = static_cast<float>(std::ldexp(static_cast<double>(src[i]), -p.q));
  }
}

double saturate(float v, i32 q, double lo, double hi) {
  const double s = std::round(std::ldexp(static_cast<double>(v), q));
  if (std::isnan(s)) return 0.0;
  return s < lo ? lo : s > hi ? hi : s;
}

void from_tensor(const Port& p) {
  const float* src = static_cast<const float*>(p.tensor->data);
  const i32 n = p.tensor->num_elems;
  if (p.kind == NRI_PORT_I32) {
    i32* dst = static_cast<i32*>(p.buffer);
    for (i32 i = 0; i < n; ++i) dst[i] = static_cast<i32>(saturate(src[i], p.q, INT32_MIN, INT32_MAX));
  } else {
    i8* dst = static_cast<i8*>(p.buffer);
    for (i32 i = 0; i < n; ++i) dst[i] = static_cast<i8>(saturate(src[i], p.q, -128, 127));
  }
}

// A caller may name fewer ports than exist, and a null list is fine when the count is 0. Each
// entry needs a known index, a data pointer, the port's exact size and a port that has memory at
// the moment.
bool entries_ok(const Instance* in, const NriExecEntry* entries, u32 count, u32 kind) {
  if (count > in->count(kind) || (count > 0 && !entries)) return false;
  for (u32 i = 0; i < count; ++i) {
    const NriExecEntry& e = entries[i];
    const Port* p = const_cast<Instance*>(in)->port(kind, e.index);
    if (!p || !e.data || e.size != p->bytes || !port_data(*p)) return false;
  }
  return true;
}

// Takes a single record per call. Both lists are checked before any memory is written, so a
// refused call leaves the ports as they were.
u32 execute(Instance* in, const NriExecRecord* rec, u32 n) {
  if (!rec || n != 1 || !in->applied) return 1;
  if (!entries_ok(in, rec->inputs, rec->input_count, NRI_KIND_INPUT) ||
      !entries_ok(in, rec->outputs, rec->output_count, NRI_KIND_OUTPUT))
    return 1;
  // Contents from an earlier execute do not survive; the fill stays in bounds because the work
  // area was accepted only at work_size or more.
  std::memset(in->work, kWorkPattern, in->work_size);
  for (u32 i = 0; i < rec->input_count; ++i) {
    const NriExecEntry& e = rec->inputs[i];
    const Port& p = in->ports[e.index];
    void* dst = port_data(p);
    // A caller may hand back the port's own address, taken from the tensor info, and then no copy
    // is made; memmove also allows partial overlap.
    if (dst != e.data) std::memmove(dst, e.data, p.bytes);
  }
  // Converts all integer inputs, not just those in the record: an input left out is run again with
  // the values last put in its buffer.
  for (u32 i = 0; i < in->inputs; ++i)
    if (in->ports[i].kind != NRI_PORT_TENSOR) to_tensor(in->ports[i]);
  // Preset to a failing value, so a pass that never sets the status is not taken for a success.
  in->net->status = -1;
  network_forward_from_v2p1(in->net, 0);
  const i32 status = in->net->status;
  // Status 2 reaches the caller as it is, other non-zero values become 1. Either way the caller's
  // output buffers are not written.
  if (status == 2) return 2;
  if (status != 0) return 1;
  // Must precede the copy below, which reads integer outputs from the port buffers.
  for (u32 i = in->inputs; i < in->ports.size(); ++i)
    if (in->ports[i].kind != NRI_PORT_TENSOR) from_tensor(in->ports[i]);
  for (u32 i = 0; i < rec->output_count; ++i) {
    const NriExecEntry& e = rec->outputs[i];
    const Port& p = in->ports[in->inputs + e.index];
    const void* src = port_data(p);
    if (src != e.data) std::memmove(e.data, src, p.bytes);
  }
  return 0;
}

u32 get_property(Instance* in, u32 id, void* record) {
  switch (id) {
    case NRI_PROP_SCRATCH_MEM: {
      // The work area's size is answered only after preapply.
      if (!in->prepared) return 1;
      NriScratchMem* r = static_cast<NriScratchMem*>(record);
      r->size = in->work_size;
      return 0;
    }
    case NRI_PROP_TENSOR_INFO: {
      NriTensorInfo* r = static_cast<NriTensorInfo*>(record);
      const Port* p = in->port(r->kind, r->index);
      if (!p) return 1;
      // Null until apply; afterwards it is the port's own memory, which the caller may fill or
      // read directly.
      r->data = in->applied ? port_data(*p) : nullptr;
      r->descriptor = NRI_DESCRIPTOR(p->kind, p->q, p->elem);
      // Holds the rank, then the dimensions, as 4-byte values: a two-dimensional tensor fills 12
      // bytes and the rest stays zero.
      std::memset(r->engine, 0, sizeof r->engine);
      const u32 ndim = static_cast<u32>(p->tensor->ndim);
      std::memcpy(r->engine, &ndim, 4);
      for (i32 d = 0; d < MAX_NDIM && d < p->tensor->ndim; ++d) std::memcpy(r->engine + 4 + 4 * d, &p->tensor->dims[d], 4);
      r->byte_size = p->bytes;
      return 0;
    }
    case NRI_PROP_PORT_NUM: {
      NriPortNum* r = static_cast<NriPortNum*>(record);
      // Needed because count treats an unknown kind as output.
      if (r->kind != NRI_KIND_INPUT && r->kind != NRI_KIND_OUTPUT) return 1;
      r->count = in->count(r->kind);
      return 0;
    }
    case NRI_PROP_TENSOR_SIZE: {
      NriTensorSize* r = static_cast<NriTensorSize*>(record);
      const Port* p = in->port(r->kind, r->index);
      if (!p) return 1;
      r->byte_size = p->bytes;
      return 0;
    }
    case NRI_PROP_MEM_DETAILS: {
      NriMemDetails* r = static_cast<NriMemDetails*>(record);
      const u32 persistent = static_cast<u32>(sizeof(Instance)) + in->port_buffer_bytes;
      r->model_buf_size = in->image_bytes;
      r->scratch_total = in->scratch_bytes + in->work_size;
      r->persistent_total = persistent;
      r->current_lpi = 0;
      r->peak_lpi = 0;
      // Leaves out the work area, which the caller provides and which appears only in
      // scratch_total. These parts are fixed at creation, so the peak equals the current value.
      r->current_non_lpi = in->image_bytes + in->scratch_bytes + persistent;
      r->peak_non_lpi = r->current_non_lpi;
      return 0;
    }
    default:
      return 1;
  }
}

u32 register_buffers(Instance* in, const NriBufferList* list) {
  if (list->count > 0 && !list->entries) return 1;
  // The whole list is checked before the set is changed, so a bad entry means none of the list is
  // applied.
  for (u32 i = 0; i < list->count; ++i) {
    const NriBufferEntry& e = list->entries[i];
    if (e.flag > NRI_BUFFER_DEREGISTER || (e.flag == NRI_BUFFER_REGISTER && (!e.data || e.size == 0))) return 1;
  }
  // A set of buffers: registering one twice keeps one, deregistering an unknown one does nothing.
  for (u32 i = 0; i < list->count; ++i) {
    const NriBufferEntry& e = list->entries[i];
    // Address and size must both match: the same address with another size is a separate
    // registration.
    size_t k = 0;
    while (k < in->registered.size() && (in->registered[k].first != e.data || in->registered[k].second != e.size)) ++k;
    const bool known = k < in->registered.size();
    if (e.flag == NRI_BUFFER_REGISTER && !known) in->registered.emplace_back(e.data, e.size);
    if (e.flag == NRI_BUFFER_DEREGISTER && known)
      in->registered.erase(in->registered.begin() + static_cast<std::ptrdiff_t>(k));
  }
  return 0;
}

u32 set_property(Instance* in, u32 id, void* record) {
  switch (id) {
    case NRI_PROP_SCRATCH_MEM: {
      const NriScratchMem* r = static_cast<const NriScratchMem*>(record);
      if (!r->data || r->size < in->work_size) return 1;
      in->work = r->data;
      in->applied = false;  // bound again by nri_apply
      return 0;
    }
    case NRI_PROP_MLA_USAGE:
      in->mla = read_at<u32>(static_cast<const u8*>(record));
      return 0;
    case NRI_PROP_RESET:
      // Init runs again on the loaded network; the work area and the applied state are kept.
      return network_init_v2p1(in->net) == 0 ? 0 : 1;
    case NRI_PROP_REGISTER_BUFFER:
      return register_buffers(in, static_cast<const NriBufferList*>(record));
    default:
      return 1;
  }
}

// The record must begin with the test key. Clearing drops all faults and zeroes the probe
// counters, but the count of live instances is kept apart and survives.
u32 test_set(u32 id, void* record) {
  if (!record || read_at<u32>(static_cast<const u8*>(record)) != NRI_TEST_KEY) return 1;
  if (id == NRI_TEST_PROP_CLEAR) {
    for (Fault& f : g_faults) f = Fault{};
    g_probe = NriTestProbe{};
    return 0;
  }
  const NriTestFault* f = static_cast<const NriTestFault*>(record);
  if (f->entry < NRI_TEST_INIT || f->entry > NRI_TEST_SET) return 1;
  // Takes the first unarmed slot, which may be one whose fault has already fired; with all slots
  // armed the request is refused.
  for (Fault& slot : g_faults) {
    if (slot.armed) continue;
    slot.f = *f;
    slot.seen = 0;
    slot.armed = true;
    return 0;
  }
  return 1;
}

// Answers a copy of the counters. With a handle it reports that instance's buffers and sizes; with
// null it sums registered buffers over all live instances.
u32 test_probe(void* handle, void* record) {
  if (!record || read_at<u32>(static_cast<const u8*>(record)) != NRI_TEST_KEY) return 1;
  NriTestProbe p = g_probe;
  p.key = NRI_TEST_KEY;
  p.live_instances = g_live;
  p.registered_buffers = 0;
  if (handle) {
    Instance* in = lookup(handle);
    if (!in) return 1;
    p.registered_buffers = static_cast<u32>(in->registered.size());
    p.instance_scratch = static_cast<u32>(in->net->scratch_size);
    p.work_size = in->work_size;
  } else {
    for (const Slot& s : slots())
      if (s.instance) p.registered_buffers += static_cast<u32>(s.instance->registered.size());
  }
  std::memcpy(record, &p, sizeof p);
  return 0;
}

bool is_test_property(u32 id) { return id >= NRI_TEST_PROP_FAULT && id <= NRI_TEST_PROP_PROBE; }

}  // namespace

NRI_ENTRY u32 nri_init(void** handle, void* image, u32 size, u32 flags) {
  (void)flags;  // no flag changes anything here
  return guarded(NRI_TEST_INIT, 0, [&]() -> u32 {
    if (!handle) return 1;
    *handle = nullptr;
    if (!image) return 1;
    // The unique_ptr owns the instance until a slot has taken it.
    std::unique_ptr<Instance> in(create(static_cast<const u8*>(image), size));
    if (!in) return 1;
    *handle = add_handle(in.get());  // may throw before taking it: then the instance goes
    in.release();
    ++g_probe.inits;
    return 0;
  });
}

NRI_ENTRY u32 nri_deinit(void* handle) {
  return guarded(NRI_TEST_DEINIT, 0, [&]() -> u32 {
    Instance* in = lookup(handle);
    if (!in) return 1;
    // The slot is emptied before the delete, so the table never points at a freed instance; a
    // second call with the same handle finds nothing and answers 1.
    drop_handle(handle);
    delete in;
    ++g_probe.deinits;
    return 0;
  });
}

NRI_ENTRY u32 nri_preapply(void* handle) {
  return guarded(NRI_TEST_PREAPPLY, 0, [&]() -> u32 {
    Instance* in = lookup(handle);
    if (!in) return 1;
    in->prepared = true;
    return 0;
  });
}

#ifndef NRI_WITHOUT_APPLY
NRI_ENTRY u32 nri_apply(void* handle) {
  return guarded(NRI_TEST_APPLY, 0, [&]() -> u32 {
    Instance* in = lookup(handle);
    // Needs preapply and a work area first. Setting another work area clears applied, so apply
    // must then be called again before execute.
    if (!in || !in->prepared || !in->work) return 1;
    in->applied = true;
    ++g_probe.applies;
    return 0;
  });
}
#endif

NRI_ENTRY u32 nri_execute(void* handle, void* record, u32 n) {
  return guarded(NRI_TEST_EXECUTE, 0, [&]() -> u32 {
    Instance* in = lookup(handle);
    if (!in) return 1;
    ++g_probe.executes;
    const u32 r = execute(in, static_cast<const NriExecRecord*>(record), n);
    const NriExecRecord* rec = static_cast<const NriExecRecord*>(record);
    // Recorded for failed calls as well, so a test can see what was passed; a null record gives
    // counts of 0.
    g_probe.last_result = r;
    g_probe.last_record = record;
    g_probe.last_input_count = rec ? rec->input_count : 0;
    g_probe.last_output_count = rec ? rec->output_count : 0;
    g_probe.last_work_area = in->work;
    return r;
  });
}

NRI_ENTRY u32 nri_get_property(void* handle, u32 property, void* record) {
  // Test properties bypass the wrapper, so an armed fault cannot block the probe. The probe can
  // only be read, the other test properties only set.
  if (is_test_property(property)) return property == NRI_TEST_PROP_PROBE ? test_probe(handle, record) : 1;
  return guarded(NRI_TEST_GET, property, [&]() -> u32 {
    if (!record) return 1;
    // Answered before the handle is looked up, so a caller can ask for the version without an
    // instance.
    if (property == NRI_PROP_VERSION) {
      NriVersion v{kMajor, kMinor, kVersionFlags};
      std::memcpy(record, &v, sizeof v);
      return 0;
    }
    Instance* in = lookup(handle);
    return in ? get_property(in, property, record) : 1;
  });
}

NRI_ENTRY u32 nri_set_property(void* handle, u32 property, void* record) {
  if (is_test_property(property)) return property == NRI_TEST_PROP_PROBE ? 1 : test_set(property, record);
  return guarded(NRI_TEST_SET, property, [&]() -> u32 {
    Instance* in = lookup(handle);
    // A record is required for every property, even for a reset, which does not read it.
    if (!in || !record) return 1;
    return set_property(in, property, record);
  });
}
