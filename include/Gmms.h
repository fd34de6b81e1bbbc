// One GMM set of the user-defined-keyword language model, laid over the blob in place.
//
// Set layout (i32/f32, little-endian): S, G, D; first[S]; count[S]; gconst[G]; mean[G x D];
// ivar[G x D]. State s owns Gaussians first[s] .. first[s] + count[s] - 1. The log-likelihood of
// frame x under Gaussian g is -0.5 x (gconst[g] + sum_d ivar[g][d] x (x[d] - mean[g][d])^2).
// The blob must be 4-byte aligned and outlive the set; only the score cache and the adaptation
// accumulators are owned.
#pragma once

#include "zeb/zeb_vector.h"
#include "kenvar/kenvar_export.h"
#include "kenvar/kenvar_types.h"

class KENVAR_EXPORT Gmms {
 public:
  Gmms();
  virtual ~Gmms();
  Gmms(const Gmms&) = delete;
  Gmms& operator=(const Gmms&) = delete;

  // Lays the set over p (no check) and answers the address just past it.
  unsigned char* init(unsigned char* p);
  // The same for a set that must end at or before `end` and hold D = 39 features and valid
  // state ranges; null (and nothing laid) otherwise.
  KENVAR_HIDDEN unsigned char* init(unsigned char* p, const unsigned char* end);

  // Marks every cached state score as not computed (-1e10).
  void clearCache();
  // Best Gaussian log-likelihood of the state for frame x, cached until clearCache.
  float getScore(int state, float* x);
  // The same score, never cached.
  float computeScore(int state, float* x);

  void initAdaptation();
  void clearAccus();
  void computeGaussianPosteriors(int state, const zeb::vector<float>& x, zeb::vector<float>& post);
  void accumulateFeature(int state, const zeb::vector<float>& x);
  void accumulateToGaussian(int state, const zeb::vector<float>& x, float w);
  // MAP update of the means from the accumulators (in place in the blob); answers 1.
  float updateModel();

  // (2D + 1) x count: the floats getWeight writes for the state.
  int getWeightSize(int state);
  // Per Gaussian: D x -0.5 ivar, D x mean ivar, then the constant term.
  void getWeight(int state, float* out);
  int dim();

  // getScore with the cache read inline (the decoder's per-arc path).
  float cachedScore(int state, float* x) {
    const float c = cache_[state];
    return c != -1e10f ? c : getScore(state, x);
  }
  // Scores two states not yet cached side by side and caches both (the values getScore gives).
  KENVAR_HIDDEN void cachePair(int a, int b, const float* x);
  bool cached(int state) const { return cache_[state] != -1e10f; }
  int numStates() const { return numStates_; }
  int numGaussians() const { return numGaussians_; }
  int gaussianCount(int state) const { return count_[state]; }
  int firstGaussian(int state) const { return first_[state]; }
  const float* mean(int g) const { return mean_ + static_cast<long>(g) * dim_; }
  float relevance() const { return relevance_; }
  void setRelevance(float tau) { relevance_ = tau; }

 private:
  KENVAR_HIDDEN float logLikelihood(int g, const float* x) const;
  KENVAR_HIDDEN void logLikelihoodPair(int g, int h, const float* x, float& a, float& b) const;
  KENVAR_HIDDEN void logLikelihoodQuad(const int* g, const float* x, float* out) const;
  KENVAR_HIDDEN float stateScore(int state, const float* x) const;
  KENVAR_HIDDEN void release();

  i32 numStates_ = 0;
  i32 numGaussians_ = 0;
  i32 dim_ = 0;
  i32* first_ = nullptr;
  i32* count_ = nullptr;
  float* gconst_ = nullptr;
  float* mean_ = nullptr;
  float* ivar_ = nullptr;
  float* cache_ = nullptr;
  float relevance_ = 12.0f;
  float* accu_ = nullptr;
  float* occupancy_ = nullptr;
};
