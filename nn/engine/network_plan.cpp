// Planner: runs the layer inits and gives the scratch tensors memory from the scratch area,
// either in tensor-list order (mode 0) or alternating front and back per layer (mode 1).
#include "nn/engine/nn_log.h"
#include "nn/engine/nn_v2p1.h"

namespace {

// Subtracts as integers, so a null pair gives 0 and `to` below `from` gives a negative count.
inline i64 gap(const u8* from, const u8* to) {
  return static_cast<i64>(reinterpret_cast<uintptr_t>(to) - reinterpret_cast<uintptr_t>(from));
}

// In-place tensors are left out because they use another tensor's memory instead of taking their
// own.
inline bool needs_scratch(const Tensor_V2P1* t) {
  return t && (t->flags & TENSOR_FLAG_SCRATCH) && !(t->flags & TENSOR_FLAG_IN_PLACE);
}

// Gives one scratch tensor memory at the cursor; 1 when it does not fit.
i32 place_in_order(Tensor_V2P1* t, u8** cursor, i64 available) {
  // The set_buffer calls take an i32, so larger room is capped at INT32_MAX, while a negative gap
  // becomes -1 and is refused below.
  const i32 avail = available < 0 ? -1 : available > INT32_MAX ? INT32_MAX : static_cast<i32>(available);
  if (avail < 0) return 1;
  return nn_is_binary(t) ? binarytensor_set_buffer_v2p1(reinterpret_cast<BinaryTensor_V2P1*>(t), cursor, avail)
                         : tensor_set_buffer_v2p1(t, cursor, avail);
}

// Drops the memory of every scratch tensor from entry `from` on, so that a failed plan leaves
// no tensor pointing into memory it was not given (a pass then refuses to run).
void drop_scratch(TensorInfoList_V2P1* infos, i32 from) {
  for (i32 i = from; i < infos->count; ++i) {
    Tensor_V2P1* t = infos->entries[i].tensor;
    if (t && (t->flags & TENSOR_FLAG_SCRATCH)) nn_set_tensor_data(t, nullptr);
  }
}

void log_placement_failure(const char* name) {
  nn_log("error tensor_set_buffer_v2p1, tensor:%s\n", name ? name : "");
}

// Unlike the failure path of mode 0, this clears the whole list, including tensors placed earlier
// in the run.
i32 fail(Network_V2P1* net) {
  drop_scratch(net->tensor_infos, 0);
  net->status = LAYER_FAILED;
  return LAYER_FAILED;
}

// One cursor moves up through the area, so each tensor gets its own bytes for the whole pass. A
// null scratch area fails only once some tensor needs memory; otherwise scratch_used ends as 0.
i32 plan_in_list_order(Network_V2P1* net) {
  TensorInfoList_V2P1* infos = net->tensor_infos;
  u8* cursor = net->scratch;
  u8* const end = net->scratch ? net->scratch + (net->scratch_size > 0 ? net->scratch_size : 0) : nullptr;
  for (i32 i = 0; i < infos->count; ++i) {
    Tensor_V2P1* t = infos->entries[i].tensor;
    if (!needs_scratch(t)) continue;
    if (!net->scratch || place_in_order(t, &cursor, gap(cursor, end)) != 0) {
      log_placement_failure(infos->entries[i].name);
      // Entries before i keep the memory they were just given.
      drop_scratch(infos, i);
      net->status = LAYER_FAILED;
      return LAYER_FAILED;
    }
  }
  net->scratch_used = static_cast<i32>(gap(net->scratch, cursor));
  net->status = LAYER_DONE;
  return LAYER_DONE;
}

// A tensor of a layer's list that mode 1 places; it must have memory afterwards.
struct Placer {
  u8* scratch;
  i32 size;
  u8* front;
  u8* back;
  // Counted from `back`, which itself never moves; alignment slack is included.
  i32 used;  // bytes taken from the back
  bool from_back;

  // Tensors without the scratch flag pass untouched, and one that already has data keeps it.
  // Success is read from the data pointer, because the assign functions return byte counts even
  // when nothing was placed.
  bool place(const TensorInfo_V2P1* e) {
    Tensor_V2P1* t = e ? e->tensor : nullptr;
    if (!t || !(t->flags & TENSOR_FLAG_SCRATCH)) return true;
    if (from_back) {
      u8* end = back;
      used = network_assign_tensor_buffer_reverse_order_v2p1(t, &end, used, size - used);
    } else {
      network_assign_tensor_buffer_in_order_v2p1(t, &front, static_cast<i32>(gap(front, scratch + size)));
    }
    if (nn_tensor_data(t)) return true;
    log_placement_failure(e->name);
    return false;
  }
};

// Memory is reused between layers: outputs go to the front for even k and to the back for odd k,
// so a layer's output starts at the opposite end from the one before it.
i32 plan_alternating(Network_V2P1* net) {
  if (net->scratch_size < 0 || (!net->scratch && net->scratch_size != 0)) return fail(net);
  // The assign functions skip tensors that have data, so pointers from an earlier plan must go
  // first or they would survive.
  drop_scratch(net->tensor_infos, 0);
  const LayerTable_V2P1* table = net->layers;
  i32 k = 0;
  for (Layer_V2P1* layer = table->count > 0 ? table->entries[0].layer : nullptr; layer; layer = layer->next) {
    // A fresh Placer per layer restarts both ends, which is what lets later layers reuse the
    // bytes.
    Placer p{net->scratch, net->scratch_size, net->scratch, net->scratch + net->scratch_size, 0, false};
    const TensorInfoP_V2P1* outs = layer->outputs;
    const TensorInfoP_V2P1* ins = layer->inputs;
    const TensorInfo_V2P1* first = outs && outs->count > 0 ? outs->plist[0] : nullptr;
    Tensor_V2P1* out = first ? first->tensor : nullptr;
    if (out && (out->flags & TENSOR_FLAG_IN_PLACE)) {
      // Sharing the input's memory only where the input holds all of the output.
      if (!nn_is_binary(out)) {
        const Tensor_V2P1* in = layer->input;
        if (!in || !nn_tensor_data(in) || nn_tensor_extent(out) < 0 || nn_tensor_extent(out) > nn_tensor_extent(in)) {
          log_placement_failure(first->name);
          return fail(net);
        }
        out->data = nn_tensor_data(in);
      }
      // Cancels the ++k below, as no new end was used. With layer 0 in front and layer 1 in place
      // on it, layer 2 still sees k = 1 and goes to the back.
      --k;
    } else {
      p.from_back = (k & 1) != 0;
      if (!p.place(first)) return fail(net);
    }
    p.from_back = (k & 1) != 0;
    // Entry 0 was handled above.
    for (i32 i = 1; outs && i < outs->count; ++i)
      if (!p.place(outs->plist[i])) return fail(net);
    for (i32 i = 1; ins && i < ins->count; ++i)
      if (!p.place(ins->plist[i])) return fail(net);
    ++k;
  }
  net->status = LAYER_DONE;
  return LAYER_DONE;
}

}  // namespace

extern "C" {

// Runs every init, even after one fails, then plans. A custom planner replaces both modes and the
// arming step.
i32 network_init_v2p1(Network_V2P1* net) {
  if (!net || !net->layers || !net->tensor_infos) return LAYER_FAILED;
  bool init_failed = false;
  for (i32 i = 0; i < net->layers->count; ++i) {
    Layer_V2P1* layer = net->layers->entries[i].layer;
    if (layer && layer->init && layer->init(layer) == LAYER_FAILED) init_failed = true;
  }
  if (init_failed) return fail(net);
  if (net->planner) return net->planner(net);
  if (net->plan_mode != 0 && net->plan_mode != 1) {
    nn_log_assert_failed("0");
    net->status = LAYER_FAILED;
    return LAYER_FAILED;
  }
  // The first call only arms the plan and reports success without placing anything; a later call
  // does the placement, so the scratch buffer can be set in between.
  if (!(net->flags & NETWORK_FLAG_PLAN_ARMED)) {
    net->flags |= NETWORK_FLAG_PLAN_ARMED;
    net->status = LAYER_DONE;
    return LAYER_DONE;
  }
  return net->plan_mode == 0 ? plan_in_list_order(net) : plan_alternating(net);
}

i32 network_get_scratch_buffer_v2p1(Network_V2P1* net, void** buffer, i32* size) {
  if (!net) return 1;
  if (buffer) *buffer = net->scratch;
  if (size) *size = net->scratch_size;
  return 0;
}

// Only stores the pointer, so the buffer must outlive its use, and tensors keep their old
// addresses until the next plan. The size may never shrink: after 4096, 2048 is refused.
i32 network_set_scratch_buffer_v2p1(Network_V2P1* net, void* buffer, i32 size) {
  if (!net || !buffer || size < net->scratch_size) return 1;
  net->scratch = static_cast<u8*>(buffer);
  net->scratch_size = size;
  return 0;
}

// A null planner brings back the built-in modes.
i32 network_set_scratch_buffer_init_v2p1(Network_V2P1* net, NetworkPlanner_V2P1 planner) {
  if (net) net->planner = planner;
  return 0;
}

// Returns the tensor's byte size whether or not it fitted, and 0 if it already had data.
i32 network_assign_tensor_buffer_in_order_v2p1(Tensor_V2P1* t, u8** cursor, i32 available) {
  if (!t || nn_tensor_data(t)) return 0;
  place_in_order(t, cursor, available);
  const i64 bytes = nn_is_binary(t) ? nn_binary_byte_size(reinterpret_cast<const BinaryTensor_V2P1*>(t))
                                    : tensor_size_v2p1(t);
  return static_cast<i32>(bytes);
}

// Returns the new total taken from the end. With *end at address 1000, used 100, available 900 and
// a 50-byte tensor aligned to 8, top is 900, start is 850 rounded down to 848, and the result is
// 152.
i32 network_assign_tensor_buffer_reverse_order_v2p1(Tensor_V2P1* t, u8** end, i32 used, i32 available) {
  if (!t || nn_tensor_data(t) || !end) return used;
  const bool binary = nn_is_binary(t);
  const i64 size = nn_tensor_extent(t);
  if (size < 0) return used;
  if (binary) {
    const i64 byte_size = nn_binary_byte_size(reinterpret_cast<const BinaryTensor_V2P1*>(t));
    if (byte_size >= 0 && byte_size <= INT32_MAX) reinterpret_cast<BinaryTensor_V2P1*>(t)->byte_size = static_cast<i32>(byte_size);
  }
  // The area runs from *end - used - available to *end - used; the tensor takes its top bytes,
  // its start aligned down.
  const uintptr_t top = reinterpret_cast<uintptr_t>(*end) - static_cast<uintptr_t>(static_cast<i64>(used));
  const uintptr_t low = top - static_cast<uintptr_t>(static_cast<i64>(available));
  const uintptr_t align = !binary && (t->flags & TENSOR_FLAG_ALIGN_128) ? 128 : 8;
  const uintptr_t start = (top - static_cast<uintptr_t>(size)) & ~(align - 1);
  // Rounding down can push start below low even when the size fits, and a size larger than top
  // wraps around to a start above it.
  const bool fits = *end && used >= 0 && available >= 0 && static_cast<i64>(size) <= static_cast<i64>(available) &&
                    start >= low && start <= top;
  // The total still grows by the size, but the tensor stays without data.
  if (!fits) return static_cast<i32>(static_cast<i64>(used) + size);
  u8* cursor = reinterpret_cast<u8*>(start);
  place_in_order(t, &cursor, static_cast<i64>(top - start));
  return static_cast<i32>(static_cast<i64>(top - start) + used);
}

i32 network_reformat_tensors_v2p1(Network_V2P1*) { return 0; }

}  // extern "C"
