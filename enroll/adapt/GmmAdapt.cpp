// Accumulators, posteriors, mean updates and fixed-point write-back of user GMMs.
#include "enroll/adapt/GmmAdapt.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/fixed/q_round.h"
#include "enroll/features/RudirEredazFeatureExtraction.h"

namespace {

constexpr float kQ11 = 0.00048828125f;  // 2^-11
constexpr float kTiny = 1e-10f;
// Starting floor for the best score in calcScoreAll. When every score lies far below it, best
// stays at the floor, the exponentials all underflow to 0 and the frame contributes nothing.
constexpr float kNoScore = -1e10f;

// The rows are gathered in a fresh vector before the destination changes. The closing resize makes
// an empty source empty the destination too, without relying on what assignment from an empty
// vector does.
void copy_rows(zeb::vector<zeb::vector<float>>& to, const zeb::vector<zeb::vector<float>>& from) {
  zeb::vector<zeb::vector<float>> fresh;
  for (unsigned long i = 0; i < from.size(); ++i) fresh.push_back(from[i]);
  to = fresh;
  if (from.empty()) to.resize(0);
}

void copy_values(zeb::vector<float>& to, const zeb::vector<float>& from) {
  if (from.empty()) {
    to.resize(0);
  } else {
    to.assign(from.data(), from.data() + from.size());
  }
}

}  // namespace

// ---- GaussAccu ---------------------------------------------------------------------------

GaussAccu::GaussAccu()
    : sums(nullptr), squares(nullptr), whitened(nullptr), gamma(0.0f), dim(0), block(nullptr), blockBytes(0),
      initialised(0) {}

GaussAccu::~GaussAccu() { deinitDynamicMem(); }

void GaussAccu::init(int D) {
  deinitDynamicMem();
  const int d = D < 0 ? 0 : D;
  // The extra float keeps the request above zero bytes when D is 0. For D = 39 this is 118 floats,
  // of which blockBytes covers the 117 in use (468 bytes).
  block = static_cast<float*>(std::calloc(3u * static_cast<u32>(d) + 1u, sizeof(float)));
  // After a failed allocation dim stays 0 from deinitDynamicMem, so accumulate touches no array
  // and only adds to gamma.
  if (block == nullptr) return;
  dim = d;
  blockBytes = static_cast<i32>(3 * d * static_cast<int>(sizeof(float)));
  sums = block;
  squares = block + d;
  whitened = block + 2 * d;
  initialised = 1;
}

void GaussAccu::reinit(int D) {
  if (initialised != 0 && dim == D) {
    zeroDynamicMem();
  } else {
    init(D);
  }
}

void GaussAccu::zeroDynamicMem() {
  if (initialised != 0) std::memset(block, 0, static_cast<size_t>(blockBytes));
}

void GaussAccu::clearAccus() {
  zeroDynamicMem();
  gamma = 0.0f;
}

// Can be called repeatedly, since freeing null does nothing. The occupancy survives, so init or
// reinit alone does not start a new count; clearAccus does.
void GaussAccu::deinitDynamicMem() {
  std::free(block);
  block = nullptr;
  sums = squares = whitened = nullptr;
  blockBytes = 0;
  dim = 0;
  initialised = 0;
}

// The whitened term uses the mean passed at the time of the call, so frames accumulated after a
// mean update are measured from the new mean.
void GaussAccu::accumulate(float* x, float g, float* mean, float* invVar) {
  // Four dimensions per step on vector lanes, each lane with the scalar tail's operations.
  using V = float __attribute__((vector_size(16)));
  int d = 0;
  // With dim = 39 this loop covers dimensions 0 to 35 and the scalar tail covers 36 to 38. The
  // memcpy loads and stores put no alignment demand on the arrays.
  for (; d + 4 <= dim; d += 4) {
    V xv, mv, iv, s, q, w;
    std::memcpy(&xv, x + d, sizeof xv);
    std::memcpy(&mv, mean + d, sizeof mv);
    std::memcpy(&iv, invVar + d, sizeof iv);
    std::memcpy(&s, sums + d, sizeof s);
    std::memcpy(&q, squares + d, sizeof q);
    std::memcpy(&w, whitened + d, sizeof w);
    s += xv * g;
    q += xv * xv * g;
    w += (xv - mv) * iv * g;
    std::memcpy(sums + d, &s, sizeof s);
    std::memcpy(squares + d, &q, sizeof q);
    std::memcpy(whitened + d, &w, sizeof w);
  }
  for (; d < dim; ++d) {
    sums[d] += x[d] * g;
    squares[d] += x[d] * x[d] * g;
    whitened[d] += (x[d] - mean[d]) * invVar[d] * g;
  }
  gamma += g;
}

void GaussAccu::accumulate(float* x, float g, const zeb::vector<float>& mean, const zeb::vector<float>& invVar) {
  // A mean or variance vector that is too short drops the frame before gamma grows, so the sums
  // and the occupancy stay consistent.
  if (mean.size() < static_cast<unsigned long>(dim) || invVar.size() < static_cast<unsigned long>(dim)) return;
  accumulate(x, g, const_cast<float*>(mean.data()), const_cast<float*>(invVar.data()));
}

float GaussAccu::getGamma() { return gamma; }

float* GaussAccu::getSums() { return sums; }

float* GaussAccu::getSumsWhitenDivideBy(float* out, int n, float divisor) {
  if (divisor >= -kTiny && divisor <= kTiny) return out;
  const int m = n < dim ? n : dim;
  for (int d = 0; d < m; ++d) out[d] = whitened[d] / divisor;
  return out;
}

// ---- GmmAdapt ----------------------------------------------------------------------------

GmmAdapt::GmmAdapt()
    : target(nullptr), dim(0), count(0), baseIndex(0), accus(nullptr), r(0.0f), scratch_(nullptr) {}

GmmAdapt::~GmmAdapt() { deinit(); }

void GmmAdapt::init(KenvarTrainedUserModel& model) {
  deinit();
  copy_values(weights, model.weights);
  copy_rows(means, model.means);
  copy_rows(invvars, model.invvars);
  // G and D shrink to the shortest data present: with 8 weights but 6 mean rows G is 6, and one
  // row of 38 values among rows of 39 makes D 38. Later loops index the rows without checking
  // their lengths.
  unsigned long g = weights.size();
  if (means.size() < g) g = means.size();
  if (invvars.size() < g) g = invvars.size();
  unsigned long d = means.empty() ? 0 : means[0].size();
  for (unsigned long i = 0; i < g; ++i) {
    if (means[i].size() < d) d = means[i].size();
    if (invvars[i].size() < d) d = invvars[i].size();
  }
  count = static_cast<i32>(g);
  dim = static_cast<i32>(d);
  accus = new (std::nothrow) GaussAccu[g == 0 ? 1 : g];
  scratch_ = static_cast<float*>(std::calloc(d + g + 1, sizeof(float)));
  // On failure deinit leaves accus null, which is what accumulate, accumulateAll and updateModel
  // test before doing anything. The copied model can still be read back.
  if (accus == nullptr || scratch_ == nullptr) {
    deinit();
    return;
  }
  for (i32 i = 0; i < count; ++i) {
    accus[i].init(dim);
    accus[i].clearAccus();
  }
}

void GmmAdapt::setR(float relevance) { r = relevance; }

// Converts the frame from Q11 (2048 becomes 1.0), scores it against all Gaussians, then
// accumulates it with the resulting posteriors. Both halves of scratch_ are overwritten on each
// call.
void GmmAdapt::accumulate(short* frame) {
  if (accus == nullptr || frame == nullptr) return;
  float* x = scratch_;
  float* post = scratch_ + dim;
  for (i32 d = 0; d < dim; ++d) x[d] = static_cast<float>(frame[d]) * kQ11;
  calcScoreAll(x, post);
  accumulateAll(post, x);
}

namespace {

// (x[d] - mean[d])^2 x invVar[d] for every d < n into out, four dimensions per vector step.
void weighted_squares(const float* x, const float* mean, const float* invVar, int n, float* out) {
  using V = float __attribute__((vector_size(16)));
  int d = 0;
  for (; d + 4 <= n; d += 4) {
    V xv, mv, iv;
    std::memcpy(&xv, x + d, sizeof xv);
    std::memcpy(&mv, mean + d, sizeof mv);
    std::memcpy(&iv, invVar + d, sizeof iv);
    const V e = xv - mv;
    const V p = e * e * iv;
    std::memcpy(out + d, &p, sizeof p);
  }
  for (; d < n; ++d) {
    const float e = x[d] - mean[d];
    out[d] = e * e * invVar[d];
  }
}

}  // namespace

void GmmAdapt::calcScoreAll(float* x, float* post) {
  // The terms of four Gaussians on vector lanes, each distance then summed in dimension order
  // in its own accumulator.
  float best = kNoScore;
  i32 g = 0;
  // The terms buffer has room for kDims values per Gaussian, so a wider model goes entirely
  // through the scalar loop below. With 10 Gaussians the blocks take 8 and that loop takes the
  // last 2.
  if (dim <= RudirEredazFeatureExtraction::kDims) {
    float terms[4][RudirEredazFeatureExtraction::kDims];
    for (; g + 4 <= count; g += 4) {
      for (int k = 0; k < 4; ++k) weighted_squares(x, means[g + k].data(), invvars[g + k].data(), dim, terms[k]);
      float d0 = 0.0f, d1 = 0.0f, d2 = 0.0f, d3 = 0.0f;
      for (i32 d = 0; d < dim; ++d) {
        d0 += terms[0][d];
        d1 += terms[1][d];
        d2 += terms[2][d];
        d3 += terms[3][d];
      }
      const float s[4] = {-0.5f * (weights[g] + d0), -0.5f * (weights[g + 1] + d1), -0.5f * (weights[g + 2] + d2),
                          -0.5f * (weights[g + 3] + d3)};
      for (int k = 0; k < 4; ++k) {
        post[g + k] = s[k];
        if (s[k] >= best) best = s[k];
      }
    }
  }
  for (; g < count; ++g) {
    const float* mu = means[g].data();
    const float* iv = invvars[g].data();
    float dist = 0.0f;
    for (i32 d = 0; d < dim; ++d) {
      const float e = x[d] - mu[d];
      dist += e * e * iv[d];
    }
    // The stored weight acts as an additive constant next to the distance: a weight of 10 and a
    // distance of 6 score -8, so a larger weight lowers the score.
    const float s = -0.5f * (weights[g] + dist);
    post[g] = s;
    if (s >= best) best = s;
  }
  // Subtracting the best score makes the largest exponential 1, where raw scores such as -200
  // would all underflow. Scores -8 and -10 give 1 and 0.135, and after division 0.881 and 0.119.
  float sum = 0.0f;
  for (g = 0; g < count; ++g) {
    post[g] = std::exp(post[g] - best);
    sum += post[g];
  }
  if (sum > 0.0f) {
    for (g = 0; g < count; ++g) post[g] /= sum;
  }
}

void GmmAdapt::accumulateAll(float* post, float* x) {
  if (accus == nullptr) return;
  for (i32 g = 0; g < count; ++g) {
    // A zero posterior adds nothing.
    if (post[g] != 0.0f) accus[g].accumulate(x, post[g], means[g], invvars[g]);
  }
}

// A positive step only selects the MAP branch; its size is not used there. The accumulators are
// not cleared, so a second call applies the same statistics again, now to the moved means.
void GmmAdapt::updateModel(float step) {
  if (accus == nullptr) return;
  for (i32 g = 0; g < count; ++g) {
    GaussAccu& a = accus[g];
    float* mu = means[g].data();
    const float gamma = a.getGamma();
    if (step > 0.0f) {
      if (!(r + gamma > 0.0f)) continue;
      // With r = 16, gamma = 4, a mean of 1 and a sum of 8 (frames averaging 2), the new mean is
      // (16 + 8) / 20 = 1.2. A larger r holds the mean closer to its old value.
      const float inv = 1.0f / (r + gamma);
      for (i32 d = 0; d < dim; ++d) {
        // A denormal occupancy overflows the reciprocal: such a mean stays as it was.
        const float v = (r * mu[d] + a.sums[d]) * inv;
        if (std::isfinite(v)) mu[d] = v;
      }
    } else {
      if (!(gamma > 0.0f)) continue;
      float* t = scratch_;  // D values
      // The zeros matter when gamma is positive but at most 1e-10: getSumsWhitenDivideBy then
      // leaves its output alone, and the mean must not move by leftover frame values.
      std::memset(t, 0, sizeof(float) * static_cast<u32>(dim));
      a.getSumsWhitenDivideBy(t, dim, gamma);
      for (i32 d = 0; d < dim; ++d) {
        // With whitened = 2, gamma = 4 and step = -0.001 the mean moves by -0.0005, against the
        // average whitened deviation; a step of 0 leaves it in place.
        const float v = mu[d] + t[d] * step;
        if (std::isfinite(v)) mu[d] = v;
      }
    }
  }
}

void GmmAdapt::getTrainedUserModel(KenvarTrainedUserModel& out) {
  copy_values(out.weights, weights);
  copy_rows(out.means, means);
  copy_rows(out.invvars, invvars);
}

// Only the pointer is kept, so the target and its arrays must outlive the saveModel calls.
void GmmAdapt::setSaveTarget(GmmWriteBackTarget* t, u32 base) {
  target = t;
  baseIndex = base;
}

u32 GmmAdapt::saveModel() {
  if (target == nullptr || target->constants == nullptr || target->means == nullptr || target->invvars == nullptr) {
    return 1;
  }
  // The sum is formed in 64 bits, so a large base index cannot wrap around and pass the check.
  if (static_cast<u64>(baseIndex) + static_cast<u64>(count) > target->rows) return 1;
  // A D of 39 gives rows of 40 values, and a D of 40 stays 40. The padding values at the end of a
  // row are not written.
  const u64 stride = (static_cast<u64>(dim) + 3u) & ~u64{3};
  for (i32 g = 0; g < count; ++g) {
    const u64 row = static_cast<u64>(baseIndex) + static_cast<u64>(g);
    target->constants[row] = kv::fx::to_q32(weights[g], 16.0);
    for (i32 d = 0; d < dim; ++d) {
      target->means[row * stride + static_cast<u64>(d)] = kv::fx::to_q16(means[g][d], 2048.0);
      target->invvars[row * stride + static_cast<u64>(d)] = kv::fx::to_q16(invvars[g][d], 128.0);
    }
  }
  return 0;
}

// Frees only the working memory. The model copy, count, dim and target remain, so
// getTrainedUserModel and saveModel still work afterwards.
void GmmAdapt::deinit() {
  delete[] accus;
  accus = nullptr;
  std::free(scratch_);
  scratch_ = nullptr;
}

// ---- Recording ---------------------------------------------------------------------------

namespace xmo {

void runAdaptation(GmmAdapt& first, GmmAdapt& second, KenvarUserRecording& recording, bool drain) {
  constexpr int kShift = RudirEredazFeatureExtraction::kFrameShift;
  constexpr int kMva = 1;  // user models adapt on MVA frames whatever a model's user selector says
  RudirEredazFeatureExtraction fx;
  if (fx.Init() != 0) return;
  const bool takeFirst = first.dim <= RudirEredazFeatureExtraction::kDims;
  const bool takeSecond = second.dim <= RudirEredazFeatureExtraction::kDims;
  const short* samples = recording.samples.get();
  const u32 n = samples == nullptr ? 0u : recording.numSamples;
  short block[kShift];
  short* f = nullptr;
  auto take = [&](short* frame) {
    if (takeFirst) first.accumulate(frame);
    if (takeSecond) second.accumulate(frame);
  };
  // Only whole shifts are fed; a remainder shorter than kShift at the end of the recording is
  // dropped.
  for (u32 i = 0; i + kShift <= n; i += kShift) {
    // The extractor gets a copy, so it cannot alter the recording's own samples.
    std::memcpy(block, samples + i, sizeof block);
    if (fx.ExtractFeature(block, kMva, &f) == RudirEredazFeatureExtraction::kFrame) take(f);
  }
  // Null input asks the extractor for frames it still holds, until it returns a status other than
  // kFrame. This has to come before Release.
  if (drain) {
    while (fx.ExtractFeature(nullptr, kMva, &f) == RudirEredazFeatureExtraction::kFrame) take(f);
  }
  fx.Release();
}

}  // namespace xmo
