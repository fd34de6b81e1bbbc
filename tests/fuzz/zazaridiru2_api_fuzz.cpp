// Arbitrary bytes as a plain or merged speaker-verifier model through the interface: size
// query, init, a short utterance, the result (get 5), a reset and a second utterance.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "neural/vop2_api/zazaridiru2_api.h"
#include "support/fuzz_seeds.h"
#include "support/model_builder.h"
#include "support/zazaridiru2_model_builder.h"

namespace {

constexpr size_t kMaxInput = 2 * 1024 * 1024;
// The size query's answer depends on the input, so a model asking for more than 32 MiB is dropped
// before a block of that size is allocated.
constexpr u32 kMaxMemory = 32u << 20;

std::vector<u8> small_user(u32 m, u32 seed, u32 normalised = 0) {
  kvtest::Vop2User u = kvtest::vop2_user_from(kvtest::vop2_random_gmm(m, 60, seed), seed + 1);
  u.normalised = normalised;
  return kvtest::vop2_user_model(u);
}

// One keyword and one user active for it. skip goes into the configuration's reserved field; the
// seeds use 0, 2 and 10.
std::vector<u8> keyword_model(u8 skip) {
  kvtest::ModelBuilder b;
  b.keyword("hello there");
  b.user("speaker one").active_all();
  b.configuration_reserved(skip);
  return b.build();
}

// n must not exceed 8000, the size of the static buffer. Samples 0 to 2000 peak at 40 (4000 *
// 0.01) and later ones at 4000, so 6000 samples give a quiet lead-in and then a loud tone, while
// 1000 samples stay quiet throughout. The process result is ignored and the get runs regardless.
u32 run(void* inst, u32 n) {
  static i16 tone[8000];
  for (u32 i = 0; i < n; ++i) tone[i] = static_cast<i16>(4000 * std::sin(0.05 * i) * (i > 2000 ? 1 : 0.01));
  Zazaridiru2ApiAudioType a{n, 0, tone};
  zazaridiru2_api_process(inst, nullptr, &a, nullptr, 16, 0, 4);
  Vop2MatchResultType r{};
  u32 written = 0;
  return zazaridiru2_api_get(inst, 5, &r, sizeof r, &written);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* dir = kvtest::seed_directory()) {
    const auto user = small_user(4, 1);
    kvtest::write_seed(dir, "plain_m4", user);
    kvtest::write_seed(dir, "plain_normalised", small_user(2, 3, 1));
    kvtest::write_seed(dir, "merged", kvtest::vop3_container({{4097, keyword_model(0)}, {4098, user}}));
    kvtest::write_seed(dir, "merged_skip", kvtest::vop3_container({{4097, keyword_model(10)}, {4098, user}}));
    kvtest::write_seed(dir, "merged_user_first", kvtest::vop3_container({{4098, user}, {4097, keyword_model(2)}}));
    kvtest::write_seed(dir, "merged_keyword_only", kvtest::vop3_container({{4097, keyword_model(0)}}));
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  std::vector<u8> b(data, data + size);
  Vop2ModelRecordType rec{16000, static_cast<u32>(size), b.data()};
  Zazaridiru2ApiMemoryType mem{};
  if (zazaridiru2_api_get_req(1, &mem, nullptr, 2, &rec) != 0 || mem.total > kMaxMemory) return 0;
  // Whole u64 words keep the block aligned for 8-byte values. The extra word makes up for the
  // division rounding down: a total of 20 gives 3 words, or 24 bytes, and a total of 0 still gives
  // one.
  std::vector<u64> memory(mem.total / 8 + 1);
  void* inst = nullptr;
  if (zazaridiru2_api_init(&inst, 2, &rec, memory.data()) != 0) return 0;
  u8 kind = 0;
  revavovevi3_get_version(inst, &kind);
  const float score = 30.0f;
  zazaridiru2_api_set(inst, 6, const_cast<float*>(&score), 4);
  run(inst, 6000);
  zazaridiru2_api_set(inst, 3, nullptr, 0);
  run(inst, 1000);
  return 0;
}
