// Arbitrary bytes through the neural detection core: a u32 model size, the model, then bytes
// taken as PCM. When the core accepts the model, a few hundred 160-sample frames of that PCM
// (cycled, with a control byte choosing EER mode, end tolerance and zero-frame padding) run
// through it with a result request after every frame. The target changes into the build
// directory first (where vendor/lib64/ holds the engines), since it is started elsewhere.
#include <cstdint>
#include <cstring>
#include <vector>

#include "ZadXSCore.h"
#include "neural/zad_stage1/zad_stage1.h"
#include "support/fuzz_seeds.h"
#include "support/neural_model_builder.h"
#include "support/nri_image_writer.h"

namespace {

bool g_ready = false;
// Keeps the engine library loaded: the core unloads its own utility at clean-up, and an
// instrumented library unloaded while the fuzzer counts coverage would take its counters along.
ZadXsWrapperInstance g_keep{};
constexpr u32 kFrames = 300;

std::vector<u8> framed(const std::vector<u8>& model, const std::vector<u8>& pcm, u8 control) {
  std::vector<u8> out(4);
  const u32 size = static_cast<u32>(model.size());
  std::memcpy(out.data(), &size, 4);
  out.insert(out.end(), model.begin(), model.end());
  out.push_back(control);
  out.insert(out.end(), pcm.begin(), pcm.end());
  return out;
}

// A loud low tone between silences, as bytes of 16-bit samples.
std::vector<u8> burst_pcm() {
  std::vector<i16> s(160 * 40, 0);
  for (size_t i = 160 * 10; i < 160 * 25; ++i) s[i] = static_cast<i16>((i / 170) % 2 ? 12000 : -12000);
  std::vector<u8> b(2 * s.size());
  std::memcpy(b.data(), s.data(), b.size());
  return b;
}

void write_seeds(const char* dir) {
  const ZadModelForm forms[] = {ZAD_FORM_ZAD5_PMODEL, ZAD_FORM_ZAD6_PMODEL, ZAD_FORM_ZAD6_LEGACY,
                                ZAD_FORM_ZAD5_LEGACY};
  u8 control = 0;
  for (ZadModelForm f : forms) {
    kvtest::NeuralModelDesc d;
    d.form = f;
    d.min_frames = 3;
    if (f == ZAD_FORM_ZAD5_LEGACY) d.D = 64;
    kvtest::write_seed(dir, "core_" + std::to_string(f), framed(kvtest::build_neural_model(d).bytes, burst_pcm(), control++));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_ready = kvtest::nri_enter_build_dir() && zad_xs_stage1_wrapper_init(&g_keep) == 0;
  if (const char* dir = kvtest::seed_directory()) write_seeds(dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!g_ready || size < 4 || size > (1u << 20)) return 0;
  u32 model_size;
  std::memcpy(&model_size, data, 4);
  if (model_size > size - 4) model_size = static_cast<u32>(size - 4);
  const std::vector<u8> model(data + 4, data + 4 + model_size);
  const u8* rest = data + 4 + model_size;
  const size_t rest_size = size - 4 - model_size;
  ZadXSCore core;
  if (core.initialize(model.data(), model_size) != 0) return 0;
  const u8 control = rest_size ? rest[0] : 0;
  core.setEndToleranceSize(control & 7);
  if (control & 8) core._enableRunZerosFrames(0, (control >> 4) & 7), core.processZeroFrames();
  if (control & 0x80) core.enableEerMode();
  std::vector<i16> pcm(160, 0);
  const u8* samples = rest_size > 1 ? rest + 1 : nullptr;
  const size_t sample_bytes = rest_size > 1 ? rest_size - 1 : 0;
  size_t at = 0;
  for (u32 f = 0; f < kFrames; ++f) {
    for (size_t i = 0; i < 2 * pcm.size() && sample_bytes; ++i, at = (at + 1) % sample_bytes)
      reinterpret_cast<u8*>(pcm.data())[i] = samples[at];
    short* ch[1] = {pcm.data()};
    core.processOneFrame(ch, 160);
    i32 start = 0, end = 0, score = 0, index = 0;
    bool detected = false;
    core.getResult(&start, &end, &score, &index, &detected);
    if (detected && f % 2) core.reinitialize();
  }
  if (control & 0x80) core.disableEerMode();
  return 0;
}
