// Mixture scoring: mixtures side by side in vector lanes (four on the baseline path, eight on
// the AVX2 path), each lane summing over d in order, so every path equals the plain loop.
#include "neural/vop2_features/vop2_gmm.h"

#include <cmath>
#include <cstring>

#include "core/base/kernel_path.h"

// Vectors only pass between always-inlined functions of one path.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace {

// Scores feature frames against a diagonal-covariance mixture model and turns the scores into
// posteriors. Init binds a model and divides the scratch memory, reinit fills the precomputed
// mean-times-precision tables, and scoring then combines those tables with each frame's squares
// and doubles. The score of a mixture already includes its log weight, so summing over mixtures
// needs only the scores. The sum functions find the frame total in the log domain and divide by it
// through a shifted exponential.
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

// The adapted model replaces only the means and the constants that depend on them; inverse
// variances are shared with the background model.
Terms terms(const Vop2GmmComputeDataType& st, bool adapted) {
  const Vop2GmmType& g = *st.gmm;
  return {g.inv_vars, adapted ? st.adapted_mean_prec : st.mean_prec, adapted ? st.adapted_consts : g.consts,
          g.num_mixtures, g.dim};
}

// Expands lambda * (x - mu)^2 so that the mu^2 part sits in the constant C and only two products
// per dimension remain. With one dimension, mu = 1, lambda = 1 and x = 2, the loop gives 4 - 4 = 0
// and C supplies the 1, for a squared distance of 1.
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

// Squares and doubles of up to eight frames of at most kChunkDim values, shared by every
// mixture group.
constexpr u32 kChunkDim = 64;
// Holding x * x and 2 * x as separate products keeps the rounding of one_mixture, which multiplies
// in the same order.
struct Chunk {
  float xx[8][kChunkDim];
  float x2[8][kChunkDim];
};

// Gathers element k from W consecutive rows, one element at a time. It serves the dimensions left
// over when D is not a multiple of W.
template <int W>
[[gnu::always_inline]] inline typename FloatLanes<W>::V column(const float* p, size_t stride, u32 k) {
  if constexpr (W == 8) {
    return typename FloatLanes<W>::V{ld(p + k), ld(p + stride + k), ld(p + 2 * stride + k), ld(p + 3 * stride + k),
                                     ld(p + 4 * stride + k), ld(p + 5 * stride + k), ld(p + 6 * stride + k),
                                     ld(p + 7 * stride + k)};
  } else {
    return typename FloatLanes<W>::V{ld(p + k), ld(p + stride + k), ld(p + 2 * stride + k), ld(p + 3 * stride + k)};
  }
}

// Columns k0 .. k0 + W - 1 of W rows from p (row stride `stride`): cols[j] holds element k0 + j
// of every row.
template <int W>
[[gnu::always_inline]] inline void columns(const float* p, size_t stride, u32 k0, typename FloatLanes<W>::V* cols) {
  using V = typename FloatLanes<W>::V;
  // Loads W values from each row and transposes the square, so that one lane ends up belonging to
  // one mixture.
  V r[W];
  for (int l = 0; l < W; ++l) std::memcpy(&r[l], p + l * stride + k0, sizeof(V));
  if constexpr (W == 8) {
    V t[8], u[8];
    for (int i = 0; i < 4; ++i) {
      // Interleaves neighbouring rows. These shuffles work inside each 128-bit half, so the halves
      // still have to be recombined at the end.
      t[2 * i] = __builtin_shufflevector(r[2 * i], r[2 * i + 1], 0, 8, 1, 9, 4, 12, 5, 13);
      t[2 * i + 1] = __builtin_shufflevector(r[2 * i], r[2 * i + 1], 2, 10, 3, 11, 6, 14, 7, 15);
    }
    for (int h = 0; h < 2; ++h) {  // rows 0-3, then 4-7
      const V* th = t + 4 * h;
      u[4 * h + 0] = __builtin_shufflevector(th[0], th[2], 0, 1, 8, 9, 4, 5, 12, 13);
      u[4 * h + 1] = __builtin_shufflevector(th[0], th[2], 2, 3, 10, 11, 6, 7, 14, 15);
      u[4 * h + 2] = __builtin_shufflevector(th[1], th[3], 0, 1, 8, 9, 4, 5, 12, 13);
      u[4 * h + 3] = __builtin_shufflevector(th[1], th[3], 2, 3, 10, 11, 6, 7, 14, 15);
    }
    for (int j = 0; j < 4; ++j) {
      // Low halves form columns 0-3 and high halves columns 4-7, each with rows 0-3 followed by
      // rows 4-7.
      cols[j] = __builtin_shufflevector(u[j], u[4 + j], 0, 1, 2, 3, 8, 9, 10, 11);
      cols[4 + j] = __builtin_shufflevector(u[j], u[4 + j], 4, 5, 6, 7, 12, 13, 14, 15);
    }
  } else {
    // With rows a, b, c, d, t0 is a0 b0 a1 b1 and t2 is c0 d0 c1 d1; joining their first pairs
    // gives column 0 as a0 b0 c0 d0.
    const V t0 = __builtin_shufflevector(r[0], r[1], 0, 4, 1, 5);
    const V t1 = __builtin_shufflevector(r[0], r[1], 2, 6, 3, 7);
    const V t2 = __builtin_shufflevector(r[2], r[3], 0, 4, 1, 5);
    const V t3 = __builtin_shufflevector(r[2], r[3], 2, 6, 3, 7);
    cols[0] = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
    cols[1] = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
    cols[2] = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
    cols[3] = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
  }
}

template <int W, int NF>
[[gnu::always_inline]] inline void add_term(typename FloatLanes<W>::V* acc, const Chunk& c, u32 k,
                                            typename FloatLanes<W>::V pv, typename FloatLanes<W>::V qv) {
#pragma GCC unroll 8
  for (int j = 0; j < NF; ++j) acc[j] += c.xx[j][k] * pv - c.x2[j][k] * qv;
}

// NF frames against W mixtures from m: each lane sums its mixture over d in order, exactly as
// one_mixture does, so frames and mixtures may be grouped in any way.
template <int W, int NF>
[[gnu::always_inline]] inline void group(const Terms& t, u32 m, const Chunk& c, float* const* out) {
  using V = typename FloatLanes<W>::V;
  V acc[NF] = {};
  const float* p = t.prec + static_cast<size_t>(m) * t.d;
  const float* q = t.mprec + static_cast<size_t>(m) * t.d;
  u32 k = 0;
  // With D = 60, eight lanes take seven blocks of 8 and leave four single columns, while four
  // lanes take fifteen blocks and leave none.
  for (; k + W <= t.d; k += W) {
    V pc[W], qc[W];
    columns<W>(p, t.d, k, pc);
    columns<W>(q, t.d, k, qc);
    for (int j = 0; j < W; ++j) add_term<W, NF>(acc, c, k + j, pc[j], qc[j]);
  }
  for (; k < t.d; ++k) add_term<W, NF>(acc, c, k, column<W>(p, t.d, k), column<W>(q, t.d, k));
#pragma GCC unroll 8
  for (int j = 0; j < NF; ++j) {
    for (int l = 0; l < W; ++l) out[j][m + l] = -0.5f * (acc[j][l] + ld(t.consts + m + l));
  }
}

template <int W, int NF>
[[gnu::always_inline]] inline void frames_lanes(const Terms& t, const float* const* x, float* const* out) {
  // Frames wider than the Chunk arrays go through the scalar loop, which gives the same values.
  if (t.d > kChunkDim) {
    for (int j = 0; j < NF; ++j) {
      for (u32 m = 0; m < t.m; ++m) out[j][m] = one_mixture(t, m, x[j]);
    }
    return;
  }
  Chunk c;
  for (int j = 0; j < NF; ++j) {
    for (u32 k = 0; k < t.d; ++k) {
      c.xx[j][k] = x[j][k] * x[j][k];
      c.x2[j][k] = 2.0f * x[j][k];
    }
  }
  u32 m = 0;
  for (; m + W <= t.m; m += W) group<W, NF>(t, m, c, out);
  // Mixtures that do not fill a vector are scored singly, so no row beyond the model is read.
  for (; m < t.m; ++m) {
    for (int j = 0; j < NF; ++j) out[j][m] = one_mixture(t, m, x[j]);
  }
}

// Up to eight frames per pass over the mixtures, so each loaded term serves them all.
template <int W>
[[gnu::always_inline]] inline void lanes(const Terms& t, const float* const* x, int n, float* const* out) {
  int j = 0;
  // Seven frames, for example, run as one group of four and three single ones; the grouping does
  // not change the results.
  for (; j + 8 <= n; j += 8) frames_lanes<W, 8>(t, x + j, out + j);
  for (; j + 4 <= n; j += 4) frames_lanes<W, 4>(t, x + j, out + j);
  for (; j < n; ++j) frames_lanes<W, 1>(t, x + j, out + j);
}

void loglik_baseline(const Terms& t, const float* const* x, int n, float* const* out) { lanes<4>(t, x, n, out); }

#if KV_HAVE_AVX2_PATH
__attribute__((target("avx2"))) void loglik_avx2(const Terms& t, const float* const* x, int n, float* const* out) {
  lanes<8>(t, x, n, out);
}
#endif

// exp(x - shift) of W values: Cody-Waite reduction by ln 2 and a degree-7 polynomial (a few
// ulp); results below the normal range are 0. Every path computes each lane alike.
template <int W>
[[gnu::always_inline]] inline void exp_block(const float* x, float shift, float* out) {
  using V = typename FloatLanes<W>::V;
  typedef i32 VI __attribute__((vector_size(4 * W)));
  V v;
  std::memcpy(&v, x, sizeof v);
  v = v - shift;
  // At -87 the exponent n is -126, the smallest that still gives a normal float. Inputs are
  // clamped here to keep the bit arithmetic valid, and the clamped lanes are zeroed at the end.
  // There is no upper clamp, so x - shift has to stay below about 88.
  const V lo = V{} - 87.0f;
  const V xc = v < lo ? lo : v;
  const V fx = xc * 1.44269504f + 0.5f;
  V fn = __builtin_convertvector(__builtin_convertvector(fx, VI), V);
  // The integer conversion rounds toward zero, so negative values need this step to become a
  // floor. For x - shift = -1, fx is about -0.94, which truncates to 0 and is corrected to -1.
  fn = fn > fx ? fn - 1.0f : fn;
  // ln 2 is subtracted in two parts, 0.693359375 and -0.000212194. The first has few significant
  // bits, so its product with fn is exact and r keeps its precision.
  V r = xc - fn * 0.693359375f;
  r = r - fn * -2.12194440e-4f;
  const V z = r * r;
  V p = V{} + 1.9875691500e-4f;
  p = p * r + 1.3981999507e-3f;
  p = p * r + 8.3334519073e-3f;
  p = p * r + 4.1665795894e-2f;
  p = p * r + 1.6666665459e-1f;
  p = p * r + 5.0000001201e-1f;
  p = p * z + r + 1.0f;
  // Builds 2^fn by writing the biased exponent straight into the float's bits. In the example
  // above, r is about -0.307, so 0.736 * 0.5 gives 0.368.
  const VI bits = (__builtin_convertvector(fn, VI) + 127) << 23;
  V scale;
  std::memcpy(&scale, &bits, sizeof scale);
  V res = p * scale;
  res = v < lo ? V{} : res;
  std::memcpy(out, &res, sizeof res);
}

template <int W>
[[gnu::always_inline]] inline void exp_lanes(const float* x, float shift, u32 n, float* out) {
  u32 i = 0;
  for (; i + W <= n; i += W) exp_block<W>(x + i, shift, out + i);
  if (i < n) {
    float in[W], o[W];
    // Unused lanes are filled with shift, which makes them exp(0); only the real values are copied
    // out, so out is not written beyond n.
    for (u32 k = 0; k < static_cast<u32>(W); ++k) in[k] = i + k < n ? x[i + k] : shift;
    exp_block<W>(in, shift, o);
    for (u32 k = 0; i + k < n; ++k) out[i + k] = o[k];
  }
}

void exp_baseline(const float* x, float shift, u32 n, float* out) { exp_lanes<4>(x, shift, n, out); }
#if KV_HAVE_AVX2_PATH
__attribute__((target("avx2"))) void exp_avx2(const float* x, float shift, u32 n, float* out) {
  exp_lanes<8>(x, shift, n, out);
}
#endif

void exp_shifted(const float* x, float shift, u32 n, float* out) {
  KV_DISPATCH(exp_avx2(x, shift, n, out), exp_baseline(x, shift, n, out));
}

}  // namespace

namespace vop2 {
void exp_of(const float* x, float shift, u32 n, float* out) { exp_shifted(x, shift, n, out); }

void loglik_frames(Vop2GmmComputeDataType* st, const float* const* frames, int n, bool adapted, float* const* out) {
  // A request for the adapted model falls back to the background model when reinit was given no
  // adapted means.
  const Terms t = terms(*st, adapted && st->adapted_means);
  KV_DISPATCH(loglik_avx2(t, frames, n, out), loglik_baseline(t, frames, n, out));
}

// Unlike loglik_frames, this has no fallback: adapted may be set only after reinit has received
// adapted means.
void loglik_plain(const Vop2GmmComputeDataType& st, const float* frame, bool adapted, float* out) {
  const Terms t = terms(st, adapted);
  for (u32 m = 0; m < t.m; ++m) out[m] = one_mixture(t, m, frame);
}
}  // namespace vop2

extern "C" {

u32 Zazaridiru2_gmm_compute_init(Vop2GmmComputeDataType* st, Vop2GmmType* gmm, void* scratch, u32* size) {
  if (!st || !gmm) return VOP2_GMM_BAD_ARGUMENT;
  const u64 m = gmm->num_mixtures, d = gmm->dim;
  // The scratch area holds M constants and two M x D tables of floats. For M = 2 and D = 3 that is
  // 8 + 48 = 56 bytes.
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

// Has to run after init has been given scratch memory and before any scoring, and again whenever
// the means or inverse variances change, because scoring reads the products stored here.
u32 Zazaridiru2_gmm_compute_reinit(Vop2GmmComputeDataType* st, const float* adapted_means) {
  const Vop2GmmType& g = *st->gmm;
  const size_t n = static_cast<size_t>(g.num_mixtures) * g.dim;
  for (size_t i = 0; i < n; ++i) st->mean_prec[i] = ld(g.means + i) * ld(g.inv_vars + i);
  // Only the pointer is kept, and scoring tests it merely for null; later changes to the array
  // have no effect until the next reinit.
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
      // Folds the mu^2 terms, the log weight and the log of gconsts into one number. Multiplied by
      // -0.5 during scoring, it adds log weight + log gconsts. The weights are the background
      // model's, even for adapted means.
      st->adapted_consts[m] = acc - 2.0f * (std::log(ld(g.weights + m)) + std::log(ld(g.gconsts + m)));
    }
  }
  return VOP2_OK;
}

void Zazaridiru2_gmm_compute_log_posterior_probabilities_one_frame(Vop2GmmComputeDataType* st, const float* frame,
                                                                  i32 use_adapted, float* out) {
  vop2::loglik_frames(st, &frame, 1, use_adapted != 0, &out);
}

// Writes unnormalised scores; Zazaridiru2_gmm_sum_log_prob turns them into posteriors. Rows are
// placed by absolute frame number, so frame t lands at out + t * M even when first is above 0, and
// last is exclusive.
void Zazaridiru2_gmm_compute_log_posterior_probabilities(Vop2GmmComputeDataType* st, float** frames, i32, i32 first,
                                                        i32 last, i32 use_adapted, float* out) {
  const size_t m = st->gmm->num_mixtures;
  float* rows[8];
  for (i32 t = first; t < last; t += 8) {
    const int n = last - t < 8 ? last - t : 8;
    for (int j = 0; j < n; ++j) rows[j] = out + (t + j) * m;
    vop2::loglik_frames(st, frames + t, n, use_adapted != 0, rows);
  }
}

void Zazaridiru2_gmm_sum_log_prob_one_frame(const Vop2GmmType* gmm, const float* loglik, float* posteriors,
                                           float* total) {
  const u32 n = gmm->num_mixtures;
  // Subtracting the largest score before exponentiating keeps the sum from vanishing. Two scores
  // of -1000 become 1 + 1, the total is -1000 + ln 2 = -999.307, and each posterior is 0.5.
  float mx = -10000.0f;
  for (u32 m = 0; m < n; ++m) mx = loglik[m] > mx ? loglik[m] : mx;
  float s = 0.0f;
  float e[64];
  for (u32 m = 0; m < n; m += 64) {
    const u32 k = n - m < 64 ? n - m : 64;
    exp_shifted(loglik + m, mx, k, e);
    for (u32 j = 0; j < k; ++j) s += e[j];
  }
  // The small constant keeps the logarithm finite if every exponential came out as 0, which can
  // happen when all scores lie far below the -10000 starting value.
  const float tot = mx + std::log(s + 1.1920929e-7f);
  if (total) *total = tot;
  if (posteriors) exp_shifted(loglik, tot, n, posteriors);
}

void Zazaridiru2_gmm_sum_log_prob(const Vop2GmmType* gmm, const float* loglik, i32, i32 first, i32 last,
                                 float* posteriors, float* totals) {
  const size_t m = gmm->num_mixtures;
  // Uses the same absolute indexing as the scoring function for scores, posteriors and totals;
  // either output may be null.
  for (i32 t = first; t < last; ++t) {
    Zazaridiru2_gmm_sum_log_prob_one_frame(gmm, loglik + t * m, posteriors ? posteriors + t * m : nullptr,
                                          totals ? totals + t : nullptr);
  }
}

}  // extern "C"
