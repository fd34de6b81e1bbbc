// Mixture scoring: mixtures side by side in vector lanes (four on the baseline path, eight on
// the AVX2 path), each lane summing over d in order, so every path equals the plain loop.
#include "neural/vop2_features/vop2_gmm.h"

#include <cmath>
#include <cstring>

#include "core/base/kernel_path.h"

namespace {

inline float ld(const float* p) {
  float v;
  std::memcpy(&v, p, 4);
  return v;
}

struct Terms {
  const float* prec;   // model's inverse variances, M x D (any alignment)
  const float* mprec;  // mu * lambda, M x D
  const float* consts; // C_m (any alignment)
  u32 m;
  u32 d;
};

Terms terms(const Vop2GmmComputeDataType& st, bool adapted) {
  const Vop2GmmType& g = *st.gmm;
  return {g.inv_vars, adapted ? st.adapted_mean_prec : st.mean_prec, adapted ? st.adapted_consts : g.consts,
          g.num_mixtures, g.dim};
}

inline float one_mixture(const Terms& t, u32 m, const float* x) {
  const float* p = t.prec + static_cast<size_t>(m) * t.d;
  const float* q = t.mprec + static_cast<size_t>(m) * t.d;
  float acc = 0.0f;
  for (u32 k = 0; k < t.d; ++k) acc += x[k] * x[k] * ld(p + k) - 2.0f * x[k] * q[k];
  return -0.5f * (acc + ld(t.consts + m));
}

template <int W>
struct FloatLanes;
template <>
struct FloatLanes<4> {
  typedef float V __attribute__((vector_size(16)));
};
template <>
struct FloatLanes<8> {
  typedef float V __attribute__((vector_size(32)));
};

template <int W>
[[gnu::always_inline]] inline void lanes(const Terms& t, const float* x, float* out) {
  using V = typename FloatLanes<W>::V;
  u32 m = 0;
  for (; m + W <= t.m; m += W) {
    V acc = {};
    const float* p = t.prec + static_cast<size_t>(m) * t.d;
    const float* q = t.mprec + static_cast<size_t>(m) * t.d;
    for (u32 k = 0; k < t.d; ++k) {
      V pv, qv;
      for (int l = 0; l < W; ++l) {
        pv[l] = ld(p + static_cast<size_t>(l) * t.d + k);
        qv[l] = q[static_cast<size_t>(l) * t.d + k];
      }
      const float xx = x[k] * x[k];
      const float x2 = 2.0f * x[k];
      acc += xx * pv - x2 * qv;
    }
    for (int l = 0; l < W; ++l) out[m + l] = -0.5f * (acc[l] + ld(t.consts + m + l));
  }
  for (; m < t.m; ++m) out[m] = one_mixture(t, m, x);
}

void loglik_baseline(const Terms& t, const float* x, float* out) { lanes<4>(t, x, out); }

#if KV_HAVE_AVX2_PATH
__attribute__((target("avx2"))) void loglik_avx2(const Terms& t, const float* x, float* out) { lanes<8>(t, x, out); }
#endif

}  // namespace

namespace vop2 {
void loglik_plain(const Vop2GmmComputeDataType& st, const float* frame, bool adapted, float* out) {
  const Terms t = terms(st, adapted);
  for (u32 m = 0; m < t.m; ++m) out[m] = one_mixture(t, m, frame);
}
}  // namespace vop2

extern "C" {

u32 Zazaridiru2_gmm_compute_init(Vop2GmmComputeDataType* st, Vop2GmmType* gmm, void* scratch, u32* size) {
  if (!st || !gmm) return VOP2_GMM_BAD_ARGUMENT;
  const u64 m = gmm->num_mixtures, d = gmm->dim;
  if (size) *size = static_cast<u32>(4 * m + 8 * m * d);
  st->gmm = gmm;
  st->adapted_means = nullptr;
  if (scratch) {
    float* f = static_cast<float*>(scratch);
    st->adapted_consts = f;
    st->mean_prec = f + m;
    st->adapted_mean_prec = f + m + m * d;
  }
  return VOP2_OK;
}

u32 Zazaridiru2_gmm_compute_reinit(Vop2GmmComputeDataType* st, const float* adapted_means) {
  const Vop2GmmType& g = *st->gmm;
  const size_t n = static_cast<size_t>(g.num_mixtures) * g.dim;
  for (size_t i = 0; i < n; ++i) st->mean_prec[i] = ld(g.means + i) * ld(g.inv_vars + i);
  st->adapted_means = adapted_means;
  if (adapted_means) {
    for (size_t i = 0; i < n; ++i) st->adapted_mean_prec[i] = ld(adapted_means + i) * ld(g.inv_vars + i);
    for (u32 m = 0; m < g.num_mixtures; ++m) {
      float acc = 0.0f;
      for (u32 k = 0; k < g.dim; ++k) {
        const size_t i = static_cast<size_t>(m) * g.dim + k;
        const float mu = ld(adapted_means + i);
        acc += mu * mu * ld(g.inv_vars + i);
      }
      st->adapted_consts[m] = acc - 2.0f * (std::log(ld(g.weights + m)) + std::log(ld(g.gconsts + m)));
    }
  }
  return VOP2_OK;
}

void Zazaridiru2_gmm_compute_log_posterior_probabilities_one_frame(Vop2GmmComputeDataType* st, const float* frame,
                                                                  i32 use_adapted, float* out) {
  const Terms t = terms(*st, use_adapted != 0 && st->adapted_means);
  KV_DISPATCH(loglik_avx2(t, frame, out), loglik_baseline(t, frame, out));
}

void Zazaridiru2_gmm_compute_log_posterior_probabilities(Vop2GmmComputeDataType* st, float** frames, i32, i32 first,
                                                        i32 last, i32 use_adapted, float* out) {
  const size_t m = st->gmm->num_mixtures;
  for (i32 t = first; t < last; ++t) {
    Zazaridiru2_gmm_compute_log_posterior_probabilities_one_frame(st, frames[t], use_adapted, out + t * m);
  }
}

void Zazaridiru2_gmm_sum_log_prob_one_frame(const Vop2GmmType* gmm, const float* loglik, float* posteriors,
                                           float* total) {
  const u32 n = gmm->num_mixtures;
  float mx = -10000.0f;
  for (u32 m = 0; m < n; ++m) mx = std::fmax(mx, loglik[m]);
  float s = 0.0f;
  for (u32 m = 0; m < n; ++m) s += std::exp(loglik[m] - mx);
  const float tot = mx + std::log(s + 1.1920929e-7f);
  if (total) *total = tot;
  if (posteriors) {
    for (u32 m = 0; m < n; ++m) posteriors[m] = std::exp(loglik[m] - tot);
  }
}

void Zazaridiru2_gmm_sum_log_prob(const Vop2GmmType* gmm, const float* loglik, i32, i32 first, i32 last,
                                 float* posteriors, float* totals) {
  const size_t m = gmm->num_mixtures;
  for (i32 t = first; t < last; ++t) {
    Zazaridiru2_gmm_sum_log_prob_one_frame(gmm, loglik + t * m, posteriors ? posteriors + t * m : nullptr,
                                          totals ? totals + t : nullptr);
  }
}

}  // extern "C"
