// Arbitrary bytes as a DNN verifier model: get_req, init, the host's scratch when the model
// carries none, enrollment and verification passes, the threshold table and every getter. Each
// input runs as given and, when it does not start with the model's start code, also inside a
// model frame (its bytes as header words and engine image, with a consistent size and footer) so
// that short inputs reach the engine. The target changes into the build directory first (where vendor/lib64/ holds the
// engines), since it is started elsewhere.
#include <cstdint>
#include <cstring>
#include <vector>

#include "neural/dnnuv/dnnuv.h"
#include "support/dnn_model_builder.h"
#include "support/fuzz_seeds.h"
#include "support/nri_image_writer.h"

namespace {

constexpr size_t kMaxInput = 2u << 20;

void run(std::vector<u8>& buffer) {
  const u32 rate = 16000;
  u32 req[4] = {};
  dnnuv_v1_get_req(2, req, 16, 1, &rate, 16);
  const bool full = buffer.size() >= DNNUV_MIN_MODEL_SIZE;
  Uv* uv = full ? reinterpret_cast<Uv*>(buffer.data() + DNNUV_STATE_OFFSET) : nullptr;
  if (uv) uv->handle = nullptr;  // a stored model's runtime slot means nothing
  NriTensorInfo memory[2] = {};
  DnnuvModelRecord rec{16000, static_cast<u32>(buffer.size()), buffer.data()};
  void* instance = nullptr;
  const u32 r = dnnuv_v1_init(&instance, 1, &rec, memory, req[2]);
  std::vector<u8> scratch;
  if (r == 0) {
    DnnuvScratchRecord need{};
    if (dnnuv_v1_get(instance, DNNUV_GET_SCRATCH, &need, sizeof need, nullptr) == 0 && need.size == 0 &&
        dnnuv_v1_get(instance, DNNUV_GET_ENGINE_SCRATCH, &need, sizeof need, nullptr) == 0 && need.size <= (1u << 20)) {
      scratch.assign(need.size, 0);
      DnnuvScratchRecord set{0, need.size, reinterpret_cast<uintptr_t>(scratch.data())};
      dnnuv_v1_set(instance, DNNUV_SET_SCRATCH, &set, sizeof set);
    }
    // Samples from the model's own bytes: a short utterance and a long one.
    std::vector<i16> samples(50000);
    for (size_t i = 0; i < samples.size(); ++i)
      samples[i] = static_cast<i16>(buffer[(i * 131) % buffer.size()] * 97 - 12000 + i % 7);
    dnnuv_v1_process(instance, 0, samples.data(), 0, 24000 * 2, 0, DNNUV_MODE_ENROLL);
    dnnuv_v1_set(instance, DNNUV_SET_TABLE, nullptr, 0);
    dnnuv_v1_process(instance, 0, samples.data(), 0, static_cast<u32>(samples.size() * 2), 0, DNNUV_MODE_VERIFY);
    static const u32 kSizes[17] = {8, 16, 16, 16, 16, 4, 400, 4, 4, 16, 4, 4, 56, 4, 4, 4, 24};
    for (u32 id = 0; id <= 16; ++id) {
      u8 out[400] = {};
      u32 written = 0;
      if (id == DNNUV_GET_AUX_TENSOR) {
        static u8 dest[256];
        DnnuvAuxRequest a{0, 0, dest, 256, 0};
        std::memcpy(out, &a, sizeof a);
      }
      dnnuv_v1_get(instance, id, out, kSizes[id], &written);
    }
    i32 level = 150;
    dnnuv_v1_set(instance, DNNUV_SET_LEVEL, &level, 4);
    dnnuv_v1_set(instance, DNNUV_SET_RESET, nullptr, 0);
  }
  if (uv && uv->handle) dnnuv_v1_set(uv, DNNUV_SET_RELEASE, nullptr, 0);
}

// The input inside a model: its first 16 bytes as the header words (size word fixed), its
// next 8 as the state's scratch word and raw-mode byte, the rest as the engine image.
std::vector<u8> framed(const u8* data, size_t size) {
  std::vector<u8> m(DNNUV_MIN_MODEL_SIZE + (size > 24 ? size - 24 : 0), 0);
  const u32 start = DNNUV_START_CODE, model_size = static_cast<u32>(m.size());
  std::memcpy(m.data(), &start, 4);
  std::memcpy(m.data() + 8, &model_size, 4);
  Uv* uv = reinterpret_cast<Uv*>(m.data() + DNNUV_STATE_OFFSET);
  uv->size = DNNUV_STATE_SIZE;
  if (size >= 24) uv->raw_mode = data[20] & 1;
  if (size > 24) std::memcpy(m.data() + DNNUV_NETWORK_OFFSET, data + 24, size - 24);
  std::memcpy(m.data() + m.size() - DNNUV_FOOTER_SIZE, DNNUV_FOOTER, DNNUV_FOOTER_SIZE);
  return m;
}

void write_seeds(const char* dir) {
  std::vector<i32> positions;
  for (i32 i = 0; i < DNNUV_DIM; ++i) positions.push_back(i * 249);
  const std::vector<u8> probe = kvtest::dnn_probe_network(positions);
  kvtest::DnnModelBuilder b;
  b.setNetwork(probe);
  b.setScratch(4096);
  b.setCohort(kvtest::dnn_cohort(1));
  kvtest::write_seed(dir, "probe_carried_scratch", b.write());
  b.setScratch(0);
  b.setRawMode(1);
  kvtest::write_seed(dir, "probe_raw_host_scratch", b.write());
  // Short forms: 24 bytes of header words, then the engine image.
  std::vector<u8> short_form(24, 0);
  short_form.insert(short_form.end(), probe.begin(), probe.end());
  kvtest::write_seed(dir, "probe_framed", short_form);
  std::vector<u8> embedder(24, 0);
  const std::vector<u8> e = kvtest::dnn_embedder_network();
  embedder.insert(embedder.end(), e.begin(), e.end());
  kvtest::write_seed(dir, "embedder_framed", embedder);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!kvtest::nri_enter_build_dir()) return 0;
  if (const char* dir = kvtest::seed_directory()) write_seeds(dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  std::vector<u8> as_given(data, data + size);
  if (!as_given.empty()) run(as_given);
  u32 start = 0;
  if (size >= 4) std::memcpy(&start, data, 4);
  if (start != DNNUV_START_CODE) {
    std::vector<u8> m = framed(data, size);
    run(m);
  }
  return 0;
}
