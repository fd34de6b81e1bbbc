// Fixtures of the recording-check and enrollment tests: recordings of tone bursts in low noise,
// the batch end-point-detection defaults, block 8 with chosen check settings, and the segments
// the splitter finds (the reference for the frame fields).
#pragma once

#include <cstring>
#include <vector>

#include "EndPointDetection.h"
#include "KenvarUserRecording.h"
#include "enroll/epd_signals.h"
#include "kenvarsoundmodel2vendor.h"
#include "support/override_fixtures.h"

namespace enrolltest {

using kenvar_test::Burst;

struct Pcm {
  std::vector<i16> samples;
  kenvar_user_recording record() { return kenvar_user_recording{samples.data(), static_cast<u32>(samples.size())}; }
};

inline Pcm bursts(int frames, const std::vector<Burst>& b, int noise = 30) {
  return Pcm{kenvar_test::burstSignal(frames, b, noise)};
}

inline kenvar_epd_params batch_epd(float snrThreshold) {
  endpoint_detector_param_type* d = EndPointDetection::createDefaultEpdParamsForBatch();
  kenvar_epd_params r{};
  std::memcpy(&r, d, sizeof r);
  delete d;
  r.snrThresholds = snrThreshold;
  return r;
}

inline zeb::vector<KenvarUserRecordingSegment> segments(const Pcm& p, const kenvar_epd_params& epd, int margin) {
  endpoint_detector_param_type params;
  std::memcpy(&params, &epd, sizeof params);
  return KenvarUserRecordingSpliter::split(KenvarUserRecording(p.samples.data(), static_cast<u32>(p.samples.size())),
                                           &params, margin);
}

// Settings of block 8 that the checks and the enrollment read.
struct CheckBlock {
  u32 margin = 30;
  u32 trimming = 1;
  i32 guard = 30;
  u32 chopping = 0;
  u32 choppingThreshold = 8;
  float noisySnr = 6.0f;
  kenvar_epd_params epd = batch_epd(10.0f);
  u32 cleanCount = 5;
  u32 clipping = 0;
  u32 clippedCount = 160;
  float clippedRatio = 0.004f;

  std::vector<u8> bytes() const {
    std::vector<u8> b = kvtest::training_block(0);
    kvtest::put<u32>(b, 0, margin);
    kvtest::put<u32>(b, 4, trimming);
    kvtest::put<i32>(b, 8, guard);
    kvtest::put<u32>(b, 12, chopping);
    kvtest::put<u32>(b, 16, choppingThreshold);
    kvtest::put<float>(b, 20, noisySnr);
    kvtest::put(b, 28, epd);
    kvtest::put<u32>(b, 112, cleanCount);
    kvtest::put<u32>(b, 664, clipping);
    kvtest::put<u32>(b, 668, clippedCount);
    kvtest::put<float>(b, 672, clippedRatio);
    return b;
  }
  u32 install() const {
    std::vector<u8> b = bytes();
    return xmoSet(nullptr, XMO_ID_TRAINING_OVERRIDES, b.data(), static_cast<u32>(b.size()));
  }
};

}  // namespace enrolltest
