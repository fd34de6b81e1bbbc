// Second-stage verification recordings.
#include "Zazaridiru2UserRecording.h"

#include "zeb/zeb_vector.h"

namespace {

// A new array of count samples copied from samples, or zero-filled when samples is null.
zeb::array_shared_ptr<short> copySamples(const i16* samples, u32 count) {
  // A zero count gives an empty pointer whatever samples is, so callers must be ready for a null
  // array.
  if (count == 0) return {};
  if (samples != nullptr) return zeb::array_shared_ptr<short>(samples, count);
  const zeb::vector<short> zeros(count, short{0});
  return zeb::array_shared_ptr<short>(zeros.data(), count);
}

}  // namespace

Zazaridiru2UserRecording::Zazaridiru2UserRecording() : numSamples(0) {}

Zazaridiru2UserRecording::Zazaridiru2UserRecording(zazaridiru2_user_recording* record) : numSamples(0) {
  if (record == nullptr || record->count == 0) return;
  samples = copySamples(record->data, record->count);
  numSamples = record->count;
}

Zazaridiru2UserRecording::Zazaridiru2UserRecording(const i16* source, u32 count)
    : samples(copySamples(source, count)), numSamples(count) {}

// Copies the shared pointer and not the samples; clone() is the way to get a separate array.
Zazaridiru2UserRecording::Zazaridiru2UserRecording(const Zazaridiru2UserRecording& other)
    : samples(other.samples), numSamples(other.numSamples) {}

Zazaridiru2UserRecording& Zazaridiru2UserRecording::operator=(const Zazaridiru2UserRecording& other) {
  if (this == &other) return *this;
  samples = other.samples;
  numSamples = other.numSamples;
  return *this;
}

Zazaridiru2UserRecording::~Zazaridiru2UserRecording() = default;

Zazaridiru2UserRecording Zazaridiru2UserRecording::clone() const {
  // Without an array the count is forced to 0, because a null source with a count would produce
  // that many zeros.
  return Zazaridiru2UserRecording(samples.get(), samples.get() != nullptr ? numSamples : 0);
}

u32 Zazaridiru2UserRecording::select(u32 first, u32 last) {
  // Both ends are inclusive: first 2 and last 5 keep 4 samples. A single-sample range is refused,
  // and a refusal leaves the recording unchanged.
  if (last <= first || last >= numSamples) return 0xFFFFFFFFu;
  const u32 count = last - first + 1;
  // The new array is built before the assignment lets go of the old one, so the source is still
  // there during the copy.
  samples = zeb::array_shared_ptr<short>(samples.get() + first, count);
  numSamples = count;
  return 0;
}
