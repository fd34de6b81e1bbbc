// Test fixtures for the GMM detector: version-5 keyword models whose physical states are real
// Gaussian mixtures (so that frames drawn from a keyword's states score as that keyword), frames
// drawn from them, and decoded views of both builds.
//
//   kvtest::GmmRecipe recipe;                        // three keywords of 40 states, 100 x 3 Gaussians
//   kvtest::GmmModel m = kvtest::gmm_model(recipe);
//   kvtest::DecodedV5 v5(m.bytes());            // v5.view() is the decoded version-5 view
//   kvtest::DecodedFEx fex(m.bytes());          // the same model converted to FEx and decoded
//   std::vector<std::vector<i16>> frames = m.keyword_frames(0, 1234);  // 39 x Q11 per frame
//
// Keyword k's states form a left-to-right chain, each state scored by a phonetic physical state
// shared between keywords; keyword k's filler is a broad mixture of its own. With users, user u's
// GMM of every pair is a Gaussian around the user's speaker vector and every impostor GMM (and
// UBM) a broad Gaussian around 0.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tbx/tbx_fex.h"
#include "tbx/tbx_model.h"
#include "support/model_builder.h"

namespace kvtest {

struct GmmRecipe {
  int keywords = 3;
  int states = 40;            // per keyword
  int physical_states = 100;  // including one filler per keyword
  int gaussians = 3;          // per keyword physical state
  int min_duration = 1, max_duration = 4;
  int users = 0;              // every user active for every keyword
  int user_gaussians = 2;
  u16 min_decision = 20, max_decision = 250;
  u32 seed = 7;
};

// A diagonal Gaussian in real units.
struct Gaussian {
  std::vector<double> mean, var;
  double weight = 1.0;
};

struct GmmModel {
  GmmRecipe recipe;
  FlatModel flat;
  std::vector<std::vector<Gaussian>> keyword_states;  // per keyword physical state
  std::vector<std::vector<Gaussian>> user_states;     // per user physical state
  std::vector<std::vector<double>> speakers;          // per user

  std::vector<u8> bytes() const { return write_model(flat); }
  // One utterance of keyword k: every state of its chain for a duration inside its range,
  // each frame drawn from one of the state's Gaussians (Q11, clamped to 16 bits).
  std::vector<std::vector<i16>> keyword_frames(int keyword, u32 seed, int user = -1) const;
  // Frames drawn from a broad Gaussian around 0.
  std::vector<std::vector<i16>> background_frames(int count, u32 seed) const;
  // Frames drawn from user u's speaker Gaussian.
  std::vector<std::vector<i16>> user_frames(int user, int count, u32 seed) const;
};

GmmModel gmm_model(const GmmRecipe& recipe);

// The benchmarks' engine model: 3 keywords of 40 states over 100 physical states of 3 Gaussians,
// 2 users with 32-Gaussian states.
std::vector<u8> benchmark_engine_model();

// A model whose scores do not depend on the features, so that the call on which it decides
// follows from the queue rules alone. Keyword 0 ("hello there") is a chain of `states` states of
// exactly one frame each (duration scores 0), each scored `keyword_score` (Q4) by a physical
// state whose only row is a constant; its filler scores `filler_score`. The minimum decision
// length is `states`, so the search's `states`-th frame after a reset is the first that holds a
// path through the chain; with keyword_score > filler_score every frame from then on fires (the
// confidence is (keyword_score - filler_score) / 32 in Q15 units of 0.5), with the filler above
// the keyword none does. Keyword thresholds: 0 at levels 0..49, 32767 from level 50 on (the
// keyword-end record reads column 0, peak position 0). Every user is active for the keyword with
// thresholds 0; a user GMM scores -user_gconst / 2 and every impostor or UBM -impostor_gconst / 2
// (Q4, inverse variances 0); without impostor Gaussians the impostors and UBMs score -32768 and
// their rows belong to the first user GMM, every row with user_gconst.
struct ConstantScoreRecipe {
  int states = 5;
  i16 keyword_score = 32, filler_score = 16;
  int users = 0;
  i32 user_gconst = -64, impostor_gconst = 64;
  bool impostor_gaussians = true;
  u16 frames_per_call = 1, skip_rate = 0;
  bool keyword_end = false;  // without it the record is span 1, window 0
  i16 end_span = 3;
  u16 end_delay = 0, end_window = 10;
};
std::vector<u8> constant_score_model(const ConstantScoreRecipe& recipe);

// Replaces the keyword physical-state rows of a builder model (Dk = 79) by the rows of random
// Gaussian mixtures, broad ones for the listed states (fillers); returns the mixtures.
std::vector<std::vector<Gaussian>> fill_keyword_gaussians(FlatModel& flat, u32 seed,
                                                          const std::vector<int>& broad_states);

// Q4 inner-product row (Dk = 79 terms, padded to 80) of a Gaussian's weighted log-likelihood.
std::vector<i16> inner_product_row(const Gaussian& g);
// Natural log-likelihood of x (real units) under a weighted diagonal Gaussian.
double log_likelihood(const Gaussian& g, const std::vector<double>& x);

// Decoded version-5 model with its own bytes.
class DecodedV5 {
 public:
  explicit DecodedV5(std::vector<u8> bytes);
  u32 rc() const { return rc_; }
  _TBX_ModelTypeV5& view() { return model_->v5; }
  std::vector<u8>& bytes() { return bytes_; }

 private:
  std::vector<u8> bytes_;
  std::unique_ptr<_TBX_ModelType> model_;
  u32 rc_;
};

// A version-5 model converted to FEx and decoded.
class DecodedFEx {
 public:
  explicit DecodedFEx(const std::vector<u8>& v5_bytes);
  u32 rc() const { return rc_; }
  _TBX_ModelTypeV5_FEx& view() { return model_->fex; }

 private:
  struct Free {
    void operator()(u8* p) const { std::free(p); }
  };
  std::unique_ptr<u8, Free> buffer_;
  std::unique_ptr<_TBX_ModelType_FEx> model_;
  u32 rc_ = 1;
};

// Q11 frames as floats in real units (value / 2048), the float detector's input.
std::vector<float> to_float(const std::vector<i16>& frame);

// Caller memory for a module's arena: 8-byte aligned, filled with a marker byte so that reads of
// bytes no module wrote stand out.
class Arena {
 public:
  explicit Arena(u64 bytes) : words_((bytes + 7) / 8 + 1, 0xA5A5A5A5A5A5A5A5ull), bytes_(bytes) {}
  void* data() { return words_.data(); }
  u64 size() const { return bytes_; }
  // The guard word after the arena is untouched.
  bool guard_intact() const { return words_.back() == 0xA5A5A5A5A5A5A5A5ull; }

 private:
  std::vector<u64> words_;
  u64 bytes_;
};

}  // namespace kvtest
