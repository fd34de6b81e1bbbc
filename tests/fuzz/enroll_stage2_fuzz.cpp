// Arbitrary bytes as the acoustic model of a neural user model: one to three short recordings
// (their count, lengths and the keyword kind taken from the input's size) are padded and
// enrolled into the bytes, placed 8-aligned (poisoned around under ASan). Then the same bytes as
// a neural keyword model run over a short recording in frame and EER mode, and as a second-stage
// model scored against the recordings and enrolled through a stage-2 core into an output of its
// own size; the target changes into the build directory first (where vendor/lib64/ holds the
// engines).
#include <dlfcn.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "enroll/rnn_user/rnn_user_model.h"
#include "enroll/stage2_user/stage2_user_model.h"
#include "enroll/zad_runs/zad_runs.h"
#include "support/aml_container_builder.h"
#include "support/dnn_model_builder.h"
#include "support/fuzz_seeds.h"
#include "support/neural_model_builder.h"
#include "support/nri_image_writer.h"
#include "support/zazaridiru2_model_builder.h"

namespace {

constexpr size_t kMaxInput = 256 * 1024;
// Second-stage models: a DNN verifier model is over half a megabyte.
constexpr size_t kMaxStage2Input = 2u << 20;

void write_seeds(const char* dir) {
  kvtest::write_seed(dir, "enroll", kvtest::aml_container(kvtest::aml_enroll_parts()).bytes);
  kvtest::write_seed(dir, "small", kvtest::aml_container(kvtest::aml_small_parts()).bytes);
  for (ZadModelForm form : {ZAD_FORM_ZAD6_PMODEL, ZAD_FORM_ZAD5_PMODEL}) {
    kvtest::NeuralModelDesc d;
    d.form = form;
    d.n = 1;
    d.min_frames = 3;
    kvtest::write_seed(dir, "neural_" + std::to_string(kvtest::neural_generation(form)), kvtest::build_neural_model(d).bytes);
  }
  kvtest::DnnModelBuilder b;
  b.setNetwork(kvtest::dnn_embedder_network());
  b.setCohort(kvtest::dnn_tone_cohort(3, 30, 64));
  b.setScratch(0);
  kvtest::write_seed(dir, "stage2_dnn", b.write());
  const std::vector<u8> user =
      kvtest::vop2_user_model(kvtest::vop2_user_from(kvtest::vop2_random_gmm(4, 60, 5), 6));
  kvtest::write_seed(dir, "stage2_speaker", user);
  kvtest::write_seed(dir, "stage2_merged", kvtest::vop3_container({{4097, std::vector<u8>(64, 1)}, {4098, user}}));
}

// The bytes as a second-stage model: scored, then enrolled into an output of the same size.
void stage2(const uint8_t* data, size_t size, const zeb::vector<KenvarUserRecording>& recordings) {
  const u32 count = static_cast<u32>(recordings.size());
  std::vector<u8> model(data, data + size);
  kenvar_model_type given{model.data(), static_cast<u32>(size)};
  short score = 0;
  if (xmo::getStage2UserMatchingScore(&given, count, recordings, &score) > 23) std::abort();
  std::vector<u8> out(size ? size : 1);
  kenvar_model_type written{out.data(), static_cast<u32>(size)};
  const u32 rc = xmo::create2ndStageUserModel(2, &given, count, recordings, 0, 0, nullptr, &written);
  if (rc > 23 || (size == 0 && rc != 2)) std::abort();
  // The core works on its own copy.
  if (!std::equal(model.begin(), model.end(), data)) std::abort();
}

bool g_engines = false;

KenvarUserRecording noise(std::mt19937& rng, u32 n) {
  std::vector<i16> pcm(n);
  std::uniform_int_distribution<int> v(-20000, 20000);
  for (i16& x : pcm) x = static_cast<i16>(v(rng));
  return KenvarUserRecording(pcm.data(), n);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_engines = kvtest::nri_enter_build_dir();
  // Held open for the whole run: an engine unloaded between inputs would take its coverage
  // counters with it.
  if (g_engines) {
    for (const char* lib : {"vendor/lib64/libnri_float.so", "vendor/lib64/libnri_fixed.so"}) dlopen(lib, RTLD_NOW);
  }
  if (const char* dir = kvtest::seed_directory()) write_seeds(dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxStage2Input) return 0;
  std::mt19937 rng(static_cast<u32>(size));
  zeb::vector<KenvarUserRecording> recordings;
  const u32 count = 1 + size % 3;
  for (u32 i = 0; i < count; ++i) recordings.push_back(noise(rng, 160 + 800 * ((size / 3 + i) % 8)));
  stage2(data, size, recordings);
  if (size > kMaxInput) return 0;
  kvtest::NnPlacedImage image(data, size, 0);
  kenvar_acoustic_model_type acoustic{image.data(), static_cast<u32>(image.size())};
  char keyword[] = "hello there";
  const u32 rc = xmo::createRnnUserModel(&acoustic, nullptr, count, recordings, keyword, (size / 24) % 2);
  if (rc > 2 || (size == 0 && rc != 2)) std::abort();

  if (!g_engines) return 0;
  const kenvar_model_type model{const_cast<u8*>(data), static_cast<u32>(size)};
  for (unsigned eer : {0u, 1u}) {
    float score = 0.0f;
    short confidence = 0, length = 0;
    int end = 0;
    xmo::runZadXs(&model, recordings[0], 20, eer, 1, 5, &score, &confidence, &end, &length);
  }
  return 0;
}
