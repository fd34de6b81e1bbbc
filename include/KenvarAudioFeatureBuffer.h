// The feature frames of one recording: one inner vector per frame, values in Q11 (value / 2048).
// Copies are deep. Assignment follows zeb::vector: assigning a buffer without frames leaves the
// target as it was, so build a fresh buffer per recording rather than reusing one.
//
// Getters answer 0, or -1 (output untouched) for a frame index at or past the frame count or a
// value index at or past that frame's length.
#pragma once

#include "zeb/zeb_vector.h"
#include "kenvar/kenvar_export.h"
#include "kenvar/kenvar_types.h"

class KENVAR_EXPORT KenvarAudioFeatureBuffer {
 public:
  KenvarAudioFeatureBuffer();
  explicit KenvarAudioFeatureBuffer(const zeb::vector<zeb::vector<short>>& frames);
  KenvarAudioFeatureBuffer(const KenvarAudioFeatureBuffer& other);
  KenvarAudioFeatureBuffer& operator=(const KenvarAudioFeatureBuffer& other);
  ~KenvarAudioFeatureBuffer();

  u32 getNumFrames() const;
  // Values of frame 0; 0 without frames.
  u32 getDimension() const;
  // Appends the frame's values to out.
  int getFeature(u32 frame, zeb::vector<short>& out) const;
  int getFeature(u32 frame, u32 dim, short& out) const;
  // out resized to the frame's value count, every value / 2048.
  int getFloatFeature(u32 frame, zeb::vector<float>& out) const;
  int getFloatFeature(u32 frame, u32 dim, float& out) const;

  zeb::vector<zeb::vector<short>> features;
};
