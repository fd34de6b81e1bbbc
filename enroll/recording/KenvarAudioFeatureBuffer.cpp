// Feature buffers.
#include "KenvarAudioFeatureBuffer.h"

// Keeps feature frames as vectors of 16-bit values and hands them out whole or one value at a
// time, as stored or scaled to float. The getters check their indices before they touch the
// output, so an answer of -1 leaves it unchanged.
KenvarAudioFeatureBuffer::KenvarAudioFeatureBuffer() = default;

KenvarAudioFeatureBuffer::KenvarAudioFeatureBuffer(const zeb::vector<zeb::vector<short>>& frames) : features(frames) {}

KenvarAudioFeatureBuffer::KenvarAudioFeatureBuffer(const KenvarAudioFeatureBuffer& other) : features(other.features) {}

KenvarAudioFeatureBuffer& KenvarAudioFeatureBuffer::operator=(const KenvarAudioFeatureBuffer& other) {
  if (this == &other) return *this;
  const zeb::vector<zeb::vector<short>> copy(other.features);
  features = copy;  // an empty copy leaves the frames as they were
  return *this;
}

KenvarAudioFeatureBuffer::~KenvarAudioFeatureBuffer() = default;

u32 KenvarAudioFeatureBuffer::getNumFrames() const { return static_cast<u32>(features.size()); }

// Taken from the first frame alone; the single-value getters check against the length of the frame
// they read.
u32 KenvarAudioFeatureBuffer::getDimension() const {
  return features.empty() ? 0u : static_cast<u32>(features[0].size());
}

int KenvarAudioFeatureBuffer::getFeature(u32 frame, zeb::vector<short>& out) const {
  if (frame >= features.size()) return -1;
  const zeb::vector<short>& f = features[frame];
  // Appends to what out already holds, unlike the float version, which resizes out to the frame's
  // length and overwrites it.
  for (unsigned long i = 0; i < f.size(); ++i) out.push_back(f[i]);
  return 0;
}

int KenvarAudioFeatureBuffer::getFeature(u32 frame, u32 dim, short& out) const {
  if (frame >= features.size() || dim >= features[frame].size()) return -1;
  out = features[frame][dim];
  return 0;
}

int KenvarAudioFeatureBuffer::getFloatFeature(u32 frame, zeb::vector<float>& out) const {
  if (frame >= features.size()) return -1;
  const zeb::vector<short>& f = features[frame];
  out.resize(f.size());
  // The factor is 1/2048, which undoes the Q11 scaling: 3072 becomes 1.5.
  for (unsigned long i = 0; i < f.size(); ++i) out[i] = static_cast<float>(f[i]) * 0.00048828125f;
  return 0;
}

int KenvarAudioFeatureBuffer::getFloatFeature(u32 frame, u32 dim, float& out) const {
  if (frame >= features.size() || dim >= features[frame].size()) return -1;
  out = static_cast<float>(features[frame][dim]) * 0.00048828125f;
  return 0;
}
