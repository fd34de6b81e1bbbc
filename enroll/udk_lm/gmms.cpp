// GMM set of the user-defined-keyword language model: scoring, MAP adaptation, export.

#include "Gmms.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "enroll/udk_lm/lm_layout.h"

namespace {

// Scores feature vectors against sets of diagonal Gaussians and adapts their means to new speech.
// The model arrays are pointers into the caller's buffer, while the score cache and the adaptation
// sums are allocated here. A state's score is that of its best Gaussian, kept in the cache until
// clearCache, which is needed for every new vector. Adaptation runs as initAdaptation, then
// accumulation per frame, then updateModel, which writes the new means into the buffer.
constexpr float kNotComputed = -1e10f;

}  // namespace

Gmms::Gmms() = default;

Gmms::~Gmms() { release(); }

// Frees only the arrays allocated by this class; the model arrays belong to whoever owns the
// buffer.
void Gmms::release() {
  delete[] cache_;
  delete[] accu_;
  delete[] occupancy_;
  cache_ = accu_ = occupancy_ = nullptr;
}

// The buffer must outlive this object and be writable if the model is adapted. Returns the first
// byte after the set, where the next section begins. With 2 states, 3 Gaussians and 39 values,
// first_ lies at byte 12, count_ at 20, gconst_ at 28, mean_ at 40 and ivar_ at 508, and the set
// ends at 976.
unsigned char* Gmms::init(unsigned char* p) {
  release();
  std::memcpy(&numStates_, p, 4);
  std::memcpy(&numGaussians_, p + 4, 4);
  std::memcpy(&dim_, p + 8, 4);
  const long s = numStates_, g = numGaussians_, d = dim_;
  first_ = reinterpret_cast<i32*>(p + 12);
  count_ = first_ + s;
  gconst_ = reinterpret_cast<float*>(count_ + s);
  mean_ = gconst_ + g;
  ivar_ = mean_ + g * d;
  cache_ = new float[static_cast<unsigned long>(s > 0 ? s : 0)];
  clearCache();
  return reinterpret_cast<unsigned char*>(ivar_ + g * d);
}

unsigned char* Gmms::init(unsigned char* p, const unsigned char* end) {
  // Checked before anything is released, so a refused buffer leaves the current model in use.
  if (udk::gmmSetBytes(p, end) < 0) return nullptr;
  return init(p);
}

void Gmms::clearCache() {
  for (i32 s = 0; s < numStates_; ++s) cache_[s] = kNotComputed;
}

// The constant joins the weighted squared distance before the factor -0.5. With constant 2 and one
// dimension of difference 2 and inverse variance 0.5, the sum is 4 and the result -2.
float Gmms::logLikelihood(int g, const float* x) const {
  const float* m = mean_ + static_cast<long>(g) * dim_;
  const float* iv = ivar_ + static_cast<long>(g) * dim_;
  float s = gconst_[g];
  for (i32 d = 0; d < dim_; ++d) {
    const float diff = x[d] - m[d];
    s = s + iv[d] * (diff * diff);
  }
  return -0.5f * s;
}

// Gaussians g and h side by side: two independent sums, each in dimension order.
void Gmms::logLikelihoodPair(int g, int h, const float* x, float& a, float& b) const {
  const float* m0 = mean_ + static_cast<long>(g) * dim_;
  const float* m1 = mean_ + static_cast<long>(h) * dim_;
  const float* v0 = ivar_ + static_cast<long>(g) * dim_;
  const float* v1 = ivar_ + static_cast<long>(h) * dim_;
  float s0 = gconst_[g], s1 = gconst_[h];
  for (i32 d = 0; d < dim_; ++d) {
    const float d0 = x[d] - m0[d], d1 = x[d] - m1[d];
    s0 = s0 + v0[d] * (d0 * d0);
    s1 = s1 + v1[d] * (d1 * d1);
  }
  a = -0.5f * s0;
  b = -0.5f * s1;
}

// Four Gaussians side by side, each sum in dimension order.
void Gmms::logLikelihoodQuad(const int* g, const float* x, float* out) const {
  const float* m[4];
  const float* v[4];
  float s[4];
  for (int k = 0; k < 4; ++k) {
    m[k] = mean_ + static_cast<long>(g[k]) * dim_;
    v[k] = ivar_ + static_cast<long>(g[k]) * dim_;
    s[k] = gconst_[g[k]];
  }
  for (i32 d = 0; d < dim_; ++d) {
    const float xd = x[d];
    const float d0 = xd - m[0][d], d1 = xd - m[1][d], d2 = xd - m[2][d], d3 = xd - m[3][d];
    s[0] = s[0] + v[0][d] * (d0 * d0);
    s[1] = s[1] + v[1][d] * (d1 * d1);
    s[2] = s[2] + v[2][d] * (d2 * d2);
    s[3] = s[3] + v[3][d] * (d3 * d3);
  }
  for (int k = 0; k < 4; ++k) out[k] = -0.5f * s[k];
}

// Takes the maximum over the state's Gaussians, not the sum. Pairs are evaluated together and an
// odd last one alone. A state without Gaussians yields -1e10.
float Gmms::stateScore(int state, const float* x) const {
  float best = kNotComputed;
  const i32 first = first_[state], n = count_[state];
  i32 i = 0;
  for (; i + 1 < n; i += 2) {
    float a, b;
    logLikelihoodPair(first + i, first + i + 1, x, a, b);
    if (a > best) best = a;
    if (b > best) best = b;
  }
  if (i < n) {
    const float l = logLikelihood(first + i, x);
    if (l > best) best = l;
  }
  return best;
}

// Overwrites both cache entries without looking at them. The grouping by Gaussian count only
// affects speed; each branch takes the same maximum as stateScore.
void Gmms::cachePair(int a, int b, const float* x) {
  const i32 na = count_[a], nb = count_[b];
  if (na == 2 && nb == 2) {
    const int g[4] = {first_[a], first_[a] + 1, first_[b], first_[b] + 1};
    float l[4];
    logLikelihoodQuad(g, x, l);
    // The maximum in index order from -1e10, as stateScore takes it.
    float sa = kNotComputed, sb = kNotComputed;
    if (l[0] > sa) sa = l[0];
    if (l[1] > sa) sa = l[1];
    if (l[2] > sb) sb = l[2];
    if (l[3] > sb) sb = l[3];
    cache_[a] = sa;
    cache_[b] = sb;
  } else if (na == 1 && nb == 1) {
    float la, lb;
    logLikelihoodPair(first_[a], first_[b], x, la, lb);
    cache_[a] = la > kNotComputed ? la : kNotComputed;
    cache_[b] = lb > kNotComputed ? lb : kNotComputed;
  } else {
    cache_[a] = stateScore(a, x);
    cache_[b] = stateScore(b, x);
  }
}

float Gmms::computeScore(int state, float* x) { return stateScore(state, x); }

float Gmms::getScore(int state, float* x) {
  const float cached = cache_[state];
  // The sentinel doubles as the lowest possible score, so a state that truly scores -1e10 is just
  // computed again on each call.
  if (cached != kNotComputed) return cached;
  const float v = stateScore(state, x);
  cache_[state] = v;
  return v;
}

// Must follow init, which drops the sums and sets the Gaussian count and dimension used for the
// sizes here. Calling it again starts a new round from zero.
void Gmms::initAdaptation() {
  delete[] accu_;
  delete[] occupancy_;
  const unsigned long g = static_cast<unsigned long>(numGaussians_ > 0 ? numGaussians_ : 0);
  accu_ = new float[g * static_cast<unsigned long>(dim_ > 0 ? dim_ : 0) + 1];
  occupancy_ = new float[g + 1];
  clearAccus();
}

void Gmms::clearAccus() {
  if (accu_ == nullptr) return;
  const long g = numGaussians_;
  for (long i = 0; i < g * dim_; ++i) accu_[i] = 0.0f;
  for (long i = 0; i < g; ++i) occupancy_[i] = 0.0f;
}

// Fills the first n entries of post with each Gaussian's share of the frame. Undersized vectors or
// an empty state leave post untouched.
void Gmms::computeGaussianPosteriors(int state, const zeb::vector<float>& x, zeb::vector<float>& post) {
  const i32 first = first_[state], n = count_[state];
  if (n <= 0 || post.size() < static_cast<unsigned long>(n) || x.size() < static_cast<unsigned long>(dim_)) return;
  float top = -HUGE_VALF;
  for (i32 i = 0; i < n; ++i) {
    post[static_cast<unsigned long>(i)] = logLikelihood(first + i, x.data());
    if (post[static_cast<unsigned long>(i)] > top) top = post[static_cast<unsigned long>(i)];
  }
  float sum = 0.0f;
  for (i32 i = 0; i < n; ++i) {
    // Subtracting the top value keeps exp from underflowing to zero for all of them. Logs of -1000
    // and -1000.69 become about 1 and 0.5, hence shares of 2/3 and 1/3.
    post[static_cast<unsigned long>(i)] = std::exp(post[static_cast<unsigned long>(i)] - top);
    sum += post[static_cast<unsigned long>(i)];
  }
  if (sum > 0.0f) {
    for (i32 i = 0; i < n; ++i) post[static_cast<unsigned long>(i)] /= sum;
  }
}

// Spreads one frame over the state's Gaussians by posterior, adding the weighted vector to each
// row and the weight to its occupancy. The state must be below numStates_, as only negative values
// are caught.
void Gmms::accumulateFeature(int state, const zeb::vector<float>& x) {
  if (state < 0 || accu_ == nullptr || x.size() < static_cast<unsigned long>(dim_)) return;
  const i32 first = first_[state], n = count_[state];
  if (n <= 0) return;
  // The posteriors are recomputed per pass rather than stored: nothing is allocated per frame.
  float top = -HUGE_VALF;
  for (i32 i = 0; i < n; ++i) {
    const float l = logLikelihood(first + i, x.data());
    if (l > top) top = l;
  }
  float sum = 0.0f;
  for (i32 i = 0; i < n; ++i) sum += std::exp(logLikelihood(first + i, x.data()) - top);
  for (i32 i = 0; i < n; ++i) {
    float p = std::exp(logLikelihood(first + i, x.data()) - top);
    if (sum > 0.0f) p /= sum;
    float* row = accu_ + static_cast<long>(first + i) * dim_;
    for (i32 d = 0; d < dim_; ++d) row[d] += p * x[static_cast<unsigned long>(d)];
    occupancy_[first + i] += p;
  }
}

void Gmms::accumulateToGaussian(int state, const zeb::vector<float>& x, float w) {
  if (state < 0 || accu_ == nullptr || x.size() < static_cast<unsigned long>(dim_)) return;
  // The whole weight goes to the state's first Gaussian, with no posterior computed.
  const i32 g = first_[state];
  if (g >= numGaussians_) return;
  float* row = accu_ + static_cast<long>(g) * dim_;
  for (i32 d = 0; d < dim_; ++d) row[d] += w * x[static_cast<unsigned long>(d)];
  occupancy_[g] += w;
}

float Gmms::updateModel() {
  if (accu_ == nullptr) return 1.0f;
  const float tau = relevance_;
  for (i32 s = 0; s < numStates_; ++s) {
    const i32 first = first_[s], n = count_[s];
    if (n <= 0) continue;
    float total = 0.0f;
    for (i32 i = 0; i < n; ++i) total += occupancy_[first + i];
    // A state that received no frames keeps its means exactly.
    if (total == 0.0f) continue;
    for (i32 i = 0; i < n; ++i) {
      const i32 g = first + i;
      const float denom = occupancy_[g] + tau;
      if (!(denom > 0.0f)) continue;
      float* m = mean_ + static_cast<long>(g) * dim_;
      const float* acc = accu_ + static_cast<long>(g) * dim_;
      // The relevance acts as a count of imaginary frames at the old mean. With tau 10, old mean
      // 2, occupancy 5 and sum 25, the new mean is (20 + 25) / 15 = 3. Variances and constants
      // stay, and the sums are not cleared, so another round needs clearAccus first.
      for (i32 d = 0; d < dim_; ++d) m[d] = (tau * m[d] + acc[d]) / denom;
    }
  }
  return 1.0f;
}

int Gmms::getWeightSize(int state) { return (2 * dim_ + 1) * count_[state]; }

// Writes each Gaussian as weights for squared inputs, then for inputs, then a constant, so that a
// dot product gives its log likelihood. For inverse variance 0.5, mean 2 and constant 2 these are
// -0.25, 1 and -2; at x = 4 they yield -4 + 4 - 2 = -2, as logLikelihood does. The caller provides
// getWeightSize floats.
void Gmms::getWeight(int state, float* out) {
  const i32 first = first_[state];
  for (i32 i = 0; i < count_[state]; ++i) {
    const i32 g = first + i;
    const float* m = mean_ + static_cast<long>(g) * dim_;
    const float* iv = ivar_ + static_cast<long>(g) * dim_;
    for (i32 d = 0; d < dim_; ++d) *out++ = -0.5f * iv[d];
    for (i32 d = 0; d < dim_; ++d) *out++ = m[d] * iv[d];
    double sum = 0.0;
    for (i32 d = 0; d < dim_; ++d) sum += static_cast<double>(iv[d]) * static_cast<double>(m[d]) * static_cast<double>(m[d]);
    const double c = -0.5 * (static_cast<double>(gconst_[g]) + sum);
    *out++ = std::isnan(c) ? 0.0f : static_cast<float>(c);
  }
}

int Gmms::dim() { return dim_; }
