// MAP adaptation of a user GMM: GaussAccu collects the weighted statistics of feature frames for
// one Gaussian, GmmAdapt holds a copy of one GMM with one accumulator per Gaussian, turns each
// Q11 feature frame into posteriors (a softmax relative to the best score) and accumulations,
// and moves the means: towards the frames (step > 0, MAP with relevance r) or along the
// whitened deviation (step <= 0). Constants and inverse variances are carried through.
//
//   GmmAdapt user, second;
//   user.init(userModel);  second.init(secondModel);
//   xmo::runAdaptation(user, second, recording, true);
//   user.updateModel(1.0f);  second.updateModel(-0.001f);
//   user.getTrainedUserModel(userModel);
#pragma once

#include "KenvarSoundModel.h"
#include "KenvarUserRecording.h"
#include "zeb/zeb_vector.h"
#include "kenvar/kenvar_export.h"
#include "kenvar/kenvar_types.h"

class KENVAR_EXPORT GaussAccu {
 public:
  GaussAccu();
  virtual ~GaussAccu();
  GaussAccu(const GaussAccu&) = delete;
  GaussAccu& operator=(const GaussAccu&) = delete;

  // A zeroed block of 3 x D floats (any previous one freed); the occupancy is not touched.
  void init(int D);
  // Zeroes the block when it has dimension D, else init(D).
  void reinit(int D);
  void zeroDynamicMem();
  // The three arrays and the occupancy to 0.
  void clearAccus();
  void deinitDynamicMem();
  // sums += x g, squares += x^2 g, whitened += (x - mean) invVar g for d < D; occupancy += g.
  void accumulate(float* x, float g, float* mean, float* invVar);
  void accumulate(float* x, float g, const zeb::vector<float>& mean, const zeb::vector<float>& invVar);
  float getGamma();
  float* getSums();
  // out[d] = whitened[d] / divisor for d < min(D, n); out unchanged for |divisor| <= 1e-10.
  float* getSumsWhitenDivideBy(float* out, int n, float divisor);

  float* sums;
  float* squares;
  float* whitened;
  float gamma;
  i32 dim;
  float* block;
  i32 blockBytes;
  u8 initialised;
};

// Where saveModel writes in fixed point: rows of P = D rounded up to 4 values.
struct GmmWriteBackTarget {
  i32* constants;  // Q4
  i16* means;      // Q11
  i16* invvars;    // Q7
  u32 rows;        // Gaussians the arrays hold
};

class KENVAR_EXPORT GmmAdapt {
 public:
  GmmAdapt();
  virtual ~GmmAdapt();
  GmmAdapt(const GmmAdapt&) = delete;
  GmmAdapt& operator=(const GmmAdapt&) = delete;

  // Copies the GMM; G = its weight count and D = the length of its first mean vector, both cut
  // to what every row holds. New, cleared accumulators.
  void init(KenvarTrainedUserModel& model);
  void setR(float r);
  // One frame of D Q11 values.
  void accumulate(short* frame);
  // post[g] = exp(s_g - max s), divided by their sum when it is positive.
  void calcScoreAll(float* x, float* post);
  void accumulateAll(float* post, float* x);
  // A mean whose update is not finite keeps its old value.
  void updateModel(float step);
  void getTrainedUserModel(KenvarTrainedUserModel& out);
  // The write-back target and the first of its rows that Gaussian 0 goes to.
  void setSaveTarget(GmmWriteBackTarget* target, u32 baseIndex);
  // Constants, means and inverse variances rounded and clamped into the target: 0; 1 (nothing
  // written) without a target or when the rows do not fit it.
  u32 saveModel();
  void deinit();

  GmmWriteBackTarget* target;
  i32 dim;
  i32 count;
  zeb::vector<float> weights;
  zeb::vector<zeb::vector<float>> means;
  zeb::vector<zeb::vector<float>> invvars;
  u32 baseIndex;
  GaussAccu* accus;
  float r;

 private:
  float* scratch_;  // D frame values, then G posteriors
};

namespace xmo {
// Every normalised (mean and variance) frame of the recording accumulated into first, then
// second; with drain, the normaliser's remaining frames too. Adapters whose D is above 39 are
// left out.
KENVAR_EXPORT void runAdaptation(GmmAdapt& first, GmmAdapt& second, KenvarUserRecording& recording, bool drain);
}  // namespace xmo
