/*
 * Reads phrases, names and header of a model through the public API and returns them as plain
 * vectors, so tests hold no API-owned memory. Both list readers share one helper, and the status
 * is handed back instead of being checked here.
 */
#include "support/api_fixtures.h"

#include "support/model_builder.h"

namespace kvtest {

namespace {

std::vector<std::string> names(std::vector<u8>& model, u32* rc_out, bool keywords) {
  std::vector<std::vector<char>> storage(64, std::vector<char>(KENVAR_MAX_STRING_BYTES));
  std::vector<char*> buffers;
  // The pointers refer into storage, which must not be resized while they are in use.
  for (auto& s : storage) buffers.push_back(s.data());
  kenvar_model_type m = as_model(model);
  // Goes in as the number of buffers and is read back as the number of strings filled in.
  u16 count = static_cast<u16>(buffers.size());
  const u32 rc = keywords ? getKeywordPhrases(&m, &count, buffers.data()) : getUserNames(&m, &count, buffers.data());
  if (rc_out != nullptr) *rc_out = rc;
  std::vector<std::string> out;
  if (rc != 0) return out;
  for (u16 i = 0; i < count; ++i) out.emplace_back(storage[i].data());
  return out;
}

}  // namespace

std::vector<u8> two_users_model() {
  ModelBuilder b;
  b.keyword("hey");
  b.keyword("ok");
  b.user("alice").active("hey").active("ok");
  b.user("bob").active("hey");
  return b.build();
}

std::vector<std::string> api_keyword_phrases(std::vector<u8>& model, u32* rc) { return names(model, rc, true); }
std::vector<std::string> api_user_names(std::vector<u8>& model, u32* rc) { return names(model, rc, false); }

ApiHeader api_header(std::vector<u8>& model) {
  ApiHeader out;
  kenvar_model_type m = as_model(model);
  kenvar_sound_model_header h{};
  out.rc = getSoundModelHeader(&m, &h);
  // On failure the caller gets the status with the other fields at their defaults, and the header
  // is not released.
  if (out.rc != 0) return out;
  out.keywords = h.numKeywords;
  out.users = h.numUsers;
  out.pairs = h.numActiveUserKeywordModels;
  out.stripped = h.isStripped;
  out.indicator = h.model_indicator;
  out.has_locales = h.langPerKw != nullptr;
  for (u16 k = 0; k < h.numKeywords; ++k) {
    if (h.langPerKw != nullptr) out.locales.push_back(h.langPerKw[k]);
    out.users_per_keyword.push_back(h.numUsersSetPerKw[k]);
    out.user_defined.push_back(h.isUserDefinedKeyword[k]);
  }
  for (u16 u = 0; u < h.numUsers; ++u) {
    // Copies one matrix row of numKeywords cells. This must come before the release below, after
    // which the header's arrays may not be read.
    out.active.emplace_back(h.userKeywordModelActiveMatrix[u], h.userKeywordModelActiveMatrix[u] + h.numKeywords);
  }
  releaseSoundModelHeader(&h);
  return out;
}

}  // namespace kvtest
