// Test helpers over the public API: model records for byte vectors, and a model's phrases,
// names and header read through the exported functions.
#pragma once

#include <string>
#include <vector>

#include "kenvarsoundmodel2vendor.h"

namespace kvtest {

// Two keywords and two users: alice (user 0) says "hey" and "ok", bob (user 1) "hey". The
// active cells (user, keyword) (0,0), (0,1), (1,0) are pairs 0, 1 and 2.
std::vector<u8> two_users_model();

inline kenvar_model_type as_model(std::vector<u8>& bytes) {
  return kenvar_model_type{bytes.data(), static_cast<u32>(bytes.size())};
}

// Keyword phrases (user names) through getKeywordPhrases (getUserNames) with 64 buffers; the
// status goes to *rc when given.
std::vector<std::string> api_keyword_phrases(std::vector<u8>& model, u32* rc = nullptr);
std::vector<std::string> api_user_names(std::vector<u8>& model, u32* rc = nullptr);

// getSoundModelHeader's answer copied into vectors (the header is released).
struct ApiHeader {
  u32 rc = 0;
  u16 keywords = 0, users = 0, pairs = 0;
  u8 stripped = 0;
  u16 indicator = 0;
  bool has_locales = false;
  std::vector<u16> locales;
  std::vector<u16> users_per_keyword;
  std::vector<u8> user_defined;
  std::vector<std::vector<u16>> active;  // per user, per keyword
};
ApiHeader api_header(std::vector<u8>& model);

}  // namespace kvtest
