// User keyword model training on arbitrary keyword models: the input is the model, trained for
// its first keyword with a new and an existing user (predefined and user-defined purposes) on
// short PCM cut from the input, then the user threshold tables and a keyword/user run over the
// result.
#include <cstdint>
#include <cstring>
#include <vector>

#include "KenvarSoundModel.h"
#include "enroll/runs/user_keyword_runs.h"
#include "enroll/scores/user_scores.h"
#include "enroll/training/user_training.h"
#include "support/fuzz_seeds.h"
#include "support/gmm_model_builder.h"
#include "support/model_builder.h"

namespace {

constexpr u32 kSamples = 160 * 60;

// Samples cut cyclically from the input bytes.
KenvarUserRecording pcm_of(const u8* data, size_t size, u32 offset) {
  std::vector<i16> s(kSamples);
  for (u32 i = 0; i < kSamples; ++i) {
    const size_t at = size == 0 ? 0 : (2 * (i + offset)) % size;
    const u8 lo = size == 0 ? 0 : data[at];
    const u8 hi = size == 0 ? 0 : data[(at + 1) % size];
    s[i] = static_cast<i16>(static_cast<u16>(lo | (hi << 8)));
  }
  return KenvarUserRecording(s.data(), kSamples);
}

void train(KenvarSoundModel& in, char* keyword, char* user, const zeb::vector<KenvarUserRecording>& recs,
           xmo::kenvar_noise_mix_purpose purpose) {
  KenvarSoundModel out;
  zeb::vector<short> levels;
  zeb::vector<float> scores;
  zeb::vector<KenvarUserRecording> list = recs;
  const unsigned normalise = purpose == xmo::KENVAR_NOISE_MIX_USER_DEFINED_KEYWORD ? 1 : 0;
  xmo::createUserKeywordModel(in, keyword, user, list, out, levels, scores, normalise, 0, 1, nullptr, purpose,
                              zeb::vector<float>());
  xmo::fillLinearUserScoreV5(out, keyword, user, scores);
  xmo::fillLinearUserScoreV5ForUserDefinedKeyword(out, keyword, user, scores);
  short level = 0;
  float score = 0;
  int end = 0;
  xmo::runsUserKeywordDetection(xmo::KENVAR_RUN_KEYWORD_USER, out, list[0], keyword, user, &level, &score, &end);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* dir = kvtest::seed_directory();
  if (dir == nullptr) return 0;
  kvtest::GmmRecipe recipe;
  recipe.keywords = 2;
  recipe.states = 6;
  recipe.physical_states = 12;
  recipe.users = 2;
  kvtest::write_seed(dir, "user_training_gmm", kvtest::gmm_model(recipe).bytes());
  kvtest::ConstantScoreRecipe constant;
  constant.users = 1;
  kvtest::write_seed(dir, "user_training_constant", kvtest::constant_score_model(constant));
  kvtest::ModelBuilder b;
  b.keyword("hello there").states(4);
  b.keyword("wake up").user_defined();
  b.user("user 0").active("hello there");
  kvtest::write_seed(dir, "user_training_pairs", b.build());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 200000) return 0;
  std::vector<u8> input(data, data + size);  // exact size: any read past the input is caught
  KenvarSoundModel model;
  if (model.readFrom(input.data(), static_cast<u32>(size)) != 0) return 0;
  char keyword[200] = {0}, user[200] = "new user";
  if (model.getKeywordSpell(0, keyword) != 0) return 0;
  zeb::vector<KenvarUserRecording> recs;
  recs.push_back(pcm_of(data, size, 0));
  recs.push_back(pcm_of(data, size, 977));
  train(model, keyword, user, recs, xmo::KENVAR_NOISE_MIX_PREDEFINED_KEYWORD);
  if (model.getUserSpell(0, user) == 0) train(model, keyword, user, recs, xmo::KENVAR_NOISE_MIX_USER_DEFINED_KEYWORD);
  return 0;
}
