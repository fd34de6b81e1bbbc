// KenvarSoundModel on arbitrary bytes: a model that reads is queried over every keyword, user and
// pair, its trained GMMs and thresholds are read and written back, a user is registered and pairs
// are activated. Every edit that succeeds must leave a model that writes and reads again.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "KenvarSoundModel.h"
#include "model/tbx_codec.h"
#include "support/model_builder.h"

namespace {

void write_file(const std::string& path, const std::vector<u8>& bytes) {
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
}

// Writes the model and reads it into a fresh object: both must succeed.
void check_writes_and_reads(const KenvarSoundModel& m) {
  std::vector<u8> out(m.getBinaryModelSize());
  if (m.writeTo(out.data()) != 0) std::abort();
  if (out.size() - 12 > TBX_MAX_PAYLOAD_BYTES) return;
  KenvarSoundModel again;
  if (again.readFrom(out.data(), static_cast<u32>(out.size())) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* dir = std::getenv("KENVAR_FUZZ_WRITE_SEEDS");
  if (dir == nullptr || *dir == '\0') return 0;
  int i = 0;
  for (const kvtest::SampleModel& m : kvtest::sample_models()) {
    write_file(std::string(dir) + "/sound_model_" + std::to_string(i++), m.bytes);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1000001) return 0;
  std::vector<u8> input(data, data + size);
  KenvarSoundModel m;
  if (m.readFrom(input.data(), static_cast<u32>(size)) != 0) return 0;
  const int k_count = m.getNumKeywords() < 8 ? m.getNumKeywords() : 8;
  const int u_count = m.getNumUsers() < 8 ? m.getNumUsers() : 8;

  std::vector<std::string> keywords, users;
  char name[200];
  for (int k = 0; k < k_count; ++k) {
    keywords.push_back(m.getKeywordSpell(static_cast<i16>(k), name) == 0 ? name : "");
    zeb::vector<float> t;
    if (m.getKeywordThresholds(k, t) == 0 && m.setKeywordThresholds(k, t) != 0) std::abort();
    m.isUserDefinedKeyword(k);
    m.getLanguageID(k);
    _UserThresholdSeedTypeV5 seed;
    m.getUserThresholdSeeds(k, &seed);
  }
  for (int u = 0; u < u_count; ++u) users.push_back(m.getUserSpell(static_cast<i16>(u), name) == 0 ? name : "");
  for (int k = 0; k < k_count; ++k) {
    for (int u = 0; u < u_count; ++u) {
      m.isKeywordUserAssociated(k, u);
      const i32 a = m.findActiveUserId(static_cast<i16>(k), static_cast<u16>(u));
      if (a >= 0) {
        zeb::vector<float> t;
        if (m.getUserThresholds(a, t) == 0 && m.setUserThresholds(a, t) != 0) std::abort();
      }
      KenvarTrainedUserModel user_gmm, impostor_gmm;
      if (m.getTrainedUserData(keywords[k].data(), users[u].data(), user_gmm, impostor_gmm) == 0 &&
          m.setTrainedUserData(keywords[k].data(), users[u].data(), user_gmm, impostor_gmm) != 0) {
        std::abort();
      }
    }
  }
  m.isStripped();
  check_writes_and_reads(m);

  char fuzz_user[] = "fuzz user";
  if (m.registerNewUser(fuzz_user) != 0) return 0;
  check_writes_and_reads(m);
  for (int k = 0; k < k_count; ++k) {
    if (m.registerNewActiveUserModel(keywords[k].data(), fuzz_user) != 0) return 0;
    check_writes_and_reads(m);
  }
  if (k_count > 0) {
    for (int u = 0; u < u_count; ++u) {
      if (m.registerNewActiveUserModel(keywords[0].data(), users[u].data()) == 0) check_writes_and_reads(m);
    }
  }
  return 0;
}
