// Whether a user's recordings say the same thing the same way: per recording and feature
// dimension a trimmed mean and variance, their ratio and the median; per pair of recordings one
// distance; and the count of recordings close enough to the first one (seeds 1) or two (seeds 2).
// Only the cepstra (0..11) and their deltas (13..25) enter distances.
#pragma once

#include "KenvarAudioFeatureBuffer.h"
#include "zeb/zeb_vector.h"
#include "kenvar/kenvar_export.h"
#include "kenvar/kenvar_types.h"

class KENVAR_EXPORT RecordingConsistencyCheck {
 public:
  static constexpr int kDims = 39;

  RecordingConsistencyCheck();
  ~RecordingConsistencyCheck();

  // The four vectors already hold D entries. Over the sorted values lowPct..highPct per cent of
  // each dimension (an empty range gives NaN statistics): 0, or 2 without memory.
  int compute_statistics(const KenvarAudioFeatureBuffer& f, zeb::vector<float>& mean, zeb::vector<float>& var,
                         zeb::vector<float>& median, zeb::vector<float>& ratio, int lowPct, int highPct);
  // Sum over masked dimensions of (a - b)^2; 0 when either is empty.
  float difference_2norm(const zeb::vector<float>& a, const zeb::vector<float>& b);
  // Over masked dimensions: sum a b / sqrt(sum a^2 x sum b^2).
  float correlation(const zeb::vector<float>& a, const zeb::vector<float>& b);
  // Non-seed recordings whose score is below threshold; -1 for seeds other than 1 or 2, no
  // recordings, an empty first recording or a dimension above 39. Each score is logged.
  int check(const zeb::vector<KenvarAudioFeatureBuffer>& features, int lowPct, int highPct, float threshold,
            int seeds);

  i32 mask[kDims];
};
