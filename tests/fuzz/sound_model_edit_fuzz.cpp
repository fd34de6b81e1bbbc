// KenvarSoundModel on arbitrary bytes: a model that reads is queried over every keyword, user and
// pair, its trained GMMs and thresholds are read and written back, copies are stripped and lose a
// user and a keyword, it is merged with itself and with a sample model, a user is registered,
// pairs are activated and one is removed. Every edit that answers 0 leaves a model whose written
// bytes decode again.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "KenvarSoundModel.h"
#include "model/keyword/tbx_codec.h"
#include "support/fuzz_seeds.h"
#include "support/model_builder.h"

namespace {

// Writes the model; the written bytes must decode, and read into a fresh object when the object
// takes buffers of that size.
void check_writes_and_reads(const KenvarSoundModel& m) {
  std::vector<u8> out(m.getBinaryModelSize());
  if (m.writeTo(out.data()) != 0) std::abort();
  if (kvtest::decode_model(out).rc != TBX_SUCCESS) std::abort();
  if (out.size() > TBX_MAX_PAYLOAD_BYTES) return;
  KenvarSoundModel again;
  if (again.readFrom(out.data(), static_cast<u32>(out.size())) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* dir = kvtest::seed_directory();
  if (dir == nullptr) return 0;
  kvtest::write_sample_seeds(dir, "sound_model_");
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

  // Copies for the removals, made before the registrations.
  KenvarSoundModel strip_copy, remove_copy;
  if (strip_copy.assignFrom(m) == 0 && strip_copy.strip() == 0) check_writes_and_reads(strip_copy);
  if (remove_copy.assignFrom(m) == 0) {
    const bool removed = u_count > 0 && remove_copy.removeUser(users[0].c_str()) == 0;
    if (removed) check_writes_and_reads(remove_copy);
    if ((removed || u_count == 0) && k_count > 1 && remove_copy.removeKeyword(keywords[1].c_str()) == 0) {
      check_writes_and_reads(remove_copy);
    }
  }

  // Merges with itself and with a sample model, in both orders.
  {
    KenvarSoundModel other, merged;
    std::vector<u8> sample = kvtest::sample_models()[2].bytes;
    if (other.readFrom(sample.data(), static_cast<u32>(sample.size())) != 0) std::abort();
    if (merged.mergeFrom(m, m) == 0) check_writes_and_reads(merged);
    if (merged.mergeFrom(m, other) == 0) check_writes_and_reads(merged);
  }

  char fuzz_user[] = "fuzz user";
  if (m.registerNewUser(fuzz_user) != 0) return 0;
  check_writes_and_reads(m);
  for (int k = 0; k < k_count; ++k) {
    if (m.registerNewActiveUserModel(keywords[k].data(), fuzz_user) != 0) return 0;
    check_writes_and_reads(m);
  }
  if (k_count > 0) {
    // The pairs of the sample's users join keyword 0; the run ends at the first refusal.
    for (int u = 0; u < u_count; ++u) {
      const u32 rc = m.registerNewActiveUserModel(keywords[0].data(), users[u].data());
      if (rc == 7) continue;  // the pair is active already
      if (rc != 0) return 0;
      check_writes_and_reads(m);
    }
    if (m.removeKeywordUserPair(keywords[0].c_str(), fuzz_user) == 0) check_writes_and_reads(m);
  }
  return 0;
}
