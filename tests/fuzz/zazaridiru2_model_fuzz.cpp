// Arbitrary bytes through every sized speaker-verifier decoder, the merged-container reader and
// the matcher (init, reset, process, finalize, result) over a short tone.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "neural/vop2_format/vop2_format.h"
#include "neural/vop2_match/vop2_match.h"
#include "support/fuzz_seeds.h"
#include "support/zazaridiru2_model_builder.h"

namespace {

constexpr size_t kMaxInput = 2 * 1024 * 1024;
constexpr u32 kMaxMixtures = 64;  // keeps one run short

std::vector<u8> small_user(u32 m, u32 seed) {
  return kvtest::vop2_user_model(kvtest::vop2_user_from(kvtest::vop2_random_gmm(m, 60, seed), seed + 1));
}

// Decodes the model on its own first, so that one with too many mixtures is turned away before the
// matcher sees it. st is static and outlives mem, so each call has to pass both init steps before
// using it.
void run_matcher(u8* data, u32 size) {
  Vop2UserModelType probe{};
  if (Zazaridiru2_model_decode_user_model_sized(data, size, &probe) != 0 || probe.gmm.num_mixtures > kMaxMixtures) return;
  Vop2ModelRecordType rec{16000, size, data};
  static Vop2MatchDataType st;
  u32 ws = 0;
  // With no memory given, this call yields the working size in ws. The second call sets st up in a
  // block of exactly that size, so that the sanitizers can catch a write past its end.
  if (Zazaridiru2_match_init(&st, &rec, nullptr, &ws) != 0) return;
  std::unique_ptr<u8[]> mem(new u8[ws]);
  if (Zazaridiru2_match_init(&st, &rec, mem.get(), &ws) != 0) return;
  static i16 tone[6000];
  for (int i = 0; i < 6000; ++i) tone[i] = static_cast<i16>(4000 * std::sin(0.05 * i) * (i > 2000 ? 1 : 0.01));
  Zazaridiru2_match_reinit(&st);
  Zazaridiru2_match_process(&st, tone, 6000);
  Zazaridiru2_match_finalize(&st);
  Zazaridiru2_match_set_tbx_uv_score(&st, 40.0f);
  Vop2MatchResultType r{};
  Zazaridiru2_match_getresult(&st, &r);
  // Goes on after finalize and the result without a reinit, so the matcher gets more audio on top
  // of a finished utterance. These 3000 samples are 2001 quiet ones and 999 loud ones.
  Zazaridiru2_match_process(&st, tone, 3000);
  Zazaridiru2_match_finalize(&st);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* dir = kvtest::seed_directory()) {
    const auto user = small_user(4, 1);
    kvtest::write_seed(dir, "user_m4", user);
    kvtest::Vop2Ubm u;
    u.gmm = kvtest::vop2_random_gmm(3, 5, 2);
    kvtest::write_seed(dir, "ubm", kvtest::vop2_ubm_model(u));
    kvtest::Vop2Imposters im;
    im.count = 2;
    im.dim = 60;
    // One value per imposter and dimension: 2 * 60 = 120.
    im.data.assign(120, 0.5f);
    kvtest::write_seed(dir, "imposters", kvtest::vop2_imposter_model(im));
    kvtest::AsModel a;
    a.n = 2;
    a.coefs = {65536, -65536};
    a.svs.assign(8, 1000);
    kvtest::write_seed(dir, "anti_spoofing", kvtest::as_model_bytes(a));
    kvtest::write_seed(dir, "merged", kvtest::vop3_container({{4097, std::vector<u8>(64, 1)}, {4098, user}}));
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  std::vector<u8> b(data, data + size);
  const u32 n = static_cast<u32>(size);
  Vop2GlobalHeaderType h;
  vpt_model_global_header_decoder_sized(b.data(), n, &h);
  Zazaridiru2_model_decode_header_sized(b.data(), n, &h);
  Vop2GmmType g;
  Zazaridiru2_model_decode_gmm_container_sized(b.data(), n, &g);
  Vop2UbmType u;
  if (Zazaridiru2_model_decode_ubm_sized(b.data(), n, &u) == 0) {
    volatile float sink = 0;
    // Widened before multiplying, since two large u32 counts could wrap: 65536 * 65536 would give
    // 0. For the ubm seed, 3 mixtures of 5 dimensions give 15, so the last inverse variance is at
    // index 14.
    const u64 md = u64{u.gmm.num_mixtures} * u.gmm.dim;
    float v;
    std::memcpy(&v, u.gmm.inv_vars + md - 1, 4);
    std::memcpy(&v, u.gmm.consts + u.gmm.num_mixtures - 1, 4);
    sink = v;
    (void)sink;
  }
  Vop2ImposterFeatureType im;
  // A zero count or dimension leaves no last element, and the index computed below would wrap
  // around.
  if (Zazaridiru2_model_decode_imposter_feature_sized(b.data(), n, &im) == 0 && im.count && im.dim) {
    float v;
    std::memcpy(&v, im.data + u64{im.count} * im.dim - 1, 4);
  }
  AsHeaderType ah;
  as_header_decoder_sized(b.data(), n, &ah);
  AsModelType am;
  if (as_model_decoder_sized(b.data(), n, &am) == 0) {
    u32 bytes = 0;
    AntiSpoofing_get_size(&am, &bytes);
    if (am.dim == 4) {
      // The division rounds down, so one more float covers the remainder: 10 bytes give 3 floats,
      // or 12 bytes.
      std::vector<float> mem(bytes / 4 + 1);
      static AntiSpoofingDataType st;
      AntiSpoofing_init_vop2(&am, &st, mem.data());
      AntiSpoofingResultType r;
      AntiSpoofing_get_anti_spoofing_check_result(&st, &r);
    }
  }
  AsModelV1Type v1;
  as_model_decoder_v1_sized(b.data(), n, &v1);
  // get_vop_model_version is given no length, so the size has to be checked here.
  if (size >= 8) {
    u8 kind;
    get_vop_model_version(b.data(), &kind);
  }
  Vop3ModelRecordType rec{b.data(), n};
  // The parser is not told the capacity of this array, so it has to stay within two entries.
  Vop3ModelPartType parts[2];
  u32 count = 0;
  u8* reserved = nullptr;
  if (vop3_parse_models(&rec, parts, &count, &reserved) == 0) {
    for (u32 i = 0; i < count; ++i) {
      if (parts[i].type == 4098) run_matcher(parts[i].data, parts[i].size);
    }
  }
  // The whole input is also tried as a bare user model, which is how one without a container, such
  // as the user_m4 seed, reaches the matcher.
  run_matcher(b.data(), n);
  return 0;
}
