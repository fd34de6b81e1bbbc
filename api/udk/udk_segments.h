// The speech segments of a caller's recording, as the user-defined-keyword functions split them.
#pragma once

#include "EndPointDetection.h"
#include "KenvarUserRecording.h"
#include "kenvarsoundmodel2vendor.h"
#include "zeb/zeb_vector.h"

#pragma GCC visibility push(hidden)

namespace kvapi {

inline zeb::vector<KenvarUserRecordingSegment> split_recording(kenvar_user_recording* record, kenvar_epd_params& epd,
                                                               u32 margin) {
  static_assert(sizeof(endpoint_detector_param_type) == sizeof(kenvar_epd_params));
  KenvarUserRecording recording(record);
  return KenvarUserRecordingSpliter::split(recording, reinterpret_cast<endpoint_detector_param_type*>(&epd),
                                           static_cast<int>(margin));
}

// Index of the longest segment, the first of equal sample count (0 for none).
inline u64 longest_segment(const zeb::vector<KenvarUserRecordingSegment>& segments) {
  u64 best = 0;
  for (u64 i = 1; i < segments.size(); ++i) {
    if (segments[i].recording.numSamples > segments[best].recording.numSamples) best = i;
  }
  return best;
}

}  // namespace kvapi

#pragma GCC visibility pop
