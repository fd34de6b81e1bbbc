// The front-end and normaliser state that the feature wrappers set themselves, in one place.
#pragma once

#include "gmm/frontend/feature_norm.h"
#include "gmm/frontend/mfcc_front_end.h"

namespace enroll_features {

// After the front end's init: ring row 0, frame counter -2 and, for the fixed build, the start
// gate armed (with start level 0 it lets the first block through).
inline void restart_front_end(_FeatureExtractionDataType* fe) {
  fe->ringIndex = 0;
  fe->frameCounter = -2;
  fe->gateArmed = 1;
}
inline void restart_front_end(_FeatureExtractionDataType_f* fe) {
  fe->ringIndex = 0;
  fe->frameCounter = -2;
}

// The steps of the normaliser's pop after a delivered frame: with at least 30 frames put and
// fewer delivered than put, the read position moves on (wrapping after 29, which sets the
// running-statistics flag) and the delivered count grows.
template <class Norm>
void advance_read(Norm* n) {
  if (n->put < gmm::norm::kFrames || n->popped >= n->put) return;
  if (++n->popIndex >= gmm::norm::kFrames) {
    n->popIndex = 0;
    n->updating = 1;
  }
  ++n->popped;
}

// The raw frame the ring holds at the read position.
inline i16* ring_frame(_MultipleFeatureNormalizerDataType* n) { return n->ring[n->popIndex]; }
inline float* ring_frame(_MultipleFeatureNormalizerDataType_f* n) {
  return n->ring + static_cast<u32>(n->popIndex) * gmm::norm::kDims;
}

}  // namespace enroll_features
