// The handle interface on arbitrary input. Byte 0 picks the handle: a container taken from the
// input (u32 length after it), a GMM seed container, or no model (end-point detector).
// The target changes into the build directory first (vendor/lib64/ holds the neural engines). The rest
// is a list of calls {u8 call, u8 id, u16 size, payload}: xmoSet, xmoGet or xmoProcess (call
// byte mod 3) with the payload as record or PCM. The handle is destroyed (id 7) at the end; xmoGet id 1 also reads the
// raw input as a container.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kenvarsoundmodel2vendor.h"
#include "neural/zad_stage1/zad_stage1.h"
#include "support/container_builder.h"
#include "support/firing_model.h"
#include "support/fuzz_seeds.h"
#include "support/gmm_engine_fixture.h"
#include "support/neural_model_builder.h"
#include "support/nri_image_writer.h"
#include "support/override_fixtures.h"

namespace {

constexpr size_t kMaxCalls = 64;
// Keeps the engine library loaded between inputs (an instrumented library unloaded while the
// fuzzer counts coverage would take its counters along).
ZadXsWrapperInstance g_keep{};

std::vector<u8> gmm_container() {
  return kvtest::ContainerBuilder().spell("hello there").add(1, kvtest::firing_model(1)).build();
}

u32 read_u16(const u8* p) { return static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8; }

void put_call(std::vector<u8>& out, u8 call, u8 id, const std::vector<u8>& payload) {
  out.push_back(call);
  out.push_back(id);
  out.push_back(static_cast<u8>(payload.size()));
  out.push_back(static_cast<u8>(payload.size() >> 8));
  out.insert(out.end(), payload.begin(), payload.end());
}

// Calls on a handle of each kind: parameters, PCM, results, a reset.
std::vector<u8> seed_calls() {
  std::vector<u8> calls;
  xmo_param_record record{};
  record.detector.endTolerance = 5;
  record.detector.sensitivity = 0;
  std::vector<u8> params(sizeof record);
  std::memcpy(params.data(), &record, sizeof record);
  put_call(calls, 0, XMO_ID_PARAMS, params);
  put_call(calls, 0, XMO_ID_RESET, {});
  const std::vector<i16> pcm = kvtest::speech_like_pcm(160 * 150, 2);
  for (int c = 0; c < 3; ++c) {
    std::vector<u8> chunk(16000);
    std::memcpy(chunk.data(), reinterpret_cast<const u8*>(pcm.data()) + c * 16000, chunk.size());
    put_call(calls, 2, XMO_ID_PROCESS, chunk);
    put_call(calls, 1, XMO_ID_RESULT, std::vector<u8>(16));
  }
  put_call(calls, 1, XMO_ID_VERSION, std::vector<u8>(8));
  return calls;
}

}  // namespace

// Seeds: a GMM container given in the input, the seed container, a detector handle, a container
// with a neural keyword entry the core refuses and one of a builder neural model.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (kvtest::nri_enter_build_dir()) zad_xs_stage1_wrapper_init(&g_keep);
  const char* dir = kvtest::seed_directory();
  if (dir == nullptr) return 0;
  const std::vector<u8> calls = seed_calls();
  const std::vector<u8> neural =
      kvtest::ContainerBuilder().spell("hello there").add(1, kvtest::opaque_blob(200), 6).build();
  kvtest::NeuralModelDesc desc;
  desc.min_frames = 3;
  const std::vector<u8> detector =
      kvtest::ContainerBuilder().spell("hello there").add(1, kvtest::build_neural_model(desc).bytes, 6).build();
  int n = 0;
  for (const std::vector<u8>* c : {static_cast<const std::vector<u8>*>(nullptr), &neural, &detector}) {
    const std::vector<u8> container = c != nullptr ? *c : gmm_container();
    std::vector<u8> seed = {0};
    const u32 len = static_cast<u32>(container.size());
    for (int i = 0; i < 4; ++i) seed.push_back(static_cast<u8>(len >> (8 * i)));
    seed.insert(seed.end(), container.begin(), container.end());
    seed.insert(seed.end(), calls.begin(), calls.end());
    kvtest::write_seed(dir, "handle_" + std::to_string(n++), seed);
  }
  for (u8 kind : {1, 2}) {
    std::vector<u8> seed = {kind};
    seed.insert(seed.end(), calls.begin(), calls.end());
    kvtest::write_seed(dir, "handle_" + std::to_string(n++), seed);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<u8> raw(data, data + size);
  kenvar_model_type rawModel{raw.data(), static_cast<u32>(raw.size())};
  xmo_parsed_info info;
  u32 written = 0;
  xmoGet(&rawModel, XMO_ID_DIRECTORY, &info, sizeof info, &written);
  if (size == 0) return 0;

  size_t at = 1;
  std::vector<u8> model;
  switch (data[0] % 3) {
    case 0: {
      if (size < 5) return 0;
      u32 len = 0;
      for (int i = 0; i < 4; ++i) len |= static_cast<u32>(data[1 + i]) << (8 * i);
      at = 5 + std::min<size_t>(len, size - 5);
      model.assign(data + 5, data + at);
      break;
    }
    case 1:
      model = gmm_container();
      break;
    default:
      break;
  }
  void* handle = nullptr;
  if (xmoInit(&handle, XMO_ID_INIT, nullptr, nullptr, model.empty() ? nullptr : model.data(),
              static_cast<u32>(model.size())) != 0)
    return 0;

  for (size_t n = 0; n < kMaxCalls && at + 4 <= size; ++n) {
    const u8* head = data + at;
    const u8 call = head[0] % 3;
    const i32 id = static_cast<i8>(head[1]);
    const u32 declared = read_u16(head + 2);
    at += 4;
    // The record is exactly the declared size; the input fills what it can. Bit 7 of the call
    // byte passes a null record instead.
    std::vector<u8> payload(declared == 0 ? 1 : declared, 0);
    const size_t have = std::min<size_t>(declared, size - at);
    std::memcpy(payload.data(), data + at, have);
    at += have;
    void* record = (head[0] & 0x80) != 0 ? nullptr : payload.data();
    if (call == 0) {
      if (id == XMO_ID_DESTROY) continue;  // only at the end
      xmoSet(handle, id, record, declared);
    } else if (call == 1) {
      xmoGet(id == XMO_ID_DIRECTORY ? static_cast<void*>(&rawModel) : handle, id, record, declared, &written);
    } else {
      xmoProcess(handle, nullptr, reinterpret_cast<i8*>(payload.data()), nullptr, declared, nullptr, id);
    }
  }
  xmoSet(handle, XMO_ID_DESTROY, nullptr, 0);
  kvtest::reset_override_state();
  return 0;
}
