/*
 * Builds keyword models from seeded Gaussian mixtures and draws feature frames from those same
 * mixtures, so a test knows which keyword or speaker a frame came from. gmm_model lays out chains
 * and users through ModelBuilder, then overwrites the flat model's parameter rows with fixed-point
 * forms of the mixtures and keeps the real-valued ones in GmmModel, where the frame methods read
 * them. constant_score_model takes the same builder path but zeroes the feature coefficients.
 * DecodedV5 and DecodedFEx run the serialised bytes through the decoders.
 */
#include "support/gmm_model_builder.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>

#include "model/keyword/tbx_codec.h"

namespace kvtest {

namespace {

constexpr int kDim = 39;
constexpr double kTwoPi = 6.283185307179586;
const char* const kNames[] = {"hello there", "wake up", "lights on", "good morning", "stop now", "play music"};

// Scales raw mt19937 output by hand: the standard fixes the engine's sequence but leaves the
// algorithms of its distributions to the library, so those could give different models for one
// seed.
struct Random {
  std::mt19937 gen;
  explicit Random(u32 seed) : gen(seed) {}
  double uniform(double lo, double hi) { return lo + (hi - lo) * (gen() / 4294967296.0); }
  double normal() {
    // Box-Muller transform. Adding 1 keeps u1 strictly between 0 and 1, so the logarithm stays
    // finite even when the engine returns 0.
    const double u1 = (gen() + 1.0) / 4294967297.0, u2 = gen() / 4294967296.0;
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(kTwoPi * u2);
  }
  int below(int n) { return static_cast<int>(gen() % static_cast<u32>(n)); }
};

i16 clamp16(double v) {
  const double r = std::nearbyint(v);
  return static_cast<i16>(std::clamp(r, -32768.0, 32767.0));
}

Gaussian random_gaussian(Random& r, double spread, double var_lo, double var_hi, double weight) {
  Gaussian g;
  g.weight = weight;
  for (int i = 0; i < kDim; ++i) {
    g.mean.push_back(r.uniform(-spread, spread));
    g.var.push_back(r.uniform(var_lo, var_hi));
  }
  return g;
}

std::vector<i16> draw(const Gaussian& g, Random& r, const std::vector<double>* offset) {
  std::vector<i16> frame(kDim);
  for (int i = 0; i < kDim; ++i) {
    double x = g.mean[i] + std::sqrt(g.var[i]) * r.normal();
    if (offset != nullptr) x += (*offset)[i];
    frame[i] = clamp16(2048.0 * x);
  }
  return frame;
}

// Physical state of state s of keyword k (the fillers take the last K physical states).
int phonetic_state(const GmmRecipe& recipe, int k, int s) {
  // Fillers sit at the top indices, so the modulus keeps keyword states off them. With 100
  // physical states and 3 keywords it is 97: keyword 2, state 5 gives 74 + 55 + 25 = 154, hence
  // state 57. Different keywords can land on the same state.
  const int phonetic = recipe.physical_states - recipe.keywords;
  return (k * 37 + s * 11 + s * s) % phonetic;
}

}  // namespace

// Expands the weighted log density into terms linear in x squared and x: 39 factors -0.5 / var for
// the squares, 39 factors mean / var for the values, then everything free of x in one constant.
// Entry 79 stays 0 as padding. For mean 1 and variance 0.5 the two factors are -1 and 2, stored in
// Q4 as -16 and 32.
std::vector<i16> inner_product_row(const Gaussian& g) {
  std::vector<i16> row(80, 0);
  double constant = std::log(g.weight);
  for (int i = 0; i < kDim; ++i) {
    row[i] = clamp16(16.0 * (-0.5 / g.var[i]));
    row[kDim + i] = clamp16(16.0 * (g.mean[i] / g.var[i]));
    constant -= 0.5 * (std::log(kTwoPi * g.var[i]) + g.mean[i] * g.mean[i] / g.var[i]);
  }
  row[2 * kDim] = clamp16(16.0 * constant);
  return row;
}

double log_likelihood(const Gaussian& g, const std::vector<double>& x) {
  double ll = std::log(g.weight);
  for (size_t i = 0; i < g.mean.size(); ++i) {
    const double d = x[i] - g.mean[i];
    ll -= 0.5 * (std::log(kTwoPi * g.var[i]) + d * d / g.var[i]);
  }
  return ll;
}

// One row index runs on across the states, so each state's rows follow those of the state before:
// with 3 Gaussians per state, state 2 starts at row 6, value 480. Listed states get means near 0
// and variances of at least 1.5; the others are narrower and spread further apart.
std::vector<std::vector<Gaussian>> fill_keyword_gaussians(FlatModel& f, u32 seed, const std::vector<int>& broad) {
  if (f.dk != 79) throw std::logic_error("fill_keyword_gaussians: rows of 79 terms only");
  Random r(seed);
  std::vector<std::vector<Gaussian>> states;
  u64 row = 0;
  for (u64 p = 0; p < f.nk; ++p) {
    const bool wide = std::find(broad.begin(), broad.end(), static_cast<int>(p)) != broad.end();
    const u32 count = f.keyword_gauss_counts[p];
    std::vector<Gaussian> mix;
    for (u32 g = 0; g < count; ++g, ++row) {
      mix.push_back(wide ? random_gaussian(r, 0.1, 1.5, 2.5, 1.0 / count) : random_gaussian(r, 1.2, 0.25, 0.8, 1.0 / count));
      const std::vector<i16> values = inner_product_row(mix.back());
      std::copy(values.begin(), values.end(), f.keyword_params.begin() + static_cast<std::ptrdiff_t>(row * 80));
    }
    states.push_back(mix);
  }
  return states;
}

GmmModel gmm_model(const GmmRecipe& recipe) {
  // kNames holds six names, and phonetic_state takes a modulus by physical_states - keywords,
  // which must therefore be positive.
  if (recipe.keywords < 1 || recipe.keywords > 6 || recipe.physical_states <= recipe.keywords) {
    throw std::logic_error("gmm_model: unsupported recipe");
  }
  Random r(recipe.seed);
  GmmModel m;
  m.recipe = recipe;

  ModelBuilder b;
  for (int k = 0; k < recipe.keywords; ++k) {
    KeywordBuilder& kb = b.keyword(kNames[k]);
    kb.states(recipe.states).durations(recipe.min_duration, recipe.max_duration);
    kb.decision_lengths(recipe.min_decision, recipe.max_decision);
    for (int s = 0; s < recipe.states; ++s) kb.physical_state(s, phonetic_state(recipe, k, s));
    kb.filler(recipe.physical_states - recipe.keywords + k);
    kb.keyword_end(8, 50, 2, 1, 30);
  }
  for (int u = 0; u < recipe.users; ++u) b.user("user " + std::to_string(u)).active_all();
  b.keyword_gaussians(recipe.gaussians, 79).user_gaussians(recipe.user_gaussians, kDim);
  b.min_keyword_physical_states(recipe.physical_states);
  m.flat = b.flat();
  FlatModel& f = m.flat;

  // Keyword physical states: phonetic mixtures, then the broad fillers.
  std::vector<int> fillers;
  for (int k = 0; k < recipe.keywords; ++k) fillers.push_back(recipe.physical_states - recipe.keywords + k);
  // A single draw seeds a separate generator, so the number of keyword Gaussians does not shift
  // the speaker vectors drawn below.
  m.keyword_states = fill_keyword_gaussians(f, r.gen(), fillers);

  // User physical states: pair a's user GMM is state a (around its user's speaker vector), every
  // later state a broad impostor or UBM.
  for (int u = 0; u < recipe.users; ++u) {
    std::vector<double> v;
    for (int i = 0; i < kDim; ++i) v.push_back(r.uniform(-0.8, 0.8));
    m.speakers.push_back(v);
  }
  const u64 pairs = f.configuration.configuration_number_active_user_models;
  // Rows are padded to a multiple of four values: 39 dimensions take 40.
  const u64 du = f.du, stride = (du + 3) & ~u64{3};
  for (u64 s = 0; s < f.nu; ++s) {
    std::vector<Gaussian> mix;
    for (int g = 0; g < recipe.user_gaussians; ++g) {
      Gaussian gs = random_gaussian(r, 0.1, s < pairs ? 0.6 : 1.5, s < pairs ? 1.0 : 2.5, 1.0 / recipe.user_gaussians);
      if (s < pairs) {
        const int user = static_cast<int>(s) / recipe.keywords;  // pairs are user-major
        for (int i = 0; i < kDim; ++i) gs.mean[i] += m.speakers[user][i];
      }
      const u64 row = s * recipe.user_gaussians + g;
      // gconst is -2 times the weighted log density at the mean, so the score is -(gconst + sum of
      // d * d / var) / 2. A Gaussian of weight 0.5 and variances 1 gives 1.386 + 39 * 1.838 =
      // 73.06, stored in Q4 as 1169.
      double gconst = -2.0 * std::log(gs.weight);
      for (u64 i = 0; i < du; ++i) {
        f.user_means[row * stride + i] = clamp16(2048.0 * gs.mean[i]);
        // Q7, so the variances of 0.6 to 2.5 used here give 213 down to 51.
        f.user_invvar[row * stride + i] = clamp16(128.0 / gs.var[i]);
        gconst += std::log(kTwoPi * gs.var[i]);
      }
      f.user_weights[row] = static_cast<i32>(std::nearbyint(16.0 * gconst));
      mix.push_back(gs);
    }
    m.user_states.push_back(mix);
  }
  return m;
}

std::vector<u8> constant_score_model(const ConstantScoreRecipe& r) {
  if (r.states < 1 || r.users < 0) throw std::logic_error("constant_score_model: unsupported recipe");
  std::vector<i16> thresholds(100);
  for (int l = 0; l < 100; ++l) thresholds[static_cast<size_t>(l)] = l < 50 ? 0 : 32767;
  ModelBuilder b;
  KeywordBuilder& k = b.keyword("hello there").states(r.states).durations(1, 1).thresholds(thresholds);
  k.decision_lengths(static_cast<u16>(r.states), static_cast<u16>(r.states + 20));
  if (r.keyword_end) {
    k.keyword_end(r.end_span, 0, 0, r.end_delay, r.end_window);
  } else {
    k.keyword_end(1, 0, 0, 0, 0);  // window 0
  }
  for (int u = 0; u < r.users; ++u) {
    b.user("user " + std::to_string(u)).active_all().thresholds("hello there", std::vector<i16>(100, 0));
  }
  b.keyword_gaussians(1, 79).user_gaussians(1, kDim).max_processing_frames(r.frames_per_call, r.skip_rate);
  FlatModel f = b.flat();
  std::fill(f.duration_scores.begin(), f.duration_scores.end(), i16{0});
  std::fill(f.keyword_params.begin(), f.keyword_params.end(), i16{0});
  const size_t stride = (f.dk + 3u) & ~size_t{3};
  for (size_t p = 0; p < f.nk; ++p) {
    // Column 78 is the row's constant term; with the other terms zero it is the whole score.
    f.keyword_params[p * stride + 2 * kDim] = p == f.filler_states[0] ? r.filler_score : r.keyword_score;
  }
  std::fill(f.user_means.begin(), f.user_means.end(), i16{0});
  std::fill(f.user_invvar.begin(), f.user_invvar.end(), i16{0});
  const size_t pairs = f.configuration.configuration_number_active_user_models;
  for (size_t s = 0; s < f.nu; ++s) f.user_weights[s] = s < pairs ? r.user_gconst : r.impostor_gconst;
  if (!r.impostor_gaussians && pairs > 0) {
    // The impostors' and UBMs' rows join the first user GMM, with its constant.
    for (size_t g = 0; g < f.user_weights.size(); ++g) f.user_weights[g] = r.user_gconst;
    // Moves row counts without changing their total. With 2 pairs and 5 states, counts 1, 1, 1, 1,
    // 1 become 4, 1, 0, 0, 0. Rows shift between states, which does not alter the scores because
    // every row now holds the same values.
    for (size_t s = pairs; s < f.nu; ++s) {
      f.user_gauss_counts[0] += f.user_gauss_counts[s];
      f.user_gauss_counts[s] = 0;
    }
  }
  return write_model(f);
}

std::vector<std::vector<i16>> GmmModel::keyword_frames(int keyword, u32 seed, int user) const {
  Random r(seed);
  std::vector<std::vector<i16>> frames;
  const std::vector<double>* offset = user >= 0 ? &speakers[static_cast<size_t>(user)] : nullptr;
  for (int s = 0; s < recipe.states; ++s) {
    const std::vector<Gaussian>& mix = keyword_states[static_cast<size_t>(phonetic_state(recipe, keyword, s))];
    // below excludes its argument, so the + 1 lets a state last max_duration frames: for a range
    // of 1 to 4 it draws 0 to 3.
    const int stay = recipe.min_duration + r.below(recipe.max_duration - recipe.min_duration + 1);
    // Picking a Gaussian uniformly matches the mixture, whose weights are all 1 / gaussians.
    for (int j = 0; j < stay; ++j) frames.push_back(draw(mix[static_cast<size_t>(r.below(recipe.gaussians))], r, offset));
  }
  return frames;
}

std::vector<std::vector<i16>> GmmModel::background_frames(int count, u32 seed) const {
  Random r(seed);
  Gaussian broad;
  broad.mean.assign(kDim, 0.0);
  broad.var.assign(kDim, 1.5);
  std::vector<std::vector<i16>> frames;
  for (int i = 0; i < count; ++i) frames.push_back(draw(broad, r, nullptr));
  return frames;
}

std::vector<std::vector<i16>> GmmModel::user_frames(int user, int count, u32 seed) const {
  Random r(seed);
  Gaussian g;
  g.mean = speakers[static_cast<size_t>(user)];
  g.var.assign(kDim, 0.5);
  std::vector<std::vector<i16>> frames;
  for (int i = 0; i < count; ++i) frames.push_back(draw(g, r, nullptr));
  return frames;
}

DecodedV5::DecodedV5(std::vector<u8> bytes) : bytes_(std::move(bytes)), model_(std::make_unique<_TBX_ModelType>()) {
  rc_ = tbx_model_decoder(bytes_.data(), static_cast<u32>(bytes_.size()), model_.get());
  // Overrides success only, so a decoder error keeps its own code.
  if (rc_ == TBX_SUCCESS && model_->global_header_model_version != 5) rc_ = TBX_WRONG_VERSION;
}

// Converts first, then decodes the converted buffer, which buffer_ owns from the moment the
// conversion succeeds. If conversion fails, rc_ holds the converter's code and the model stays
// zeroed.
DecodedFEx::DecodedFEx(const std::vector<u8>& v5_bytes) : model_(std::make_unique<_TBX_ModelType_FEx>()) {
  u8* out = nullptr;
  u32 size = 0;
  rc_ = tbx_model_convert_v5_to_fex(v5_bytes.data(), static_cast<u32>(v5_bytes.size()), &out, &size);
  if (rc_ != TBX_SUCCESS) return;
  buffer_.reset(out);
  rc_ = tbx_model_decoder_FEx_sized(out, size, model_.get());
}

std::vector<float> to_float(const std::vector<i16>& frame) {
  std::vector<float> out;
  for (i16 v : frame) out.push_back(static_cast<float>(v) / 2048.0f);
  return out;
}

std::vector<u8> benchmark_engine_model() {
  GmmRecipe recipe;
  recipe.keywords = 3;
  recipe.states = 40;
  recipe.physical_states = 100;
  recipe.gaussians = 3;
  recipe.users = 2;
  recipe.user_gaussians = 32;
  return gmm_model(recipe).bytes();
}

}  // namespace kvtest
