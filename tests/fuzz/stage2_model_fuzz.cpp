// Arbitrary bytes as a second-stage model through Stage2UVCore: initialize, an enrollment and a
// verification buffer, the result, the threshold table and the model copy. The target changes
// into the build directory first (where vendor/lib64/ holds the engines), since it is started
// elsewhere.
#include <cstdint>
#include <cstring>
#include <vector>

#include "Stage2UVCore.h"
#include "support/dnn_model_builder.h"
#include "support/fuzz_seeds.h"
#include "support/nri_image_writer.h"
#include "support/zazaridiru2_model_builder.h"

namespace {

constexpr size_t kMaxInput = 2u << 20;

void write_seeds(const char* dir) {
  std::vector<i32> positions;
  for (i32 i = 0; i < 128; ++i) positions.push_back(i * 249);
  kvtest::DnnModelBuilder b;
  b.setNetwork(kvtest::dnn_probe_network(positions));
  b.setCohort(kvtest::dnn_cohort(1));
  b.setScratch(4096);
  kvtest::write_seed(dir, "dnn_carried_scratch", b.write());
  b.setScratch(0);
  kvtest::write_seed(dir, "dnn_host_scratch", b.write());
  b.setNetwork(kvtest::dnn_embedder_network());
  b.setRawMode(1);
  kvtest::write_seed(dir, "dnn_embedder_raw", b.write());
  const std::vector<u8> user =
      kvtest::vop2_user_model(kvtest::vop2_user_from(kvtest::vop2_random_gmm(4, 60, 5), 6));
  kvtest::write_seed(dir, "zazaridiru2_user", user);
  kvtest::write_seed(dir, "merged", kvtest::vop3_container({{4097, std::vector<u8>(64, 1)}, {4098, user}}));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!kvtest::nri_enter_build_dir()) return 0;
  if (const char* dir = kvtest::seed_directory()) write_seeds(dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > kMaxInput) return 0;
  std::vector<u8> model(data, data + size);
  Stage2UVCore core;
  if (core.initialize(model.data(), static_cast<u32>(model.size())) != 0) return 0;
  // Samples from the model's own bytes.
  std::vector<i16> samples(40000);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<i16>(data[(i * 131) % size] * 97 - 12000 + i % 7);
  i32 score = 0, decision = 0;
  core.processBuffer(samples.data(), 24000, 1);
  core.setThresholdTable();
  core.reinitialize();
  core.processBuffer(samples.data(), static_cast<u32>(samples.size()), 0);
  core.getResult(&score, &decision);
  core.setCustomKeywordThreshold(score);
  core.getResult(&score, &decision);
  core.getBinarizedModel(static_cast<u32>(model.size()), model.data());
  return 0;
}
