// Gaussian-mixture scoring of feature frames: per-mixture log-likelihoods against the background
// or the adapted means, and their log-sum-exp and posteriors. Mean-times-precision products are
// computed once per model into caller scratch.
#pragma once

#include <stddef.h>

#include "kenvar/kenvar_export.h"
#include "kenvar/kenvar_types.h"
#include "neural/vop2_format/vop2_format.h"

extern "C" {

#define VOP2_GMM_BAD_ARGUMENT 5u

typedef struct Vop2GmmComputeDataType {
  Vop2GmmType* gmm;
  const float* adapted_means;  // M x D or null
  float* adapted_consts;       // M, C'_m
  float* mean_prec;            // M x D, mu * lambda
  float* adapted_mean_prec;    // M x D, mu' * lambda
} Vop2GmmComputeDataType;

static_assert(sizeof(Vop2GmmComputeDataType) == 40);

// Scratch bytes: 4M + 8MD.
KENVAR_EXPORT u32 Zazaridiru2_gmm_compute_init(Vop2GmmComputeDataType* st, Vop2GmmType* gmm, void* scratch, u32* size);
KENVAR_EXPORT u32 Zazaridiru2_gmm_compute_reinit(Vop2GmmComputeDataType* st, const float* adapted_means);
KENVAR_EXPORT void Zazaridiru2_gmm_compute_log_posterior_probabilities_one_frame(Vop2GmmComputeDataType* st,
                                                                                const float* frame, i32 use_adapted,
                                                                                float* out);
KENVAR_EXPORT void Zazaridiru2_gmm_compute_log_posterior_probabilities(Vop2GmmComputeDataType* st, float** frames,
                                                                      i32 ignored, i32 first, i32 last,
                                                                      i32 use_adapted, float* out);
KENVAR_EXPORT void Zazaridiru2_gmm_sum_log_prob_one_frame(const Vop2GmmType* gmm, const float* loglik,
                                                         float* posteriors, float* total);
KENVAR_EXPORT void Zazaridiru2_gmm_sum_log_prob(const Vop2GmmType* gmm, const float* loglik, i32 ignored, i32 first,
                                               i32 last, float* posteriors, float* totals);

}  // extern "C"

namespace vop2 {
// out[i] = exp(x[i] - shift), to a few ulp; 0 below the normal range (the kernel of the
// log-sum-exp and the posteriors).
void exp_of(const float* x, float shift, u32 n, float* out);
// The log-likelihoods of n frames into out[j] (M each), equal to n one-frame calls.
void loglik_frames(Vop2GmmComputeDataType* st, const float* const* frames, int n, bool adapted, float* const* out);
// The log-likelihoods of one frame, mixture by mixture in plain order (the reference of the
// vector paths; each mixture's sum runs over d in order).
void loglik_plain(const Vop2GmmComputeDataType& st, const float* frame, bool adapted, float* out);
}  // namespace vop2
