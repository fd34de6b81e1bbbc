// Arbitrary bytes as a merged language/acoustic/threshold container (or a bare language model),
// through parsing, the size queries, a merge of what parsed, the approximate keyword size and the
// one-recording check.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kenvarsoundmodel2vendor.h"
#include "support/fuzz_seeds.h"
#include "support/merged_lm_writer.h"
#include "support/udk_lm_writer.h"

namespace {

std::vector<short> tonePcm() {
  std::vector<short> pcm(16000, 0);
  for (size_t i = 4000; i < 12000; ++i) pcm[i] = static_cast<short>((i % 40) * 600 - 12000);
  return pcm;
}

bool inside(const kenvar_model_type& part, const std::vector<u8>& c) {
  if (part.size == 0) return true;
  return part.data >= c.data() && part.data + part.size <= c.data() + c.size();
}

void writeSeeds(const char* dir) {
  const std::vector<u8> lm = kvtest::udk_write(kvtest::udk_free_loop_model(6, 1, true, 3));
  kvtest::write_seed(dir, "bare", lm);
  kvtest::write_seed(dir, "merged", kvtest::merged_lm(lm, kvtest::pattern_bytes(64, 1), kvtest::pattern_bytes(32, 2)));
  kvtest::write_seed(dir, "merged_lm_only", kvtest::merged_lm(lm, {}, {}));
  kvtest::write_seed(dir, "lying_sizes", kvtest::merged_lm_raw({0xFFFFFFF0u, 40, 40}, lm));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* dir = kvtest::seed_directory()) writeSeeds(dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 1u << 20) return 0;
  std::vector<u8> bytes(data, data + size);
  const std::vector<u8> before = bytes;
  kenvar_model_type c{bytes.data(), static_cast<u32>(bytes.size())}, lm{}, am{}, tm{};
  const u32 st = parseMergedLanguageModel(&c, &lm, &am, &tm);
  u32 s[3] = {1, 1, 1};
  const u32 st2 = getIndividualLanguageModelsizes(&c, &s[0], &s[1], &s[2]);
  if (st != st2 || (st != 0 && st != 2)) std::abort();
  if (st == 0) {
    if (s[0] != lm.size || s[1] != am.size || s[2] != tm.size) std::abort();
    if (!inside(lm, bytes) || !inside(am, bytes) || !inside(tm, bytes)) std::abort();
    if ((lm.size == 0) != (lm.data == nullptr) || (am.size == 0) != (am.data == nullptr) || (tm.size == 0) != (tm.data == nullptr)) {
      std::abort();
    }
    // Only a container of three non-empty parts can be merged again (an empty part is refused).
    if (lm.size != 0 && am.size != 0 && tm.size != 0) {
      u32 merged = 0;
      if (getMergedLanguageAcousticThresholdModelSize(&lm, &am, &tm, &merged) != 0) std::abort();
      u8 placeholder = 0;
      kenvar_model_type out{&placeholder, merged};
      if (mergeLanguageAcousticThresholdModels(&lm, &am, &tm, &out) != 0) std::abort();
      // The merged copy parses to the same parts.
      std::vector<u8> again(out.data, out.data + out.size);
      delete[] out.data;
      kenvar_model_type c2{again.data(), static_cast<u32>(again.size())}, l2{}, a2{}, t2{};
      if (parseMergedLanguageModel(&c2, &l2, &a2, &t2) != 0 || l2.size != lm.size || a2.size != am.size ||
          t2.size != tm.size || std::memcmp(l2.data, lm.data, lm.size) != 0 ||
          std::memcmp(a2.data, am.data, am.size) != 0 || std::memcmp(t2.data, tm.data, tm.size) != 0) {
        std::abort();
      }
    }
  } else if (s[0] + s[1] + s[2] != 0) {
    std::abort();
  }
  char phrase[] = "hello there", user[] = "wake up";
  u32 approx = 0;
  const u32 sized = getUserDefinedKeywordApproxSize(phrase, user, &c, &approx, 3);
  if (st != 0 && sized == 0) std::abort();
  if (sized == 0 && approx <= 440) std::abort();  // header, entry and a keyword model
  static std::vector<short> pcm = tonePcm();
  kenvar_user_recording r{pcm.data(), static_cast<u32>(pcm.size())};
  float snr = 0.0f;
  const u32 check = checkUserRecording(&c, nullptr, &r, &snr, 0);
  if (st != 0 && check == 0) std::abort();
  if (bytes != before) std::abort();
  return 0;
}
