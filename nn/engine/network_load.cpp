// Network image loader: walks the image once with a cursor bounded by the image end, patches
// every pointer slot in place and hands each layer record to the loader of its type.
#include <cstring>

#include "nn/engine/nn_log.h"
#include "nn/engine/nn_v2p1.h"
#include "nn/engine/tensor_internal.h"

namespace {

constexpr i64 kHeader = static_cast<i64>(sizeof(Network_V2P1));
constexpr i64 kLayerHeader = static_cast<i64>(sizeof(Layer_V2P1));

// A cursor that never passes `end`.
struct Reader {
  u8* cur;
  u8* end;
  i64 left() const { return end - cur; }
  // Compares sizes instead of forming cur + bytes, so a huge size from the image cannot overflow
  // the pointer. Negative sizes are refused as well.
  bool has(i64 bytes) const { return bytes >= 0 && bytes <= left(); }
};

// A NUL-terminated name, then the cursor rounded up to 8.
bool read_name(Reader& r, char** out) {
  // The search stops at the image end, so a name without a terminator fails instead of running on.
  const void* nul = r.left() > 0 ? std::memchr(r.cur, 0, static_cast<size_t>(r.left())) : nullptr;
  if (!nn_check(nul != nullptr, "name inside the image")) return false;
  // The terminator counts: 4 characters take 8 bytes, 8 characters take 16. The length is rounded,
  // not the address, so the cursor stays aligned only if it was aligned before.
  const i64 bytes = (static_cast<const u8*>(nul) - r.cur + 1 + 7) / 8 * 8;
  if (!nn_check(r.has(bytes), "name inside the image")) return false;
  *out = reinterpret_cast<char*>(r.cur);
  r.cur += bytes;
  return true;
}

// A list header {count; 4 bytes} followed by count entries of `entry` bytes.
template <class List>
List* read_list_header(Reader& r, i64 entry) {
  // The header must fit before count can be read. The size of the entries is then computed in 64
  // bits, where a 32-bit count cannot wrap it.
  if (!nn_check(r.has(8), "list inside the image")) return nullptr;
  List* list = reinterpret_cast<List*>(r.cur);
  if (!nn_check(list->count >= 0 && r.has(8 + entry * list->count), "list inside the image")) return nullptr;
  r.cur += 8 + entry * list->count;
  return list;
}

// The entry array comes first as a whole; the names and tensor records follow it, one pair per
// entry in the same order.
TensorInfoList_V2P1* read_tensor_infos(Reader& r) {
  TensorInfoList_V2P1* list = read_list_header<TensorInfoList_V2P1>(r, sizeof(TensorInfo_V2P1));
  if (!list) return nullptr;
  for (i32 i = 0; i < list->count; ++i) {
    TensorInfo_V2P1& e = list->entries[i];
    if (!read_name(r, &e.name)) return nullptr;
    // Enough of the record to reach the flags; the loader chosen from them checks the rest.
    if (!nn_check(r.has(offsetof(Tensor_V2P1, ndim)), "sizeof(*tensor) <= buffer_end - buffer")) return nullptr;
    const bool binary = (r.cur[offsetof(Tensor_V2P1, flags)] & TENSOR_FLAG_BINARY_TENSOR) != 0;
    e.tensor = binary ? reinterpret_cast<Tensor_V2P1*>(nn_load_binary_tensor(&r.cur, r.end)) : nn_load_tensor(&r.cur, r.end);
    if (!e.tensor) return nullptr;
    // The next name and record are used in place, so a tensor whose size breaks the alignment ends
    // the load.
    if (!nn_check(IS_ALIGNED(r.cur, 8), "IS_ALIGNED(buffer, 8)")) return nullptr;
  }
  return list;
}

// An index list and the pointer list filled from it (slot i: entry indices[i], null when negative).
bool read_tensor_refs(Reader& r, const TensorInfoList_V2P1* infos, Int32List_V2P1** indices_out,
                      TensorInfoP_V2P1** list_out) {
  Int32List_V2P1* indices = nn_read_int32_list(&r.cur, r.end);
  if (!nn_check(indices != nullptr, "list inside the image")) return false;
  TensorInfoP_V2P1* p = read_list_header<TensorInfoP_V2P1>(r, sizeof(TensorInfo_V2P1*));
  if (!p) return false;
  // Lists of different counts: logged, and only the slots both lists hold are filled; a pointer
  // slot without an index stays null.
  nn_note(p->count == indices->count, "p->count == indices->count");
  const i32 shared = p->count < indices->count ? p->count : indices->count;
  for (i32 i = shared; i < p->count; ++i) p->plist[i] = nullptr;
  for (i32 i = 0; i < shared; ++i) {
    const i32 index = indices->values[i];
    if (!nn_check(index < infos->count, "indices->values[i] < net->tensor_infos->count")) return false;
    // Indices {2, -1} give {&entries[2], null}. The slots point into the image's own entry array,
    // so the image must stay where it is while the network is in use.
    p->plist[i] = index < 0 ? nullptr : const_cast<TensorInfo_V2P1*>(&infos->entries[index]);
  }
  *indices_out = indices;
  *list_out = p;
  return true;
}

// Runs every matching loader on the record at the cursor; the last match's result counts.
// `end` bounds where a loader may leave the cursor.
Layer_V2P1* load_layer(u8** cursor, const u8* end, LayerInfo_V2P1* info, const LayerLoader_V2P1* loaders,
                       i32 count) {
  // The caller has already checked that header->size stays inside the image.
  u8* const record = *cursor;
  const Layer_V2P1* header = reinterpret_cast<const Layer_V2P1*>(record);
  u8* const record_end = record + header->size;
  u8* next = record_end;
  Layer_V2P1* layer = nullptr;
  for (i32 i = 0; i < count; ++i) {
    if (loaders[i].type != header->type || !loaders[i].load) continue;
    // Each matching loader starts again from the record with its own cursor, so one loader's
    // advance does not move the start of the next.
    u8* local = record;
    layer = loaders[i].load(&local, info);
    // A loader that stops elsewhere than the record's end is logged but accepted, as long as it
    // stops between the record's start and `end` on a multiple of 8. Loading then goes on from
    // there.
    if (local != record_end) {
      nn_log_assert_failed("buffer == buffer_end");
      if (!nn_check(local >= record && local <= end && IS_ALIGNED(local, 8), "buffer inside the image"))
        return nullptr;
    }
    next = local;
  }
  // On failure, or when no loader matches the type, the caller's cursor stays at the record.
  if (layer) *cursor = next;
  return layer;
}

// Each table entry has its name, input references, output references and layer record stored one
// after another, behind the whole table.
bool read_layers(Reader& r, const TensorInfoList_V2P1* infos, LayerTable_V2P1* table, const LayerLoader_V2P1* loaders,
                 i32 loader_count) {
  Layer_V2P1* prev = nullptr;
  for (i32 i = 0; i < table->count; ++i) {
    LayerInfo_V2P1& e = table->entries[i];
    if (!read_name(r, &e.name) || !read_tensor_refs(r, infos, &e.input_indices, &e.inputs) ||
        !read_tensor_refs(r, infos, &e.output_indices, &e.outputs))
      return false;
    if (!nn_check(r.has(kLayerHeader), "sizeof(Layer_V2P1) <= buffer_end - buffer")) return false;
    const Layer_V2P1* header = reinterpret_cast<const Layer_V2P1*>(r.cur);
    // load_layer and the loaders step by this size, so it must cover the header, keep the
    // alignment and end inside the image.
    if (!nn_check(header->size >= kLayerHeader && IS_ALIGNED(header->size, 8),
                  "layer->size >= sizeof(Layer_V2P1) && IS_ALIGNED(layer->size, 8)") ||
        !nn_check(r.has(header->size), "layer->size <= buffer_end - buffer"))
      return false;
    // Copied before the loaders run, since they write into the record and the failure message
    // still needs the type.
    const i32 type = static_cast<i32>(header->type);
    Layer_V2P1* layer = load_layer(&r.cur, r.end, &e, loaders, loader_count);
    if (!layer) {
      nn_log("Failed to load layer type:%d(%s)\n", type, layer_name(type));
      return false;
    }
    // These links must be set after loading, because layer_load_base_v2p1 clears prev and next.
    layer->index = i;
    layer->prev = prev;
    if (prev) prev->next = layer;
    e.layer = layer;
    prev = layer;
  }
  return true;
}

}  // namespace

extern "C" {

// Reads the sections in their fixed order: tensors, network inputs, network outputs, layers,
// scratch, trailing bytes. Pointers are patched along the way, so a failed load leaves the image
// partly rewritten, with the caller's cursor unmoved.
Network_V2P1* network_load_by_loaders_v2p1(u8** cursor, i32 length, const LayerLoader_V2P1* loaders, i32 loader_count) {
  if (!cursor || !*cursor || length < kHeader) return nullptr;
  u8* const start = *cursor;
  if (!nn_check(IS_ALIGNED(start, 8), "IS_ALIGNED(buffer, 8)")) return nullptr;
  Network_V2P1* net = reinterpret_cast<Network_V2P1*>(start);
  // An unexpected start code or version is only noted; the load continues.
  nn_note(net->startcode == NETWORK_START_CODE, "net->startcode == NETWORK_START_CODE");
  nn_note(net->version == NETWORK_VERSION, "net->version == NETWORK_VERSION");
  if (net->total_size > length) return nullptr;
  if (!nn_check(net->total_size >= kHeader, "net->total_size >= sizeof(Network_V2P1)")) return nullptr;
  // Without loaders an image that has layers fails at its first one, while an image with no layers
  // still loads.
  if (!loaders || loader_count < 0) loader_count = 0;

  // The bound is the network's own total_size, not length, so anything behind the network in the
  // buffer is left alone.
  Reader r{start + kHeader, start + net->total_size};
  TensorInfoList_V2P1* infos = read_tensor_infos(r);
  if (!infos) return nullptr;
  net->tensor_infos = infos;
  if (!read_tensor_refs(r, infos, &net->input_indices, &net->inputs) ||
      !read_tensor_refs(r, infos, &net->output_indices, &net->outputs))
    return nullptr;
  LayerTable_V2P1* table = read_list_header<LayerTable_V2P1>(r, sizeof(LayerInfo_V2P1));
  if (!table) return nullptr;
  net->layers = table;
  if (!read_layers(r, infos, table, loaders, loader_count)) return nullptr;

  if (!nn_check(net->scratch_size >= 0, "net->scratch_size >= 0")) return nullptr;
  // With this flag the image holds no scratch bytes: the trailing section follows the layers
  // directly, and the memory has to be supplied later.
  if (net->flags & NETWORK_FLAG_HOST_SCRATCH) {
    net->scratch = nullptr;
  } else {
    if (!nn_check(r.has(net->scratch_size), "net->scratch_size <= buffer_end - buffer")) return nullptr;
    net->scratch = r.cur;
    r.cur += net->scratch_size;
  }
  // Also refuses a negative trailing_size.
  if (!nn_check(r.has(net->trailing_size), "net->trailing_size <= buffer_end - buffer")) return nullptr;
  net->trailing = net->trailing_size >= 1 ? r.cur : nullptr;
  r.cur += net->trailing_size;
  net->planner = nullptr;
  // Leftover bytes do not fail the load. The caller's cursor then stops where reading stopped, not
  // at total_size.
  nn_note(r.cur == r.end, "buffer == buffer_end");
  *cursor = r.cur;
  return net;
}

TensorInfoList_V2P1* network_load_tensor_info_list_v2p1(u8** cursor) {
  if (!cursor || !*cursor) return nullptr;
  // No bound is given here: the records' own sizes are trusted (the image loader bounds its walk).
  Reader r{*cursor, *cursor + (static_cast<i64>(1) << 40)};
  TensorInfoList_V2P1* list = read_tensor_infos(r);
  if (list) *cursor = r.cur;
  return list;
}

Layer_V2P1* layer_load_v2p1(u8** cursor, LayerInfo_V2P1* info, LayerLoadFunc_V2P1 load) {
  if (!cursor || !*cursor || !load) return nullptr;
  const Layer_V2P1* header = reinterpret_cast<const Layer_V2P1*>(*cursor);
  // A one-entry loader table carrying the record's own type, so load_layer is sure to match it and
  // applies its usual cursor checks.
  const LayerLoader_V2P1 one{header->type, 0, load};
  return load_layer(cursor, *cursor + (static_cast<i64>(1) << 40), info, &one, 1);
}

}  // extern "C"
