// Recordings and segments.
#include "KenvarUserRecording.h"

#include <cstring>

#include "kenvarsoundmodel2vendor.h"

namespace {

// A new array of count samples copied from samples, or zero-filled when samples is null.
zeb::array_shared_ptr<short> copySamples(const short* samples, u32 count) {
  // Returns an empty handle, so a recording of no samples allocates nothing.
  if (count == 0) return {};
  if (samples != nullptr) return zeb::array_shared_ptr<short>(samples, count);
  const zeb::vector<short> zeros(count, short{0});
  return zeb::array_shared_ptr<short>(zeros.data(), count);
}

}  // namespace

KenvarUserRecording::KenvarUserRecording() : numSamples(0) {}

KenvarUserRecording::KenvarUserRecording(kenvar_user_recording* record) : numSamples(0) {
  // A null record or a zero count leaves the recording empty. Null data with a non-zero count is
  // accepted and gives that many zero samples.
  if (record == nullptr || record->numSamples == 0) return;
  samples = copySamples(record->data, record->numSamples);
  numSamples = record->numSamples;
}

KenvarUserRecording::KenvarUserRecording(const short* source, u32 count)
    : samples(copySamples(source, count)), numSamples(count) {}

// Shares the sample array instead of copying it; clone is the way to get a separate one.
KenvarUserRecording::KenvarUserRecording(const KenvarUserRecording& other)
    : samples(other.samples), numSamples(other.numSamples) {}

KenvarUserRecording& KenvarUserRecording::operator=(const KenvarUserRecording& other) {
  if (this == &other) return *this;
  samples = other.samples;
  numSamples = other.numSamples;
  return *this;
}

KenvarUserRecording::~KenvarUserRecording() = default;

KenvarUserRecording KenvarUserRecording::clone() const { return KenvarUserRecording(samples.get(), numSamples); }

// Both ends are inclusive: 100 to 199 keeps 100 samples. Equal ends are refused, so the shortest
// selection is two samples, and a refused call changes nothing.
u32 KenvarUserRecording::select(u32 first, u32 last) {
  if (last <= first || last >= numSamples) return 1;
  const u32 count = last - first + 1;
  // The new array is built from the old one before the assignment lets go of it. Other recordings
  // that share the old array keep their full length.
  samples = zeb::array_shared_ptr<short>(samples.get() + first, count);
  numSamples = count;
  return 0;
}

KenvarUserRecordingSegment::KenvarUserRecordingSegment()
    : snr(0.0f), beginFrame(-1), endFrame(-1), speechBeginFrame(-1), speechEndFrame(-1) {}

KenvarUserRecordingSegment::KenvarUserRecordingSegment(KenvarUserRecording rec, float segmentSnr)
    : recording(rec), snr(segmentSnr), beginFrame(-1), endFrame(-1), speechBeginFrame(-1), speechEndFrame(-1) {}

// The speech bounds come before the segment bounds in the parameters, the reverse of the order of
// the fields.
KenvarUserRecordingSegment::KenvarUserRecordingSegment(KenvarUserRecording rec, float segmentSnr, int speechBegin,
                                                       int speechEnd, int begin, int end)
    : recording(rec),
      snr(segmentSnr),
      beginFrame(begin),
      endFrame(end),
      speechBeginFrame(speechBegin),
      speechEndFrame(speechEnd) {}

KenvarUserRecordingSegment::~KenvarUserRecordingSegment() = default;

// Narrows the samples only; the SNR and the four frame numbers keep their values.
u32 KenvarUserRecordingSegment::select(u32 first, u32 last) { return recording.select(first, last); }
