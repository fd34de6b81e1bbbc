// Shared helpers of the user-defined-keyword tests: aligned section copies, a double-precision
// reference of the Gaussian log-likelihood and a guard over the process-wide parameter store.
#pragma once

#include <cmath>
#include <cstring>
#include <vector>

#include "ParamParser.h"
#include "support/udk_lm_writer.h"

namespace udk_test {

// A section copied into 4-byte aligned storage.
struct Aligned {
  explicit Aligned(const std::vector<u8>& bytes) : size(bytes.size()), words((bytes.size() + 3) / 4 + 1, 0u) {
    if (size != 0) std::memcpy(words.data(), bytes.data(), size);
  }
  u8* data() { return reinterpret_cast<u8*>(words.data()); }
  u8* end() { return data() + size; }
  size_t size;
  std::vector<u32> words;
};

// -0.5 (gconst + sum over dimensions with non-zero inverse variance of ivar (x - mean)^2).
inline double referenceLogLikelihood(const kvtest::UdkGaussian& g, const std::vector<float>& x) {
  double s = g.gconst;
  for (size_t d = 0; d < x.size(); ++d) {
    if (g.ivar[d] == 0.0f) continue;
    const double diff = static_cast<double>(x[d]) - g.mean[d];
    s += static_cast<double>(g.ivar[d]) * diff * diff;
  }
  return -0.5 * s;
}

inline double referenceStateScore(const std::vector<kvtest::UdkGaussian>& state, const std::vector<float>& x) {
  double best = -1e10;
  for (const auto& g : state) best = std::max(best, referenceLogLikelihood(g, x));
  return best;
}

// Clears the parameter store around a test, optionally with "enable_beam_pruning" set.
struct ParamsGuard {
  explicit ParamsGuard(int pruning = -1) {
    ParamParserSingleton::destroyInstance();
    if (pruning >= 0) ParamParserSingleton::getInstance()->setInt8U("enable_beam_pruning", static_cast<unsigned char>(pruning));
  }
  ~ParamsGuard() { ParamParserSingleton::destroyInstance(); }
};

}  // namespace udk_test
