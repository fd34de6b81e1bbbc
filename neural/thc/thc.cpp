// THC container load, parameters and the threshold forward pass.
#include "neural/thc/thc.h"

#include <cstdint>
#include <cstring>

#include "nn/engine/nn_log.h"
#include "nn/table/layer_table.h"

namespace {

// Loads a small network from one container and runs it to turn four floats into a threshold.
// thc_init checks the container's header, lays the instance over the container's own bytes and
// loads the network behind it, so the container must outlive the handle. thc_process fills the
// first input and keeps the first output in the instance, where thc_get reads it. thc_set hands
// over scratch memory or initialises the network again.
Tensor_V2P1* first_input(const Thc* t) { return tensor_info_p_get_v2p1(t->net->inputs, 0); }

// The first input can take the four floats.
bool input_fits(const Thc* t) {
  // forward copies 16 bytes into this tensor on the strength of this test, so presence, type and
  // room are all checked here.
  const Tensor_V2P1* in = first_input(t);
  return in && !nn_is_binary(in) && in->data_type == DATATYPE_FLOAT32 && nn_tensor_holds(in, 16);
}

// Copies the four floats into the first input and runs the network; the first output value in
// *value, or false without an output.
bool forward(Thc* t, const float* input, float* value) {
  Tensor_V2P1* in = first_input(t);
  if (!in || !input_fits(t)) return false;
  std::memcpy(in->data, input, 16);
  const Tensor_V2P1* out = network_forward_from_v2p1(t->net, 0);
  // *value is written only when the output really holds a float; on false it keeps what the caller
  // had.
  if (!out || nn_is_binary(out) || out->data_type != DATATYPE_FLOAT32 || !nn_tensor_holds(out, 4)) return false;
  std::memcpy(value, out->data, 4);
  return true;
}

}  // namespace

extern "C" {

u32 thc_init(void** handle, u64, u64, u8* container, u32 size) {
  if (!container || size < 16) {
    nn_log("buffer size(%d) is too small\n", static_cast<i32>(size));
    return 7;
  }
  u32 code;
  i32 stored;
  std::memcpy(&code, container, 4);
  std::memcpy(&stored, container + 8, 4);
  if (code != THC_START_CODE) {
    nn_log("mismatched start code 0x%x, but 0x%x expected\n", code, THC_START_CODE);
    return 8;
  }
  // A negative stored size is refused first, since the cast would turn it into a large positive
  // one.
  if (stored < 0 || static_cast<u32>(stored) != size) {
    nn_log("buffer size(%d) is mismatched to model size(%d)\n", static_cast<i32>(size), stored);
    return 7;
  }
  i32 instance_size = 0;
  // With 16 to 19 bytes the word at offset 16 is not all there; instance_size then stays 0 and
  // fails the next test.
  if (size >= 20) std::memcpy(&instance_size, container + THC_INSTANCE_OFFSET, 4);
  // The least size is 72: the network starts at 64 and 8 footer bytes follow it. The 8-byte
  // alignment is needed because Thc, which holds pointers, is used in place at offset 16.
  if (size < THC_NETWORK_OFFSET + 8 || instance_size != THC_INSTANCE_SIZE ||
      (reinterpret_cast<uintptr_t>(container) & 7u) != 0) {
    nn_log("Thc structure size mismatch, sizeof(Thc)=%d, but %d given\n", THC_INSTANCE_SIZE, instance_size);
    return 7;
  }
  Thc* t = reinterpret_cast<Thc*>(container + THC_INSTANCE_OFFSET);
  u8* cursor = container + THC_NETWORK_OFFSET;
  Network_V2P1* net =
      network_load_by_loaders_v2p1(&cursor, static_cast<i32>(size - THC_NETWORK_OFFSET), layer_loaders_v2p1, 56);
  if (!net) {
    nn_log("Error in network_load_v2p1\n");
    return 8;
  }
  t->net = net;
  t->pcm = tensor_info_p_find_v2p1(net->inputs, "pcm");
  t->info = tensor_info_p_find_v2p1(net->inputs, "__info__");
  t->mean = tensor_info_p_find_v2p1(net->outputs, "Mean");
  const u8* end = container + size;
  // The loader has moved the cursor past the network, and exactly the footer's 8 bytes must
  // remain.
  if (cursor > end || end - cursor != 8) {
    nn_log("Unexpected footer size in model file\n");
    return 7;
  }
  if (std::memcmp(cursor, THC_FOOTER, 8) != 0) {
    // The footer has no terminator in the container, so a ninth byte is added for the log.
    char found[9];
    std::memcpy(found, cursor, 8);
    found[8] = '\0';
    nn_log("Unexpected footer %s, '%s' expected\n", found, THC_FOOTER);
    return 8;
  }
  const i32 r = network_init_v2p1(net);
  // The four floats are copied into the first input's own memory.
  if (!input_fits(t)) return 8;
  // Also reached when network_init_v2p1 gave an error: the handle is stored and the error
  // returned.
  if (handle) *handle = t;
  return static_cast<u32>(r);
}

u32 thc_process(void* handle, u64, void* input) {
  if (!handle) return 1;
  Thc* t = static_cast<Thc*>(handle);
  if (!input) return 2;
  float v;
  // On failure the instance keeps its previous threshold, which udk_compute_threshold then goes on
  // with.
  if (!forward(t, static_cast<const float*>(input), &v)) return 2;
  t->threshold = v;
  return 0;
}

u32 thc_set(void* handle, u32 id, void* record, u32 size) {
  if (!handle) return 1;
  Thc* t = static_cast<Thc*>(handle);
  switch (id) {
    case 3: {
      if (size != sizeof(ThcScratchRecord) || !record) return 4;
      ThcScratchRecord r;
      std::memcpy(&r, record, sizeof r);
      if (!r.memory || r.size < t->net->scratch_size) return 1;
      return network_set_scratch_buffer_v2p1(t->net, r.memory, r.size) == 0 ? 0 : 1;
    }
    case 5:
    case 6:
      if (size != 0) return 4;
      return static_cast<u32>(network_init_v2p1(t->net));
    default:
      return 1;
  }
}

u32 thc_get(void* handle, i32 id, void* record, i32 size, u32* written) {
  if (!handle || id < 1 || id > 10) return 1;
  Thc* t = static_cast<Thc*>(handle);
  u32 out = 0;
  switch (id) {
    case 1: {
      if (size != 8 || !record) return 4;
      const u8 version[8] = {0, 0, 0, 0, 0, 1, 0, 1};
      std::memcpy(record, version, 8);
      out = 8;
      break;
    }
    case 3: {
      if (size != 16 || !record) return 4;
      u8 r[16] = {};
      const u32 s = static_cast<u32>(t->net->scratch_size);
      // The size at byte 4 and the pointer at byte 8 match ThcScratchRecord, the record taken by
      // set id 3.
      std::memcpy(r + 4, &s, 4);
      std::memcpy(r + 8, &t->net->scratch, 8);
      std::memcpy(record, r, 16);
      out = 16;
      break;
    }
    case 7:
      if (size != 8 || !record) return 4;
      // Only bytes 4 to 7 are written; the first four stay as the caller left them.
      std::memcpy(static_cast<u8*>(record) + 4, &t->threshold, 4);
      out = 8;
      break;
    case 10: {
      if (size != static_cast<i32>(sizeof(ThcInfoRecord)) || !record) return 4;
      ThcInfoRecord r;
      std::memcpy(&r, record, sizeof r);
      if (!r.buffer) return 4;
      const Tensor_V2P1* info = t->info;
      // A network without this input is no error: the call succeeds and reports 0 bytes.
      if (!info || !info->data || nn_is_binary(info)) {
        out = 0;
        break;
      }
      const i64 bytes = tensor_size_v2p1(info);
      if (bytes < 0 || r.capacity < bytes) return 7;
      if (!nn_tensor_holds(info, bytes)) return 7;
      std::memcpy(r.buffer, info->data, static_cast<size_t>(bytes));
      // Reports the size of the record, not the number of bytes copied into the caller's buffer.
      out = 24;
      break;
    }
    default:
      return 1;
  }
  if (written) *written = out;
  return 0;
}

}  // extern "C"
