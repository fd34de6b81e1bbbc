// Trimmed feature statistics and the pairwise distances of recordings.
#include "enroll/consistency/RecordingConsistencyCheck.h"

#include <android/log.h>

#include <cmath>
#include <cstdlib>
#include <limits>

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The operands are widened to int first, so even -32768 - 32767 = -65535 keeps its sign; a 16-bit
// difference would wrap and break the sort.
int compare_i16(const void* a, const void* b) {
  return static_cast<int>(*static_cast<const short*>(a)) - static_cast<int>(*static_cast<const short*>(b));
}

// Limits v to 0..n. The negated test also sends NaN to 0, and the upper test comes before the cast
// so that no value outside the range of int is converted.
int clamp_index(float v, int n) {
  if (!(v > 0.0f)) return 0;
  if (v >= static_cast<float>(n)) return n;
  return static_cast<int>(v);
}

struct Stats {
  zeb::vector<float> mean, var, median, ratio;
};

}  // namespace

RecordingConsistencyCheck::RecordingConsistencyCheck() {
  // 25 of the 39 dimensions count; 12 and 26..38 stay out of both difference_2norm and
  // correlation.
  for (int d = 0; d < kDims; ++d) mask[d] = (d < 12 || (d >= 13 && d <= 25)) ? 1 : 0;
}

RecordingConsistencyCheck::~RecordingConsistencyCheck() = default;

// Each dimension is sorted on its own, so trimming drops the extreme values of that dimension and
// not whole frames. Only as many dimensions as the shortest output vector holds are written.
int RecordingConsistencyCheck::compute_statistics(const KenvarAudioFeatureBuffer& f, zeb::vector<float>& mean,
                                                  zeb::vector<float>& var, zeb::vector<float>& median,
                                                  zeb::vector<float>& ratio, int lowPct, int highPct) {
  unsigned long D = mean.size();
  if (var.size() < D) D = var.size();
  if (median.size() < D) D = median.size();
  if (ratio.size() < D) D = ratio.size();
  const int n = static_cast<int>(f.getNumFrames());
  // With n = 50 and 25 to 75 per cent, 12.5 and 37.5 truncate to lo = 12 and hi = 37, so m = 25
  // sorted values, 12 to 36, are used.
  const int lo = clamp_index(static_cast<float>(lowPct) * 0.01f * static_cast<float>(n), n);
  const int hi = clamp_index(static_cast<float>(highPct) * 0.01f * static_cast<float>(n), n);
  const int m = hi - lo;
  // At least one element is requested, because malloc(0) may return null and would look like a
  // lack of memory.
  short* column = static_cast<short*>(std::malloc(sizeof(short) * static_cast<size_t>(n > 0 ? n : 1)));
  if (column == nullptr) return 2;
  for (unsigned long d = 0; d < D; ++d) {
    for (int k = 0; k < n; ++k) {
      const zeb::vector<short>& frame = f.features[static_cast<unsigned long>(k)];
      column[k] = d < frame.size() ? frame[d] : short{0};
    }
    std::qsort(column, static_cast<size_t>(n), sizeof(short), compare_i16);
    // The median comes from the whole column, not the trimmed range, and takes the upper middle
    // value for an even n: column[2] for n = 4.
    median[d] = n > 0 ? static_cast<float>(column[n / 2]) : 0.0f;
    if (m <= 0) {
      // An empty trimmed range: statistics that are not numbers.
      mean[d] = var[d] = ratio[d] = kNaN;
      continue;
    }
    float sum = 0.0f, squares = 0.0f;
    for (int k = lo; k < hi; ++k) {
      const float v = static_cast<float>(column[k]);
      sum += v;
      squares += v * v;
    }
    const float mu = sum / static_cast<float>(m);
    mean[d] = mu;
    // Mean of squares minus squared mean. A variance of 0 makes the ratio infinite or NaN; in a
    // masked dimension that keeps the recording's score from passing the threshold.
    var[d] = squares / static_cast<float>(m) - mu * mu;
    ratio[d] = mu / std::sqrt(var[d]);
  }
  std::free(column);
  return 0;
}

float RecordingConsistencyCheck::difference_2norm(const zeb::vector<float>& a, const zeb::vector<float>& b) {
  if (a.empty() || b.empty()) return 0.0f;
  // The cap at kDims keeps the index inside mask.
  unsigned long n = a.size() < b.size() ? a.size() : b.size();
  if (n > static_cast<unsigned long>(kDims)) n = kDims;
  float s = 0.0f;
  for (unsigned long d = 0; d < n; ++d) {
    if (mask[d] == 0) continue;
    const float e = a[d] - b[d];
    s += e * e;
  }
  return s;
}

// No mean is subtracted, so only direction counts: (1, 2) and (2, 4) give 10 / sqrt(5 x 20) = 1. A
// vector that is zero in the masked dimensions gives 0 / 0, a NaN.
float RecordingConsistencyCheck::correlation(const zeb::vector<float>& a, const zeb::vector<float>& b) {
  unsigned long n = a.size() < b.size() ? a.size() : b.size();
  if (n > static_cast<unsigned long>(kDims)) n = kDims;
  float ab = 0.0f, aa = 0.0f, bb = 0.0f;
  for (unsigned long d = 0; d < n; ++d) {
    if (mask[d] == 0) continue;
    ab += a[d] * b[d];
    aa += a[d] * a[d];
    bb += b[d] * b[d];
  }
  return ab / std::sqrt(aa * bb);
}

int RecordingConsistencyCheck::check(const zeb::vector<KenvarAudioFeatureBuffer>& features, int lowPct,
                                     int highPct, float threshold, int seeds) {
  if (seeds != 1 && seeds != 2) return -1;
  const unsigned long N = features.size();
  // Only the first recording is tested for frames. A later empty one gets NaN means, hence a NaN
  // score, and is not counted.
  if (N == 0 || features[0].getNumFrames() == 0) return -1;
  const unsigned long D = features[0].getDimension();
  if (D > static_cast<unsigned long>(kDims)) return -1;

  Stats* stats = new Stats[N];
  for (unsigned long r = 0; r < N; ++r) {
    Stats& s = stats[r];
    s.mean.resize(D);
    s.var.resize(D);
    s.median.resize(D);
    s.ratio.resize(D);
    // These zeros remain if compute_statistics finds no memory; correlation then yields NaN and
    // the recording is not counted.
    for (unsigned long d = 0; d < D; ++d) s.mean[d] = s.var[d] = s.median[d] = s.ratio[d] = 0.0f;
    (void)compute_statistics(features[r], s.mean, s.var, s.median, s.ratio, lowPct, highPct);
  }
  // A quarter of four terms, each near 0 for matching recordings because their ratios cancel and
  // their correlations approach 1.
  auto dist = [&](unsigned long r, unsigned long s) {
    const Stats& a = stats[r];
    const Stats& b = stats[s];
    return 0.25f * (difference_2norm(a.ratio, b.ratio) + (1.0f - correlation(a.mean, b.mean)) +
                    (1.0f - correlation(a.var, b.var)) + (1.0f - correlation(a.median, b.median)));
  };
  int consistent = 0;
  for (unsigned long r = static_cast<unsigned long>(seeds); r < N; ++r) {
    float score;
    if (seeds == 1) {
      const float a = dist(r, 0);
      score = a * a;
    } else {
      const float a = dist(r, 0), b = dist(r, 1);
      const float h = (a + b) / 2.0f;
      // Distances 2 and 4 give h = 3 and a score of 4 + 16 - 9 = 11. Equal distances give a * a,
      // the same as with one seed.
      score = a * a + b * b - h * h;
    }
    __android_log_print(ANDROID_LOG_ERROR, "JNILOG", "var_score for index %d: %f\n", static_cast<int>(r),
                        static_cast<double>(score));
    // A NaN score never compares below the threshold.
    if (score < threshold) ++consistent;
  }
  delete[] stats;
  return consistent;
}
