// The split of a recording into speech segments by a batch end-point run.
#include <algorithm>
#include <climits>

#include "EndPointDetection.h"

zeb::vector<KenvarUserRecordingSegment> KenvarUserRecordingSpliter::split(const KenvarUserRecording& recording,
                                                                          endpoint_detector_param_type* params,
                                                                          int margin) {
  zeb::vector<KenvarUserRecordingSegment> segments;
  EndPointDetection detector;
  detector.Initialize(params);
  const u32 n = recording.numSamples;
  const int count = n > static_cast<u32>(INT_MAX) ? INT_MAX : static_cast<int>(n);
  detector.ProcessBatch(recording.samples.get(), count, 160);
  detector.Finalize();

  // Bounds first, then the segments in one resize: growing a vector of segments element by
  // element trips a false g++ loop warning on its destroy loop.
  struct Bounds {
    int begin, end;
    float snr;
  };
  zeb::vector<Bounds> found;
  Bounds next{};
  while (detector.PopSegmentPositionsBatch(&next.begin, &next.end, &next.snr) == 3) found.push_back(next);

  const long long whole = n / 160;  // whole frames
  segments.resize(found.size());
  for (unsigned long i = 0; i < found.size(); ++i) {
    const Bounds& f = found[i];
    const long long b = std::max(static_cast<long long>(f.begin) - margin, 0LL);
    const long long e = static_cast<long long>(f.end) + margin < whole ? static_cast<long long>(f.end) + margin : whole - 1;
    const long long frames = e > b ? e - b : 0;
    const KenvarUserRecording piece(frames > 0 ? recording.samples.get() + b * 160 : nullptr,
                                    static_cast<u32>(frames * 160));
    segments[i] = KenvarUserRecordingSegment(piece, f.snr, f.begin, f.end, static_cast<int>(b), static_cast<int>(e));
  }
  return segments;
}
