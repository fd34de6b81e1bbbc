// Synthetic recordings for the end-point tests: low noise with tone bursts on whole frames.
#pragma once

#include <cmath>
#include <vector>

#include "kenvar/kenvar_types.h"

namespace kenvar_test {

struct Burst {
  int firstFrame;  // index of the first 160-sample frame holding the tone
  int frames;      // whole frames of tone
  double amplitude;
};

// frames x 160 samples: deterministic noise of +-noiseAmp, plus a 500 Hz tone on each burst.
inline std::vector<short> burstSignal(int frames, const std::vector<Burst>& bursts, int noiseAmp = 30) {
  std::vector<short> pcm(static_cast<size_t>(frames) * 160);
  u32 state = 12345u;
  for (short& s : pcm) {
    state = state * 1664525u + 1013904223u;
    s = noiseAmp == 0 ? 0 : static_cast<short>(static_cast<int>(state >> 16) % (2 * noiseAmp + 1) - noiseAmp);
  }
  for (const Burst& b : bursts)
    for (int i = b.firstFrame * 160; i < (b.firstFrame + b.frames) * 160 && i < static_cast<int>(pcm.size()); ++i)
      pcm[i] = static_cast<short>(pcm[i] + std::lround(b.amplitude * std::sin(2.0 * M_PI * 500.0 * i / 16000.0)));
  return pcm;
}

// A burst on frame indices [a, a + n) is speech from frame number a + 1 (numbers count from 1);
// the frame after it still holds the filter's tail, so the run ends at number a + n + 2.
inline int burstBegin(const Burst& b) { return b.firstFrame + 1; }
inline int burstEnd(const Burst& b) { return b.firstFrame + b.frames + 2; }

}  // namespace kenvar_test
